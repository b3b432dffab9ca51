// Windows-1252 case pairs and characters, and the UTF-8 check (see Windows1252.h).
#include "Windows1252.h"

#include <algorithm>

namespace text {
namespace {

// 0x80 to 0x9F of Windows-1252.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

// Windows-1252 has case partners for A-Z/a-z, the accented letters 0xC0-0xDE/0xE0-0xFE (but the
// multiplication and division signs 0xD7/0xF7), and four pairs in the 0x80 block: S, OE and Z with
// caron, and Y with diaeresis. 0xDF (sharp s) and 0xB5 (micro) have no single-byte upper case.
uint8_t ToggleCase(uint8_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  switch (c) {
    case 0x9A:
      return 0x8A;
    case 0x8A:
      return 0x9A;
    case 0x9C:
      return 0x8C;
    case 0x8C:
      return 0x9C;
    case 0x9E:
      return 0x8E;
    case 0x8E:
      return 0x9E;
    case 0xFF:
      return 0x9F;
    case 0x9F:
      return 0xFF;
    default:
      return c;
  }
}

// The lower byte value of c and its partner. The case pairs are symmetric, so equal folds mean
// equal letters with case ignored.
const std::array<uint8_t, 256>& FoldTable() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[c] = std::min(static_cast<uint8_t>(c), ToggleCase(static_cast<uint8_t>(c)));
    return t;
  }();
  return table;
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto& fold = FoldTable();
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold[static_cast<uint8_t>(a[i])] != fold[static_cast<uint8_t>(b[i])]) return false;
  }
  return true;
}

char16_t Windows1252Char(uint8_t c) {
  return c >= 0x80 && c < 0xA0 ? kHighControls[c - 0x80] : char16_t{c};
}

size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void AppendUtf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace text
