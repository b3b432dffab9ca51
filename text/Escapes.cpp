// Hexadecimal, listing and JSON escapes (see Escapes.h).
#include "Escapes.h"

#include "Windows1252.h"

namespace text {
namespace {

// JSON's short escapes; 0 where a byte has none.
char ShortJsonEscape(uint8_t c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

void AppendJsonAscii(std::string& out, uint8_t c) {
  if (const char escape = ShortJsonEscape(c)) {
    out += '\\';
    out += escape;
  } else if (c < 0x20) {
    out += "\\u00";
    AppendHexByte(out, c, false);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

void AppendHexByte(std::string& out, uint8_t c, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[c >> 4];
  out += digits[c & 15];
}

std::string PrintableByte(uint8_t c) {
  // The space (32) is outside the range and comes out as \x20. Escaping the backslash itself keeps
  // a literal one distinct from the start of an escape.
  if (c >= 33 && c < 127 && c != '\\' && c != '\'') return std::string(1, static_cast<char>(c));
  std::string escaped = "\\x";
  AppendHexByte(escaped, c);
  return escaped;
}

void AppendJsonString(std::string& out, std::string_view bytes) {
  out += '"';
  // Decided once for the whole string: one invalid byte makes every byte from 0x80 up read as
  // Windows-1252, even those that form valid sequences.
  const bool utf8 = IsValidUtf8(bytes);
  for (char byte : bytes) {
    const auto c = static_cast<uint8_t>(byte);
    if (c < 0x80) {
      AppendJsonAscii(out, c);
    } else if (utf8) {
      out += byte;  // part of a valid sequence: copied as it is
    } else {
      AppendUtf8(out, Windows1252Char(c));
    }
  }
  out += '"';
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  // Adding to `i` avoids `size() - 3`, which would wrap around for inputs under three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts stop a signed char from spreading its sign bit over the group. "Man" gives
    // 0x4D616E, digits 19, 22, 5, 46: "TWFu".
    const uint32_t group = uint32_t{static_cast<uint8_t>(bytes[i])} << 16 |
                           uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kDigits[(group >> shift) & 63];
  }
  const size_t left = bytes.size() - i;
  if (left == 0) return;
  // The absent bytes count as zero bits: "M" ends as "TQ==", "Ma" as "TWE=".
  uint32_t group = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
  if (left == 2) group |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
  out += kDigits[(group >> 18) & 63];
  out += kDigits[(group >> 12) & 63];
  out += left == 2 ? kDigits[(group >> 6) & 63] : '=';
  out += '=';
}

void AppendJsonBytes(std::string& out, std::string_view bytes) {
  if (IsValidUtf8(bytes)) {
    out += "{\"text\":";
    AppendJsonString(out, bytes);
  } else {
    out += "{\"bytes\":\"";
    // Base64 digits need no JSON escaping, so plain quotes around them suffice.
    AppendBase64(out, bytes);
    out += '"';
  }
  out += '}';
}

}  // namespace text
