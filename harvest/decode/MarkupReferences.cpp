// HTML and XML references decoded, markup followed as far as that needs (see MarkupReferences.h).
#include "MarkupReferences.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

struct TNamedReference {
  std::string_view name;
  std::string_view text;
};

#include "HtmlReferences.inc"

constexpr size_t kNeedMore = SIZE_MAX;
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

// The first of `a` or `b` in text[at, size), or size. The runs between markup characters are
// short: sixteen bytes compared with both at once beat a library call per character.
size_t FindEither(std::string_view text, size_t at, char a, char b) {
  const char* p = text.data() + at;
  const char* const end = text.data() + text.size();
#if defined(__SSE2__)
  const __m128i wantA = _mm_set1_epi8(a);
  const __m128i wantB = _mm_set1_epi8(b);
  for (; end - p >= 16; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(block, wantA), _mm_cmpeq_epi8(block, wantB));
    if (const int mask = _mm_movemask_epi8(hits)) {
      return static_cast<size_t>(p - text.data()) + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
#endif
  while (p < end && *p != a && *p != b) ++p;
  return static_cast<size_t>(p - text.data());
}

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
        next = InText(text, at, atEnd, out);
        break;
      case TState::kTag:
        next = InTag(text, at);
        break;
      case TState::kBeforeValue:
        next = BeforeValue(text, at);
        break;
      case TState::kQuotedValue:
      case TState::kUnquotedValue:
        next = InValue(text, at, atEnd, out);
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

// Text and the plain tags in it, in one loop: a page is mostly those, and going back to Step for
// each would cost more than reading them.
size_t TMarkupReferences::InText(std::string_view text, size_t at, bool atEnd, std::string& out) {
  if (fNumeric.active) return Numeric(text, at, atEnd, out);
  const size_t start = at;
  for (;;) {
    const size_t next = FindEither(text, at, '<', '&');
    if (next == text.size()) return next;
    if (text[next] == '&') {
      const size_t used = Reference(text, next, atEnd, false, out);
      return used != 0 ? next + used : next == start ? kNeedMore : next;
    }
    at = TagOpen(text, next, atEnd);
    if (at == kNeedMore) return next == start ? kNeedMore : next;
    if (fState == TState::kTag) at = InTag(text, at);
    if (fState != TState::kText) return at;
  }
}

// At '<' in text: a tag, a comment, CDATA, a declaration, or a '<' that is text.
size_t TMarkupReferences::TagOpen(std::string_view text, size_t at, bool atEnd) {
  // The longest look-ahead: "<![CDATA[" and "<script" with the character after it.
  constexpr size_t kLookAhead = 9;
  if (text.size() - at < kLookAhead && !atEnd) return kNeedMore;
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
  if (!closing && fDialect == TDialect::kHtml && (second == 's' || second == 'S')) {
    const auto opens = [&](std::string_view name) {
      return StartsWithFolded(rest, 1, name) &&
             (rest.size() == 1 + name.size() || IsSpace(rest[1 + name.size()]) ||
              rest[1 + name.size()] == '>' || rest[1 + name.size()] == '/');
    };
    if (opens("script")) fAfterTag = TState::kScript;
    if (opens("style")) fAfterTag = TState::kStyle;
  }
  return enter(TState::kTag, nameAt);
}

// Attribute by attribute: a quoted value with no reference in it is passed over here, without
// going back to Step, as that is how most of a page's tags are made.
size_t TMarkupReferences::InTag(std::string_view text, size_t at) {
  for (;;) {
    const size_t next = FindEither(text, at, '>', '=');
    if (next == text.size()) return next;
    if (text[next] == '>') {
      EndTag();
      return next + 1;
    }
    fState = TState::kBeforeValue;
    at = next + 1;
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at == text.size()) return at;
    const char quote = text[at];
    if (quote != '"' && quote != '\'') return at;  // BeforeValue decides
    const size_t close = FindEither(text, at + 1, quote, '&');
    fQuote = quote;
    fState = TState::kQuotedValue;
    if (close == text.size() || text[close] == '&') return close;
    fState = TState::kTag;
    at = close + 1;
  }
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

size_t TMarkupReferences::InValue(std::string_view text, size_t at, bool atEnd, std::string& out) {
  if (fNumeric.active) return Numeric(text, at, atEnd, out);
  const bool quoted = fState == TState::kQuotedValue;
  size_t next = quoted ? FindEither(text, at, fQuote, '&') : at;
  for (; !quoted && next < text.size(); ++next) {
    const char c = text[next];
    if (c == '&' || IsSpace(c) || c == '>') break;
  }
  if (next == text.size()) return next;
  const char c = text[next];
  if (c != '&') {
    if (c == '>') {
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
