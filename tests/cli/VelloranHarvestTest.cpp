// velloran-harvest from the outside: each case writes fixture files and folders to a temporary
// folder, runs the binary and checks standard output, standard error and the exit status. The
// expected addresses come from the harvest library the window's command runs (ReadSubjectText,
// HarvestSubject, the folded snapshot), so "the same list as the window" is checked against the
// window's own code path; a few literal expectations guard the rules themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "CliRunner.h"
#include "Harvest.h"
#include "PatternEngine.h"
#include "StringList.h"

namespace {

const std::string kBinary = VELLORAN_HARVEST_BINARY;

class Collector : public IHarvestSink {
 public:
  void Accept(std::string address, size_t) override { entries.push_back(std::move(address)); }
  std::vector<std::string> entries;
};

// What "Load URL List Files" appends for these files, given the list it starts from.
std::vector<std::string> WindowEntries(const std::vector<std::string>& files,
                                       const TStrings& list = TStringList()) {
  TPatternEngine engine;
  ConfigureUrlEngine(engine);
  const TFoldedList snapshot(list);
  Collector sink;
  for (const auto& file : files) HarvestSubject(engine, ReadSubjectText(file), snapshot, sink);
  return sink.entries;
}

std::string Lines(const std::vector<std::string>& entries, const std::string& end = "\n") {
  std::string text;
  for (const auto& entry : entries) text += entry + end;
  return text;
}

// Files that exercise the reading and cleaning rules: every kind of line end, a zero byte, markup
// after a query, https, repeats in different case, bytes of every value, a file with nothing.
struct Fixture {
  TempFolder folder;
  std::vector<std::string> files;

  Fixture() {
    files.push_back(
        folder.write("mixed.txt",
                     "see http://host.example:8080/a/b.html?x=1&y=2#top now\r\n"
                     "<a href=\"http://host.example/p?id=7\">link</a>\n"
                     "http://host.example/p?id=77\"\r"
                     "Visit www.host.example/path/page.html. Then\n\r"
                     "https://www.secure.example/a and https://host.example/a\n"
                     "HTTP://Repeat.Example/x http://repeat.example/X http://repeat.example/x"));
    files.push_back(folder.write(
        "zero.bin", std::string("ftp://before.example/f\0", 23) + "http://after.example/g\n"));
    std::string binary;
    for (int c = 1; c < 256; ++c) binary += static_cast<char>(c);
    files.push_back(folder.write("binary.dat", binary + "www.in-binary.example/p?q=\xE9\xFF\x01" +
                                                   binary + "http://tail.example"));
    files.push_back(folder.write("empty.txt", ""));
    files.push_back(folder.write("none.txt", "no address here\nhttp://localhost/x\n"));
  }
};

TEST(VelloranHarvest, PrintsWhatTheWindowAppends) {
  const Fixture fixture;
  const auto expected = WindowEntries(fixture.files);
  const CliResult result = runTool(kBinary, fixture.files);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Lines(expected));
  // The rules themselves, as the window's command applies them.
  EXPECT_EQ(result.out,
            "http://host.example:8080/a/b.html?x=1&y=2#top\n"
            "http://host.example/p?id=7\n"
            "http://host.example/p?id=77\n"
            "www.host.example/path/page.html.\n"
            "www.secure.example/a\n"
            "HTTP://Repeat.Example/x\nhttp://repeat.example/X\nhttp://repeat.example/x\n"
            "ftp://before.example/f\n"
            "www.in-binary.example/p?q=\xE9\xFF\n"
            "http://tail.example\n");
}

// Files big enough to be searched in pieces by several threads: the output, positions included,
// must be what the window's one pass over the whole text gives. The dense file (addresses on every
// line) goes to the threads; the sparse one (one address in 4 KB) stays on one thread after its
// first piece, which must then not be printed twice.
TEST(VelloranHarvest, BigFilesGiveTheSameOutputOnAnyNumberOfThreads) {
  TempFolder folder;
  std::string dense, sparse;
  const char* ends[] = {"\r\n", "\n", "\r", "\n\r"};
  for (int i = 0; dense.size() < (size_t{6} << 20); ++i) {
    dense += "line " + std::to_string(i) + " <a href=\"http://Host" + std::to_string(i % 5000) +
             ".example/p?id=" + std::to_string(i) + "\">x</a> www.w" + std::to_string(i % 7) +
             ".example/" + std::string(static_cast<size_t>(i % 300), 'a') + ends[i % 4];
  }
  for (int i = 0; sparse.size() < (size_t{6} << 20); ++i) {
    sparse += std::string(4000 + static_cast<size_t>(i % 100), 'x') + ends[i % 4] + "ftp://Sparse" +
              std::to_string(i % 50) + ".example/" + ends[(i + 1) % 4];
  }
  for (const auto& [name, text] :
       {std::pair{"dense.html", dense}, std::pair{"sparse.txt", sparse}}) {
    SCOPED_TRACE(name);
    const std::string file = folder.write(name, text);
    const auto expected = WindowEntries({file});
    ASSERT_GT(expected.size(), 1000u);

    const CliResult pieces = runTool(kBinary, {"-j", "3", file});
    EXPECT_EQ(pieces.status, 0);
    EXPECT_TRUE(pieces.out == Lines(expected)) << "output differs from the window's entries";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--json"}, {"-n", "-u"}, {"-c", "--unique"}}) {
      std::vector<std::string> one = options, three = options;
      one.insert(one.end(), {"-j1", file});
      three.insert(three.end(), {"--threads=3", file});
      const CliResult single = runTool(kBinary, one);
      const CliResult split = runTool(kBinary, three);
      SCOPED_TRACE(::testing::PrintToString(options));
      EXPECT_EQ(single.status, 0);
      EXPECT_TRUE(single.out == split.out) << "one thread and three differ";
    }
  }
}

TEST(VelloranHarvest, CrlfIsTheSavedListByteForByte) {
  const Fixture fixture;
  const TStringList entries(WindowEntries(fixture.files));
  const std::string saved = fixture.folder.path() + "/saved.txt";
  entries.SaveToFile(saved);

  std::vector<std::string> arguments = {"--crlf"};
  arguments.insert(arguments.end(), fixture.files.begin(), fixture.files.end());
  const CliResult result = runTool(kBinary, arguments);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, readFile(saved));

  // The same through -o, which replaces an existing file whole and keeps its permission bits.
  const std::string output = fixture.folder.write("out.txt", "old contents, longer than nothing");
  ::chmod(output.c_str(), 0640);
  arguments.insert(arguments.begin(), {"-o", output});
  const CliResult written = runTool(kBinary, arguments);
  EXPECT_EQ(written.status, 0);
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(readFile(output), readFile(saved));
  struct stat status {};
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  size_t left = 0;  // no temporary file stays behind
  for (const auto& entry : std::filesystem::directory_iterator(fixture.folder.path()))
    left += entry.path().filename().string().starts_with(".out.txt");
  EXPECT_EQ(left, 0u);
}

TEST(VelloranHarvest, OutputFileThatCannotBeMadeFailsBeforeReading) {
  const Fixture fixture;
  const CliResult result =
      runTool(kBinary, {"-o", fixture.folder.path() + "/no-such-folder/out.txt", fixture.files[0]});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("no-such-folder/out.txt: No such file or directory"), std::string::npos)
      << result.err;
}

TEST(VelloranHarvest, ListAndUnique) {
  TempFolder folder;
  const std::string file =
      folder.write("page.txt",
                   "http://Host.Example/a HTTP://host.EXAMPLE/a www.new.example/b\n"
                   "WWW.NEW.EXAMPLE/B www.new.example/b http://other.example/c\n");
  const std::string list =
      folder.write("list.txt", "http://host.example/A\r\nftp://x.example/\r\n");
  TStringList saved;
  saved.LoadFromFile(list);

  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const std::vector<Case> cases = {
      // A new address is printed at each occurrence, as the window appends it each time.
      {{},
       "http://Host.Example/a\nHTTP://host.EXAMPLE/a\nwww.new.example/b\nWWW.NEW.EXAMPLE/B\n"
       "www.new.example/b\nhttp://other.example/c\n"},
      // The saved list holds http://host.example/A: neither case form is printed.
      {{"--list", list},
       "www.new.example/b\nWWW.NEW.EXAMPLE/B\nwww.new.example/b\nhttp://other.example/c\n"},
      // Once each, case ignored, the first occurrence as written.
      {{"-u"}, "http://Host.Example/a\nwww.new.example/b\nhttp://other.example/c\n"},
      {{"--unique", "--list=" + list}, "www.new.example/b\nhttp://other.example/c\n"},
      {{"-c", "-u"}, "3\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.options;
    arguments.push_back(file);
    const CliResult result = runTool(kBinary, arguments);
    SCOPED_TRACE(::testing::PrintToString(c.options));
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_EQ(Lines(WindowEntries({file}, saved)), cases[1].out);

  const CliResult missingList = runTool(kBinary, {"--list", folder.path() + "/none.txt", file});
  EXPECT_EQ(missingList.status, 2);
  EXPECT_EQ(missingList.out, "");
  EXPECT_EQ(missingList.err,
            "velloran-harvest: " + folder.path() + "/none.txt: No such file or directory\n");
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves terabytes of address space for its shadow memory: no cap can be set.
const std::string kMemoryCap;
#else
const std::string kMemoryCap = "ulimit -v 2000000; ";
#endif

// The saved list is read in blocks as any input is: lines of every kind of end across many blocks
// are whole entries, its first 0 byte ends it, and one that never ends costs no memory (the shell
// caps the address space, which a list read whole would exhaust, except under the sanitizer).
TEST(VelloranHarvest, ListIsReadInBlocksUpToItsFirstZero) {
  TempFolder folder;
  std::string entries;
  std::string page;
  const char* ends[] = {"\r\n", "\n", "\r", "\n\r"};
  for (int i = 0; i < 40000; ++i) {
    const std::string address = "http://h" + std::to_string(i) + ".example/x";
    entries += address + ends[i % 4];
    page += address + "\n";
  }
  const std::string big = folder.write("big.txt", entries);
  const std::string file = folder.write("page.txt", page + "http://new.example/\n");
  const std::string zero =
      folder.write("zero.txt", std::string("http://h1.example/x\n\0http://new.example/\n", 42));
  struct Case {
    std::string list;
    std::string out;
  };
  const Case cases[] = {
      {big, "http://new.example/\n"},
      {zero, page.substr(0, 20) + page.substr(40) + "http://new.example/\n"},
      {"/dev/zero", page + "http://new.example/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const CliResult result = runTool(
        "/bin/sh", {"-c", kMemoryCap + "exec \"$0\" --list \"$1\" \"$2\"", kBinary, c.list, file});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == c.out) << result.out.size();
  }
  const CliResult folderList = runTool(kBinary, {"--list", folder.path(), file});
  EXPECT_EQ(folderList.status, 2);
  EXPECT_EQ(folderList.err, "velloran-harvest: " + folder.path() + ": Is a directory\n");
}

TEST(VelloranHarvest, OtherPattern) {
  TempFolder folder;
  const std::string file = folder.write(
      "page.html",
      "<a href=\"https://secure.example/login?next=/home\">in</a> http://plain.example/\n");
  std::string https(kUrlPattern);
  https.replace(https.find("HTTP)"), 5, "HTTPS?)");
  const CliResult result = runTool(kBinary, {"-e", https, file});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // Cleaned as the window cleans: cut at the quote the query value swallowed.
  EXPECT_EQ(result.out, "https://secure.example/login?next=/home\nhttp://plain.example/\n");
  EXPECT_EQ(runTool(kBinary, {file}).out, "http://plain.example/\n");

  // A broken pattern: the engine's code and message, nothing read, status 2.
  std::string expected;
  try {
    TPatternEngine engine;
    engine.SetExpression("(www\\.[a-z");
    engine.Compile();
  } catch (const EPatternError& error) {
    expected = "error " + std::to_string(error.Code) + ": " + error.Message() + "\n";
  }
  ASSERT_FALSE(expected.empty());
  const CliResult broken = runTool(kBinary, {"--regexp", "(www\\.[a-z", file});
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, expected);
  EXPECT_EQ(broken.status, 2);
}

TEST(VelloranHarvest, LineNumbersFileNamesAndJson) {
  TempFolder folder;
  // Lines as the window splits them: CR LF, lone CR, and LF CR, which ends two lines.
  const std::string file = folder.write(
      "a\"b.txt",
      "nothing\r\nhttp://one.example/x and www.two.example\rthree\n\rwww.four.example/\\p"
      "?k=caf\xC3\xA9&v=\xE9\x01\n");
  const std::string name = file;  // printed as given
  const CliResult prefixed = runTool(kBinary, {"-n", "-H", file});
  EXPECT_EQ(prefixed.status, 0);
  EXPECT_EQ(prefixed.out, name + ":2:http://one.example/x\n" + name + ":2:www.two.example\n" +
                              name + ":5:www.four.example/\\p?k=caf\xC3\xA9&v=\xE9\n");
  EXPECT_EQ(runTool(kBinary, {"-n", file}).out.substr(0, 23), "2:http://one.example/x\n");
  EXPECT_EQ(runTool(kBinary, {"-H", file}).out.substr(0, name.size() + 22),
            name + ":http://one.example/x\n");

  // Offsets in the subject text: "nothing\r\n" is 9 bytes; line 2 ends at 9 + 40 + 2 = 51, line
  // 3 at 58 and the empty line 4 at 60. UTF-8 goes out as text (the file name's quote escaped),
  // anything else whole, in Base64.
  const std::string jsonName = "{\"text\":\"" + folder.path() + "/a\\\"b.txt\"}";
  const CliResult json = runTool(kBinary, {"--json", file});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\"file\":" + jsonName +
                ",\"line\":2,\"offset\":9,\"address\":{\"text\":\"http://one.example/x\"}}\n"
                "{\"file\":" +
                jsonName +
                ",\"line\":2,\"offset\":34,\"address\":{\"text\":\"www.two.example\"}}\n"
                "{\"file\":" +
                jsonName +
                ",\"line\":5,\"offset\":60,\"address\":{\"bytes\":"
                "\"d3d3LmZvdXIuZXhhbXBsZS9ccD9rPWNhZsOpJnY96Q==\"}}\n");
  const CliResult utf8 =
      runTool(kBinary, {"--json", folder.write("u.txt", "http://u.example/p?n=caf\xC3\xA9\x01")});
  EXPECT_EQ(utf8.out, "{\"file\":{\"text\":\"" + folder.path() +
                          "/u.txt\"},\"line\":1,\"offset\":0,\"address\":{\"text\":"
                          "\"http://u.example/p?n=caf\xC3\xA9\"}}\n");
}

// An address of a megabyte or more is written from where it lies: each format still frames it as
// it frames a short one, --unique still drops its repeat (in other letter case), and -o and
// standard output get the same bytes.
TEST(VelloranHarvest, AddressesOfMegabytesInEveryFormat) {
  TempFolder folder;
  const std::string path(1 << 20, '/');
  const std::string longAddress = "http://long.example" + path;
  const std::string file =
      folder.write("long.txt", "a www.s.example b " + longAddress + " c\nHTTP://LONG.example" +
                                   path + "\r\nhttp://z.example\n");
  const std::string upper = "HTTP://LONG.example" + path;
  const std::string output = folder.path() + "/out.txt";
  for (const auto& [options, expected] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "www.s.example\n" + longAddress + "\n" + upper + "\nhttp://z.example\n"},
           {{"-n", "-H"},
            file + ":1:www.s.example\n" + file + ":1:" + longAddress + "\n" + file + ":2:" + upper +
                "\n" + file + ":3:http://z.example\n"},
           {{"--unique", "--crlf"}, "www.s.example\r\n" + longAddress + "\r\nhttp://z.example\r\n"},
           {{"--count"}, "4\n"},
           {{"-o", output}, ""}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    std::vector<std::string> arguments = options;
    arguments.push_back(file);
    const CliResult result = runTool(kBinary, arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == expected) << "output of " << result.out.size() << " bytes";
  }
  EXPECT_TRUE(readFile(output) == runTool(kBinary, {file}).out);
  const CliResult json = runTool(kBinary, {"--json", file});
  EXPECT_NE(json.out.find("\"address\":{\"text\":\"" + longAddress + "\"}}\n"), std::string::npos);
}

// Names that a line-oriented reader could take apart or mistake for another: a newline, Latin-1
// bytes. -Z ends the name with a 0 byte; JSON keeps every byte, so two names never print alike.
TEST(VelloranHarvest, NamesWithoutLoss) {
  TempFolder folder;
  const std::string newline = folder.write("two\nlines.txt", "http://n.example\n");
  const std::string latin1 = folder.write("caf\xE9.txt", "http://l.example\n");
  const std::string utf8 = folder.write("caf\xC3\xA9.txt", "http://u.example\n");
  EXPECT_EQ(runTool(kBinary, {"-HZ", newline}).out,
            newline + std::string(1, '\0') + "http://n.example\n");
  EXPECT_EQ(runTool(kBinary, {"--null", "-Hn", latin1}).out,
            latin1 + std::string(1, '\0') + "1:http://l.example\n");
  const std::string json = runTool(kBinary, {"--json", latin1, utf8}).out;
  EXPECT_NE(json.find("{\"file\":{\"bytes\":\""), std::string::npos) << json;
  EXPECT_NE(json.find("{\"file\":{\"text\":\"" + utf8 + "\"}"), std::string::npos) << json;
}

TEST(VelloranHarvest, StandardInput) {
  TempFolder folder;
  const std::string input = folder.write("input", "a http://in.example/1\r\nb http://in.example/2");
  const std::string other = folder.write("other", "www.other.example\n");
  const CliResult none = runTool(kBinary, {}, input);
  EXPECT_EQ(none.out, "http://in.example/1\nhttp://in.example/2\n");
  EXPECT_EQ(none.status, 0);
  const CliResult dash = runTool(kBinary, {"-H", "-n", other, "-"}, input);
  EXPECT_EQ(dash.out, other +
                          ":1:www.other.example\n(standard input):1:http://in.example/1\n"
                          "(standard input):2:http://in.example/2\n");
}

TEST(VelloranHarvest, RecursiveOrderAndFolderOperands) {
  TempFolder folder;
  const std::string root = folder.path() + "/tree";
  for (const char* dir : {"/tree", "/tree/a", "/tree/a/b", "/tree/empty"})
    std::filesystem::create_directory(folder.path() + dir);
  folder.write("tree/c.txt", "http://c.example\n");
  folder.write("tree/b.txt", "http://b.example\n");
  folder.write("tree/A.txt", "http://upper-a.example\n");
  folder.write("tree/a/z.txt", "http://a-z.example\n");
  folder.write("tree/a/b/y.txt", "http://a-b-y.example\n");
  std::filesystem::create_symlink(root + "/c.txt", root + "/a/link.txt");  // not followed

  // Names in byte order, depth first: A.txt < a/ < b.txt < c.txt, and b/ < z.txt inside a/.
  const std::string order =
      "http://upper-a.example\nhttp://a-b-y.example\nhttp://a-z.example\nhttp://b.example\n"
      "http://c.example\n";
  const CliResult walked = runTool(kBinary, {"-r", root});
  EXPECT_EQ(walked.err, "");
  EXPECT_EQ(walked.status, 0);
  EXPECT_EQ(walked.out, order);
  EXPECT_EQ(runTool(kBinary, {"--recursive", root + "/"}).out, order);
  EXPECT_EQ(runTool(kBinary, {"-rH", root + "/a"}).out,
            root + "/a/b/y.txt:http://a-b-y.example\n" + root + "/a/z.txt:http://a-z.example\n");

  // Without -r a folder is an error for that operand only.
  const CliResult flat = runTool(kBinary, {root + "/b.txt", root, root + "/c.txt"});
  EXPECT_EQ(flat.out, "http://b.example\nhttp://c.example\n");
  EXPECT_EQ(flat.err, "velloran-harvest: " + root + ": Is a directory\n");
  EXPECT_EQ(flat.status, 2);
}

TEST(VelloranHarvest, UnreadableOperandsAreNamedAndTheOthersStillRead) {
  TempFolder folder;
  const std::string first = folder.write("first.txt", "http://first.example\n");
  const std::string last = folder.write("last.txt", "http://last.example\n");
  const std::string missing = folder.path() + "/missing.txt";
  std::vector<std::string> operands = {first, missing, folder.path(), last};
  std::string expectedErr = "velloran-harvest: " + missing + ": No such file or directory\n" +
                            "velloran-harvest: " + folder.path() + ": Is a directory\n";
  // A file without read permission, where permissions bind (not for root).
  if (::geteuid() != 0) {
    const std::string locked = folder.write("locked.txt", "http://locked.example\n");
    ::chmod(locked.c_str(), 0);
    operands.insert(operands.begin() + 2, locked);
    expectedErr.insert(expectedErr.find("velloran-harvest: " + folder.path() + ":"),
                       "velloran-harvest: " + locked + ": Permission denied\n");
  } else {
    std::cout << "[ SKIPPED  ] running as root: no unreadable file, the folder operand stands in\n";
  }
  const CliResult result = runTool(kBinary, operands);
  EXPECT_EQ(result.out, "http://first.example\nhttp://last.example\n");
  EXPECT_EQ(result.err, expectedErr);
  EXPECT_EQ(result.status, 2);
}

TEST(VelloranHarvest, ExitOneWhenNothingIsFound) {
  TempFolder folder;
  const std::string none = folder.write("none.txt", "https://host.example/a http://localhost/\n");
  const std::string known = folder.write("known.txt", "http://known.example\n");
  const CliResult plain = runTool(kBinary, {none});
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.status, 1);
  const CliResult counted = runTool(kBinary, {"-c", none});
  EXPECT_EQ(counted.out, "0\n");
  EXPECT_EQ(counted.status, 1);
  // Everything found is in the saved list already.
  EXPECT_EQ(runTool(kBinary, {"--list", known, known}).status, 1);
}

TEST(VelloranHarvest, ClosedPipeEndsQuietly) {
  TempFolder folder;
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "http://host" + std::to_string(i) + ".example/\n";
  const std::string file = folder.write("many.txt", many);
  const std::string err = folder.path() + "/err";
  const CliResult piped =
      runTool("/bin/sh", {"-c", "\"$0\" \"$1\" 2>\"$2\" | head -n 1", kBinary, file, err});
  EXPECT_EQ(piped.out, "http://host0.example/\n");
  EXPECT_EQ(readFile(err), "");
}

// Streaming: an endless input ends at its first 0 byte or when the reader goes, and a slow
// producer's first address is printed before it writes again, with -z as without (the script gives
// up waiting after five seconds and then shows that it had to).
TEST(VelloranHarvest, StreamsPipesAndEndlessInputs) {
  const CliResult zeros = runTool(kBinary, {"/dev/zero"});
  EXPECT_EQ(zeros.status, 1);
  EXPECT_EQ(zeros.out, "");

  const CliResult endless = runTool(
      "/bin/sh", {"-c", "yes 'see http://a.example/x' | timeout 20 \"$0\" | head -n 3", kBinary});
  EXPECT_EQ(endless.out, "http://a.example/x\nhttp://a.example/x\nhttp://a.example/x\n");

  // Under -z too, a text from a pipe is read as it comes.
  for (const std::string option : {"", "-z"}) {
    SCOPED_TRACE(option);
    TempFolder folder;
    const std::string script =
        "out=\"$1/out\"; "
        "{ echo http://first.example; i=0; "
        "  until grep -q first \"$out\" || [ $i -ge 100 ]; do sleep 0.05; i=$((i+1)); done; "
        "  [ $i -ge 100 ] && echo http://too.late.example; echo http://second.example; "
        "} | \"$0\" $2 > \"$out\"; cat \"$out\"";
    const CliResult slow = runTool("/bin/sh", {"-c", script, kBinary, folder.path(), option});
    EXPECT_EQ(slow.out, "http://first.example\nhttp://second.example\n");
  }
}

TEST(VelloranHarvest, UsageAndHelp) {
  const CliResult help = runTool(kBinary, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word :
       {"--recursive", "--list FILE", "--unique", "--count", "--output FILE", "--regexp PATTERN",
        "--line-number", "--with-filename", "--json", "--crlf", "--version", "Exit status"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  const CliResult unknown = runTool(kBinary, {"--frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("unknown option --frobnicate"), std::string::npos);
  EXPECT_EQ(runTool(kBinary, {"-o"}).status, 2);
}

}  // namespace
