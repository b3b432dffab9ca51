// The engine object: creation defaults, the settings and their rules for dropping the program,
// the modifiers, the subject copy and group reads, and the Windows-1252 case inversion.
#include "PatternEngine.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "Matcher.h"
#include "Windows1252.h"

namespace {

// Each constructor reads this once, so a later change leaves existing engines on the path they
// have; atomic because engines may be made on several threads.
std::atomic<MatchPath> gDefaultMatchPath{MatchPath::Automatic};

// A copy of a text ends at its first byte of value 0.
std::string_view UpToFirstZero(std::string_view text) {
  const auto zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

}  // namespace

int CharSet256::Count() const {
  int n = 0;
  for (auto w : words) n += std::popcount(w);
  return n;
}

TPatternEngine::TPatternEngine()
    : fModifiers(kModR | kModS | kModG),
      fSpaceCharacters(" \t\n\r\f"),
      fWordCharacters("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_"),
      fToggleCase(&TPatternEngine::ToggleCase),
      fLineBreakCharacters("\r\n"),
      fMatchPath(gDefaultMatchPath.load()) {
  for (char c : fLineBreakCharacters) fLineBreakSet.Set(static_cast<uint8_t>(c));
  // Going through the setter fills the flag and both bytes together; CR and LF differ, so its
  // error branch, a virtual call, is not reached during construction.
  SetLinePairedSeparator("\r\n");
}

TPatternEngine::~TPatternEngine() = default;

void TPatternEngine::SetDefaultMatchPath(MatchPath path) {
  gDefaultMatchPath.store(path);
}

void TPatternEngine::SetExpression(std::string_view text) {
  text = UpToFirstZero(text);
  const std::string_view stored = fExpression ? std::string_view(*fExpression) : std::string_view();
  // An absent pattern compares as empty text. The same text is still taken again while fCompiled
  // is false, as after SetToggleCase.
  if (text == stored && fCompiled) return;
  fCompiled = false;
  fExpression.reset();
  Invalidate();
  if (!text.empty()) fExpression = std::make_unique<std::string>(text);
}

void TPatternEngine::SetModifierText(std::string_view text) {
  if (!ParseModifierLetters(text, fModifiers)) RaiseError(kErrModifier);
}

bool TPatternEngine::ModifierFlag(int index) const {
  if (index < kModIndexI || index > kModIndexX) {
    // RaiseError is virtual and not const, hence the cast; the return below covers an override
    // that does not throw.
    const_cast<TPatternEngine*>(this)->RaiseError(kErrModifier);
    return false;
  }
  // Indexes count from 1 and bits from 0: index 4 shifts by 3 and reads the bit of value 8, kModG.
  return (fModifiers >> (index - 1)) & 1;
}

void TPatternEngine::SetModifierFlag(int index, bool on) {
  if (index < kModIndexI || index > kModIndexX) {
    RaiseError(kErrModifier);
    return;
  }
  const uint32_t bit = uint32_t{1} << (index - 1);
  fModifiers = on ? (fModifiers | bit) : (fModifiers & ~bit);
}

void TPatternEngine::SetInputString(std::string_view text) {
  // The group slots point into fInputString's buffer, so they are cleared before the assignment
  // can overwrite or free it.
  ClearGroups();
  fInputString.assign(UpToFirstZero(text));
  fHasInput = true;
}

void TPatternEngine::SetInputString(std::string&& text) {
  ClearGroups();
  // Cuts the caller's string in place before the move: five bytes "ab", zero, "cd" shrink to "ab".
  text.resize(UpToFirstZero(text).size());
  fInputString = std::move(text);
  fHasInput = true;
}

std::string TPatternEngine::LinePairedSeparator() const {
  if (!fPairedSeparatorSet) return {};
  return {static_cast<char>(fPairedHead), static_cast<char>(fPairedTail)};
}

void TPatternEngine::SetLinePairedSeparator(std::string_view text) {
  if (text.size() == 2) {
    if (text[0] == text[1]) {
      RaiseError(kErrBadPairedSeparator);
      return;
    }
    const auto head = static_cast<uint8_t>(text[0]), tail = static_cast<uint8_t>(text[1]);
    // Setting the pair already in force keeps the compiled program; a real change drops it, and a
    // rejected text changes nothing.
    if (fPairedSeparatorSet && fPairedHead == head && fPairedTail == tail) return;
    fPairedSeparatorSet = true;
    fPairedHead = head;
    fPairedTail = tail;
    Invalidate();
  } else if (text.empty()) {
    if (!fPairedSeparatorSet) return;
    fPairedSeparatorSet = false;
    Invalidate();
  } else {
    RaiseError(kErrBadPairedSeparator);
  }
}

std::string TPatternEngine::GroupText(int32_t n) const {
  if (n < 0 || n >= kGroupSlots || !fHasInput) return {};
  const char* start = fGroupStart[n];
  const char* end = fGroupEnd[n];
  // A group that matched nothing gives the same empty string as an unset one; GroupStartOffset
  // tells them apart, with -1 for unset.
  if (!start || !end || end <= start) return {};
  return std::string(start, end);
}

void TPatternEngine::Compile() {
  if (!fExpression) {
    RaiseError(kErrNoExpression);
    return;
  }
  CompileProgram(fExpression.get());
}

void TPatternEngine::Invalidate() {
  fProgram.reset();
  fProgramSize = 0;
  fShared.reset();  // the analyses go with the program
}

std::string_view TPatternEngine::MustText() const {
  // Invalidate leaves fMustText and fMustLength as they were, so the program must be tested before
  // the position is used.
  if (!fProgram || fMustText == 0) return {};
  return {reinterpret_cast<const char*>(fProgram.get() + fMustText),
          static_cast<size_t>(fMustLength)};
}

void TPatternEngine::SetToggleCase(ToggleCaseFunction toggle) {
  fToggleCase = std::move(toggle);
  using Plain = uint8_t (*)(uint8_t);
  // target yields a pointer only when the function object holds a plain function pointer of
  // exactly this type. A lambda that merely calls ToggleCase gives null and counts as a custom
  // inversion.
  const Plain* plain = fToggleCase.target<Plain>();
  fToggleIsDefault = plain && *plain == &TPatternEngine::ToggleCase;
  fCompiled = false;
  Invalidate();
}

uint8_t TPatternEngine::ToggleCase(uint8_t c) {
  return text::ToggleCase(c);
}
