// Character classes and escape codes.
//
// The class builder gathers the members of one class in a 256-bit set (with case partners when the
// class folds) and picks the node's form only on closing: three member bytes for at most three
// distinct codes, a 32-byte set otherwise. The count depends only on the pattern and the settings,
// so the sizing pass and the emitting pass pick the same form. The bracket parser reads "[...]" and
// feeds the builder; the escape decoder turns "\t", "\x41", "\x{41}" and friends into one code.
#include <cstring>

#include "PatternEngine.h"
#include "Program.h"

namespace {

// Windows-1251 small and capital Cyrillic letters; Yo (B8, A8) lies outside the plain ranges.
constexpr uint8_t kNationalLowerLetters[] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xB8, 0xE6, 0xE7,
                                             0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                             0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,
                                             0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
constexpr uint8_t kNationalUpperLetters[] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xA8, 0xC6, 0xC7,
                                             0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0,
                                             0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9,
                                             0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF};

constexpr char kDigits[] = "0123456789";

}  // namespace

NodeHandle TPatternEngine::BeginClass(bool negated, bool fold) {
  fCompile.classBuilder = CompileState::ClassBuilder{};
  fCompile.classBuilder.fold = fold;
  fCompile.classBuilder.node = EmitNode(negated ? Opcode::ANY_BUT_THREE : Opcode::ANY_OF_THREE);
  return fCompile.classBuilder.node;
}

void TPatternEngine::MarkClassMember(uint8_t code) {
  if (code == 0 || fCompile.classBuilder.members.Test(code)) return;
  fCompile.classBuilder.members.Set(code);
  ++fCompile.classBuilder.count;
  if (code < fCompile.classBuilder.lowest) fCompile.classBuilder.lowest = code;
  if (code > fCompile.classBuilder.highest) fCompile.classBuilder.highest = code;
}

void TPatternEngine::AddClassMember(uint8_t code) {
  fCompile.classBuilder.rangeAllowed = false;
  if (code == 0) return;
  MarkClassMember(code);
  if (fCompile.classBuilder.fold) MarkClassMember(fToggleCase(code));
}

void TPatternEngine::AddSingleMember(uint8_t code) {
  fCompile.classBuilder.rangeStart = code;
  AddClassMember(code);
  fCompile.classBuilder.rangeAllowed = true;
}

void TPatternEngine::AddClassMembers(std::string_view text) {
  for (char c : text) AddClassMember(static_cast<uint8_t>(c));
}

void TPatternEngine::CloseClass() {
  fCompile.classBuilder.rangeAllowed = false;
  const bool small = fCompile.classBuilder.count <= 3;
  if (fCompile.emitPos == SizingMarker) {
    fProgramSize += small ? 3 : 32;
    return;
  }
  uint8_t* operand = fProgram.get() + fCompile.emitPos;
  if (small) {
    int written = 0;
    for (int c = fCompile.classBuilder.lowest;
         written < fCompile.classBuilder.count && c <= fCompile.classBuilder.highest; ++c)
      if (fCompile.classBuilder.members.Test(static_cast<uint8_t>(c)))
        operand[written++] = static_cast<uint8_t>(c);
    const uint8_t fill = fCompile.classBuilder.count ? fCompile.classBuilder.highest : 0;
    while (written < 3) operand[written++] = fill;
    fCompile.emitPos += 3;
    return;
  }
  CharSet256 set = fCompile.classBuilder.members;
  if (fProgram[fCompile.classBuilder.node] == Opcode::ANY_BUT_THREE) set.Invert();
  fProgram[fCompile.classBuilder.node] = Opcode::ANY_OF_SET;
  for (int byte = 0; byte < 32; ++byte) {
    uint8_t bits = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (set.Test(static_cast<uint8_t>(byte * 8 + bit))) bits |= static_cast<uint8_t>(1 << bit);
    operand[byte] = bits;
  }
  fCompile.emitPos += 32;
}

int TPatternEngine::HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  RaiseError(kErrBadHexDigit);
  return 0;
}

// Entered on the escape letter; leaves fCompile.parsePos on the escape's last character.
uint8_t TPatternEngine::DecodeEscape() {
  switch (*fCompile.parsePos) {
    case 't':
      return 9;
    case 'n':
      return 10;
    case 'r':
      return 13;
    case 'f':
      return 12;
    case 'a':
      return 7;
    case 'e':
      return 27;
    case 'x':
      break;
    default:
      return static_cast<uint8_t>(*fCompile.parsePos);
  }
  ++fCompile.parsePos;
  if (*fCompile.parsePos == '\0') {
    RaiseError(kErrNoHexCode);
    return 0;
  }
  if (*fCompile.parsePos == '{') {
    // Any number of leading zeros; the value may not pass 255.
    int value = 0;
    for (;;) {
      ++fCompile.parsePos;
      if (*fCompile.parsePos == '\0') {
        RaiseError(kErrNoHexCode);
        return 0;
      }
      if (*fCompile.parsePos == '}') return static_cast<uint8_t>(value);
      if (value >= 16) {
        RaiseError(kErrHexCodeTooBig);
        return 0;
      }
      value = value * 16 + HexDigitValue(*fCompile.parsePos);
    }
  }
  const int high = HexDigitValue(*fCompile.parsePos);
  ++fCompile.parsePos;
  if (*fCompile.parsePos == '\0') {
    RaiseError(kErrNoHexCode);
    return 0;
  }
  return static_cast<uint8_t>(high * 16 + HexDigitValue(*fCompile.parsePos));
}

// Entered just past "["; leaves fCompile.parsePos just past the closing "]".
NodeHandle TPatternEngine::ParseBracketClass() {
  bool negated = false;
  if (*fCompile.parsePos == '^') {
    negated = true;
    ++fCompile.parsePos;
  }
  const NodeHandle node = BeginClass(negated, (fCompile.parseModifiers & kModI) != 0);
  if (*fCompile.parsePos == ']') {
    AddSingleMember(']');
    ++fCompile.parsePos;
  }
  while (*fCompile.parsePos != '\0' && *fCompile.parsePos != ']') {
    if (*fCompile.parsePos == '-' && fCompile.parsePos[1] != '\0' && fCompile.parsePos[1] != ']' &&
        fCompile.classBuilder.rangeAllowed) {
      ++fCompile.parsePos;
      if (*fCompile.parsePos == '\\' && fCompile.parsePos[1] != '\0' &&
          std::strchr("dswDSW", fCompile.parsePos[1])) {
        // "[a-\d]": the '-' is a member and the escape is read as one on the next turn.
        AddClassMember('-');
        continue;
      }
      uint8_t last = static_cast<uint8_t>(*fCompile.parsePos);
      if (last == '\\') {
        ++fCompile.parsePos;
        last = DecodeEscape();
      }
      const uint8_t first = fCompile.classBuilder.rangeStart;
      const bool national = (fCompile.parseModifiers & kModR) != 0;
      if (national && first == 0xE0 && last == 0xFF) {
        for (uint8_t c : kNationalLowerLetters) AddClassMember(c);
      } else if (national && first == 0xC0 && last == 0xDF) {
        for (uint8_t c : kNationalUpperLetters) AddClassMember(c);
      } else if (national && first == 0xE0 && last == 0xDF) {
        for (uint8_t c : kNationalLowerLetters) AddClassMember(c);
        for (uint8_t c : kNationalUpperLetters) AddClassMember(c);
      } else {
        if (last < first) {
          RaiseError(kErrInvalidRange);
          return kNoNode;
        }
        for (int c = first + 1; c <= last; ++c) AddClassMember(static_cast<uint8_t>(c));
      }
      fCompile.classBuilder.rangeAllowed = false;  // "[a-c-e]": the second '-' is a member
      ++fCompile.parsePos;
      continue;
    }
    if (*fCompile.parsePos == '\\') {
      ++fCompile.parsePos;
      switch (*fCompile.parsePos) {
        case '\0':
          RaiseError(kErrAtomTrailingBackslash);
          return kNoNode;
        case 'd':
          AddClassMembers(kDigits);
          break;
        case 's':
          AddClassMembers(fSpaceCharacters);
          break;
        case 'w':
          AddClassMembers(fWordCharacters);
          break;
        default:
          AddSingleMember(DecodeEscape());
          break;
      }
    } else {
      AddSingleMember(static_cast<uint8_t>(*fCompile.parsePos));
    }
    ++fCompile.parsePos;
  }
  CloseClass();
  if (*fCompile.parsePos != ']') {
    RaiseError(kErrUnmatchedBracket);
    return kNoNode;
  }
  ++fCompile.parsePos;
  return node;
}
