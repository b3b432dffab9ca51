// String literal escapes of JSON and scripts (see StringEscapes.h).
#include "StringEscapes.h"

#include <cstdint>
#include <cstring>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the `count` hex digits at text[at], or -1 when one is not a hex digit.
long HexNumber(std::string_view text, size_t at, size_t count) {
  long value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool IsHighSurrogate(long code) {
  return code >= 0xD800 && code <= 0xDBFF;
}
bool IsLowSurrogate(long code) {
  return code >= 0xDC00 && code <= 0xDFFF;
}

// The longest \u{...} a script may write that this filter decodes: more digits stay as written.
constexpr size_t kMaxBracedDigits = 8;

}  // namespace

bool TStringEscapes::IsQuote(char c) const {
  return c == '"' || (fSyntax == TSyntax::kScript && (c == '\'' || c == '`'));
}

size_t TStringEscapes::Step(std::string_view text, bool atEnd, std::string& out) {
  size_t at = 0;
  while (at < text.size()) {
    if (fQuote == 0) {
      size_t next = at;
      while (next < text.size() && !IsQuote(text[next])) ++next;
      out.append(text.substr(at, next - at));
      if (next == text.size()) return next;
      fQuote = text[next];
      out += text[next];
      at = next + 1;
      continue;
    }
    // In a string literal: up to its closing quote or the next escape. A line end closes a
    // script's '...' or "..." that was left open (JSON has none in its strings).
    size_t next = at;
    const bool lineEnds = fSyntax == TSyntax::kScript && fQuote != '`';
    while (next < text.size()) {
      const char c = text[next];
      if (c == fQuote || c == '\\' || (lineEnds && (c == '\n' || c == '\r'))) break;
      ++next;
    }
    out.append(text.substr(at, next - at));
    if (next == text.size()) return next;
    if (text[next] != '\\') {
      fQuote = 0;
      out += text[next];
      at = next + 1;
      continue;
    }
    const size_t used = Escape(text.substr(next), atEnd, out);
    if (used == 0) return next;  // more bytes decide
    at = next + used;
  }
  return at;
}

size_t TStringEscapes::Escape(std::string_view text, bool atEnd, std::string& out) const {
  if (text.size() < 2) {
    if (!atEnd) return 0;
    out += text;
    return text.size();
  }
  const bool script = fSyntax == TSyntax::kScript;
  const char c = text[1];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return 2;
    case 'b':
      out += '\b';
      return 2;
    case 'f':
      out += '\f';
      return 2;
    case 'n':
      out += '\n';
      return 2;
    case 'r':
      out += '\r';
      return 2;
    case 't':
      out += '\t';
      return 2;
    case 'u':
      return UnicodeEscape(text, atEnd, out);
    default:
      break;
  }
  if (!script) {  // not an escape of JSON: as written
    out.append(text.substr(0, 2));
    return 2;
  }
  if (c == 'v') {
    out += '\v';
    return 2;
  }
  if (c == 'x') {
    if (text.size() < 4 && !atEnd) return 0;
    const long code = text.size() < 4 ? -1 : HexNumber(text, 2, 2);
    if (code <= 0) {  // not complete, or code point 0: as written
      out.append(text.substr(0, 2));
      return 2;
    }
    AppendUtf8(out, static_cast<char32_t>(code));
    return 4;
  }
  if (c == '\r' || c == '\n') {  // a line continuation
    if (c == '\r' && text.size() < 3 && !atEnd) return 0;
    return c == '\r' && text.size() > 2 && text[2] == '\n' ? 3 : 2;
  }
  if (c == '0') {
    out.append(text.substr(0, 2));
    return 2;
  }
  out += c;
  return 2;
}

// \uXXXX, a pair of them for a character past U+FFFF, or a script's \u{X...}.
size_t TStringEscapes::UnicodeEscape(std::string_view text, bool atEnd, std::string& out) const {
  const bool script = fSyntax == TSyntax::kScript;
  const auto asWritten = [&] {
    out.append(text.substr(0, 2));
    return size_t{2};
  };
  if (script && text.size() > 2 && text[2] == '{') {
    const size_t close = text.substr(0, 3 + kMaxBracedDigits + 1).find('}', 3);
    if (close == std::string_view::npos) {
      if (!atEnd && text.size() < 3 + kMaxBracedDigits + 1) return 0;
      return asWritten();
    }
    const size_t digits = close - 3;
    const long code = digits == 0 || digits > kMaxBracedDigits ? -1 : HexNumber(text, 3, digits);
    if (code <= 0) return asWritten();
    AppendUtf8(out, static_cast<char32_t>(code));
    return close + 1;
  }
  if (text.size() < 6) return atEnd ? asWritten() : 0;
  const long code = HexNumber(text, 2, 4);
  if (code < 0 || (code == 0 && script)) return asWritten();
  if (!IsHighSurrogate(code)) {
    AppendUtf8(out, static_cast<char32_t>(code));  // a lone low surrogate gives U+FFFD
    return 6;
  }
  if (text.size() < 12 && !atEnd) {
    // A low surrogate may follow: wait for it, unless what is there already rules it out.
    const std::string_view after = text.substr(6);
    if (std::string_view("\\u").substr(0, after.size()) == after.substr(0, 2)) return 0;
  }
  const long low =
      text.size() >= 12 && text[6] == '\\' && text[7] == 'u' ? HexNumber(text, 8, 4) : -1;
  if (!IsLowSurrogate(low)) {
    AppendUtf8(out, 0xFFFD);
    return 6;
  }
  AppendUtf8(out, static_cast<char32_t>(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)));
  return 12;
}
