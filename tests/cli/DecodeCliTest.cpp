// velloran-harvest --decode on documents made at test time: markup, JSON, mail and an mbox, alone
// and inside archives (-z). Checks what each format's readers see (the before/after of every
// trap), the names FILE:PART, lines and offsets counted in each decoded text, that plain text
// and every run without --decode stay byte for byte as they were, and that bad mail is read as
// far as it decodes without ending the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CliRunner.h"

namespace {

using namespace std::string_literals;

const std::string kBinary = VELLORAN_HARVEST_BINARY;

CliResult Shell(const std::string& script, const std::string& folder) {
  return runTool("/bin/sh", {"-c", script, kBinary, folder});
}

std::string Base64(const std::string& bytes) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - i);
    unsigned value = 0;
    for (size_t k = 0; k < 3; ++k)
      value = value << 8 | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= count ? kDigits[(value >> (18 - 6 * k)) & 63] : '=';
    if (i % 57 == 54) out += '\n';  // lines of 76 digits
  }
  return out;
}

// Every line of `lines` after `prefix` (a file's name, as -H writes it).
std::string Prefixed(const std::string& lines, const std::string& prefix) {
  std::string out;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at) + 1;
    out += prefix + lines.substr(at, end - at);
    at = end;
  }
  return out;
}

// A newsletter: quoted-printable text and HTML (an address cut by a soft line break, =3D for
// every =), a base64 invoice attached as a message whose text holds a 0 byte, encoded words in
// the subject.
const std::string kNewsletter =
    "From: news@example.org\n"
    "Subject: =?utf-8?q?See_http=3A=2F=2Fsubject=2Eexample=2Fs?=\n"
    "List-Unsubscribe: <http://unsub.example/u?id=1>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n"
    "\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=inner\n"
    "\n"
    "--inner\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Read http://mail.example/track?campaign=3D2026&user=3Dabcdefghijklmno=\n"
    "pqrstuvwxyz0123456789\n"
    "--inner\n"
    "Content-Type: text/html; charset=utf-8\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "<a href=3D\"http://mail.example/h?a=3D1&amp;b=3D2\">x</a>\n"
    "--inner--\n"
    "--outer\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "Subject: Invoice\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain\n"
    "Content-Transfer-Encoding: base64\n"
    "\n" +
    Base64("Pay at http://invoice.example/pay?n=1\n\0http://after-zero.example/\n"s) +
    "\n"
    "--outer\n"
    "Content-Type: image/png\n"
    "Content-Transfer-Encoding: base64\n"
    "\n" +
    Base64("http://inside-an-image.example/") +
    "\n"
    "--outer\n"
    "Content-Type: text/plain\n"
    "\n"
    "http://last-part.example/\n"
    "--outer--\n";

TEST(Decode, EveryFormatAsItsReaderSeesIt) {
  TempFolder folder;
  struct Row {
    const char* name;
    std::string bytes;
    std::string plain;    // without --decode
    std::string decoded;  // with it
  };
  const std::vector<Row> rows = {
      {"page.html",
       "<html><a href=\"http://shop.example/item?id=7&amp;ref=home\">x</a>\n"
       "<a href=\"http://a.example/?a=1&copy=2&reg=3\">y</a>\n"
       "<p>http:&#x2F;&#x2F;host.example&#x2F;page &#104;ttp://n.example/&quot;q</p>\n"
       "<script>var u = \"http:\\/\\/api.example\\/v1?x=1\\u0026y=2\";</script>\n",
       "http://shop.example/item?id=7&amp;ref=home\nhttp://a.example/?a=1&copy=2&reg=3\n",
       "http://shop.example/item?id=7&ref=home\nhttp://a.example/?a=1&copy=2&reg=3\n"
       "http://host.example/page\nhttp://n.example/\nhttp://api.example/v1?x=1&y=2\n"},
      {"api.json", "{\"next\": \"http:\\/\\/api.example\\/v1\\/items?x=1\\u0026y=2\"}\n", "",
       "http://api.example/v1/items?x=1&y=2\n"},
      {"notes.txt", "see http://plain.example/?a=3D1&amp;b=2 and =3D\n",
       "http://plain.example/?a=3D1&amp;b=2\n", "http://plain.example/?a=3D1&amp;b=2\n"},
      {"news.eml", kNewsletter,
       "http://unsub.example/u?id=1\n"
       "http://mail.example/track?campaign=3D2026&user=3Dabcdefghijklmno\n"
       "http://mail.example/h?a=3D1&amp;b=3D2\nhttp://last-part.example/\n",
       "http://subject.example/s\nhttp://unsub.example/u?id=1\n"
       "http://mail.example/track?campaign=2026&user=abcdefghijklmnopqrstuvwxyz0123456789\n"
       "http://mail.example/h?a=1&b=2\nhttp://invoice.example/pay?n=1\n"
       "http://last-part.example/\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = folder.write(row.name, row.bytes);
    EXPECT_EQ(runTool(kBinary, {path}).out, row.plain);
    const CliResult decoded = runTool(kBinary, {"--decode", path});
    EXPECT_EQ(decoded.out, row.decoded);
    EXPECT_EQ(decoded.err, "");
    // From a pipe, where mail cannot be read by offsets, the same.
    EXPECT_EQ(Shell("cat \"$1\" | \"$0\" --decode", path).out, row.decoded);
  }
}

TEST(Decode, PartsAreNamedAndCountedInTheirOwnText) {
  TempFolder folder;
  const std::string mail = folder.write("news.eml", kNewsletter);
  EXPECT_EQ(runTool(kBinary, {"--decode", "-H", "-n", mail}).out,
            mail + ":HEADER:2:http://subject.example/s\n" +  //
                mail + ":HEADER:3:http://unsub.example/u?id=1\n" + mail +
                ":1.1:1:http://mail.example/"
                "track?campaign=2026&user=abcdefghijklmnopqrstuvwxyz0123456789\n" +
                mail + ":1.2:1:http://mail.example/h?a=1&b=2\n" + mail +
                ":2.1:1:http://invoice.example/pay?n=1\n" + mail +
                ":4:1:http://last-part.example/\n");
  // --json: offsets in the decoded text, and the record says it was decoded; -Z ends names with 0.
  const std::string html =
      folder.write("p.html", "<p>\n&amp;&amp; http:&#47;&#47;o.example/</p>\n");
  EXPECT_EQ(runTool(kBinary, {"--decode", "--json", html}).out,
            "{\"file\":{\"text\":\"" + html +
                "\"},\"line\":2,\"offset\":8,\"address\":{\"text\":\"http://o.example/\"},"
                "\"decoded\":true}\n");
  EXPECT_EQ(runTool(kBinary, {"--json", html}).out.find("decoded"), std::string::npos);
  EXPECT_EQ(runTool(kBinary, {"--decode", "-HZ", mail}).out.substr(0, mail.size() + 8),
            mail + ":HEADER" + std::string(1, '\0'));
}

TEST(Decode, MboxMessageByMessage) {
  TempFolder folder;
  const std::string box = folder.write("box.mbox",
                                       "From a@example.org Thu Jan  1 00:00:00 2026\n"
                                       "Subject: one\n"
                                       "MIME-Version: 1.0\n"
                                       "Content-Type: text/plain\n"
                                       "Content-Transfer-Encoding: quoted-printable\n"
                                       "\n"
                                       "http://one.example/?a=3D1\n"
                                       ">From http://escaped.example/ said\n"
                                       "\n"
                                       "From b@example.org Thu Jan  1 00:00:00 2026\n"
                                       "Subject: broken\n"
                                       "MIME-Version: 1.0\n"
                                       "Content-Type: multipart/mixed; boundary=never\n"
                                       "\n"
                                       "--never\n"
                                       "Content-Type: text/html\n"
                                       "Content-Transfer-Encoding: base64\n"
                                       "\n"
                                       "aHR0cDovL3R3by5leGFtcGxlLz9hPTEmYW1wO2I9MiA=!!!\n"
                                       "\n"
                                       // A body line that should have been escaped: a message the
                                       // parser cannot make, which ends only itself.
                                       "From =E2=80=9C</em> in the body are\n"
                                       "<p>not a header http://lost.example/</p>\n"
                                       "\n"
                                       "From c@example.org Thu Jan  1 00:00:00 2026\n"
                                       "Subject: three\n"
                                       "\n"
                                       "http://three.example/\n");
  const std::string expected =
      box + ":1.1:http://one.example/?a=1\n" + box + ":1.1:http://escaped.example/\n" + box +
      ":2.1:http://two.example/?a=1&b=2\n" + box + ":4.1:http://three.example/\n";
  EXPECT_EQ(runTool(kBinary, {"--decode", "-H", "-j3", box}).out, expected);
  EXPECT_EQ(runTool(kBinary, {"--decode", "-H", "-j1", box}).out, expected);
  // Through a pipe, where the parser cannot go back, the broken message ends only itself too.
  std::string piped = expected;
  for (size_t at = 0; (at = piped.find(box, at)) != std::string::npos;)
    piped.replace(at, box.size(), "(standard input)");
  EXPECT_EQ(Shell("cat \"$1\" | \"$0\" --decode -H -j3", box).out, piped);
  // An escaped From line reads as it was written before it was escaped.
  EXPECT_EQ(runTool(kBinary, {"--decode", "-e", "(?m)^>*From \\S+", box}).out,
            "From http://escaped.example/\n");
}

// A message's header block is every field as written, in its order: Content-* fields too (GMime
// keeps those with the body part), for a message of an mbox as for one attached to it.
TEST(Decode, AHeaderBlockHoldsEveryField) {
  TempFolder folder;
  const std::string box = folder.write("box.mbox",
                                       "From a@example.org Thu Jan  1 00:00:00 2026\n"
                                       "Content-Type: multipart/mixed; boundary=b\n"
                                       "Subject: s\n"
                                       "Content-Location: http://loc.example/\n"
                                       "X-After: y\n"
                                       "\n"
                                       "--b\n"
                                       "Content-Type: message/rfc822\n"
                                       "\n"
                                       "Content-Type: text/plain\n"
                                       "Content-Base: http://base.example/\n"
                                       "\n"
                                       "http://body.example/\n"
                                       "--b--\n");
  const std::string expected =
      "1.HEADER:Content-Type: multipart/mixed; boundary=b\n1.HEADER:Subject: s\n"
      "1.HEADER:Content-Location: http://loc.example/\n1.HEADER:X-After: y\n"
      "1.1.HEADER:Content-Type: text/plain\n1.1.HEADER:Content-Base: http://base.example/\n"
      "1.1.1:http://body.example/\n";
  EXPECT_EQ(runTool(kBinary, {"--decode", "-H", "-e", "[^\\n]+", box}).out,
            Prefixed(expected, box + ":"));
  EXPECT_EQ(Shell("cat \"$1\" | \"$0\" --decode -H -e '[^\\n]+'", box).out,
            Prefixed(expected, "(standard input):"));
}

// A From line is found wherever the calling thread's reads of the file cut it (they read 1 MiB at a
// time): each message of the mbox comes out under its own number.
TEST(Decode, FromLinesCutByAReadAreFound) {
  TempFolder folder;
  constexpr size_t kPiece = size_t{1} << 20;
  const std::string first =
      "From a@example.org Thu Jan  1 00:00:00 2026\nContent-Type: "
      "text/plain\n\nhttp://one.example/\n";
  for (size_t lineEnd = kPiece - 6; lineEnd <= kPiece + 1; ++lineEnd) {
    SCOPED_TRACE(lineEnd);
    std::string box = first;
    while (box.size() < lineEnd)
      box += std::string(std::min<size_t>(79, lineEnd - box.size()), 'x') + "\n";
    box.resize(lineEnd);
    box += "\nFrom b@example.org Thu Jan  1 00:00:00 2026\n\nhttp://two.example/\n";
    const std::string path = folder.write("cut.mbox", box);
    EXPECT_EQ(runTool(kBinary, {"--decode", "-H", "-j2", path}).out,
              Prefixed("1.1:http://one.example/\n2.1:http://two.example/\n", path + ":"));
  }
}

// The line end before a From line or a boundary line is theirs, whichever of "\n" and "\r\n" it
// is and whichever the line after it ends with: a part, a multipart's prologue (its only text when
// its boundary never comes) and an attachment read as an archive (-z) keep their last byte and
// lose the '\r', read from a file as from a pipe.
TEST(Decode, TheLineEndBeforeABoundaryIsTheBoundarys) {
  TempFolder folder;
  // A gzip stream of a length divisible by three: its base64 has no '=' to spare, so a cut last
  // letter loses the stream's last byte.
  const std::string gzip = Shell("printf 'http://gz1x2.example/abc\\n' | gzip -n", "").out;
  ASSERT_EQ(gzip.size() % 3, 0u);
  const std::string gzipped = Base64(gzip) + "\n";
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::string> options;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"box.mbox",
       "From a@example.org Thu Jan  1 00:00:00 2026\n"
       "Subject: one\n"
       "\n"
       "http://lf.example/\n"
       "From b@example.org Thu Jan  1 00:00:00 2026\r\n"
       "Subject: two\r\n"
       "\r\n"
       "http://crlf.example/\r\n"
       "From c@example.org Thu Jan  1 00:00:00 2026\n"
       "\n",
       {},
       "1.1:http://lf.example/\n2.1:http://crlf.example/\n"},
      {"parts.eml",
       "MIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "--b\n"
       "\n"
       "http://lf.example/\n"
       "--b\r\n"
       "\n"
       "http://crlf.example/\r\n"
       "--b--\n",
       {},
       "1:http://lf.example/\n2:http://crlf.example/\n"},
      {"prologue.mbox",
       "From a@example.org Thu Jan  1 00:00:00 2026\n"
       "Content-Type: multipart/mixed; boundary=never\n"
       "\n"
       "see http://prologue.example/abc\n"
       "From b@example.org Thu Jan  1 00:00:00 2026\r\n"
       "\r\n",
       {},
       "1.PROLOGUE:http://prologue.example/abc\n"},
      {"inner.eml",
       "MIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=o\n"
       "\n"
       "--o\n"
       "Content-Type: multipart/alternative; boundary=never\n"
       "\n"
       "http://inner.example/abc\n"
       "--o\r\n"
       "\n"
       "http://last.example/\n"
       "--o--\n",
       {},
       "1.PROLOGUE:http://inner.example/abc\n2:http://last.example/\n"},
      {"attached.eml",
       "MIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "--b\n"
       "Content-Type: application/gzip\n"
       "Content-Transfer-Encoding: base64\n"
       "\n" +
           gzipped +
           "--b\r\n"
           "\n"
           "http://after.example/\n"
           "--b--\n",
       {"-z"},
       "1:http://gz1x2.example/abc\n2:http://after.example/\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = folder.write(row.name, row.bytes);
    std::vector<std::string> arguments = {"--decode", "-H"};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    std::string piped = "cat \"$1\" | \"$0\"";
    for (const std::string& argument : arguments) piped += " " + argument;
    arguments.push_back(path);
    EXPECT_EQ(runTool(kBinary, arguments).out, Prefixed(row.expected, path + ":"));
    EXPECT_EQ(Shell(piped, path).out, Prefixed(row.expected, "(standard input):"));
  }
}

// Texts of several blocks each, decoded on the workers side by side: an mbox whose messages mix
// short parts with base64 parts of a few MiB, then one HTML file of a few MiB. Every address comes
// out in input order with its line in its own text, on one thread as on four.
TEST(Decode, LongTextsOnTheWorkersComeOutInInputOrder) {
  TempFolder folder;
  const auto lines = [](const std::string& tag, size_t count, const std::string& before,
                        std::vector<std::pair<size_t, std::string>>& found) {
    std::string text;
    for (size_t line = 1; line <= count; ++line) {
      if (line % 997 == 1) {
        const std::string address = "http://" + tag + "-" + std::to_string(line) + ".example/";
        text += before + address + "?a=1&amp;b=2\">x</a>\n";
        found.emplace_back(line, address + "?a=1&b=2");
      } else {
        text += "filler filler filler filler filler filler filler\n";
      }
    }
    return text;
  };
  std::string box;
  std::string expected;
  for (size_t message = 1; message <= 7; ++message) {
    const std::string tag = std::string("m").append(std::to_string(message));
    std::vector<std::pair<size_t, std::string>> small, big;
    const std::string shortPart = lines(tag + "s", 3, "<a href=\"", small);
    const std::string longPart =
        lines(tag + "l", message % 3 == 1 ? 60000 : 1500, "<a href=\"", big);
    box +=
        "From a@example.org Thu Jan  1 00:00:00 2026\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: text/html\n\n" +
        shortPart + "--b\nContent-Type: text/html\nContent-Transfer-Encoding: base64\n\n" +
        Base64(longPart) + "\n--b--\n\n";
    for (const auto& [line, address] : small)
      expected += std::to_string(message) + ".1:" + std::to_string(line) + ":" + address + "\n";
    for (const auto& [line, address] : big)
      expected += std::to_string(message) + ".2:" + std::to_string(line) + ":" + address + "\n";
  }
  std::vector<std::pair<size_t, std::string>> inPage;
  const std::string page = "<html>\n" + lines("page", 90000, "<p><a href=\"", inPage);
  const std::string boxFile = folder.write("box.mbox", box);
  const std::string pageFile = folder.write("page.html", page);
  std::string want;
  for (size_t at = 0; at < expected.size();) {
    const size_t end = expected.find('\n', at) + 1;
    want += boxFile + ":" + expected.substr(at, end - at);
    at = end;
  }
  for (const auto& [line, address] : inPage)
    want += pageFile + ":" + std::to_string(line + 1) + ":" + address + "\n";
  EXPECT_EQ(runTool(kBinary, {"--decode", "-H", "-n", "-j1", boxFile, pageFile}).out, want);
  EXPECT_EQ(runTool(kBinary, {"--decode", "-H", "-n", "-j4", boxFile, pageFile}).out, want);
  EXPECT_EQ(runTool(kBinary, {"--decode", "--json", "-j4", boxFile, pageFile}).out,
            runTool(kBinary, {"--decode", "--json", "-j1", boxFile, pageFile}).out);
}

// The members of an archive and a piped page, short ones held and decoded on the workers, one
// past the size held decoded as it is read: each address in input order, on one thread as on four.
TEST(Decode, MembersAndPipesComeOutInInputOrder) {
  TempFolder folder;
  std::string expected;
  std::string list;
  for (int member = 0; member < 12; ++member) {
    const std::string name = std::string("m").append(std::to_string(member)).append(".html");
    const size_t lines = member == 5 ? 40000 : 20 + 300 * static_cast<size_t>(member);
    std::string page = "<html>\n";
    for (size_t line = 0; line < lines; ++line) {
      if (line % 50 != 7) {
        page += "<p>filler filler filler filler filler</p>\n";
        continue;
      }
      const std::string address = "http://" + name + "-" + std::to_string(line) + ".example/";
      page += "<a href=\"" + address + "?a=1&amp;b=2\">x</a>\n";
      expected += name + ":" + address + "?a=1&b=2\n";
    }
    folder.write(name, page);
    list += " " + name;
  }
  ASSERT_EQ(Shell("cd \"$1\" && tar -cf pages.tar" + list + " && cat" + list + " > all.html",
                  folder.path())
                .status,
            0);
  const std::string tar = folder.path() + "/pages.tar";
  std::string want;
  for (size_t at = 0; at < expected.size();) {
    const size_t end = expected.find('\n', at) + 1;
    want += tar + ":" + expected.substr(at, end - at);
    at = end;
  }
  EXPECT_EQ(runTool(kBinary, {"-z", "--decode", "-H", "-j1", tar}).out, want);
  EXPECT_EQ(runTool(kBinary, {"-z", "--decode", "-H", "-j4", tar}).out, want);
  std::string unnamed;
  for (size_t at = 0; at < expected.size();) {
    const size_t end = expected.find('\n', at) + 1;
    unnamed += expected.substr(expected.find(':', at) + 1, end - expected.find(':', at) - 1);
    at = end;
  }
  EXPECT_EQ(runTool(kBinary, {"--decode", "-j4"}, folder.path() + "/all.html").out, unnamed);
}

TEST(Decode, DocumentsInsideArchives) {
  TempFolder folder;
  folder.write("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
  ASSERT_EQ(Shell("cd \"$1\" && mkdir -p word/_rels && printf '%s' '<?xml version=\"1.0\"?>"
                  "<Relationships><Relationship Target=\"http://host.example/a?b=1&amp;c=2\"/>"
                  "</Relationships>' > word/_rels/document.xml.rels && "
                  "zip -qr report.docx '[Content_Types].xml' word && "
                  "printf '%s' '<p>&#104;ttp://gz.example/?a=1&amp;b=2</p>' | gzip > page.html.gz",
                  folder.path())
                .status,
            0);
  EXPECT_EQ(
      runTool(kBinary, {"-z", "--decode", "-H", folder.path() + "/report.docx"}).out,
      folder.path() + "/report.docx:word/_rels/document.xml.rels:http://host.example/a?b=1&c=2\n");
  EXPECT_EQ(runTool(kBinary, {"-z", "--decode", folder.path() + "/page.html.gz"}).out,
            "http://gz.example/?a=1&b=2\n");
}

TEST(Decode, MailAttachmentsThatAreArchivesAreReadAsMembersUnderZ) {
  TempFolder folder;
  folder.write("inner.html", "<p>&#104;ttp://zipped.example/?a=1&amp;b=2</p>\n");
  ASSERT_EQ(
      Shell("cd \"$1\" && zip -q pack.zip inner.html && {"
            " printf 'MIME-Version: 1.0\\nContent-Type: multipart/mixed; boundary=b\\n\\n';"
            " printf -- '--b\\nContent-Type: text/plain\\n\\nsee the attachment\\n';"
            " printf -- '--b\\nContent-Type: image/png\\nContent-Transfer-Encoding: base64\\n\\n';"
            " printf 'http://image.example/' | base64;"
            " printf -- '--b\\nContent-Type: application/zip\\nContent-Transfer-Encoding: "
            "base64\\n\\n';"
            " base64 pack.zip; printf -- '--b--\\n'; } > att.eml",
            folder.path())
          .status,
      0);
  const std::string mail = folder.path() + "/att.eml";
  EXPECT_EQ(runTool(kBinary, {"--decode", "-H", mail}).out, "");
  const std::string expected = ":3:inner.html:http://zipped.example/?a=1&b=2\n";
  EXPECT_EQ(runTool(kBinary, {"--decode", "-z", "-H", mail}).out, mail + expected);
  EXPECT_EQ(Shell("cat \"$1\" | \"$0\" --decode -z -H", mail).out, "(standard input)" + expected);
}

TEST(Decode, BadMailIsReadAsFarAsItDecodes) {
  TempFolder folder;
  const std::string head = "MIME-Version: 1.0\nContent-Type: text/plain\n";
  std::string nested = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b0\n\n";
  for (int i = 0; i < 10000; ++i)
    nested += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" +
              std::to_string(i + 1) + "\n\n";
  // The bottom part lies deeper than GMime follows multiparts.
  nested +=
      "--b10000\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
      "http://deep.example/?a=3D1\n";
  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"truncated.eml",
       head + "Content-Transfer-Encoding: base64\n\n" +
           Base64("see http://trunc.example/abc and more").substr(0, 49),
       "http://trunc.example/abc\n"},
      {"escapes.eml",
       head + "Content-Transfer-Encoding: quoted-printable\n\nhttp://qp.example/?a=3D1 =ZZ "
              "http://q2.example/ =",
       "http://qp.example/?a=1\nhttp://q2.example/\n"},
      {"unclosed.eml",
       "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\n"
       "Content-Type: text/html\n\n<a href=\"http://open.example/?a=1&amp;b=2\">\n",
       "http://open.example/?a=1&b=2\n"},
      {"nested.eml", nested, "http://deep.example/?a=1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CliResult result = runTool(kBinary, {"--decode", folder.write(row.name, row.bytes)});
    EXPECT_EQ(result.out, row.expected);
    EXPECT_EQ(result.status, row.expected.empty() ? 1 : 0);
  }
}

}  // namespace
