// The atom parser: one atom at fParsePos becomes its node or nodes, and its AtomFlags tell the
// structure parser whether the atom can be empty and whether the simple repeat nodes can drive it.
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
      EmitNode((fParseModifiers & kModI) ? Opcode::LITERAL_CI : Opcode::LITERAL);
  EmitByte(code);
  EmitByte(0);
  flags |= NonEmpty | SimpleRepeat;
  return node;
}

NodeHandle TPatternEngine::ParseAtom(AtomFlags& flags) {
  using namespace Opcode;
  flags = 0;
  const char c = *fParsePos;
  if (c == '\0' || c == ')' || c == '|') {
    ++fParsePos;
    RaiseError(kErrInternalUrp);  // the structure parser never lets an atom start here
    return kNoNode;
  }
  ++fParsePos;
  const bool lineMode = (fParseModifiers & kModM) && LineSeparatorDefined();
  switch (c) {
    case '^':
      return EmitNode(lineMode ? LINE_START : INPUT_START);
    case '$':
      return EmitNode(lineMode ? LINE_END : INPUT_END);
    case '.':
      if (fParseModifiers & kModS) {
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
      --fParsePos;
      return ParseLiteralRun(flags);
  }
}

// Entered just past "(".
NodeHandle TPatternEngine::ParseGroupOrConstruct(AtomFlags& flags) {
  if (fParsePos[0] == '?' && fParsePos[1] == '#') {
    fParsePos += 2;
    while (*fParsePos != '\0' && *fParsePos != ')') ++fParsePos;
    if (*fParsePos == '\0') {
      RaiseError(kErrUnclosedComment);
      return kNoNode;
    }
    ++fParsePos;
    return EmitNode(Opcode::COMMENT);
  }
  if (fParsePos[0] == '?') {
    ++fParsePos;
    const char* letters = fParsePos;
    while (*fParsePos != '\0' && *fParsePos != ')') ++fParsePos;
    if (*fParsePos == '\0') {
      RaiseError(kErrUnknownModifier);
      return kNoNode;
    }
    const std::string_view text(letters, static_cast<size_t>(fParsePos - letters));
    if (!ParseModifierLetters(text, fParseModifiers)) {
      RaiseError(kErrUnknownModifier);
      return kNoNode;
    }
    ++fParsePos;
    return EmitNode(Opcode::COMMENT);
  }
  AtomFlags groupFlags = 0;
  const NodeHandle node = ParseReg(true, groupFlags);
  if (node == kNoNode) return kNoNode;
  flags = groupFlags & (NonEmpty | StartsWithRepeat);
  return node;
}

// Entered on the escape letter; leaves fParsePos past the escape's last character.
NodeHandle TPatternEngine::ParseEscape(AtomFlags& flags) {
  using namespace Opcode;
  const char letter = *fParsePos;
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
        node = EmitNode((fParseModifiers & kModI) ? BACKREF_CI : BACKREF);
        EmitByte(static_cast<uint8_t>(letter - '0'));
        flags = NonEmpty | SimpleRepeat;
      } else {
        node = EmitCharLiteral(DecodeEscape(), flags);
      }
      break;
  }
  ++fParsePos;
  return node;
}

NodeHandle TPatternEngine::ParseLiteralRun(AtomFlags& flags) {
  const bool extended = (fParseModifiers & kModX) != 0;
  if (extended && *fParsePos == '#') {
    while (*fParsePos != '\0' && *fParsePos != '\r' && *fParsePos != '\n') ++fParsePos;
    while (*fParsePos == '\r' || *fParsePos == '\n') ++fParsePos;
    return EmitNode(Opcode::COMMENT);
  }
  if (extended && IsExtendedSpace(*fParsePos)) {
    while (IsExtendedSpace(*fParsePos)) ++fParsePos;
    return EmitNode(Opcode::COMMENT);
  }

  size_t length = std::strcspn(fParsePos, kMetaCharacters);
  if (length == 0) {
    if (*fParsePos != '{') {
      RaiseError(kErrAtomInternalDisaster);
      return kNoNode;
    }
    length = 1 + std::strcspn(fParsePos + 1, kMetaCharacters);
  }
  // A quantifier applies to the run's last character only: leave it to the next atom.
  if (length > 1 && IsQuantifierChar(fParsePos[length])) --length;
  flags = length == 1 ? NonEmpty | SimpleRepeat : NonEmpty;

  const NodeHandle node =
      EmitNode((fParseModifiers & kModI) ? Opcode::LITERAL_CI : Opcode::LITERAL);
  for (size_t taken = 0; taken < length; ++taken) {
    const char c = *fParsePos;
    if (extended && c == '#') break;  // the comment becomes the next atom
    ++fParsePos;
    if (extended && IsExtendedSpace(c)) continue;
    EmitByte(static_cast<uint8_t>(c));
  }
  EmitByte(0);
  return node;
}
