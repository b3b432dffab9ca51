// velloran-harvest on web archives made at test time: with -z every record is its own text named
// FILE:RECORD (plain, one gzip member per record, one member for all, a pipe, a tar member); with
// --decode the HTTP message inside a record is read as a browser receives it (chunked, gzip,
// deflate, br, zstd, then the markup and JSON decoders), media payloads passed over; and bad
// records (truncated, lying lengths, lying chunk sizes, corrupt and expanding bodies) end only
// themselves, named, while the records after them are still read.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CliRunner.h"

namespace {

using namespace std::string_literals;

const std::string kBinary = VELLORAN_HARVEST_BINARY;

std::string Record(const std::string& type, const std::string& uri, const std::string& contentType,
                   const std::string& block, const std::string& version = "1.0") {
  return "WARC/" + version + "\r\nWARC-Type: " + type + "\r\nWARC-Target-URI: " + uri +
         "\r\nWARC-Date: 2026-12-17T10:00:00Z\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n" + block + "\r\n\r\n";
}

// A response record: the status line, `fields` (each ending in CRLF), an empty line, `body`.
std::string Response(const std::string& uri, const std::string& fields, const std::string& body) {
  return Record("response", uri, "application/http; msgtype=response",
                "HTTP/1.1 200 OK\r\n" + fields + "\r\n" + body);
}

// zlib with `windowBits` 31 (gzip), 15 (zlib) or -15 (raw deflate).
std::string Deflate(const std::string& bytes, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}
std::string Gzip(const std::string& bytes) {
  return Deflate(bytes, 31);
}

std::string Brotli(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string Zstd(const std::string& bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

// `body` in chunks cut at `cuts`, with a chunk extension on the first size line.
std::string Chunked(const std::string& body, const std::vector<size_t>& cuts) {
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : body.size();
    char size[32];
    std::snprintf(size, sizeof size, "%zx", to - from);
    out += std::string(size) + (i == 0 ? ";name=value" : "") + "\r\n" +
           body.substr(from, to - from) + "\r\n";
    from = to;
  }
  return out + "0\r\n\r\n";
}

const std::string kImage = Response("http://img.example/a.png", "Content-Type: image/png\r\n",
                                    "\x89PNG\r\n\x1a\n http://in-image.example/ \0\0\0\rIHDR"s);

// A crawl as crawlers begin one: its warcinfo, an image (with a 0 byte), a page, a WARC/1.1
// resource.
const std::vector<std::string> kCrawl = {
    Record("warcinfo", "", "application/warc-fields",
           "software: crawler http://crawler.example/about\r\n"),
    kImage,
    Response("http://page.example/", "Content-Type: text/html\r\n",
             "<p>http://page.example/a</p>\n"),
    Record("resource", "http://file.example/notes.txt", "text/plain",
           "see http://notes.example/n\n", "1.1")};

std::string Join(const std::vector<std::string>& records, std::string (*each)(const std::string&)) {
  std::string out;
  for (const std::string& record : records) out += each ? each(record) : record;
  return out;
}

TEST(Warc, EveryRecordIsItsOwnTextUnderZ) {
  TempFolder folder;
  const std::string plain = folder.write("crawl.warc", Join(kCrawl, nullptr));
  const std::string perRecord = folder.write("crawl.warc.gz", Join(kCrawl, Gzip));
  const std::string oneMember = folder.write("one.warc.gz", Gzip(Join(kCrawl, nullptr)));
  const std::string records =
      ":1:http://crawler.example/about\n"
      ":2:http://img.example/a.png\n"
      ":2:http://in-image.example/\n"
      ":3:http://page.example/\n"
      ":3:http://page.example/a\n"
      ":4:http://file.example/notes.txt\n"
      ":4:http://notes.example/n\n";
  const auto named = [&](const std::string& name) {
    std::string out;
    for (size_t at = 0; at < records.size(); at = records.find('\n', at) + 1)
      out += name + records.substr(at, records.find('\n', at) + 1 - at);
    return out;
  };
  // Without -z the archive is one text, which its first 0 byte ends.
  EXPECT_EQ(runTool(kBinary, {plain}).out,
            "http://crawler.example/about\nhttp://img.example/a.png\nhttp://in-image.example/\n");
  for (const std::string& file : {plain, perRecord, oneMember}) {
    SCOPED_TRACE(file);
    const CliResult result = runTool(kBinary, {"-z", "-H", file});
    EXPECT_EQ(result.out, named(file));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_EQ(runTool(kBinary, {"-z", "-H"}, perRecord).out, named("(standard input)"));
  EXPECT_EQ(runTool(kBinary, {"-z", "-HZ", plain}).out.substr(0, plain.size() + 3),
            plain + ":1\0"s);
  EXPECT_EQ(runTool(kBinary, {"-z", "--json", plain}).out.substr(0, plain.size() + 21),
            "{\"file\":{\"text\":\"" + plain + ":1\"}");
  // A web archive inside a tar is read record by record too.
  ASSERT_EQ(
      runTool("/bin/sh", {"-c", "cd \"$1\" && tar -cf crawl.tar crawl.warc", "sh", folder.path()})
          .status,
      0);
  EXPECT_EQ(runTool(kBinary, {"-z", "-H", folder.path() + "/crawl.tar"}).out,
            named(folder.path() + "/crawl.tar:crawl.warc"));
}

TEST(Warc, HttpBodiesAreDecodedUnderDecode) {
  const std::string page = "<a href=\"http://body.example/p?a=1&amp;b=2\">x</a>\n";
  const std::string address = "http://body.example/p?a=1&b=2";
  const size_t inAddress = page.find("body.example") + 4;
  struct Row {
    const char* name;
    std::string fields;
    std::string body;
  };
  const Row rows[] = {
      {"identity", "", page},
      {"gzip", "Content-Encoding: gzip\r\n", Gzip(page)},
      {"x-gzip", "Content-Encoding: x-gzip\r\n", Gzip(page)},
      {"deflate, zlib", "Content-Encoding: deflate\r\n", Deflate(page, 15)},
      {"deflate, raw", "Content-Encoding: deflate\r\n", Deflate(page, -15)},
      {"br", "Content-Encoding: br\r\n", Brotli(page)},
      {"zstd", "Content-Encoding: zstd\r\n", Zstd(page)},
      {"gzip then br", "Content-Encoding: gzip, br\r\n", Brotli(Gzip(page))},
      {"chunked, cut inside the address", "Transfer-Encoding: chunked\r\n",
       Chunked(page, {inAddress, inAddress + 1, inAddress + 5})},
      {"chunked gzip", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       Chunked(Gzip(page), {3, 10, 11})},
      {"gzip as a transfer coding", "Transfer-Encoding: gzip, chunked\r\n",
       Chunked(Gzip(page), {7})},
  };
  TempFolder folder;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An image first: its 0 byte ends only its record, and under --decode it is passed over.
    const std::string file =
        folder.write("crawl.warc.gz",
                     Join({kImage, Response("http://page.example/",
                                            "Content-Type: text/html\r\n" + row.fields, row.body)},
                          Gzip));
    const CliResult decoded = runTool(kBinary, {"-z", "--decode", "-H", file});
    EXPECT_EQ(decoded.out, file + ":1:http://img.example/a.png\n" + file +
                               ":2:http://page.example/\n" + file + ":2:" + address + "\n");
    EXPECT_EQ(decoded.err, "");
    // Without --decode the body is read as it is stored, the image's text too.
    const std::string stored = runTool(kBinary, {"-z", "-H", file}).out;
    EXPECT_EQ(stored.find(address + "\n"), std::string::npos);
    EXPECT_NE(stored.find(file + ":1:http://in-image.example/\n"), std::string::npos);
  }
  // Records that are not HTTP go through the decoders by what they hold; JSON's escapes undone.
  const std::string other = folder.write(
      "other.warc",
      Record("resource", "http://r.example/", "text/html", "<p>http://r.example/?x=1&amp;y=2</p>") +
          Response("http://api.example/", "Content-Type: application/json\r\n",
                   "{\"u\": \"http:\\/\\/json.example\\/x\"}"));
  EXPECT_EQ(runTool(kBinary, {"--decode", other}).out,
            "http://r.example/\nhttp://r.example/?x=1&y=2\nhttp://api.example/\n"
            "http://json.example/x\n");
  EXPECT_EQ(runTool(kBinary, {"--decode", "--json", other}).out.find("\"decoded\":true") !=
                std::string::npos,
            true);
}

TEST(Warc, BadRecordsEndOnlyThemselves) {
  const std::string before = Response("http://before.example/", "", "fine\n");
  const std::string after = Response("http://after.example/", "", "http://after.example/page\n");
  const std::string html = "<p>http://bad.example/page</p>\n";
  const auto withLength = [](std::string record, long change) {
    const size_t at = record.find("Content-Length: ") + 16;
    const size_t end = record.find('\r', at);
    record.replace(at, end - at, std::to_string(std::stol(record.substr(at, end - at)) + change));
    return record;
  };
  std::string corrupt = Gzip(html);
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
  std::string brokenBrotli = Brotli(html);
  brokenBrotli[3] = static_cast<char>(brokenBrotli[3] ^ 0xff);
  struct Row {
    const char* name;
    std::string bad;
    std::string reason;
  };
  const Row rows[] = {
      {"Content-Length too short", withLength(Response("http://bad.example/", "", html), -8),
       "the record does not end where its Content-Length says"},
      // The declared end lies in the next record: what is there is no record start.
      {"Content-Length too long", withLength(Response("http://bad.example/", "", html), 300),
       "its Content-Length runs 296 bytes past the start of the next record"},
      // The declared end lies past the end of the input.
      {"Content-Length far too long",
       withLength(Response("http://bad.example/", "", html), 8 << 20),
       "its Content-Length runs 8388604 bytes past the start of the next record"},
      {"no Content-Length", "WARC/1.0\r\nWARC-Type: response\r\n\r\nhttp://x.example/\r\n\r\n",
       "record without a valid Content-Length"},
      {"chunk size that overflows",
       Response("http://bad.example/", "Transfer-Encoding: chunked\r\n",
                "ffffffffffffffff\r\n" + html + "\r\n0\r\n\r\n"),
       "chunk size out of range"},
      {"chunk size past the body",
       Response("http://bad.example/", "Transfer-Encoding: chunked\r\n",
                "fffff\r\n" + html + "\r\n0\r\n\r\n"),
       "chunk runs past the end of the body"},
      {"chunk size that is no number",
       Response("http://bad.example/", "Transfer-Encoding: chunked\r\n", "zz\r\n" + html),
       "bad chunk size"},
      {"corrupt gzip", Response("http://bad.example/", "Content-Encoding: gzip\r\n", corrupt),
       "corrupt gzip body"},
      {"truncated gzip",
       Response("http://bad.example/", "Content-Encoding: gzip\r\n", Gzip(html).substr(0, 20)),
       "truncated gzip body"},
      {"corrupt brotli", Response("http://bad.example/", "Content-Encoding: br\r\n", brokenBrotli),
       "corrupt br body"},
      {"gzip bomb",
       Response("http://bad.example/", "Content-Encoding: gzip, gzip\r\n",
                Gzip(Gzip(std::string(size_t{20} << 20, 'a')))),
       "body expands to more than 1024 times its stored size"},
      {"brotli bomb",
       Response("http://bad.example/", "Content-Encoding: br\r\n",
                Brotli(std::string(size_t{64} << 20, '\0'))),
       "body expands to more than 1024 times its stored size"},
      {"unknown coding", Response("http://bad.example/", "Content-Encoding: compress\r\n", html),
       "body in content coding \"compress\", not decoded"},
  };
  TempFolder folder;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool perMember : {false, true}) {
      const std::vector<std::string> records = {before, row.bad, after};
      const std::string file = folder.write(perMember ? "bad.warc.gz" : "bad.warc",
                                            Join(records, perMember ? Gzip : nullptr));
      const CliResult result = runTool(kBinary, {"-z", "--decode", "-H", file});
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1)
                    .find("velloran-harvest: " + file + ":2: " + row.reason),
                0u)
          << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_EQ(result.out.find(file + ":1:http://before.example/\n"), 0u) << result.out;
      EXPECT_NE(result.out.find(file + ":3:http://after.example/page\n"), std::string::npos)
          << result.out;
    }
  }
}

// A Content-Length longer than the record, and a record cut short, at the end of the archive.
TEST(Warc, TruncatedLastRecordIsNamed) {
  TempFolder folder;
  const std::string first = Response("http://first.example/", "", "x\n");
  const std::string last = Response("http://last.example/", "", "http://last.example/body\n");
  for (const std::string& cut : {last.substr(0, last.size() - 10), last.substr(0, 30)}) {
    const std::string file = folder.write("cut.warc", first + cut);
    const CliResult result = runTool(kBinary, {"-z", "-H", file});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out.find(file + ":1:http://first.example/\n"), 0u);
    EXPECT_NE(result.err.find(file + ":2: truncated record"), std::string::npos) << result.err;
  }
}

// Where a Content-Length is too long by more than the reader looks ahead, the record after it is
// believed when it is whole; a record that shows a record in its block, counted in its length, is
// read as one.
TEST(Warc, AContentLengthTooLongEndsAtTheNextWholeRecord) {
  const auto record = [](const std::string& name, const std::string& block, long lie = 0) {
    const std::string uri = "http://" + name + ".example/";
    return "WARC/1.0\r\nWARC-Target-URI: " + uri +
           "\r\nContent-Length: " + std::to_string(static_cast<long>(block.size()) + lie) +
           "\r\n\r\n" + block + "\r\n\r\n";
  };
  const std::string quoted = record("quoted", "http://quoted.example/x\n");
  const std::string archive = record("first", "http://first.example/x\n") +
                              record("quoting", "see\r\n\r\n" + quoted + "end\n") +
                              record("liar", "http://liar.example/x\n", 8 << 20) +
                              record("next", "http://next.example/x\n") +
                              record("big", std::string(size_t{2} << 20, '.') + "\n");
  TempFolder folder;
  const std::string file = folder.write("liar.warc", archive);
  const CliResult result = runTool(kBinary, {"-z", "-H", file});
  EXPECT_EQ(result.out,
            file + ":1:http://first.example/\n" + file + ":1:http://first.example/x\n" + file +
                ":2:http://quoting.example/\n" + file + ":2:http://quoted.example/\n" + file +
                ":2:http://quoted.example/x\n" + file + ":3:http://liar.example/\n" + file +
                ":3:http://liar.example/x\n" + file + ":4:http://next.example/\n" + file +
                ":4:http://next.example/x\n" + file + ":5:http://big.example/\n");
  EXPECT_EQ(result.err, "velloran-harvest: " + file +
                            ":3: its Content-Length runs 8388604 bytes past the start of the next "
                            "record\n");
  EXPECT_EQ(result.status, 2);
}

// A corrupt gzip member ends the archive there, named as the file's fault, after every record
// before it, however far ahead the bytes before the fault were read.
TEST(Warc, ACorruptMemberEndsTheArchiveAfterTheRecordsBeforeIt) {
  std::string archive, expected;
  TempFolder folder;
  const std::string file = folder.path() + "/crawl.warc.gz";
  for (int number = 1; number <= 30; ++number) {
    const std::string uri = "http://r" + std::to_string(number) + ".example/";
    std::string member = Gzip(Response(uri, "", std::string(3000, '.') + "\n"));
    if (number == 20)
      for (size_t at = 30; at < 60; ++at) member[at] = static_cast<char>(member[at] ^ 0x5A);
    archive += member;
    if (number < 20) expected += file + ":" + std::to_string(number) + ":" + uri + "\n";
  }
  folder.write("crawl.warc.gz", archive);
  const CliResult result = runTool(kBinary, {"-z", "-H", file});
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err.find("velloran-harvest: " + file + ": corrupt gzip input"), 0u)
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_EQ(result.status, 2);
}

}  // namespace
