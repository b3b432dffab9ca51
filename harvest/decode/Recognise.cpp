// Telling documents apart by their first bytes (see Recognise.h).
#include "Recognise.h"

#include <algorithm>
#include <cctype>

#include "WarcRecords.h"

namespace {

constexpr size_t kXmlHtmlWindow = 1024;  // where an <html> after <?xml makes the text XHTML

// Only `text` is folded, so `word` must be given in lower case.
bool StartsWithFolded(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

// Tries `word` at each position. The bound is a sum, not a subtraction, so a text shorter than
// `word` gives no turn of the loop rather than an unsigned wrap.
bool ContainsFolded(std::string_view text, std::string_view word) {
  for (size_t at = 0; at + word.size() <= text.size(); ++at)
    if (StartsWithFolded(text.substr(at), word)) return true;
  return false;
}

// A header field's name: printable ASCII but ':' and space, then ':'.
bool IsHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  // An empty line has no colon and fails here, which is how RecogniseMail stops at the end of the
  // headers.
  if (colon == 0 || colon == std::string_view::npos) return false;
  // Bytes from 0x80 up fail whether char is signed or not, so a byte order mark before the first
  // name rules mail out.
  return std::all_of(line.begin(), line.begin() + static_cast<ptrdiff_t>(colon),
                     [](char c) { return c > 32 && c < 127; });
}

// Header lines from the first line on (after an mbox's From line), one of them MIME's for a
// single message, before the first empty line.
TDocumentKind RecogniseMail(std::string_view head, bool complete, bool mbox) {
  bool any = false;
  size_t at = 0;
  if (mbox) at = head.find('\n') == std::string_view::npos ? head.size() : head.find('\n') + 1;
  for (;;) {
    const size_t end = head.find('\n', at);
    // A line is judged only once its line end is in `head`, since a name cut short would look like
    // no header.
    if (end == std::string_view::npos || at >= head.size())
      return complete ? TDocumentKind::kPlain : TDocumentKind::kUndecided;
    std::string_view line = head.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    // A folded line goes on with the header above it and needs no colon; `any` keeps the very
    // first line from passing as one.
    const bool continuation = any && !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation && !IsHeaderLine(line)) return TDocumentKind::kPlain;
    any = true;
    // One header line after the From line is enough, while a single message must go on to a MIME
    // field.
    if (mbox) return TDocumentKind::kMbox;
    if (StartsWithFolded(line, "mime-version:") || StartsWithFolded(line, "content-type:"))
      return TDocumentKind::kMail;
  }
}

// Expects text[0] to be '<'. "<p" can be markup, "<3" is plain.
TDocumentKind RecogniseMarkup(std::string_view text, bool complete) {
  if (text.size() < 2) return complete ? TDocumentKind::kPlain : TDocumentKind::kUndecided;
  const char c = text[1];
  if (!std::isalpha(static_cast<unsigned char>(c)) && c != '!' && c != '?')
    return TDocumentKind::kPlain;
  // Five bytes are needed to tell "<?xml" from other markup: "<?xm" waits while more may come.
  if (text.size() < 5 && !complete) return TDocumentKind::kUndecided;
  if (!text.starts_with("<?xml")) return TDocumentKind::kHtml;
  const std::string_view window = text.substr(0, kXmlHtmlWindow);
  if (ContainsFolded(window, "<html") || ContainsFolded(window, "<!doctype html"))
    return TDocumentKind::kHtml;
  // An <html may still arrive inside the window, so XML is settled only at 1024 bytes or at the
  // text's end.
  if (text.size() < kXmlHtmlWindow && !complete) return TDocumentKind::kUndecided;
  return TDocumentKind::kXml;
}

TDocumentKind RecogniseJson(std::string_view text, bool complete) {
  // The search starts at 1, past the opening bracket.
  const size_t next = text.find_first_not_of(" \t\r\n", 1);
  if (next == std::string_view::npos)
    return complete || text.size() >= kRecogniseLimit ? TDocumentKind::kPlain
                                                      : TDocumentKind::kUndecided;
  const char c = text[next];
  // An object goes on with a name or ends; an array with any value or ends.
  const bool object = text[0] == '{';
  // One character decides: `{"`, `{}` and `[-` are JSON, `{1` and `[x` are plain.
  if (c == '"' || c == (object ? '}' : ']')) return TDocumentKind::kJson;
  if (!object && (c == '{' || c == '[' || c == '-' || std::isdigit(static_cast<unsigned char>(c)) ||
                  c == 't' || c == 'f' || c == 'n'))
    return TDocumentKind::kJson;
  return TDocumentKind::kPlain;
}

}  // namespace

TDocumentKind RecogniseDocument(std::string_view head, bool complete) {
  // The helpers answer kUndecided only while `complete` is false, so setting it at the limit
  // forces a decision.
  complete = complete || head.size() >= kRecogniseLimit;
  if (LooksLikeWarc(head)) return TDocumentKind::kWarc;
  if (head.size() < 7 && std::string_view("WARC/1.").starts_with(head) && !complete)
    return TDocumentKind::kUndecided;
  constexpr std::string_view kPdfHeader = "%PDF-";
  if (head.starts_with(kPdfHeader)) return TDocumentKind::kPdf;
  if (!complete && kPdfHeader.starts_with(head)) return TDocumentKind::kUndecided;
  if (head.starts_with("From ")) return RecogniseMail(head, complete, true);
  // Without a line end this is undecided until `complete`, so even a head of "<html>" waits here
  // for its first line end. The same wait covers a cut "Fro" of an mbox.
  const TDocumentKind mail = RecogniseMail(head, complete, false);
  if (mail != TDocumentKind::kPlain) return mail;
  std::string_view text = head;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const size_t first = text.find_first_not_of(" \t\r\n\f");
  if (first == std::string_view::npos)
    return complete ? TDocumentKind::kPlain : TDocumentKind::kUndecided;
  // At least one character is left, so text[0] exists for the tests below and for the helpers.
  text.remove_prefix(first);
  if (text[0] == '<') return RecogniseMarkup(text, complete);
  if (text[0] == '{' || text[0] == '[') return RecogniseJson(text, complete);
  return TDocumentKind::kPlain;
}

const char* DocumentKindName(TDocumentKind kind) {
  switch (kind) {
    case TDocumentKind::kUndecided:
      return "undecided";
    case TDocumentKind::kPlain:
      return "plain";
    case TDocumentKind::kHtml:
      return "html";
    case TDocumentKind::kXml:
      return "xml";
    case TDocumentKind::kJson:
      return "json";
    case TDocumentKind::kMail:
      return "mail";
    case TDocumentKind::kMbox:
      return "mbox";
    case TDocumentKind::kWarc:
      return "warc";
    case TDocumentKind::kPdf:
      return "pdf";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so
  // compilers can warn when a new kind lacks a name.
  return "?";
}
