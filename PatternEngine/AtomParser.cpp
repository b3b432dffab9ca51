// The atom parser: one atom at fCompile.parsePos becomes its node or nodes, and its AtomFlags tell
// the structure parser whether the atom can be empty and whether the simple repeat nodes can drive
// it.
//
// Atoms: anchors, '.', literal runs, escapes, bracketed classes, groups (through ParseReg), comment
// groups "(?#...)" and in-line modifiers "(?imsrgx-imsrgx)". A literal run stops before the
// characters of MetaCharacters and gives up its last character when a quantifier follows, so a
// quantifier always applies to one character. A '{' where an atom begins is plain text: that is
// how a '{' that does not form a counted repeat ends up in the program.
#include <cstring>

#include "PatternEngine.h"
#include "Program.h"

namespace {

constexpr char kMetaCharacters[] = "^$.[()|?+*\\{";

bool IsExtendedSpace(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
bool IsQuantifierChar(char c) {
  return c == '*' || c == '+' || c == '?' || c == '{';
}

}  // namespace

bool TPatternEngine::ParseModifierLetters(std::string_view text, uint32_t& modifiers) {
  bool on = true;
  for (char c : text) {
    if (c == '-') {
      on = false;
      continue;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    uint32_t bit = 0;
    switch (c) {
      case 'i':
        bit = kModI;
        break;
      case 'r':
        bit = kModR;
        break;
      case 's':
        bit = kModS;
        break;
      case 'g':
        bit = kModG;
        break;
      case 'm':
        bit = kModM;
        break;
      case 'x':
        bit = kModX;
        break;
      default:
        return false;  // the letters before it have taken effect
    }
    modifiers = on ? (modifiers | bit) : (modifiers & ~bit);
  }
  return true;
}

bool TPatternEngine::LineSeparatorDefined() const {
  return !fLineBreakCharacters.empty() || fPairedSeparatorSet;
}

NodeHandle TPatternEngine::EmitCharLiteral(uint8_t code, AtomFlags& flags) {
  const NodeHandle node =
      EmitNode((fCompile.parseModifiers & kModI) ? Opcode::LITERAL_CI : Opcode::LITERAL);
  EmitByte(code);
  EmitByte(0);
  flags |= NonEmpty | SimpleRepeat;
  return node;
}

NodeHandle TPatternEngine::ParseAtom(AtomFlags& flags) {
  using namespace Opcode;
  flags = 0;
  const char c = *fCompile.parsePos;
  if (c == '\0' || c == ')' || c == '|') {
    ++fCompile.parsePos;
    RaiseError(kErrInternalUrp);  // the structure parser never lets an atom start here
    return kNoNode;
  }
  ++fCompile.parsePos;
  const bool lineMode = (fCompile.parseModifiers & kModM) && LineSeparatorDefined();
  switch (c) {
    case '^':
      return EmitNode(lineMode ? LINE_START : INPUT_START);
    case '$':
      return EmitNode(lineMode ? LINE_END : INPUT_END);
    case '.':
      if (fCompile.parseModifiers & kModS) {
        flags = NonEmpty | SimpleRepeat;
        return EmitNode(ANY_CHAR);
      }
      flags = NonEmpty;
      return EmitNode(ANY_BUT_LINE_BREAK);
    case '[': {
      const NodeHandle node = ParseBracketClass();
      if (node == kNoNode) return kNoNode;
      flags = NonEmpty | SimpleRepeat;
      return node;
    }
    case '(':
      return ParseGroupOrConstruct(flags);
    case '\\':
      return ParseEscape(flags);
    case '*':
    case '+':
    case '?':
      RaiseError(kErrRepeatFollowsNothing);
      return kNoNode;
    default:
      --fCompile.parsePos;
      return ParseLiteralRun(flags);
  }
}

// Entered just past "(".
NodeHandle TPatternEngine::ParseGroupOrConstruct(AtomFlags& flags) {
  if (fCompile.parsePos[0] == '?' && fCompile.parsePos[1] == '#') {
    fCompile.parsePos += 2;
    while (*fCompile.parsePos != '\0' && *fCompile.parsePos != ')') ++fCompile.parsePos;
    if (*fCompile.parsePos == '\0') {
      RaiseError(kErrUnclosedComment);
      return kNoNode;
    }
    ++fCompile.parsePos;
    return EmitNode(Opcode::COMMENT);
  }
  if (fCompile.parsePos[0] == '?') {
    ++fCompile.parsePos;
    const char* letters = fCompile.parsePos;
    while (*fCompile.parsePos != '\0' && *fCompile.parsePos != ')') ++fCompile.parsePos;
    if (*fCompile.parsePos == '\0') {
      RaiseError(kErrUnknownModifier);
      return kNoNode;
    }
    const std::string_view text(letters, static_cast<size_t>(fCompile.parsePos - letters));
    if (!ParseModifierLetters(text, fCompile.parseModifiers)) {
      RaiseError(kErrUnknownModifier);
      return kNoNode;
    }
    ++fCompile.parsePos;
    return EmitNode(Opcode::COMMENT);
  }
  AtomFlags groupFlags = 0;
  const NodeHandle node = ParseReg(true, groupFlags);
  if (node == kNoNode) return kNoNode;
  flags = groupFlags & (NonEmpty | StartsWithRepeat);
  return node;
}

// Entered on the escape letter; leaves fCompile.parsePos past the escape's last character.
NodeHandle TPatternEngine::ParseEscape(AtomFlags& flags) {
  using namespace Opcode;
  const char letter = *fCompile.parsePos;
  if (letter == '\0') {
    RaiseError(kErrTrailingBackslash);
    return kNoNode;
  }
  NodeHandle node = kNoNode;
  auto classOf = [&](bool negated, const std::string& members) {
    node = BeginClass(negated, false);  // \w and \s never fold, even under i
    AddClassMembers(members);
    CloseClass();
    flags = NonEmpty | SimpleRepeat;
  };
  switch (letter) {
    case 'd':
      node = EmitNode(DIGIT);
      flags = NonEmpty | SimpleRepeat;
      break;
    case 'D':
      node = EmitNode(NOT_DIGIT);
      flags = NonEmpty | SimpleRepeat;
      break;
    case 'w':
      classOf(false, fWordCharacters);
      break;
    case 'W':
      classOf(true, fWordCharacters);
      break;
    case 's':
      classOf(false, fSpaceCharacters);
      break;
    case 'S':
      classOf(true, fSpaceCharacters);
      break;
    case 'b':
      node = EmitNode(WORD_BOUNDARY);
      break;
    case 'B':
      node = EmitNode(NOT_WORD_BOUNDARY);
      break;
    case 'A':
      node = EmitNode(INPUT_START);
      break;
    case 'Z':
      node = EmitNode(INPUT_END);
      break;
    default:
      if (letter >= '1' && letter <= '9') {
        node = EmitNode((fCompile.parseModifiers & kModI) ? BACKREF_CI : BACKREF);
        EmitByte(static_cast<uint8_t>(letter - '0'));
        flags = NonEmpty | SimpleRepeat;
      } else {
        node = EmitCharLiteral(DecodeEscape(), flags);
      }
      break;
  }
  ++fCompile.parsePos;
  return node;
}

NodeHandle TPatternEngine::ParseLiteralRun(AtomFlags& flags) {
  const bool extended = (fCompile.parseModifiers & kModX) != 0;
  if (extended && *fCompile.parsePos == '#') {
    while (*fCompile.parsePos != '\0' && *fCompile.parsePos != '\r' && *fCompile.parsePos != '\n')
      ++fCompile.parsePos;
    while (*fCompile.parsePos == '\r' || *fCompile.parsePos == '\n') ++fCompile.parsePos;
    return EmitNode(Opcode::COMMENT);
  }
  if (extended && IsExtendedSpace(*fCompile.parsePos)) {
    while (IsExtendedSpace(*fCompile.parsePos)) ++fCompile.parsePos;
    return EmitNode(Opcode::COMMENT);
  }

  size_t length = std::strcspn(fCompile.parsePos, kMetaCharacters);
  if (length == 0) {
    if (*fCompile.parsePos != '{') {
      RaiseError(kErrAtomInternalDisaster);
      return kNoNode;
    }
    length = 1 + std::strcspn(fCompile.parsePos + 1, kMetaCharacters);
  }
  // A quantifier applies to the run's last character only: leave it to the next atom.
  if (length > 1 && IsQuantifierChar(fCompile.parsePos[length])) --length;
  flags = length == 1 ? NonEmpty | SimpleRepeat : NonEmpty;

  const NodeHandle node =
      EmitNode((fCompile.parseModifiers & kModI) ? Opcode::LITERAL_CI : Opcode::LITERAL);
  for (size_t taken = 0; taken < length; ++taken) {
    const char c = *fCompile.parsePos;
    if (extended && c == '#') break;  // the comment becomes the next atom
    ++fCompile.parsePos;
    if (extended && IsExtendedSpace(c)) continue;
    EmitByte(static_cast<uint8_t>(c));
  }
  EmitByte(0);
  return node;
}
