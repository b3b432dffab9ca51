// TStringEscapes: the escapes inside the string literals of JSON and of scripts, decoded.
//
// JSON writes "http:\/\/api.example\/v1?x=1\u0026y=2"; this filter gives the text a reader of the
// value sees: \/ \" \\ \b \f \n \r \t, \uXXXX (a surrogate pair becomes one UTF-8 character, a lone
// surrogate U+FFFD). Scripts add ' and ` quotes, \xHH, \u{X...}, \v, a backslash before a line end
// (the line goes on) and a backslash before any other character (that character). What lies
// outside string literals passes through unchanged, and so does an escape that is not complete.
// A JSON \u0000 gives a 0 byte, which ends the text as a 0 byte in a file does; in a script, an
// escape of code point 0 stays as written, so that a '\0' in a page's code does not end the page.
#pragma once

#include "TextFilter.h"

class TStringEscapes : public TLookAheadFilter {
 public:
  enum class TSyntax { kJson, kScript };
  explicit TStringEscapes(TSyntax syntax) : fSyntax(syntax) {}

 protected:
  size_t Step(std::string_view text, bool atEnd, std::string& out) override;
  void Reset() override { fQuote = 0; }

 private:
  // Decodes the escape at text[0] (a backslash); returns the bytes it takes, or 0 when more bytes
  // are needed to decide.
  size_t Escape(std::string_view text, bool atEnd, std::string& out) const;
  size_t UnicodeEscape(std::string_view text, bool atEnd, std::string& out) const;
  bool IsQuote(char c) const;

  TSyntax fSyntax;
  char fQuote = 0;  // the quote of the string literal the text is in, 0 outside one
};
