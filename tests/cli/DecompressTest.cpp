// velloran-harvest -z on fixtures made at test time with the system's own compressors: every
// format gives exactly what the plain text gives (lines and offsets counted in the decompressed
// text), archives give their members in order as ARCHIVE:MEMBER, and bad input (truncated,
// corrupt, encrypted, a lying header) is named with its reason after what could be read.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "CliRunner.h"

namespace {

const std::string kBinary = VELLORAN_HARVEST_BINARY;

// Lines with addresses and every kind of line end, long enough for several blocks.
std::string PlainText() {
  std::string text;
  const char* ends[] = {"\r\n", "\n", "\r", "\n\r"};
  for (int i = 0; i < 60000; ++i)
    text += "line " + std::to_string(i) + " http://h" + std::to_string(i % 977) + ".example/p" +
            ends[i % 4];
  return text;
}

CliResult Shell(const std::string& script, const std::string& folder) {
  return runTool("/bin/sh", {"-c", script, kBinary, folder});
}

TEST(Decompress, EveryFormatGivesThePlainTextsAddressesLinesAndOffsets) {
  TempFolder folder;
  const std::string plain = folder.write("plain.txt", PlainText());
  // Through standard input, so that every run prints the same name.
  const std::string expected = Shell("\"$0\" -n --json < \"$1/plain.txt\"", folder.path()).out;
  ASSERT_NE(expected, "");
  // Two gzip members one after the other, as a .warc.gz holds them, and the other formats.
  ASSERT_EQ(Shell("cd \"$1\" && head -c 100000 plain.txt > a && tail -c +100001 plain.txt > b && "
                  "gzip -1c a > two.gz && gzip -1c b >> two.gz && bzip2 -1k plain.txt && "
                  "xz -0k plain.txt && zstd -1q plain.txt && rm a b",
                  folder.path())
                .status,
            0);
  for (const std::string name : {"two.gz", "plain.txt.bz2", "plain.txt.xz", "plain.txt.zst"}) {
    SCOPED_TRACE(name);
    const CliResult result = Shell("\"$0\" -z -n --json < \"$1/" + name + "\"", folder.path());
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == expected);
  }
  // A file operand the same way; without -z a compressed file is read as the bytes it is.
  EXPECT_TRUE(runTool(kBinary, {"-z", folder.path() + "/two.gz"}).out ==
              runTool(kBinary, {plain}).out);
  EXPECT_EQ(runTool(kBinary, {folder.path() + "/two.gz"}).status, 1);
}

TEST(Decompress, ArchiveMembersInOrderAsArchiveColonMember) {
  TempFolder folder;
  folder.write("one.txt", "see http://one.example/\n");
  folder.write("two.txt", "see http://two.example/ and www.two.example\n");
  ASSERT_EQ(Shell("cd \"$1\" && mkdir d && mv two.txt d/ && gzip -k one.txt && "
                  "tar czf t.tgz one.txt d one.txt.gz && zip -q z.zip d/two.txt one.txt",
                  folder.path())
                .status,
            0);
  const std::string tgz = folder.path() + "/t.tgz";
  const CliResult tar = runTool(kBinary, {"-z", "-H", tgz});
  // The compressed member inside the archive is read as its bytes, not opened.
  EXPECT_EQ(tar.out, tgz + ":one.txt:http://one.example/\n" + tgz +
                         ":d/two.txt:http://two.example/\n" + tgz + ":d/two.txt:www.two.example\n");
  const std::string zip = folder.path() + "/z.zip";
  EXPECT_EQ(runTool(kBinary, {"-z", "-H", zip}).out, zip + ":d/two.txt:http://two.example/\n" +
                                                         zip + ":d/two.txt:www.two.example\n" +
                                                         zip + ":one.txt:http://one.example/\n");
}

TEST(Decompress, BadInputIsNamedAfterWhatCouldBeRead) {
  TempFolder folder;
  folder.write("plain.txt", PlainText());
  folder.write("secret.txt", "http://secret.example/\n");
  folder.write("open.txt", "http://open.example/\n");
  ASSERT_EQ(Shell("cd \"$1\" && gzip -k plain.txt && head -c 100000 plain.txt.gz > cut.gz && "
                  "zip -q -P pw locked.zip secret.txt && zip -q locked.zip open.txt && "
                  "printf '\\037\\213\\010\\000\\000\\000\\000\\000\\000\\003garbage' > lies.gz",
                  folder.path())
                .status,
            0);
  const std::string cut = folder.path() + "/cut.gz";
  const CliResult truncated = runTool(kBinary, {"-z", "-c", cut});
  EXPECT_EQ(truncated.status, 2);
  EXPECT_EQ(truncated.err, "velloran-harvest: " + cut + ": truncated gzip input\n");
  EXPECT_GT(std::stoi(truncated.out), 1000);  // the addresses before the fault

  const std::string locked = folder.path() + "/locked.zip";
  const CliResult encrypted = runTool(kBinary, {"-z", locked});
  EXPECT_EQ(encrypted.status, 2);
  EXPECT_EQ(encrypted.out, "http://open.example/\n");
  EXPECT_EQ(encrypted.err, "velloran-harvest: " + locked + ":secret.txt: encrypted, skipped\n");

  const CliResult lies = runTool(kBinary, {"-z", folder.path() + "/lies.gz"});
  EXPECT_EQ(lies.status, 2);
  EXPECT_NE(lies.err.find("lies.gz: "), std::string::npos) << lies.err;

  EXPECT_EQ(runTool(kBinary, {"-z", folder.write("empty", "")}).status, 1);
}

// Flips one bit of the byte at `position` of the file (counted from its end when negative).
void FlipBit(const std::string& path, long position) {
  std::string bytes = readFile(path);
  bytes[position < 0 ? bytes.size() - static_cast<size_t>(-position) : position] ^= 0x10;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every compressed stream and archive member is read to its end with its checksums checked, even
// when its text ended at a 0 byte early on (what follows is decompressed and dropped); a bit
// flipped anywhere, or a gzip file cut to fewer bytes than any whole one has, is named with the
// reason, exit status 2, after the addresses found before it.
TEST(Decompress, EveryStreamIsReadToItsEndWithItsChecksumsChecked) {
  TempFolder folder;
  folder.write("z.txt",
               std::string("http://a.example/\n\0http://after.example/\n", 41) + PlainText());
  folder.write("p.txt", PlainText());
  ASSERT_EQ(
      Shell("cd \"$1\" && for t in z p; do gzip -k $t.txt && bzip2 -k $t.txt && "
            "xz -k $t.txt && zstd -q $t.txt && zip -q $t.zip $t.txt && tar czf $t.tgz $t.txt; "
            "done",
            folder.path())
          .status,
      0);
  struct Case {
    std::string file;
    long flip;             // the byte whose bit is flipped: a checksum of the text with a 0 byte
    std::string fromText;  // what is printed before the fault
  };
  const std::string a = "http://a.example/\n";
  const Case cases[] = {
      {"z.txt.gz", -8, a},   // the member's CRC in the gzip trailer
      {"z.txt.bz2", -3, a},  // the stream's combined CRC
      {"z.txt.xz", -12, a},  // the stream footer's CRC
      {"z.txt.zst", -1, a},  // the frame's content checksum
      {"z.zip", 14, a},      // the member's CRC in its local header
      {"z.tgz", -8, a},      // the gzip trailer after the tar's end
  };
  for (const Case& c : cases) {
    const std::string path = folder.path() + "/" + c.file;
    SCOPED_TRACE(c.file);
    const CliResult good = runTool(kBinary, {"-z", path});
    EXPECT_EQ(good.out, a);
    EXPECT_EQ(good.err, "");
    FlipBit(path, c.flip);
    const CliResult bad = runTool(kBinary, {"-z", path});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, c.fromText);
    EXPECT_EQ(bad.err.rfind("velloran-harvest: " + path, 0), 0u) << bad.err;
  }
  // A bit flipped in the middle of the compressed bytes of a text without a 0 byte.
  for (const std::string name :
       {"p.txt.gz", "p.txt.bz2", "p.txt.xz", "p.txt.zst", "p.zip", "p.tgz"}) {
    const std::string path = folder.path() + "/" + name;
    SCOPED_TRACE(name);
    FlipBit(path, static_cast<long>(readFile(path).size() / 2));
    const CliResult bad = runTool(kBinary, {"-z", "-c", path});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("velloran-harvest: " + path, 0), 0u) << bad.err;
  }
  // A gzip file cut to 10-17 bytes: a whole one, empty, has 20.
  const std::string gzip = readFile(folder.path() + "/z.txt.gz");  // its header names the file
  for (size_t size = 10; size <= 17; ++size) {
    const std::string cut =
        folder.write("cut" + std::to_string(size) + ".gz", gzip.substr(0, size));
    const CliResult result = runTool(kBinary, {"-z", cut});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "velloran-harvest: " + cut + ": truncated gzip input\n");
  }
}

// Only the compressions the help names are opened: bytes that merely look like another one's
// header (here a legacy LZMA header: a 0, then a dictionary size) are a plain text, which ends at
// its first 0 byte, not a read error.
TEST(Decompress, PlainBytesThatLookLikeAnotherHeaderStayText) {
  TempFolder folder;
  const std::string odd =
      folder.write("odd.bin", std::string("\0\0\0@\0\0\0\0\0\0\0\0\0\0\0\0\x16\xff", 18) +
                                  " http://a.example/\n");
  const CliResult result = runTool(kBinary, {"-z", odd});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
}

}  // namespace
