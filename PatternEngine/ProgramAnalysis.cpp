// The matcher's per-program preparation: the tables of PrepareMatcher.
//
// Per program, the walk of StartPairs.cpp tells the matcher where it may save work without
// changing an answer: branches that cannot begin at the cursor, repetitions that need no way
// back, the characters a repetition's operand matches and the inverted text of case-blind
// literals. Every program is also decoded once into steps (Matcher.h), so that the loop reads a
// node's successor and kind with one load and dispatches without range tests: an address match
// runs some seventy nodes, and the work around each node weighs as much as the node itself.
#include "Matcher.h"
#include "NodeDecoder.h"
#include "PatternEngine.h"
#include "Program.h"

namespace {

// Where the matcher goes on from a node that only passes on, or kNoNode for a node that does
// more: EMPTY and COMMENT, and a lone ALTERNATIVE (or the last of a chain) whose test of the
// branch's first character adds nothing: the branch can begin with any character, or it begins
// with a node that tests the same character itself (and turns down at least what the hint would,
// having changed nothing yet).
template <typename NextOf>
NodeHandle PassedTo(NodeHandle node, const uint8_t* program, int32_t size,
                    const ProgramHints& hints, NextOf nextOf) {
  using namespace Opcode;
  if (node <= 0 || node > size - kNodeHeaderSize) return kNoNode;
  switch (program[node]) {
    case EMPTY:
    case COMMENT:
      return nextOf(node);
    case ALTERNATIVE: {
      const NodeHandle next = nextOf(node);
      const NodeHandle branch = node + kNodeHeaderSize;
      const bool lone = next == kNoNode || program[next] != ALTERNATIVE;
      if (!lone || branch >= size) return kNoNode;
      const bool alwaysPasses = !hints.usable || hints.branchTable[static_cast<size_t>(node)] == 0;
      return alwaysPasses || TestsFirstByte(program[branch]) ? branch : kNoNode;
    }
    default:
      return kNoNode;
  }
}

// Fills state.steps from the program bytes. Links that lead outside the program become kNoNode;
// the matcher then stops there with an error, where it would have read past the program.
void DecodeSteps(MatcherState& state, const uint8_t* program, int32_t size) {
  const ProgramHints& hints = state.hints;
  using namespace Opcode;
  // An ALTERNATIVE's branch begins right after its header: positions up to size + 4 are named.
  state.steps.assign(static_cast<size_t>(std::max(size, 1) + kNodeHeaderSize), ProgramStep{});
  for (ProgramStep& step : state.steps) step.kind = kInvalidStep;
  state.steps[0].kind = kNoNodeStep;
  auto opAt = [&](NodeHandle n) { return n > 0 && n < size ? int{program[n]} : -1; };
  auto nextOf = [&](NodeHandle n) { return LinkedNode(program, size, n); };
  auto groupOpenedAt = [&](NodeHandle n) {
    const int op = opAt(n);
    return static_cast<uint8_t>(op >= 0 && IsOpenGroup(static_cast<uint8_t>(op)) ? op - OPEN_GROUP
                                                                                 : 0);
  };
  for (NodeHandle node = 1; node < size; ++node) {
    ProgramStep& step = state.steps[static_cast<size_t>(node)];
    const uint8_t op = program[node];
    NodeHandle next = nextOf(node);
    step.kind = op <= NOT_WORD_BOUNDARY && OpcodeName(op) ? op : kInvalidStep;
    if (IsOpenGroup(op)) {
      step.kind = kOpenGroupStep;
      step.group = static_cast<uint8_t>(op - OPEN_GROUP);
    } else if (IsCloseGroup(op)) {
      step.kind = kCloseGroupStep;
      step.group = static_cast<uint8_t>(op - CLOSE_GROUP);
    }
    if (op == JUMP_BACK) {
      if (opAt(next) == ALTERNATIVE) step.group = groupOpenedAt(next + kNodeHeaderSize);
      step.next = next;
      continue;
    }
    if (op == ALTERNATIVE) {
      step.chain = opAt(next) == ALTERNATIVE;
      const NodeHandle branch = node + kNodeHeaderSize;
      if (opAt(branch) == JUMP_BACK) step.group = groupOpenedAt(nextOf(branch));
    }
    // A few hops only, so that a cycle of such nodes still runs as it would.
    for (int hops = 0; hops < 8; ++hops) {
      const NodeHandle after = PassedTo(next, program, size, hints, nextOf);
      if (after == kNoNode) break;
      next = after;
    }
    step.next = next;
  }
}

// Runs the analysis of StartPairs.cpp once per program (and again when the case inversion changes
// between the table and a called function). No search compares the program's bytes.
// A custom case inversion is only called where the matcher's rules say, so it gets no analysis.
void PrepareProgramAnalysis(MatcherState& state, const uint8_t* program, int32_t size) {
  const auto bytes = static_cast<size_t>(size);
  if (state.pairKeyValid && state.pairKeyToggleByTable == state.toggleByTable &&
      state.pairKey == program && state.pairKeySize == size) {
    return;
  }
  state.pairKey = program;
  state.pairKeySize = size;
  state.pairKeyValid = true;
  state.pairBitsValid = false;
  state.pairKeyToggleByTable = state.toggleByTable;
  state.hints.usable = false;
  state.pairsUsable = state.toggleByTable && bytes > 0 &&
                      CollectStartPairs(program, size, state.toggle, state.pairs, state.hints);
  DecodeSteps(state, program, size);  // after the hints: which alternatives only pass on
}

}  // namespace

void TPatternEngine::PrepareMatcher() {
  if (!fMatcher) fMatcher = std::make_unique<MatcherState>();
  MatcherState& state = *fMatcher;
  // The word characters are fixed when the engine is made.
  if (!state.isWordValid) {
    state.isWord.fill(0);
    for (char c : fWordCharacters) state.isWord[static_cast<uint8_t>(c)] = 1;
    state.isWordValid = true;
  }
  // The default inversion depends on nothing but the character, so a table gives the same
  // answers; any other inversion is called, and only where the rules say.
  const bool byTable = fToggleIsDefault;
  if (byTable && !state.toggleByTable) {
    for (int c = 0; c < 256; ++c) state.toggle[c] = ToggleCase(static_cast<uint8_t>(c));
  }
  state.toggleByTable = byTable;
  PrepareProgramAnalysis(state, fProgram.get(), fProgramSize);
}

uint8_t TPatternEngine::ToggleForMatch(uint8_t c) const {
  return fMatcher->toggleByTable ? fMatcher->toggle[c] : fToggleCase(c);
}
