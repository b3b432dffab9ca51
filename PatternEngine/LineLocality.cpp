// Whether every match of the program lies inside one line: no node can consume a CR or an LF; and
// whether the program looks for the subject's start (^ without m, \A), which a search handed the
// subject in pieces would see at every piece.
//
// A harvest that reads its input in blocks cut after line ends relies on this answer: when no
// match can take a line break, a match never straddles two blocks, and a block searched with the
// line end that precedes it in front (so that anchors and word boundaries at its first character
// see what they would see in the whole text) gives exactly the matches of the whole text there.
// The walk visits every node of the program in buffer order; a back-reference consumes only what a
// group took, which the walk has checked already.
#include "Matcher.h"
#include "NodeDecoder.h"
#include "PatternEngine.h"
#include "Program.h"

bool ProgramStaysWithinLines(const uint8_t* program, int32_t size,
                             const TPatternEngine::ToggleCaseFunction& toggle,
                             const CharSet256& lineBreaks) {
  using namespace Opcode;
  for (int32_t node = 1; node < size;) {
    const uint8_t op = program[node];
    const auto isLineBreak = [](uint8_t c) { return c == '\r' || c == '\n'; };
    if (IsOneByteNode(op)) {
      const CharSet256 accepted = AcceptedBytes(program, node, toggle, &lineBreaks);
      if (accepted.Test('\r') || accepted.Test('\n')) return false;
    } else if (op == LITERAL || op == LITERAL_CI) {
      // Every character of a text, not only its first. An escaped character of code 0 is an
      // empty text: it takes only that byte.
      for (const uint8_t* p = program + node + kNodeHeaderSize; *p; ++p) {
        if (isLineBreak(*p) || (op == LITERAL_CI && isLineBreak(toggle(*p)))) return false;
      }
    }
    node += kNodeHeaderSize + OperandSize(program, size, node);
  }
  return true;
}

bool ProgramLooksForInputStart(const uint8_t* program, int32_t size) {
  for (int32_t node = 1; node < size;) {
    if (program[node] == Opcode::INPUT_START) return true;
    node += kNodeHeaderSize + OperandSize(program, size, node);
  }
  return false;
}

bool TPatternEngine::MatchesStayWithinLines() {
  if (!CheckProgram()) return false;
  return ProgramStaysWithinLines(fProgram.get(), fProgramSize, fToggleCase, fLineBreakSet);
}

bool TPatternEngine::LooksForInputStart() {
  if (!CheckProgram()) return false;
  return ProgramLooksForInputStart(fProgram.get(), fProgramSize);
}

std::string TPatternEngine::TakeInputString() {
  ClearGroups();
  fHasInput = false;
  std::string taken = std::move(fInputString);
  fInputString.clear();
  return taken;
}
