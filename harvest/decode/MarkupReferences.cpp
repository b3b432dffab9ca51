// HTML and XML references decoded, markup followed as far as that needs (see MarkupReferences.h).
#include "MarkupReferences.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

struct TNamedReference {
  std::string_view name;
  std::string_view text;
};

#include "HtmlReferences.inc"

constexpr size_t kNeedMore = SIZE_MAX;
// The longest look-ahead of a '<' in text: "<![CDATA[" and "<script" with the character after it.
constexpr size_t kTagLookAhead = 9;
// "<script" and the byte after it.
constexpr size_t kRawTagLength = 8;
constexpr size_t kLongestName = 32;  // HTML5's longest, ';' included
constexpr char32_t kPastUnicode = 0x110000;

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiAlnum(char c) {
  return IsAsciiLetter(c) || (c >= '0' && c <= '9');
}
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first of `a` or `b` in text[at, size), or size: the general code's bytes are near.
size_t FindEither(std::string_view text, size_t at, char a, char b) {
  while (at < text.size() && text[at] != a && text[at] != b) ++at;
  return at;
}

// --- The fast path: text, tags and quoted attribute values as a small automaton.
//
// Most of a page is text and plain tags, where only six bytes can change the state: '<', '>',
// '=', the two quotes and '&'. They are found 64 bytes at a time, as bits, and each moves a small
// automaton by a table: what a '<' or '=' means is told by the byte or two after it, so that the
// automaton's step has no branch to mispredict. Whatever it does not know (a reference, a comment,
// a script, an unquoted value, a tag whose end leads into a script) stops it at that byte, where
// the general code below takes over for one step.
namespace fast {

// The automaton's states; a tag of a script or style element (whose '>' leads into raw text) has
// its own four, so that the '>' stops there.
enum TState : uint8_t {
  kText,
  kTag,
  kBeforeValue,  // just after '=', the quote is the next byte
  kDoubleQuoted,
  kSingleQuoted,
  kRawTag,
  kRawBeforeValue,
  kRawDoubleQuoted,
  kRawSingleQuoted,
  kStop,
  kStates,
};

enum TEvent : uint8_t {
  kNone,
  kOpenText,    // '<' that is text
  kOpenTag,     // '<' or "</" before a letter: a tag the automaton follows
  kOpenOther,   // "<!" or "<?"
  kOpenRawTag,  // "<script" or "<style" in text
  kClose,
  kEqualsQuote,  // '=' right before a quote
  kEqualsOther,
  kDoubleQuote,
  kSingleQuote,
  kAmpersand,
  // Told by more bytes, off the table: "</" by the byte after it, (HTML) "<s" by the word.
  kOpenSlash,
  kOpenS,
  kEvents,
};

// A state is kept as its row in the table of transitions, which holds rows too: a step is one load.
constexpr size_t kRow = 16;
static_assert(kEvents <= kRow);
constexpr uint8_t RowOf(TState state) {
  return static_cast<uint8_t>(state * kRow);
}

constexpr std::array<uint8_t, kStates * kRow> MakeTransitions() {
  std::array<std::array<TState, kRow>, kStates> next{};
  for (size_t state = 0; state < kStates; ++state)
    for (size_t event = 0; event < kRow; ++event) next[state][event] = TState(state);
  for (const bool raw : {false, true}) {
    const TState tag = raw ? kRawTag : kTag, before = raw ? kRawBeforeValue : kBeforeValue;
    const TState doubleQuoted = raw ? kRawDoubleQuoted : kDoubleQuoted;
    const TState singleQuoted = raw ? kRawSingleQuoted : kSingleQuoted;
    next[tag][kClose] = raw ? kStop : kText;
    next[tag][kEqualsQuote] = before;
    next[tag][kEqualsOther] = kStop;
    for (size_t event = 0; event < kRow; ++event) next[before][event] = kStop;
    next[before][kDoubleQuote] = doubleQuoted;
    next[before][kSingleQuote] = singleQuoted;
    next[doubleQuoted][kDoubleQuote] = tag;
    next[doubleQuoted][kAmpersand] = kStop;
    next[singleQuoted][kSingleQuote] = tag;
    next[singleQuoted][kAmpersand] = kStop;
  }
  next[kText][kOpenTag] = kTag;
  next[kText][kOpenOther] = kStop;
  next[kText][kOpenRawTag] = kRawTag;
  next[kText][kAmpersand] = kStop;
  std::array<uint8_t, kStates * kRow> rows{};
  for (size_t state = 0; state < kStates; ++state)
    for (size_t event = 0; event < kRow; ++event)
      rows[state * kRow + event] = RowOf(next[state][event]);
  return rows;
}
constexpr auto kTransitions = MakeTransitions();

constexpr bool IsLetter(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The event of each of the six bytes before the byte `after`, at [(byte & 31) * 256 + after]:
// their low five bits tell the six apart, so the byte itself picks its row.
using TEventTable = std::array<TEvent, 32 * 256>;
constexpr size_t EventIndex(uint8_t byte, uint8_t after) {
  return (size_t{byte} & 31) << 8 | after;
}
constexpr TEventTable MakeEvents(bool html) {
  TEventTable events{};
  for (int after = 0; after < 256; ++after) {
    TEvent open = IsLetter(after) ? kOpenTag : kOpenText;
    if (after == '/') open = kOpenSlash;
    if (after == '!' || after == '?') open = kOpenOther;
    if (html && (after == 's' || after == 'S')) open = kOpenS;
    const auto at = [&](char byte) -> TEvent& {
      return events[EventIndex(static_cast<uint8_t>(byte), static_cast<uint8_t>(after))];
    };
    at('<') = open;
    at('>') = kClose;
    at('=') = after == '"' || after == '\'' ? kEqualsQuote : kEqualsOther;
    at('"') = kDoubleQuote;
    at('\'') = kSingleQuote;
    at('&') = kAmpersand;
  }
  return events;
}
// What "</" is before each byte.
constexpr std::array<TEvent, 256> MakeAfterSlash() {
  std::array<TEvent, 256> events{};
  for (int after = 0; after < 256; ++after) events[after] = IsLetter(after) ? kOpenTag : kOpenText;
  return events;
}
constexpr auto kAfterSlash = MakeAfterSlash();

constexpr TEventTable kHtmlEvents = MakeEvents(true);
constexpr TEventTable kXmlEvents = MakeEvents(false);

constexpr size_t kWindow = 64;

// Bit i set where p[i] is one of the six bytes, for the kWindow bytes from p.
uint64_t EventBitsSse2(const char* p) {
  uint64_t bits = 0;
#if defined(__SSE2__)
  const __m128i open = _mm_set1_epi8('<'), close = _mm_set1_epi8('>');
  const __m128i equals = _mm_set1_epi8('='), ampersand = _mm_set1_epi8('&');
  const __m128i doubleQuote = _mm_set1_epi8('"'), singleQuote = _mm_set1_epi8('\'');
  for (size_t k = 0; k < kWindow; k += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const __m128i brackets =
        _mm_or_si128(_mm_cmpeq_epi8(block, open), _mm_cmpeq_epi8(block, close));
    const __m128i quotes =
        _mm_or_si128(_mm_cmpeq_epi8(block, doubleQuote), _mm_cmpeq_epi8(block, singleQuote));
    const __m128i rest =
        _mm_or_si128(_mm_cmpeq_epi8(block, equals), _mm_cmpeq_epi8(block, ampersand));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(brackets, quotes), rest));
    bits |= uint64_t{static_cast<uint16_t>(mask)} << k;
  }
#else
  for (size_t k = 0; k < kWindow; ++k)
    if (std::string_view("<>=\"'&").find(p[k]) != std::string_view::npos) bits |= uint64_t{1} << k;
#endif
  return bits;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same with 32 bytes at a time, on the processors that have AVX2 (most x86-64 of the last
// decade): fewer instructions per window, whose bytes are a good part of the fast path's work.
__attribute__((target("avx2"))) uint64_t EventBitsAvx2(const char* p) {
  const __m256i open = _mm256_set1_epi8('<'), close = _mm256_set1_epi8('>');
  const __m256i equals = _mm256_set1_epi8('='), ampersand = _mm256_set1_epi8('&');
  const __m256i doubleQuote = _mm256_set1_epi8('"'), singleQuote = _mm256_set1_epi8('\'');
  uint64_t bits = 0;
  for (size_t k = 0; k < kWindow; k += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const __m256i brackets =
        _mm256_or_si256(_mm256_cmpeq_epi8(block, open), _mm256_cmpeq_epi8(block, close));
    const __m256i quotes = _mm256_or_si256(_mm256_cmpeq_epi8(block, doubleQuote),
                                           _mm256_cmpeq_epi8(block, singleQuote));
    const __m256i rest =
        _mm256_or_si256(_mm256_cmpeq_epi8(block, equals), _mm256_cmpeq_epi8(block, ampersand));
    const int mask = _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(brackets, quotes), rest));
    bits |= uint64_t{static_cast<uint32_t>(mask)} << k;
  }
  return bits;
}
bool HasAvx2() {
  __builtin_cpu_init();  // this runs while the program starts, perhaps before the library's own
  return __builtin_cpu_supports("avx2");
}
const bool kHasAvx2 = HasAvx2();
#else
const bool kHasAvx2 = false;
uint64_t EventBitsAvx2(const char* p) {
  return EventBitsSse2(p);
}
#endif

uint64_t EventBits(const char* p) {
  return kHasAvx2 ? EventBitsAvx2(p) : EventBitsSse2(p);
}

}  // namespace fast

// Whether `text` from `at` starts with `word`, letter case ignored (ASCII).
bool StartsWithFolded(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The longest name of the table that `run` starts with, or null.
const TNamedReference* LongestNamed(std::string_view run) {
  const auto* begin = std::begin(kNamedReferences);
  const auto* end = std::end(kNamedReferences);
  for (size_t length = std::min(run.size(), kLongestName); length >= 2; --length) {
    const std::string_view prefix = run.substr(0, length);
    const auto* found =
        std::lower_bound(begin, end, prefix,
                         [](const TNamedReference& r, std::string_view n) { return r.name < n; });
    if (found != end && found->name == prefix) return found;
  }
  return nullptr;
}

const TNamedReference* XmlNamed(std::string_view run) {
  static constexpr TNamedReference kXml[] = {
      {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}};
  for (const auto& reference : kXml)
    if (run.starts_with(reference.name)) return &reference;
  return nullptr;
}

}  // namespace

TMarkupReferences::TMarkupReferences(TDialect dialect) : fDialect(dialect) {}

void TMarkupReferences::Reset() {
  fState = TState::kText;
  fAfterTag = TState::kText;
  fNumeric = {};
}

size_t TMarkupReferences::Step(std::string_view text, bool atEnd, std::string& out) {
  fCopied = 0;
  size_t at = 0;
  while (at < text.size() || (atEnd && fNumeric.active)) {
    size_t next = at;
    switch (fState) {
      case TState::kText:
      case TState::kTag:
      case TState::kQuotedValue:
        next = Markup(text, at, atEnd, out);
        break;
      case TState::kBeforeValue:
        next = BeforeValue(text, at);
        break;
      case TState::kUnquotedValue:
        next = InUnquotedValue(text, at, atEnd, out);
        break;
      case TState::kComment:
        next = UntilCloser(text, at, atEnd, "-->");
        break;
      case TState::kCData:
        next = UntilCloser(text, at, atEnd, "]]>");
        break;
      case TState::kDeclaration:
        next = UntilCloser(text, at, atEnd, ">");
        break;
      case TState::kScript:
        next = InRawText(text, at, atEnd, "script", out);
        break;
      case TState::kStyle:
        next = InRawText(text, at, atEnd, "style", out);
        break;
    }
    if (next == kNeedMore) break;
    at = next;
  }
  Emit(text, at, out);
  // A script's string literal left open holds its last bytes back: the text ends them.
  if (atEnd && fScript) fScript->Finish(out);
  return at;
}

void TMarkupReferences::Emit(std::string_view text, size_t upTo, std::string& out) {
  if (upTo > fCopied) out.append(text.data() + fCopied, upTo - fCopied);
  fCopied = std::max(fCopied, upTo);
}

void TMarkupReferences::Replace(std::string_view text, size_t from, size_t to,
                                std::string_view replacement, std::string& out) {
  Emit(text, from, out);
  out.append(replacement);
  fCopied = to;
}

// Text, tags and quoted attribute values: the fast path as far as it goes, then the general code
// for one step, and so on.
size_t TMarkupReferences::Markup(std::string_view text, size_t at, bool atEnd, std::string& out) {
  const size_t start = at;
  const auto stopAt = [start](size_t place) { return place == start ? kNeedMore : place; };
  // After '&': the reference's bytes, then a numeric one's digits, which may run to the text's end.
  const auto afterReference = [&](size_t used, size_t place) {
    place += used;
    return fNumeric.active ? Numeric(text, place, atEnd, out) : place;
  };
  if (fNumeric.active) {
    at = Numeric(text, at, atEnd, out);
    if (fNumeric.active) return at;
  }
  for (;;) {
    at = Fast(text, at, atEnd);
    if (fState == TState::kText) {
      const size_t next = FindEither(text, at, '<', '&');
      if (next == text.size()) return next;
      if (text[next] == '&') {
        const size_t used = Reference(text, next, atEnd, false, out);
        if (used == 0) return stopAt(next);
        at = afterReference(used, next);
        if (fNumeric.active) return at;
        continue;
      }
      at = TagOpen(text, next, atEnd);
      if (at == kNeedMore) return stopAt(next);
      if (fState != TState::kText && fState != TState::kTag) return at;
    } else if (fState == TState::kTag) {
      const size_t next = FindEither(text, at, '>', '=');
      if (next == text.size()) return next;
      if (text[next] == '>') {
        EndTag();
        at = next + 1;
        if (fState != TState::kText) return at;
        continue;
      }
      // An attribute's value: a quoted one is read here, anything else by BeforeValue.
      fState = TState::kBeforeValue;
      at = next + 1;
      while (at < text.size() && IsSpace(text[at])) ++at;
      if (at == text.size() || (text[at] != '"' && text[at] != '\'')) return at;
      fQuote = text[at];
      fState = TState::kQuotedValue;
      ++at;
    } else if (fState == TState::kQuotedValue) {
      const size_t next = FindEither(text, at, fQuote, '&');
      if (next == text.size()) return next;
      if (text[next] != '&') {
        fState = TState::kTag;
        at = next + 1;
        continue;
      }
      const size_t used = Reference(text, next, atEnd, true, out);
      if (used == 0) return stopAt(next);
      at = afterReference(used, next);
      if (fNumeric.active) return at;
    } else {
      return at;
    }
  }
}

// Runs the automaton of the fast path from `at` (see there) and returns where it stopped: at a byte
// it leaves to the general code, or where the look-ahead of a '<' (TagOpen's) would pass the text
// it has. The state it ends in is written back.
size_t TMarkupReferences::Fast(std::string_view text, size_t at, bool atEnd) {
  using namespace fast;
  const bool raw = fAfterTag != TState::kText;
  size_t row;
  if (fState == TState::kText) {
    row = RowOf(kText);
  } else if (fState == TState::kTag) {
    row = RowOf(raw ? kRawTag : kTag);
  } else if (fState == TState::kQuotedValue) {
    row = fQuote == '"' ? RowOf(raw ? kRawDoubleQuoted : kDoubleQuoted)
                        : RowOf(raw ? kRawSingleQuoted : kSingleQuoted);
  } else {
    return at;
  }
  const TEventTable& events = fDialect == TDialect::kHtml ? kHtmlEvents : kXmlEvents;
  const size_t end = atEnd ? text.size() : text.size() - std::min(text.size(), kTagLookAhead);
  // A window's bytes and the few after them are read: the text's last ones from a copy, with
  // zeros (which change nothing) after them.
  char padded[kWindow + kRawTagLength];
  while (at < end) {
    const char* window = text.data() + at;
    if (text.size() - at < sizeof padded) {
      std::memset(padded, 0, sizeof padded);
      std::memcpy(padded, window, text.size() - at);
      window = padded;
    }
    const size_t width = std::min(kWindow, end - at);
    uint64_t bits = EventBits(window);
    if (width < kWindow) bits &= (uint64_t{1} << width) - 1;
    for (; bits != 0; bits &= bits - 1) {
      const auto i = static_cast<size_t>(__builtin_ctzll(bits));
      size_t event =
          events[EventIndex(static_cast<uint8_t>(window[i]), static_cast<uint8_t>(window[i + 1]))];
      // "</" is half of a page's tags: told without a branch.
      const size_t closing = kAfterSlash[static_cast<uint8_t>(window[i + 2])];
      event = event == kOpenSlash ? closing : event;
      if (event >= kOpenS) [[unlikely]] {
        if (row != RowOf(kText)) {
          event = kNone;  // "<s" in a tag or a value
        } else if (text.size() - (at + i) < kRawTagLength) {
          break;  // TagOpen's test, which the text's very end makes differently
        } else {
          // TagOpen's test, on the window's bytes.
          const TState element = RawElementAt(std::string_view(window + i, kRawTagLength));
          event = element == TState::kText ? kOpenTag : kOpenRawTag;
          if (element != TState::kText) fAfterTag = element;
        }
      }
      const size_t next = kTransitions[row + event];
      if (next == RowOf(kStop)) break;
      row = next;
    }
    if (bits != 0) {
      at += static_cast<size_t>(__builtin_ctzll(bits));
      break;
    }
    at += width;
  }
  switch (row / kRow) {
    case kText:
      fState = TState::kText;
      break;
    case kTag:
    case kRawTag:
      fState = TState::kTag;
      break;
    case kBeforeValue:
    case kRawBeforeValue:
      fState = TState::kBeforeValue;
      break;
    case kDoubleQuoted:
    case kRawDoubleQuoted:
      fState = TState::kQuotedValue;
      fQuote = '"';
      break;
    default:
      fState = TState::kQuotedValue;
      fQuote = '\'';
      break;
  }
  return at;
}

// At "<s" in HTML text: kScript or kStyle when the tag there opens such an element, else kText.
TMarkupReferences::TState TMarkupReferences::RawElementAt(std::string_view rest) {
  const auto opens = [&](std::string_view name) {
    return StartsWithFolded(rest, 1, name) &&
           (rest.size() == 1 + name.size() || IsSpace(rest[1 + name.size()]) ||
            rest[1 + name.size()] == '>' || rest[1 + name.size()] == '/');
  };
  if (opens("script")) return TState::kScript;
  if (opens("style")) return TState::kStyle;
  return TState::kText;
}

// At '<' in text: a tag, a comment, CDATA, a declaration, or a '<' that is text.
size_t TMarkupReferences::TagOpen(std::string_view text, size_t at, bool atEnd) {
  if (text.size() - at < kTagLookAhead && !atEnd) return kNeedMore;
  const std::string_view rest = text.substr(at);
  const auto enter = [&](TState state, size_t length) {
    fState = state;
    return at + length;
  };
  const char second = rest.size() > 1 ? rest[1] : '\0';
  if (second == '!' || second == '?') {  // rarer than a tag: looked at only then
    if (rest.starts_with("<!--")) return enter(TState::kComment, 4);
    if (rest.starts_with("<![CDATA[")) return enter(TState::kCData, 9);
    return enter(TState::kDeclaration, 2);
  }
  const bool closing = second == '/';
  const size_t nameAt = closing ? 2 : 1;
  if (rest.size() <= nameAt || !IsAsciiLetter(rest[nameAt])) return at + 1;
  fAfterTag = TState::kText;
  if (!closing && fDialect == TDialect::kHtml && (second == 's' || second == 'S'))
    fAfterTag = RawElementAt(rest);
  return enter(TState::kTag, nameAt);
}

void TMarkupReferences::EndTag() {
  fState = fAfterTag;
  fAfterTag = TState::kText;
  if (fState == TState::kScript && !fScript)
    fScript = std::make_unique<TStringEscapes>(TStringEscapes::TSyntax::kScript);
}

size_t TMarkupReferences::BeforeValue(std::string_view text, size_t at) {
  const char c = text[at];
  if (IsSpace(c)) return at + 1;
  if (c == '"' || c == '\'') {
    fQuote = c;
    fState = TState::kQuotedValue;
    return at + 1;
  }
  if (c == '>') {
    EndTag();
    return at + 1;
  }
  fState = TState::kUnquotedValue;
  return at;
}

size_t TMarkupReferences::InUnquotedValue(std::string_view text, size_t at, bool atEnd,
                                          std::string& out) {
  if (fNumeric.active) return Numeric(text, at, atEnd, out);
  size_t next = at;
  while (next < text.size() && text[next] != '&' && text[next] != '>' && !IsSpace(text[next]))
    ++next;
  if (next == text.size()) return next;
  if (text[next] != '&') {
    if (text[next] == '>') {
      EndTag();
    } else {
      fState = TState::kTag;
    }
    return next + 1;
  }
  const size_t used = Reference(text, next, atEnd, true, out);
  return used != 0 ? next + used : next == at ? kNeedMore : next;
}

size_t TMarkupReferences::UntilCloser(std::string_view text, size_t at, bool atEnd,
                                      std::string_view closer) {
  const size_t found = text.find(closer, at);
  if (found != std::string_view::npos) {
    fState = TState::kText;
    return found + closer.size();
  }
  // The closer's first bytes may be at the very end: they wait for the next piece.
  const size_t keep = atEnd ? 0 : std::min(closer.size() - 1, text.size() - at);
  const size_t until = text.size() - keep;
  return until == at && keep > 0 ? kNeedMore : until;
}

// A script or style element's content, up to its end tag (</script or </style, letter case
// ignored, then a space, '/' or '>'); the end tag itself is read as a tag.
size_t TMarkupReferences::InRawText(std::string_view text, size_t at, bool atEnd,
                                    std::string_view name, std::string& out) {
  const size_t tagLength = 2 + name.size() + 1;
  size_t next = at;
  for (;; ++next) {
    next = text.find('<', next);
    if (next == std::string_view::npos) {
      next = text.size();
      break;
    }
    if (text.size() - next < tagLength && !atEnd) break;
    if (text.size() - next > 1 && text[next + 1] == '/' && StartsWithFolded(text, next + 2, name)) {
      const size_t after = next + 2 + name.size();
      if (after == text.size() || IsSpace(text[after]) || text[after] == '/' || text[after] == '>')
        break;
    }
  }
  if (fState == TState::kScript) {
    Emit(text, at, out);
    fScript->Feed(text.substr(at, next - at), out);
    fCopied = next;
  }
  if (next == text.size()) return next;
  if (text.size() - next < tagLength && !atEnd) return next == at ? kNeedMore : next;
  if (fState == TState::kScript) fScript->Finish(out);
  fState = TState::kTag;
  fAfterTag = TState::kText;
  return next + 2;
}

size_t TMarkupReferences::Reference(std::string_view text, size_t at, bool atEnd, bool inAttribute,
                                    std::string& out) {
  if (text.size() - at < 2) return atEnd ? 1 : 0;
  const char c = text[at + 1];
  if (c == '#') return StartNumeric(text, at, atEnd, out);
  if (IsAsciiAlnum(c)) return Named(text, at, atEnd, inAttribute, out);
  return 1;
}

// &name: the longest name of the table that the letters and digits after '&' (and a ';' after
// them) start with. Those runs are at most as long as the longest name, so the look-ahead is too.
size_t TMarkupReferences::Named(std::string_view text, size_t at, bool atEnd, bool inAttribute,
                                std::string& out) {
  const size_t runAt = at + 1;
  size_t end = runAt;
  while (end < text.size() && end - runAt < kLongestName && IsAsciiAlnum(text[end])) ++end;
  if (end == text.size() && !atEnd) return 0;
  const size_t candidateEnd = end < text.size() && text[end] == ';' ? end + 1 : end;
  const std::string_view candidate = text.substr(runAt, candidateEnd - runAt);
  const TNamedReference* match =
      fDialect == TDialect::kHtml ? LongestNamed(candidate) : XmlNamed(candidate);
  if (!match) return 1;
  const size_t after = runAt + match->name.size();
  const bool followedByNameChar =
      after < text.size() && (text[after] == '=' || IsAsciiAlnum(text[after]));
  if (inAttribute && !match->name.ends_with(';') && followedByNameChar) return 1;  // as written
  Replace(text, at, after, match->text, out);
  return 1 + match->name.size();
}

// &#digits or &#xdigits: decided once a digit follows; the digits themselves are read by Numeric,
// however many there are, without holding them.
size_t TMarkupReferences::StartNumeric(std::string_view text, size_t at, bool atEnd,
                                       std::string& out) {
  const bool hex = text.size() - at > 2 && (text[at + 2] == 'x' || text[at + 2] == 'X');
  const size_t digitAt = at + (hex ? 3 : 2);
  if (digitAt >= text.size() && !atEnd) return 0;
  if (digitAt >= text.size() || DigitValue(text[digitAt], hex) < 0)
    return std::min(digitAt, text.size()) - at;  // no digits: as written
  Emit(text, at, out);
  fCopied = digitAt;  // the reference is given by Numeric once its digits end
  fNumeric = {true, hex, 0};
  return digitAt - at;
}

size_t TMarkupReferences::Numeric(std::string_view text, size_t at, bool atEnd, std::string& out) {
  const char32_t base = fNumeric.hex ? 16 : 10;
  for (; at < text.size(); ++at) {
    const int digit = DigitValue(text[at], fNumeric.hex);
    if (digit < 0) break;
    fNumeric.value =
        std::min<char32_t>(fNumeric.value * base + static_cast<char32_t>(digit), kPastUnicode);
  }
  fCopied = at;
  if (at == text.size() && !atEnd) return at;
  AppendNumeric(out);
  fNumeric = {};
  if (at < text.size() && text[at] == ';') ++at;
  fCopied = at;
  return at;
}

void TMarkupReferences::AppendNumeric(std::string& out) const {
  char32_t code = fNumeric.value;
  if (code == 0) code = 0xFFFD;
  if (fDialect == TDialect::kHtml && code >= 0x80 && code <= 0x9F)
    code = kC1Replacements[code - 0x80];
  AppendUtf8(out, code);
}
