// The decoding stage's pieces on tables of small texts: HTML and XML references (the attribute
// rule, numeric edge cases, what passes through), JSON and script string escapes, and recognition
// by content. Every decoder case is also fed one byte at a time, which must give the same text.
// The quoted-printable and base64 decoders are held against GMime's on generated texts.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MarkupReferences.h"
#include "Recognise.h"
#include "StringEscapes.h"
#include "TransferCodings.h"

namespace {

struct Case {
  const char* input;
  std::string expected;
};

std::string Decode(ITextFilter& filter, std::string_view text, size_t pieceSize) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += pieceSize)
    filter.Feed(text.substr(at, pieceSize), out);
  filter.Finish(out);
  return out;
}

template <typename MakeFilter>
void CheckTable(const std::vector<Case>& cases, MakeFilter make) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string input = c.input;
    auto whole = make();
    EXPECT_EQ(Decode(*whole, input, input.size() + 1), c.expected);
    auto bytewise = make();
    EXPECT_EQ(Decode(*bytewise, input, 1), c.expected);
  }
}

std::unique_ptr<ITextFilter> Html() {
  return std::make_unique<TMarkupReferences>(TMarkupReferences::TDialect::kHtml);
}
std::unique_ptr<ITextFilter> Xml() {
  return std::make_unique<TMarkupReferences>(TMarkupReferences::TDialect::kXml);
}
std::unique_ptr<ITextFilter> Json() {
  return std::make_unique<TStringEscapes>(TStringEscapes::TSyntax::kJson);
}
std::unique_ptr<ITextFilter> Script() {
  return std::make_unique<TStringEscapes>(TStringEscapes::TSyntax::kScript);
}

TEST(MarkupReferences, HtmlAsABrowserDecodesIt) {
  CheckTable(
      {
          // Attributes: &amp; decoded; a name without ';' before '=' or a letter stays.
          {R"(<a href="http://s.example/i?id=7&amp;ref=home">)",
           R"(<a href="http://s.example/i?id=7&ref=home">)"},
          {R"(<a href="?a=1&copy=2&reg=3&amp=4">)", R"(<a href="?a=1&copy=2&reg=3&amp=4">)"},
          {R"(<a href='?a=1&copy;2&amp 3'>)", "<a href='?a=1\u00a92& 3'>"},
          {"<a href=?a=1&amp;b=2&copy>x", "<a href=?a=1&b=2\u00a9>x"},
          // Text: the longest name of the table, with or without ';'.
          {"?a=1&copy=2 &notit; &notin; &AMP", "?a=1\u00a9=2 \u00acit; \u2209 &"},
          // Numeric forms, and what a browser puts in place of bad ones.
          {"http:&#x2F;&#x2f;host.example&#47;p&#38;q&#x26;r", "http://host.example/p&q&r"},
          {"&#0; &#x110000; &#99999999999999999999; &#xD800; &#128; &#x9F;",
           "\ufffd \ufffd \ufffd \ufffd \u20ac \u0178"},
          {"&#104ttp &#x; &#; &# &", "http &#x; &#; &# &"},
          {"&#", "&#"},
          {"&unknownname; &; & amp;", "&unknownname; &; & amp;"},
          // A decoded quote or bracket is there as the raw character is.
          {"<p>&quot;http://q.example/&lt;b&gt;", "<p>\"http://q.example/<b>"},
          // Script strings are decoded, references in scripts and styles are not.
          {R"(<script>u="http:\/\/a.example\/?x=1\u0026y=2&amp;";</script>&amp;)",
           R"(<script>u="http://a.example/?x=1&y=2&amp;";</script>&)"},
          {"<SCRIPT type=x>'\\x41'</SCRIPT >&lt;<style>&amp;</style>&lt;",
           "<SCRIPT type=x>'A'</SCRIPT ><<style>&amp;</style><"},
          {"<scripts>&amp;</scripts>", "<scripts>&</scripts>"},
          // Comments, CDATA and declarations pass through.
          {"<!-- &amp; --> &amp; <![CDATA[&amp;]]> <!DOCTYPE x &amp;>",
           "<!-- &amp; --> & <![CDATA[&amp;]]> <!DOCTYPE x &amp;>"},
          {"a < b &amp; c <3", "a < b & c <3"},
      },
      Html);
}

// The tag structure that decides what an '&' means: a quote counts only right after '=' (and
// blanks), a '>' or "<script" inside a quoted value is the value's, and "<s" opens raw text only
// as script or style. The decoder reads a page 64 bytes at a time, the byte or two after a '<' or
// '=' telling what it is, so each case is also read behind 0 to 140 bytes of text, in pieces of
// several sizes: every place of it falls at a window's end once.
TEST(MarkupReferences, TagStructureAtEveryPlaceOfAWindow) {
  const std::vector<Case> html = {
      {R"(<a x"&amp;"=1 &amp; y='&amp;'>&amp;)", R"(<a x"&amp;"=1 &amp; y='&'>&)"},
      {R"(<a title="x>y&amp;" h='"&amp;'>&lt;)", R"(<a title="x>y&" h='"&'><)"},
      {R"(<a href = "?a&amp;b" c =  '&amp;' d=)"
       "\n"
       R"("&amp;">)",
       R"(<a href = "?a&b" c =  '&' d=)"
       "\n"
       R"("&">)"},
      {"<a href=?a&amp;b c=d&lt;e>&amp;", "<a href=?a&b c=d<e>&"},
      {R"(<a title="<script>" href="&amp;">&amp;<b>&amp;</b>)",
       R"(<a title="<script>" href="&">&<b>&</b>)"},
      {"<span title='<!--'>&amp;</span><s>&amp;<sup>&amp;",
       "<span title='<!--'>&</span><s>&<sup>&"},
      {R"(<scriptx a="&amp;">&amp;</scriptx><script a="&amp;">"\/&amp;"</script>&amp;)",
       R"(<scriptx a="&">&</scriptx><script a="&">"/&amp;"</script>&)"},
      {R"(<Style type="x">&amp;</STYLE>&amp;<STYLE/>&amp;</style>&amp;)",
       R"(<Style type="x">&amp;</STYLE>&<STYLE/>&amp;</style>&)"},
      {R"(</ &amp;a></3>&amp;<3 &amp; </b x="&amp;">&amp;<=&amp;>)",
       R"(</ &a></3>&<3 & </b x="&">&<=&>)"},
      {R"(<a b==&amp;>&amp;<a b=>&amp;<a b='&amp;'c="&amp;">)",
       R"(<a b==&>&<a b=>&<a b='&'c="&">)"},
  };
  const std::vector<Case> xml = {
      {"<s>&amp;<script>&amp;</script><sx>&amp;", "<s>&<script>&</script><sx>&"},
  };
  for (const auto& [cases, make] : {std::pair{&html, &Html}, std::pair{&xml, &Xml}}) {
    for (const Case& c : *cases) {
      for (size_t before = 0; before <= 140; ++before) {
        const std::string prefix(before, 'x');
        const std::string input = prefix + c.input;
        for (const size_t pieceSize : {input.size(), size_t{1}, size_t{5}, size_t{64}}) {
          SCOPED_TRACE(testing::Message()
                       << c.input << " behind " << before << " bytes, in pieces of " << pieceSize);
          auto filter = make();
          ASSERT_EQ(Decode(*filter, input, pieceSize), prefix + c.expected);
        }
      }
    }
  }
}

TEST(MarkupReferences, XmlKnowsItsFiveNamesAndNumbers) {
  CheckTable(
      {
          {R"(<Relationship Target="http://h.example/a?b=1&amp;c=2"/>)",
           R"(<Relationship Target="http://h.example/a?b=1&c=2"/>)"},
          {"&lt;&gt;&quot;&apos;&amp; &copy; &amp &#x2F;&#47;", "<>\"'& &copy; &amp //"},
          {"<![CDATA[&amp;]]>&amp;", "<![CDATA[&amp;]]>&"},
          {"<script>&amp;</script>", "<script>&</script>"},
      },
      Xml);
}

TEST(StringEscapes, JsonStringsAsTheirReaderSeesThem) {
  CheckTable(
      {
          {R"({"u": "http:\/\/api.example\/v1\/items?x=1\u0026y=2"})",
           R"({"u": "http://api.example/v1/items?x=1&y=2"})"},
          {R"(["\ud83d\ude00", "\ude00\ud83d", "\ud83dx", "\"\\\t"])",
           "[\"\U0001F600\", \"\ufffd\ufffd\", \"\ufffdx\", \"\"\\\t\"]"},
          {R"(["\q", "\u12", "\u00zz"])", R"(["\q", "\u12", "\u00zz"])"},
          {R"(["\u0000after"])", std::string("[\"\0after\"]", 10)},
          // Outside strings nothing changes; a ' is no quote in JSON.
          {R"(\/ '\/' "\/")", R"(\/ '\/' "/")"},
          {R"("\)", R"("\)"},
      },
      Json);
}

TEST(StringEscapes, ScriptStringsAsTheirReaderSeesThem) {
  CheckTable(
      {
          {R"(a='http:\/\/a.example\/'; b=`\x2F\u{2F}\u{1F600}`)",
           "a='http://a.example/'; b=`//\U0001F600`"},
          {R"('\0' "\x00" '\u0000' '\u{0}' '\z' "a\)"
           "\n"
           R"(b")",
           R"('\0' "\x00" '\u0000' '\u{0}' 'z' "ab")"},
          // An unclosed '...' ends at the line end; what follows is outside again.
          {"'open\n\\/ '\\/'", "'open\n\\/ '/'"},
      },
      Script);
}

// GMime's own decoding of `text`, in one step.
std::string GMimeDecode(GMimeContentEncoding encoding, std::string_view text) {
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::string out(g_mime_encoding_outlen(&state, text.size()) + 16, '\0');
  size_t size = g_mime_encoding_step(&state, text.data(), text.size(), out.data());
  size += g_mime_encoding_flush(&state, nullptr, 0, out.data() + size);
  out.resize(size);
  return out;
}

// Texts of the bytes each decoder must judge (escapes, line ends, padding, strays), cut into
// pieces of random sizes: what ours gives is what GMime gives.
TEST(TransferCodings, AsTolerantAsGMime) {
  g_mime_init();
  struct Coding {
    GMimeContentEncoding encoding;
    std::string_view alphabet;
    std::unique_ptr<ITextFilter> (*make)();
  };
  const Coding codings[] = {
      {GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, "=3Da\r\n =ZfF\t",
       [] { return std::unique_ptr<ITextFilter>(std::make_unique<TQuotedPrintable>()); }},
      {GMIME_CONTENT_ENCODING_BASE64, "QUJDaGVsbG8+/=\n\r !",
       [] { return std::unique_ptr<ITextFilter>(std::make_unique<TBase64>()); }},
  };
  std::mt19937 random(20261218);
  for (const Coding& coding : codings) {
    for (int round = 0; round < 3000; ++round) {
      std::string text(random() % 40, ' ');
      // Mostly clean base64 letters or plain text, so that the fast paths run too.
      for (char& c : text)
        c = random() % 3 ? "QUJDaGVsbG8"[random() % 11]
                         : coding.alphabet[random() % coding.alphabet.size()];
      auto ours = coding.make();
      const std::string got = Decode(*ours, text, 1 + random() % 9);
      ASSERT_EQ(got, GMimeDecode(coding.encoding, text)) << "[" << text << "]";
    }
  }
}

TEST(Recognise, ByContentNotName) {
  struct Row {
    const char* head;
    TDocumentKind kind;
  };
  const Row rows[] = {
      {"<!DOCTYPE html><html>", TDocumentKind::kHtml},
      {"\xEF\xBB\xBF  \n<div>&amp;", TDocumentKind::kHtml},
      {"<?xml version=\"1.0\"?><w:document>", TDocumentKind::kXml},
      {"<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">",
       TDocumentKind::kHtml},
      {"{\"a\": 1}", TDocumentKind::kJson},
      {" [1, 2]", TDocumentKind::kJson},
      {"From a@b Thu Jan  1 00:00:00 2026\nSubject: x\n", TDocumentKind::kMbox},
      {"Received: x\n  y\nMIME-Version: 1.0\n\nbody", TDocumentKind::kMail},
      {"Subject: no MIME here\n\nbody", TDocumentKind::kPlain},
      {"a < b and http://x.example/?a=3D1&amp;b=2", TDocumentKind::kPlain},
      {"{not json", TDocumentKind::kPlain},
      {"<3 hearts", TDocumentKind::kPlain},
      {"From here on, plain words\nand more", TDocumentKind::kPlain},
      {"", TDocumentKind::kPlain},
      {"%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj", TDocumentKind::kPdf},
      {"%PDF", TDocumentKind::kPlain},
      {" %PDF-1.4", TDocumentKind::kPlain},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.head);
    EXPECT_EQ(RecogniseDocument(row.head, true), row.kind);
  }
  // Cut short, a text that is still coming waits for the bytes that decide.
  EXPECT_EQ(RecogniseDocument("Received: x\n", false), TDocumentKind::kUndecided);
  EXPECT_EQ(RecogniseDocument("  ", false), TDocumentKind::kUndecided);
  EXPECT_EQ(RecogniseDocument("<?xml version=\"1.0\"?>", false), TDocumentKind::kUndecided);
  EXPECT_EQ(RecogniseDocument("%PD", false), TDocumentKind::kUndecided);
}

}  // namespace
