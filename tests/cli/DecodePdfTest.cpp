// velloran-harvest --decode on PDFs written at test time: page text in compressed streams and
// link annotations in compressed object streams (made so by qpdf), encrypted files with and
// without a password to open them, and damaged ones (a broken cross-reference table, objects that
// refer to each other in a loop, a page tree that lies about its size, 100,000 pages), and readers
// that are missing, stuck or failing. Each file ends at most itself, with the reason named, and
// poppler's own messages stay off standard error.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CliRunner.h"

namespace {

const std::string kBinary = VELLORAN_HARVEST_BINARY;

CliResult Shell(const std::string& script, const std::string& folder) {
  return runTool("/bin/sh", {"-c", script, kBinary, folder});
}

// A PDF as a writer lays it out: numbered objects, a cross-reference table of their offsets, a
// trailer that names the catalog (object 1).
class PdfWriter {
 public:
  int Add(std::string body) {
    fObjects.push_back(std::move(body));
    return static_cast<int>(fObjects.size());
  }
  void Set(int number, std::string body) { fObjects[number - 1] = std::move(body); }
  // `shift` moves every offset of the table: a broken table when not 0.
  std::string Write(long shift = 0) const {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < fObjects.size(); ++i) {
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + fObjects[i] + "\nendobj\n";
    }
    const size_t table = out.size();
    out += "xref\n0 " + std::to_string(fObjects.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "%010ld 00000 n \n", static_cast<long>(offset) + shift);
      out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(fObjects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
    return out;
  }

 private:
  std::vector<std::string> fObjects;
};

std::string Stream(const std::string& content) {
  return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

// Lines of text shown one under another.
std::string TextContent(const std::vector<std::string>& lines) {
  std::string content = "BT /F1 10 Tf 12 TL 40 750 Td\n";
  for (const std::string& line : lines) content += "(" + line + ") Tj T*\n";
  return content + "ET";
}

struct Page {
  std::vector<std::string> lines;
  std::vector<std::string> links;  // link annotations' URIs
};

// The catalog (1), the page tree (2), a font (3), then each page with its contents and links.
PdfWriter Document(const std::vector<Page>& pages) {
  PdfWriter pdf;
  pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.Add("");
  pdf.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string kids;
  for (const Page& page : pages) {
    const int content = pdf.Add(Stream(TextContent(page.lines)));
    std::string annots;
    for (const std::string& uri : page.links)
      annots += std::to_string(pdf.Add("<< /Type /Annot /Subtype /Link /Rect [40 600 200 620] "
                                       "/Border [0 0 0] /A << /S /URI /URI (" +
                                       uri + ") >> >>")) +
                " 0 R ";
    kids += std::to_string(pdf.Add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                   "/Resources << /Font << /F1 3 0 R >> >> /Contents " +
                                   std::to_string(content) + " 0 R /Annots [" + annots + "] >>")) +
            " 0 R ";
  }
  pdf.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  return pdf;
}

// Page 1 shows an address and links "click here" to another; page 2 shows an address that its
// link repeats, and one cut over two lines that its link gives whole.
const std::vector<Page> kPaper = {
    {{"Read http://text.example/paper?id=1 first.", "Then click here."},
     {"http://link-only.example/target?x=1&y=2"}},
    {{"See http://shown.example/ and http://cut.example/a-long-", "path for more."},
     {"http://shown.example/", "http://cut.example/a-long-path"}},
};
const std::string kPaperAddresses =
    "P:page 1:http://text.example/paper?id=1\n"
    "P:page 1:http://link-only.example/target?x=1&y=2\n"
    "P:page 2:http://shown.example/\n"
    "P:page 2:http://cut.example/a-long-\n"
    "P:page 2:http://cut.example/a-long-path\n";

std::string Named(const std::string& name) {
  std::string out = kPaperAddresses;
  for (size_t at = 0; (at = out.find("P:", at)) != std::string::npos; at += name.size() + 1)
    out.replace(at, 1, name);
  return out;
}

TEST(DecodePdf, PagesTextAndLinksFromCompressedStreams) {
  TempFolder folder;
  folder.write("plain.pdf", Document(kPaper).Write());
  // Page text in Flate streams, the link annotations inside compressed object streams.
  ASSERT_EQ(Shell("cd \"$1\" && qpdf --compress-streams=y --object-streams=generate plain.pdf "
                  "paper.pdf && ! grep -q 'example' paper.pdf && gzip -k paper.pdf && "
                  "tar cf papers.tar paper.pdf",
                  folder.path())
                .status,
            0);
  const std::string paper = folder.path() + "/paper.pdf";
  EXPECT_EQ(runTool(kBinary, {paper}).out, "");  // compressed: nothing without --decode
  const CliResult decoded = runTool(kBinary, {"--decode", "-H", paper});
  EXPECT_EQ(decoded.out, Named(paper));
  EXPECT_EQ(decoded.err, "");
  EXPECT_EQ(decoded.status, 0);
  // From a pipe, a compressed stream and an archive's member: copied where poppler can seek.
  EXPECT_EQ(Shell("cat \"$1/paper.pdf\" | \"$0\" --decode -H", folder.path()).out,
            Named("(standard input)"));
  EXPECT_EQ(runTool(kBinary, {"--decode", "-H", "-z", paper + ".gz"}).out, Named(paper + ".gz"));
  EXPECT_EQ(runTool(kBinary, {"--decode", "-H", "-z", folder.path() + "/papers.tar"}).out,
            Named(folder.path() + "/papers.tar:paper.pdf"));
  // Lines are counted in each page's text; links follow it.
  EXPECT_EQ(runTool(kBinary, {"--decode", "-n", "-j1", paper}).out,
            "1:http://text.example/paper?id=1\n3:http://link-only.example/target?x=1&y=2\n"
            "1:http://shown.example/\n1:http://cut.example/a-long-\n"
            "3:http://cut.example/a-long-path\n");
}

TEST(DecodePdf, EncryptedIsReadWhenItOpensWithoutAPassword) {
  TempFolder folder;
  folder.write("plain.pdf", Document(kPaper).Write());
  folder.write("notes.txt", "http://notes.example/\n");
  ASSERT_EQ(
      Shell("cd \"$1\" && qpdf --encrypt '' owner 256 -- plain.pdf open.pdf && "
            "qpdf --encrypt secret secret 256 -- plain.pdf locked.pdf && "
            "qpdf --allow-weak-crypto --encrypt '' owner 128 --use-aes=n -- plain.pdf open-rc4.pdf",
            folder.path())
          .status,
      0);
  for (const std::string name : {"open.pdf", "open-rc4.pdf"}) {
    const std::string path = folder.path() + "/" + name;
    const CliResult result = runTool(kBinary, {"--decode", "-H", path});
    EXPECT_EQ(result.out, Named(path)) << name;
    EXPECT_EQ(result.err, "") << name;
  }
  const std::string locked = folder.path() + "/locked.pdf";
  const CliResult result =
      runTool(kBinary, {"--decode", locked, folder.path() + "/notes.txt", "-"}, locked);
  EXPECT_EQ(result.out, "http://notes.example/\n");
  EXPECT_EQ(result.err, "velloran-harvest: " + locked +
                            ": encrypted PDF that needs a password, not read\n"
                            "velloran-harvest: (standard input): encrypted PDF that needs a "
                            "password, not read\n");
  EXPECT_EQ(result.status, 2);
}

TEST(DecodePdf, DamagedFilesEndAtMostThemselves) {
  TempFolder folder;
  const std::string paper = Document(kPaper).Write();
  // A loop in the page tree, a stream whose length is itself, contents that contain themselves,
  // a form that draws itself, a page whose parent is itself.
  PdfWriter loops = Document({{{"http://sound.example/"}, {}}});  // objects 1 to 5
  const auto ref = [](int number) { return std::to_string(number) + " 0 R"; };
  const int tree = 6, selfLength = 7, selfContents = 8, form = 9, selfParent = 10;
  loops.Add("<< /Type /Pages /Parent 2 0 R /Kids [" + ref(tree) + " 2 0 R] /Count 3 >>");
  loops.Add("<< /Length " + ref(selfLength) + " >>\nstream\nBT ET\nendstream");
  loops.Add("[" + ref(selfContents) + " " + ref(selfLength) + "]");
  loops.Add("<< /Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << /XObject << /X " +
            ref(form) + " >> >> /Length 5 >>\nstream\n/X Do\nendstream");
  loops.Add("<< /Type /Page /Parent " + ref(selfParent) + " /Contents " + ref(selfContents) +
            " /Resources << /XObject << /X " + ref(form) + " >> >> >>");
  loops.Set(2, "<< /Type /Pages /Kids [5 0 R " + ref(tree) + " " + ref(selfParent) +
                   " 5 0 R] /Count 4 >>");
  // Forms that each draw the next twice, sixty deep: 2^60 drawings, no loop.
  PdfWriter fanOut = Document({{{"http://before-the-forms.example/"}, {}}});  // objects 1 to 5
  fanOut.Set(5,
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
             "/Resources << /Font << /F1 3 0 R >> /XObject << /X 6 0 R >> >> >>");
  fanOut.Set(4, Stream(TextContent({"http://before-the-forms.example/"}) + " /X Do"));
  for (int form = 6; form < 66; ++form)
    fanOut.Add("<< /Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << /XObject << /X " +
               ref(form + 1) + " >> >> /Length 11 >>\nstream\n/X Do /X Do\nendstream");
  fanOut.Add("<< /Type /XObject /Subtype /Form /BBox [0 0 9 9] /Length 0 >>\nstream\n\nendstream");
  // One real page under a tree that claims a billion.
  PdfWriter lying = Document({{{"http://only-page.example/"}, {}}});
  lying.Set(2, "<< /Type /Pages /Kids [5 0 R] /Count 1000000000 >>");
  struct Row {
    const char* name;
    std::string bytes;
    std::string out;
    std::string err;
  };
  const std::string kNoDocument = "damaged PDF, not read: no document could be made of it";
  const std::string papers =
      "http://text.example/paper?id=1\nhttp://link-only.example/target?x=1&y=2\n"
      "http://shown.example/\nhttp://cut.example/a-long-\nhttp://cut.example/a-long-path\n";
  const std::vector<Row> rows = {
      {"shifted-xref.pdf", Document(kPaper).Write(7), papers, ""},
      {"no-trailer.pdf", paper.substr(0, paper.find("xref\n")), "", kNoDocument},
      {"cut-in-half.pdf", paper.substr(0, paper.size() / 2), "", kNoDocument},
      {"loops.pdf", loops.Write(), "http://sound.example/\nhttp://sound.example/\n",
       "damaged PDF: 1 of its 4 pages could not be read"},
      {"lying-count.pdf", lying.Write(), "", "damaged PDF: no page of it could be found"},
      {"fan-out.pdf", fanOut.Write(), "",
       "PDF not read from page 1 on: poppler spent more than 10 s of processor time on it"},
      {"header-only.pdf", "%PDF-1.4\n", "", kNoDocument},
      {"garbage.pdf", "%PDF-1.4\n" + std::string(5000, '\x9c') + "\nhttp://raw.example/\n", "",
       kNoDocument},
  };
  const std::string after = folder.write("after.txt", "http://after.example/\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = folder.write(row.name, row.bytes);
    // GLib prints every message it is given under G_MESSAGES_DEBUG=all: poppler's must not get
    // there.
    const CliResult result =
        runTool("/usr/bin/env", {"G_MESSAGES_DEBUG=all", kBinary, "--decode", path, after});
    EXPECT_EQ(result.out, row.out + "http://after.example/\n");
    EXPECT_EQ(result.err,
              row.err.empty() ? "" : "velloran-harvest: " + path + ": " + row.err + "\n");
    EXPECT_EQ(result.status, row.err.empty() ? 0 : 2);
  }
}

TEST(DecodePdf, AHundredThousandPagesInPageOrder) {
  TempFolder folder;
  // Page N draws contents N % 7, so a page out of place shows.
  PdfWriter pdf;
  pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.Add("");
  pdf.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  constexpr int kContents = 7;
  for (int i = 0; i < kContents; ++i)
    pdf.Add(Stream(TextContent({"http://seven-" + std::to_string(i) + ".example/"})));
  constexpr int kPages = 100000;
  std::string kids;
  for (int page = 1; page <= kPages; ++page)
    kids += std::to_string(pdf.Add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                   "/Resources << /Font << /F1 3 0 R >> >> /Contents " +
                                   std::to_string(4 + page % kContents) + " 0 R >>")) +
            " 0 R ";
  pdf.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
  const std::string path = folder.write("long.pdf", pdf.Write());
  std::string expected;
  for (int page = 1; page <= kPages; ++page)
    expected += path + ":page " + std::to_string(page) + ":http://seven-" +
                std::to_string(page % kContents) + ".example/\n";
  const CliResult result = runTool(kBinary, {"--decode", "-H", path});
  EXPECT_TRUE(result.out == expected);  // not printed: megabytes
  EXPECT_EQ(result.out.size(), expected.size());
  EXPECT_EQ(result.err, "");
}

// Under -z, a PDF attached to a mail is read page by page, as an archive attached to it is read
// member by member; one that cannot be read is named and the message's other parts are read on.
TEST(DecodePdf, AttachedToMailUnderZ) {
  TempFolder folder;
  folder.write("paper.pdf", Document(kPaper).Write());
  ASSERT_EQ(Shell("cd \"$1\" && qpdf --encrypt secret secret 256 -- paper.pdf locked.pdf && "
                  "base64 paper.pdf > paper.b64 && base64 locked.pdf > locked.b64",
                  folder.path())
                .status,
            0);
  const auto attachment = [&](const std::string& name) {
    return "--XX\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=" +
           name + ".pdf\nContent-Transfer-Encoding: base64\n\n" +
           readFile(folder.path() + "/" + name + ".b64");
  };
  const std::string mail =
      folder.write("mail.eml",
                   "From: a@example.org\nMIME-Version: 1.0\n"
                   "Content-Type: multipart/mixed; boundary=XX\n\n" +
                       attachment("paper") + attachment("locked") +
                       "--XX\nContent-Type: text/plain\n\nhttp://after.example/\n--XX--\n");
  const CliResult result = runTool(kBinary, {"-z", "--decode", "-H", "-j1", mail});
  EXPECT_EQ(result.out, Named(mail + ":1") + mail + ":3:http://after.example/\n");
  EXPECT_EQ(result.err,
            "velloran-harvest: " + mail + ":2: encrypted PDF that needs a password, not read\n");
  EXPECT_EQ(result.status, 2);
  // Without -z, attachments that are no text are passed over.
  EXPECT_EQ(runTool(kBinary, {"--decode", "-H", mail}).out, mail + ":3:http://after.example/\n");
}

// The reader velloran-harvest finds beside itself in the build tree.
std::string BuiltReader() {
  return kBinary.substr(0, kBinary.rfind('/')) + "/velloran-pdf-reader";
}

TEST(DecodePdf, AReaderThatCannotReadEndsOnlyItsFile) {
  TempFolder folder;
  const std::string paper = folder.write("paper.pdf", Document(kPaper).Write());
  const std::string after = folder.write("after.txt", "http://after.example/\n");
  const std::string script = folder.path() + "/reader.sh";
  struct Row {
    const char* reader;  // the script's body; empty: no such program
    std::string err;
  };
  const std::vector<Row> rows = {
      {"",
       "PDF not read: its reader " + script + " could not be started: No such file or directory"},
      // Blocked for good without spending processor time, as a lock held for ever leaves it.
      {"exec sleep 600", "PDF not read from page 1 on: its reader did nothing for 20 s"},
      {"exit 3", "PDF not read from page 1 on: poppler failed"},
      {"kill -ABRT $$", "PDF not read from page 1 on: poppler ran out of memory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reader);
    ::unlink(script.c_str());
    if (*row.reader) {
      folder.write("reader.sh", std::string("#!/bin/sh\n") + row.reader + "\n");
      ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    }
    const CliResult result = runTool(
        "/usr/bin/env", {"VELLORAN_PDF_READER=" + script, kBinary, "--decode", paper, after});
    EXPECT_EQ(result.out, "http://after.example/\n");
    EXPECT_EQ(result.err, "velloran-harvest: " + paper + ": " + row.err + "\n");
    EXPECT_EQ(result.status, 2);
  }
}

TEST(DecodePdf, TheReaderIsFoundBesideTheToolOrInLibexec) {
  TempFolder folder;
  const std::string paper = folder.write("paper.pdf", Document(kPaper).Write());
  ASSERT_EQ(
      Shell("mkdir -p \"$1/bin\" \"$1/libexec/velloran\" && cp \"$0\" \"$1/bin/\"", folder.path())
          .status,
      0);
  const std::string tool = folder.path() + "/bin/velloran-harvest";
  struct stat installed {};
  if (::stat(VELLORAN_INSTALLED_READER, &installed) != 0) {
    const CliResult missing = runTool(tool, {"--decode", paper});
    EXPECT_EQ(missing.err,
              "velloran-harvest: " + paper +
                  ": PDF not read: its reader, velloran-pdf-reader, is not installed\n");
    EXPECT_EQ(missing.status, 2);
  }
  // Each place alone: the one in libexec goes before the tool's folder gets its own.
  for (const std::string place : {"libexec/velloran", "bin"}) {
    SCOPED_TRACE(place);
    ASSERT_EQ(runTool("/bin/sh", {"-c",
                                  "rm -f \"$1\"/*/velloran-pdf-reader "
                                  "\"$1\"/*/*/velloran-pdf-reader && cp \"$2\" \"$1/$3\"",
                                  "sh", folder.path(), BuiltReader(), place})
                  .status,
              0);
    const CliResult found = runTool(tool, {"--decode", "-H", paper});
    EXPECT_EQ(found.out, Named(paper));
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(found.status, 0);
  }
}

}  // namespace
