// Whether every match of the program lies inside one line: no node can consume a CR or an LF.
//
// A harvest that reads its input in blocks cut after line ends relies on this answer: when no
// match can take a line break, a match never straddles two blocks, and a block searched with the
// line end that precedes it in front (so that anchors and word boundaries at its first character
// see what they would see in the whole text) gives exactly the matches of the whole text there.
// The walk visits every node of the program in buffer order; a back-reference consumes only what a
// group took, which the walk has checked already.
#include "PatternEngine.h"
#include "Program.h"

namespace {

bool InFullSet(const uint8_t* set, uint8_t c) {
  return (set[c >> 3] >> (c & 7)) & 1;
}

}  // namespace

bool TPatternEngine::MatchesStayWithinLines() {
  if (!CheckProgram()) return false;
  using namespace Opcode;
  const uint8_t* const program = fProgram.get();
  for (int32_t node = 1; node < fProgramSize;) {
    const uint8_t op = program[node];
    const uint8_t* const operand = program + node + kNodeHeaderSize;
    const auto takes = [&](uint8_t c) {
      switch (op) {
        case ANY_CHAR:
        case NOT_DIGIT:
          return true;
        case ANY_BUT_LINE_BREAK:
          return !fLineBreakSet.Test(c);
        case LITERAL:
        case LITERAL_CI:
          for (const uint8_t* p = operand; *p; ++p) {
            if (*p == c || (op == LITERAL_CI && fToggleCase(*p) == c)) return true;
          }
          // An escaped character of code 0 is an empty text: it takes only that byte.
          return false;
        case ANY_OF_THREE:
          return operand[0] == c || operand[1] == c || operand[2] == c;
        case ANY_BUT_THREE:
          return operand[0] != c && operand[1] != c && operand[2] != c;
        case ANY_OF_SET:
          return InFullSet(operand, c);
        default:
          return false;
      }
    };
    if (takes('\r') || takes('\n')) return false;
    node += kNodeHeaderSize + OperandSize(program, fProgramSize, node);
  }
  return true;
}

std::string TPatternEngine::TakeInputString() {
  ClearGroups();
  fHasInput = false;
  std::string taken = std::move(fInputString);
  fInputString.clear();
  return taken;
}
