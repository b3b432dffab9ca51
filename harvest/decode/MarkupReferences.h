// TMarkupReferences: HTML and XML text as a browser or an XML reader gives it, references decoded.
//
// A small tokenizer follows the markup only as far as decoding needs: text, tags and their
// attribute values (quoted or not), comments, CDATA sections and declarations, and in HTML the
// raw text of <script> and <style> elements. In text and attribute values, references are decoded
// as HTML5 decodes them: every named reference of its table (the longest name that matches, with
// or without ';' as the table allows), decimal and hexadecimal ones (0, surrogates and values past
// U+10FFFF give U+FFFD, 0x80-0x9F the Windows-1252 characters HTML puts there). Inside an
// attribute value, a named reference without ';' followed by '=', a letter or a digit stays as
// written, as browsers leave ?a=1&copy=2 alone. XML knows its five names only, each with ';'.
// Comments, CDATA, declarations and style sheets pass through as written; the string literals of
// a script are decoded by TStringEscapes. Tags stay as they are, so a decoded '"', '<' or '>' ends
// an address as the raw character does.
#pragma once

#include <memory>

#include "StringEscapes.h"
#include "TextFilter.h"

class TMarkupReferences : public TLookAheadFilter {
 public:
  enum class TDialect { kHtml, kXml };
  explicit TMarkupReferences(TDialect dialect);

 protected:
  size_t Step(std::string_view text, bool atEnd, std::string& out) override;
  void Reset() override;

 private:
  enum class TState {
    kText,
    kTag,          // in a tag, outside attribute values
    kBeforeValue,  // after an attribute's '='
    kQuotedValue,  // fQuote holds the quote
    kUnquotedValue,
    kComment,
    kCData,
    kDeclaration,  // <!DOCTYPE ...>, <?xml ...?>: up to '>'
    kScript,
    kStyle,
  };

  // Each handles the bytes from `at` in its state and returns where it stopped: at the end of the
  // text, where the state changed, or (returning SIZE_MAX) where more bytes are needed to decide.
  // Markup reads text, tags and quoted attribute values, the states most of a page is in.
  size_t Markup(std::string_view text, size_t at, bool atEnd, std::string& out);
  size_t Fast(std::string_view text, size_t at, bool atEnd);
  size_t TagOpen(std::string_view text, size_t at, bool atEnd);
  size_t BeforeValue(std::string_view text, size_t at);
  size_t InUnquotedValue(std::string_view text, size_t at, bool atEnd, std::string& out);
  size_t UntilCloser(std::string_view text, size_t at, bool atEnd, std::string_view closer);
  size_t InRawText(std::string_view text, size_t at, bool atEnd, std::string_view name,
                   std::string& out);
  static TState RawElementAt(std::string_view rest);
  void EndTag();
  // Bytes that pass as written are not copied one token at a time: `out` is given text[fCopied,
  // upTo) when a decoded character must follow them, or when Step ends.
  void Emit(std::string_view text, size_t upTo, std::string& out);
  // text[from, to) is `replacement` in the output.
  void Replace(std::string_view text, size_t from, size_t to, std::string_view replacement,
               std::string& out);

  // The reference at text[at] ('&'): appends what it stands for and returns the bytes it takes,
  // or 0 when more bytes are needed.
  size_t Reference(std::string_view text, size_t at, bool atEnd, bool inAttribute,
                   std::string& out);
  size_t Named(std::string_view text, size_t at, bool atEnd, bool inAttribute, std::string& out);
  size_t StartNumeric(std::string_view text, size_t at, bool atEnd, std::string& out);
  // The digits of a numeric reference from `at` on; at their end, what it stands for.
  size_t Numeric(std::string_view text, size_t at, bool atEnd, std::string& out);
  void AppendNumeric(std::string& out) const;

  TDialect fDialect;
  TState fState = TState::kText;
  char fQuote = 0;
  TState fAfterTag = TState::kText;  // where the tag being read leads: script and style open
  // A numeric reference whose digits are still coming.
  struct {
    bool active = false;
    bool hex = false;
    char32_t value = 0;
  } fNumeric;
  std::unique_ptr<TStringEscapes> fScript;
  size_t fCopied = 0;  // in the text Step is given: the bytes before it are in the output
};
