// Quoted-printable and base64 decoders (see TransferCodings.h).
#include "TransferCodings.h"

#include <array>
#include <cstring>

namespace {

// Both decoders take a text in pieces of any size but carry state across the cuts differently. The
// quoted-printable step reports how many bytes it consumed, and its base class offers an undecided
// escape again with the next piece. Base64 keeps up to three letters as bits and writes straight
// into the enlarged output. Finish must come between two texts, or an earlier '=' would silence
// the next one.
constexpr uint8_t kNotBase64 = 0xFF;

constexpr std::array<uint8_t, 256> MakeBase64Values() {
  std::array<uint8_t, 256> values{};
  for (auto& value : values) value = kNotBase64;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}
constexpr std::array<uint8_t, 256> kBase64Values = MakeBase64Values();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t TQuotedPrintable::Step(std::string_view text, bool atEnd, std::string& out) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* at = begin;
  for (;;) {
    const auto* escape = static_cast<const char*>(std::memchr(at, '=', end - at));
    out.append(at, (escape ? escape : end) - at);
    if (!escape) return text.size();
    at = escape;
    // Counts the '=' too. For "ab=4" with more to come, "ab" is already in the output, so 2 is
    // returned and the next call starts at '='.
    const size_t left = end - at;
    // Two bytes after '=' decide every escape, but '=' before LF needs one.
    if (left < 2 || (left < 3 && at[1] != '\n')) return atEnd ? text.size() : at - begin;
    // Tested before at[2] is read, since only two bytes may be left here.
    if (at[1] == '\n') {
      at += 2;
      continue;
    }
    if (at[1] == '\r' && at[2] == '\n') {
      at += 3;
      continue;
    }
    const int high = HexValue(at[1]);
    const int low = HexValue(at[2]);
    if (high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
    } else {
      // All three bytes are passed at once, so a '=' among them starts no escape: "=3=41" stays as
      // it is.
      out.append(at, 3);
    }
    at += 3;
  }
}

void TBase64::Feed(std::string_view piece, std::string& out) {
  if (fEnded) return;
  const size_t had = out.size();
  // Whole groups of the letters begun before and the piece's, then what a '=' may end.
  out.resize(had + (piece.size() + static_cast<size_t>(fLetters)) / 4 * 3 + 2);
  auto* into = reinterpret_cast<unsigned char*>(out.data() + had);
  const auto* at = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* const end = at + piece.size();
  while (at < end) {
    // Whole groups of clean letters: the common case, a line's worth at a time.
    while (fLetters == 0 && end - at >= 4) {
      const uint32_t a = kBase64Values[at[0]], b = kBase64Values[at[1]];
      const uint32_t c = kBase64Values[at[2]], d = kBase64Values[at[3]];
      // Letter values are below 64, so only the 0xFF mark sets the top bit. Nothing is consumed
      // yet; the code below takes one byte.
      if ((a | b | c | d) & 0x80) break;  // a byte outside the alphabet, or '='
      const uint32_t bits = a << 18 | b << 12 | c << 6 | d;
      into[0] = static_cast<unsigned char>(bits >> 16);
      into[1] = static_cast<unsigned char>(bits >> 8);
      into[2] = static_cast<unsigned char>(bits);
      into += 3;
      at += 4;
    }
    if (at == end) break;
    const unsigned char letter = *at++;
    if (letter == '=') {
      // What the group begun holds: two letters give a byte, three give two.
      if (fLetters >= 2) *into++ = static_cast<unsigned char>(fBits >> (fLetters == 2 ? 4 : 10));
      // "TWE=" leaves 18 bits: shifts by 10 and 2 give 'M' and 'a'. A single letter gives nothing.
      if (fLetters == 3) *into++ = static_cast<unsigned char>(fBits >> 2);
      fEnded = true;
      break;
    }
    const uint8_t value = kBase64Values[letter];
    if (value == kNotBase64) continue;
    fBits = fBits << 6 | value;
    if (++fLetters == 4) {
      into[0] = static_cast<unsigned char>(fBits >> 16);
      into[1] = static_cast<unsigned char>(fBits >> 8);
      into[2] = static_cast<unsigned char>(fBits);
      into += 3;
      fBits = 0;
      fLetters = 0;
    }
  }
  // The size set above was an upper bound; this cuts it to the bytes written.
  out.resize(static_cast<size_t>(into - reinterpret_cast<unsigned char*>(out.data())));
}

void TBase64::Finish(std::string&) {
  fBits = 0;
  fLetters = 0;
  fEnded = false;
}
