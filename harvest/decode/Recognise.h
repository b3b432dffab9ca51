// What kind of document a text is, told by its first bytes, never by its name.
//
// PDF: "%PDF-" first. Mail: an mbox ("From " on the first line), or RFC 5322 header lines from
// the first line on, among them MIME-Version or Content-Type. Markup: '<' then a letter, '!' or
// '?' as the first character after white space (and a byte order mark); XML when it opens with
// <?xml and no <html follows near the start, HTML otherwise. JSON: '{' or '[' first, then what a
// JSON value can go on with. Anything else is plain text, which passes through the decoding
// stage untouched.
// A web archive: "WARC/1." first.
#pragma once

#include <cstddef>
#include <string_view>

enum class TDocumentKind { kUndecided, kPlain, kHtml, kXml, kJson, kMail, kMbox, kPdf, kWarc };

// The kind of a text that starts with `head`; kUndecided when more bytes are needed and
// `complete` is false (the text goes on). Never kUndecided once `head` holds kRecogniseLimit bytes.
TDocumentKind RecogniseDocument(std::string_view head, bool complete);
constexpr size_t kRecogniseLimit = size_t{1} << 16;

const char* DocumentKindName(TDocumentKind kind);
