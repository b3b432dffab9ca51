// What a compiled pattern prepares once for all its searches (AnalyseProgram): the matcher's
// tables, the search driver's candidate tables, the NFA of the linear path and the strategy.
//
// Per program, the walk of StartPairs.cpp tells the matcher where it may save work without
// changing an answer: branches that cannot begin at the cursor, repetitions that need no way
// back, the characters a repetition's operand matches and the inverted text of case-blind
// literals. Every program is also decoded once into steps (Matcher.h), so that the loop reads a
// node's successor and kind with one load and dispatches without range tests: an address match
// runs some seventy nodes, and the work around each node weighs as much as the node itself.
#include "GroupsOnSpan.h"
#include "LinearPath.h"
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
void DecodeSteps(PatternTables& state, const uint8_t* program, int32_t size) {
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

// The candidate table of the first-character set.
void PrepareFirstChars(PatternTables& tables) {
  tables.firstMembers = 0;
  for (int c = 0; c < 256; ++c) {
    const bool member = tables.firstCharSet.Test(static_cast<uint8_t>(c));
    tables.isFirst[c] = member;
    if (member && c != 0) {
      if (tables.firstMembers < static_cast<int>(tables.firstFew.size())) {
        tables.firstFew[tables.firstMembers] = static_cast<uint8_t>(c);
      }
      ++tables.firstMembers;
    }
  }
}

// Merges the first-character table and the start pairs into one table of 65536 bits.
void PreparePairBits(PatternTables& tables) {
  tables.pairBits.assign(65536 / 64, 0);
  CharSet256 seconds;
  for (int first = 0; first < 256; ++first) {
    if (!tables.isFirst[first]) continue;
    for (int second = 0; second < 256; ++second) {
      if (!tables.pairs[first].Test(static_cast<uint8_t>(second))) continue;
      const unsigned key = static_cast<unsigned>(first | second << 8);
      tables.pairBits[key >> 6] |= uint64_t{1} << (key & 63);
      if (first != 0) seconds.Set(static_cast<uint8_t>(second));
    }
  }
  tables.secondMembers = 0;
  for (int c = 0; c < 256; ++c) {
    if (!seconds.Test(static_cast<uint8_t>(c))) continue;
    if (tables.secondMembers < static_cast<int>(tables.secondFew.size())) {
      tables.secondFew[static_cast<size_t>(tables.secondMembers)] = static_cast<uint8_t>(c);
    }
    ++tables.secondMembers;
  }
}

// The Horspool shifts of the must-contain text.
void PrepareMustShifts(PatternTables& tables) {
  const std::string_view must = tables.MustText();
  const size_t m = must.size();
  tables.mustShift.fill(static_cast<uint32_t>(m));
  for (size_t i = 0; i + 1 < m; ++i) {
    tables.mustShift[static_cast<uint8_t>(must[i])] = static_cast<uint32_t>(m - 1 - i);
  }
}

// The strategy: the backtracker alone, the simulation alone, or the backtracker within a budget
// with the linear path behind it; and whether the lazy DFAs can answer.
void ChooseStrategy(PatternTables& tables, MatchPath path) {
  SearchStrategy& strategy = tables.strategy;
  strategy = SearchStrategy{};
  strategy.requested = path;
  if (path == MatchPath::Backtracker || tables.programSize == 0) {
    strategy.reason = "chosen by the caller";
    return;
  }
  tables.nfa = BuildNfa(tables.program.get(), tables.programSize);
  strategy.linear = tables.nfa.usable;
  strategy.reason = tables.nfa.reason;
  strategy.nfaStates = static_cast<int32_t>(tables.nfa.states.size());
  if (!strategy.linear) return;
  const char* refusal = LazyDfa::Refusal(tables.nfa, tables.toggleByTable);
  strategy.dfa = refusal == nullptr;
  if (refusal) strategy.dfaReason = refusal;
  if (!strategy.dfa || path == MatchPath::Linear) return;
  // The bit-state and the simulation are forced for tests; the one-pass table, where it can be
  // made, fills groups at one or two look-ups per byte of the span.
  using GroupFill = SearchStrategy::GroupFill;
  if (path == MatchPath::GroupsBySimulation) {
    strategy.groupFill = GroupFill::kSimulation;
  } else if (path == MatchPath::GroupsByBitState) {
    strategy.groupFill = GroupFill::kBitState;
  } else {
    tables.onePass = BuildOnePass(tables.nfa, tables.ToggleTable(), tables.Lines());
    const GroupFill onePass =
        path == MatchPath::GroupsByOnePassOnSpan ? GroupFill::kOnePass : GroupFill::kOnePassWalk;
    strategy.groupFill = tables.onePass.usable ? onePass : GroupFill::kBitState;
    strategy.onePassReason = tables.onePass.reason;
    strategy.backwardPass = tables.onePass.ambiguous;
  }
}

}  // namespace

// A custom case inversion is only called where the matcher's rules say, so it gets no analysis.
void AnalyseProgram(PatternTables& tables, MatchPath path) {
  if (tables.toggleByTable) {
    for (int c = 0; c < 256; ++c)
      tables.toggle[c] = TPatternEngine::ToggleCase(static_cast<uint8_t>(c));
  }
  const uint8_t* const program = tables.program.get();
  const int32_t size = tables.programSize;
  tables.hints.usable = false;
  tables.pairsUsable = tables.toggleByTable && size > 0 &&
                       CollectStartPairs(program, size, tables.toggle, tables.pairs, tables.hints);
  DecodeSteps(tables, program, size);  // after the hints: which alternatives only pass on
  PrepareFirstChars(tables);
  if (tables.pairsUsable) PreparePairBits(tables);
  PrepareMustShifts(tables);
  ChooseStrategy(tables, path);
}

std::string SearchStrategy::Text() const {
  if (requested == MatchPath::Backtracker) return "match path: backtracker (chosen by the caller)";
  if (!linear) return "match path: backtracker (" + reason + ")";
  const std::string states = std::to_string(nfaStates);
  if (requested == MatchPath::Linear) {
    return "match path: linear, NFA simulation of " + states + " states (chosen by the caller)";
  }
  std::string text =
      "match path: linear, the backtracker within a budget of work, then an NFA simulation of " +
      states + " states";
  text += dfa ? "; without groups, a match-end DFA within the same budget"
              : "; no DFA (" + dfaReason + ")";
  switch (groupFill) {
    case GroupFill::kNone:
      break;
    case GroupFill::kOnePassWalk:
      text +=
          "; with groups, a one-pass table walked from each start, which finds the span and "
          "fills its groups on the way";
      if (backwardPass) {
        text +=
            " (where two paths take a byte, the span of the match-end DFA, and a backward pass "
            "over it decides)";
      }
      break;
    case GroupFill::kOnePass:
      text += "; with groups, the same span, its groups filled by a one-pass table";
      if (backwardPass)
        text += " (where two paths take a byte, a backward pass over the span decides)";
      text += requested == MatchPath::GroupsByOnePassOnSpan ? " (chosen by the caller)" : "";
      break;
    case GroupFill::kBitState:
      text +=
          "; with groups, the same span, its groups filled by a bit-state backtracker (spans "
          "of up to " +
          std::to_string(kBitStateBits / static_cast<size_t>(nfaStates) - 1) +
          " bytes, the simulation past that; ";
      text += requested == MatchPath::GroupsByBitState ? "chosen by the caller)"
                                                       : "not one-pass: " + onePassReason + ")";
      break;
    case GroupFill::kSimulation:
      text +=
          "; with groups, the same span, its groups filled by the simulation (chosen by the "
          "caller)";
      break;
  }
  return text;
}
