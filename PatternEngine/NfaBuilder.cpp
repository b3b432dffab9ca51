// BuildNfa: the compiled program (Program.h) in, the NFA of the linear path (LinearPath.h) out, or
// the reason why the program stays with the backtracker.
//
// The builder follows the program's links, not its byte order, and makes one NFA state per pair of
// a node and a loop context. A loop context says, for each LOOP the path is inside, which count
// its current iteration has: that is what the backtracker's loop stack holds, so a copy of the
// body per count gives the same choices without a counter. Once an unbounded loop has reached its
// minimum every further iteration is alike, and its copy of the body links back to its own
// choice. Greedy loops built of ALTERNATIVE and JUMP_BACK need no context: they become cycles.
//
// States are made on demand from a work list, so neither a long program nor deep nesting uses
// native stack. After the build two checks run over the moves that consume nothing: none may form
// a cycle, and no LOOP body may reach its LOOP without consuming; either means a loop whose body
// can match nothing, which the backtracker ends after one empty iteration and an automaton does
// not.
#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "LinearPath.h"
#include "NodeDecoder.h"
#include "Program.h"

namespace {

constexpr const char* kBackReferences = "back-references";
constexpr const char* kEmptyLoop = "a loop whose body can match nothing";
constexpr const char* kDeepLoops = "loops nested deeper than the loop stack";
constexpr const char* kTooBig = "counted repeats too big to unroll";
constexpr const char* kUnknown = "a program the NFA builder does not recognise";

class NfaBuilder {
 public:
  NfaBuilder(const uint8_t* program, int32_t size) : fProgram(program), fSize(size) {}

  NfaProgram Build() {
    fEnvs.push_back(Env{-1, kNoNode, 0, 0});
    fNfa.start = StateFor(false, 1, 0);
    while (!fPending.empty() && fNfa.reason.empty()) {
      const Pending item = fPending.back();
      fPending.pop_back();
      if (item.loopChoice) {
        FillLoopChoice(item.state, item.node, item.env);
      } else {
        FillNode(item.state, item.node, item.env);
      }
      if (fNfa.states.size() > static_cast<size_t>(kMaxNfaStates)) Refuse(kTooBig);
    }
    if (fNfa.reason.empty() && (HasEmptyCycle() || HasEmptyLoopBody())) Refuse(kEmptyLoop);
    if (!fNfa.reason.empty()) {
      NfaProgram refused;
      refused.reason = fNfa.reason;
      return refused;
    }
    SkipEpsilons();
    fNfa.usable = true;
    return std::move(fNfa);
  }

 private:
  // The loop context: the LOOP entered last, the count of its iteration, the context outside it.
  struct Env {
    int32_t parent;
    NodeHandle loop;
    int32_t count;
    int32_t depth;
  };
  struct Pending {
    int32_t state;
    bool loopChoice;  // the choice at a LOOP after `count` iterations, or a node
    NodeHandle node;
    int32_t env;
  };
  // A LOOP body to check: from its first state, can the LOOP be reached without consuming?
  struct BodyCheck {
    int32_t bodyState;
    NodeHandle loop;
    int32_t env;
  };

  void Refuse(const char* why) {
    if (fNfa.reason.empty()) fNfa.reason = why;
  }

  static uint64_t Key(bool loopChoice, NodeHandle node, int32_t env) {
    return (uint64_t{loopChoice} << 63) | (static_cast<uint64_t>(env) << 32) |
           static_cast<uint32_t>(node);
  }

  // The state of a node (or loop choice) in a context, made and queued on first request.
  int32_t StateFor(bool loopChoice, NodeHandle node, int32_t env) {
    const auto [it, added] = fStates.try_emplace(Key(loopChoice, node, env), 0);
    if (!added) return it->second;
    it->second = NewState(NfaState{});
    fPending.push_back(Pending{it->second, loopChoice, node, env});
    return it->second;
  }

  int32_t NewState(NfaState state) {
    fNfa.states.push_back(state);
    return static_cast<int32_t>(fNfa.states.size() - 1);
  }

  int32_t EnvFor(int32_t parent, NodeHandle loop, int32_t count) {
    const auto [it, added] = fEnvIds.try_emplace(std::make_tuple(parent, loop, count), 0);
    if (added) {
      it->second = static_cast<int32_t>(fEnvs.size());
      fEnvs.push_back(Env{parent, loop, count, fEnvs[static_cast<size_t>(parent)].depth + 1});
    }
    return it->second;
  }

  void Set(int32_t state, uint8_t kind, int32_t next, int32_t other = -1, uint16_t arg = 0) {
    NfaState& s = fNfa.states[static_cast<size_t>(state)];
    s.kind = kind;
    s.next = next;
    s.other = other;
    s.arg = arg;
  }

  // A node whose header and operand lie inside the program.
  bool ValidNode(NodeHandle node) const {
    if (node <= 0 || node > fSize - kNodeHeaderSize) return false;
    const uint8_t op = fProgram[node];
    if (op == Opcode::LITERAL || op == Opcode::LITERAL_CI) {
      const int32_t text = node + kNodeHeaderSize;
      return text < fSize && std::memchr(fProgram + text, 0, static_cast<size_t>(fSize - text));
    }
    return node + kNodeHeaderSize + OperandSize(fProgram, fSize, node) <= fSize;
  }

  NodeHandle NextOf(NodeHandle node) const { return LinkedNode(fProgram, fSize, node); }

  // The state that tests one character the way `node` does, linked to `next`; -1 for a node that
  // tests no single character.
  int32_t CharState(NodeHandle node, int32_t next) {
    using namespace Opcode;
    const uint8_t op = fProgram[node];
    const uint8_t* operand = fProgram + node + kNodeHeaderSize;
    switch (op) {
      case LITERAL:
        return NewState(NfaState{NfaState::kByte, operand[0], next, -1});
      case LITERAL_CI:
        return NewState(NfaState{NfaState::kFolded, operand[0], next, -1});
      case ANY_BUT_LINE_BREAK:
        return NewState(NfaState{NfaState::kNonBreak, 0, next, -1});
      default:
        return IsOneByteNode(op) ? NewState(NfaState{NfaState::kSet, SetOf(node), next, -1}) : -1;
    }
  }

  uint16_t SetOf(NodeHandle node) {
    using namespace Opcode;
    const auto [it, added] = fSetOfNode.try_emplace(node, 0);
    if (!added) return it->second;
    // Only texts fold, and they have states of their own.
    const CharSet256 accepted = AcceptedBytes(fProgram, node, [](uint8_t c) { return c; });
    std::array<uint8_t, 256> members{};
    for (int c = 0; c < 256; ++c) members[c] = accepted.Test(static_cast<uint8_t>(c));
    const auto found = std::find(fNfa.sets.begin(), fNfa.sets.end(), members);
    it->second = static_cast<uint16_t>(found - fNfa.sets.begin());
    if (found == fNfa.sets.end()) fNfa.sets.push_back(members);
    return it->second;
  }

  void FillNode(int32_t state, NodeHandle node, int32_t env) {
    using namespace Opcode;
    if (!ValidNode(node)) return Refuse(kUnknown);
    const uint8_t op = fProgram[node];
    const NodeHandle next = NextOf(node);
    // The state of the node that follows; the backtracker stops with an error where there is none.
    auto follow = [&]() -> int32_t {
      if (next == kNoNode) {
        Refuse(kUnknown);
        return -1;
      }
      return StateFor(false, next, env);
    };
    if (IsOpenGroup(op) || IsCloseGroup(op)) {
      const int group = IsOpenGroup(op) ? op - OPEN_GROUP : op - CLOSE_GROUP;
      const int slot = 2 * group + (IsOpenGroup(op) ? 0 : 1);
      fNfa.slotCount = std::max(fNfa.slotCount, 2 * group + 2);
      return Set(state, NfaState::kSave, follow(), -1, static_cast<uint16_t>(slot));
    }
    if (IsOneByteNode(op)) {
      const int32_t tested = CharState(node, follow());
      return Set(state, NfaState::kEpsilon, tested);
    }
    switch (op) {
      case END:
        return Set(state, NfaState::kMatch, -1);
      case INPUT_START:
      case INPUT_END:
      case LINE_START:
      case LINE_END:
      case WORD_BOUNDARY:
      case NOT_WORD_BOUNDARY:
        return Set(state, NfaState::kAssert, follow(), -1, op);
      case LITERAL:
      case LITERAL_CI:
        return FillLiteral(state, node, follow());
      case EMPTY:
      case COMMENT:
      case JUMP_BACK:
        return Set(state, NfaState::kEpsilon, follow());
      case ALTERNATIVE: {
        const int32_t branch = StateFor(false, node + kNodeHeaderSize, env);
        if (next != kNoNode && fProgram[next] == ALTERNATIVE) {
          return Set(state, NfaState::kSplit, branch, StateFor(false, next, env));
        }
        return Set(state, NfaState::kEpsilon, branch);
      }
      case STAR:
      case PLUS:
      case BRACES:
      case STAR_LAZY:
      case PLUS_LAZY:
      case BRACES_LAZY:
        return FillRepeat(state, node, follow());
      case LOOPENTRY: {
        if (next == kNoNode || (fProgram[next] != LOOP && fProgram[next] != LOOP_LAZY)) {
          return Refuse(kUnknown);
        }
        if (fEnvs[static_cast<size_t>(env)].depth + 1 > kLoopLevels) return Refuse(kDeepLoops);
        return Set(state, NfaState::kEpsilon, StateFor(true, next, EnvFor(env, next, 0)));
      }
      case LOOP:
      case LOOP_LAZY:
        // The end of an iteration: on to the choice after as many iterations as its context says.
        if (fEnvs[static_cast<size_t>(env)].loop != node) return Refuse(kUnknown);
        return Set(state, NfaState::kEpsilon, StateFor(true, node, env));
      case BACKREF:
      case BACKREF_CI:
        return Refuse(kBackReferences);
      default:
        return Refuse(kUnknown);
    }
  }

  // A literal text becomes a chain of one state per character; the empty text matches at once.
  void FillLiteral(int32_t state, NodeHandle node, int32_t next) {
    const auto* text = reinterpret_cast<const char*>(fProgram + node + kNodeHeaderSize);
    const size_t length = std::strlen(text);
    const auto kind = fProgram[node] == Opcode::LITERAL ? NfaState::kByte : NfaState::kFolded;
    int32_t after = next;
    for (size_t i = length; i-- > 0;) {
      after = NewState(NfaState{kind, static_cast<uint8_t>(text[i]), after, -1});
    }
    Set(state, NfaState::kEpsilon, after);
  }

  // STAR, PLUS and BRACES over one character test: the minimum as a chain of tests, then either a
  // cycle (no upper limit) or one optional test per count up to the maximum.
  void FillRepeat(int32_t state, NodeHandle node, int32_t next) {
    using namespace Opcode;
    const uint8_t op = fProgram[node];
    const bool counted = op == BRACES || op == BRACES_LAZY;
    const bool greedy = op == STAR || op == PLUS || op == BRACES;
    const NodeHandle operand = node + (counted ? kCountHeaderSize : kNodeHeaderSize);
    if (!ValidNode(operand)) return Refuse(kUnknown);
    if (fProgram[operand] == BACKREF || fProgram[operand] == BACKREF_CI) {
      return Refuse(kBackReferences);
    }
    if (!IsSimpleOperand(operand)) return Refuse(kUnknown);
    const int32_t minimum =
        counted ? LoadInt32(fProgram + node + kNodeHeaderSize) : (op == PLUS || op == PLUS_LAZY);
    const int32_t maximum =
        counted ? LoadInt32(fProgram + node + kNodeHeaderSize + 4) : RepeatUnbounded;
    if (minimum < 0 || maximum < minimum) return Refuse(kUnknown);
    if (minimum > kMaxNfaStates || (maximum != RepeatUnbounded && maximum > kMaxNfaStates)) {
      return Refuse(kTooBig);
    }
    auto choice = [&](int32_t more, int32_t done) {
      return greedy ? NfaState{NfaState::kSplit, 0, more, done}
                    : NfaState{NfaState::kSplit, 0, done, more};
    };
    int32_t after = next;
    if (maximum == RepeatUnbounded) {
      const int32_t loop = NewState(NfaState{});
      const int32_t test = CharState(operand, loop);
      fNfa.states[static_cast<size_t>(loop)] = choice(test, next);
      after = loop;
    } else {
      for (int32_t n = maximum; n > minimum; --n) {
        after = NewState(choice(CharState(operand, after), next));
      }
    }
    for (int32_t n = 0; n < minimum; ++n) after = CharState(operand, after);
    Set(state, NfaState::kEpsilon, after);
  }

  bool IsSimpleOperand(NodeHandle operand) const {
    using namespace Opcode;
    const uint8_t op = fProgram[operand];
    if (op == LITERAL || op == LITERAL_CI) {
      return fProgram[operand + kNodeHeaderSize] != 0 &&
             fProgram[operand + kNodeHeaderSize + 1] == 0;
    }
    return IsCountableNode(op);
  }

  // The choice at a LOOP in context `env`, whose own entry names the loop and the iterations done.
  void FillLoopChoice(int32_t state, NodeHandle loop, int32_t env) {
    if (!ValidNode(loop)) return Refuse(kUnknown);
    const Env here = fEnvs[static_cast<size_t>(env)];
    const uint8_t* operand = fProgram + loop + kNodeHeaderSize;
    const int32_t minimum = LoadInt32(operand);
    const int32_t maximum = LoadInt32(operand + 4);
    const NodeHandle body = loop + LoadInt32(operand + 8);
    const NodeHandle exit = NextOf(loop);
    if (exit == kNoNode) return Refuse(kUnknown);
    const bool unbounded = maximum == RepeatUnbounded;
    if (minimum < 0 || maximum < minimum) return Refuse(kUnknown);
    if (minimum > kMaxNfaStates || (!unbounded && maximum > kMaxNfaStates)) return Refuse(kTooBig);
    const int32_t count = here.count;
    // Past the minimum every iteration of an unbounded loop is alike: they share one copy.
    const int32_t nextCount = unbounded && count >= minimum ? minimum : count + 1;
    const int32_t bodyEnv = EnvFor(here.parent, loop, nextCount);
    const int32_t after = StateFor(false, exit, here.parent);
    if (count >= maximum && count >= minimum) return Set(state, NfaState::kEpsilon, after);
    const int32_t iteration = StateFor(false, body, bodyEnv);
    if (fCheckedLoops.insert(loop).second)
      fBodyChecks.push_back(BodyCheck{iteration, loop, bodyEnv});
    if (count < minimum) return Set(state, NfaState::kEpsilon, iteration);
    if (fProgram[loop] == Opcode::LOOP) return Set(state, NfaState::kSplit, iteration, after);
    Set(state, NfaState::kSplit, after, iteration);
  }

  // Links every move past the plain epsilon states, which the simulation would otherwise visit
  // one by one at every place. Runs after the checks: no cycle of them is left.
  void SkipEpsilons() {
    auto& states = fNfa.states;
    auto past = [&](int32_t s) {
      while (s >= 0 && states[static_cast<size_t>(s)].kind == NfaState::kEpsilon) {
        s = states[static_cast<size_t>(s)].next;
      }
      return s;
    };
    for (NfaState& state : states) {
      state.next = past(state.next);
      if (state.kind == NfaState::kSplit) state.other = past(state.other);
    }
    fNfa.start = past(fNfa.start);
  }

  // The moves of a state that consume nothing (none for a state that tests a character).
  template <typename F>
  void ForEachEmptyMove(const NfaState& s, F&& f) const {
    switch (s.kind) {
      case NfaState::kSplit:
        f(s.next);
        f(s.other);
        break;
      case NfaState::kEpsilon:
      case NfaState::kAssert:
      case NfaState::kSave:
        f(s.next);
        break;
      default:
        break;
    }
  }

  bool HasEmptyCycle() const {
    const auto& states = fNfa.states;
    std::vector<uint8_t> color(states.size(), 0);  // 0 new, 1 on the path, 2 done
    std::vector<std::pair<int32_t, int>> path;     // state and the move taken next
    for (size_t root = 0; root < states.size(); ++root) {
      if (color[root]) continue;
      path.push_back({static_cast<int32_t>(root), 0});
      color[root] = 1;
      while (!path.empty()) {
        auto& [s, move] = path.back();
        const NfaState& st = states[static_cast<size_t>(s)];
        int32_t targets[2] = {-1, -1};
        int n = 0;
        ForEachEmptyMove(st, [&](int32_t t) { targets[n++] = t; });
        if (move >= n) {
          color[static_cast<size_t>(s)] = 2;
          path.pop_back();
          continue;
        }
        const int32_t t = targets[move++];
        if (t < 0) continue;
        if (color[static_cast<size_t>(t)] == 1) return true;
        if (color[static_cast<size_t>(t)] == 0) {
          color[static_cast<size_t>(t)] = 1;
          path.push_back({t, 0});
        }
      }
    }
    return false;
  }

  bool HasEmptyLoopBody() const {
    for (const BodyCheck& check : fBodyChecks) {
      const auto arrival = fStates.find(Key(false, check.loop, check.env));
      if (arrival == fStates.end()) continue;  // the body never comes back to its LOOP
      std::vector<int32_t> work{check.bodyState};
      std::unordered_set<int32_t> seen{check.bodyState};
      while (!work.empty()) {
        const int32_t s = work.back();
        work.pop_back();
        if (s == arrival->second) return true;
        ForEachEmptyMove(fNfa.states[static_cast<size_t>(s)], [&](int32_t t) {
          if (t >= 0 && seen.insert(t).second) work.push_back(t);
        });
      }
    }
    return false;
  }

  const uint8_t* fProgram;
  int32_t fSize;
  NfaProgram fNfa;
  std::vector<Env> fEnvs;
  std::map<std::tuple<int32_t, NodeHandle, int32_t>, int32_t> fEnvIds;
  std::unordered_map<uint64_t, int32_t> fStates;
  std::unordered_map<NodeHandle, uint16_t> fSetOfNode;
  std::vector<Pending> fPending;
  std::unordered_set<NodeHandle> fCheckedLoops;
  std::vector<BodyCheck> fBodyChecks;
};

}  // namespace

NfaProgram BuildNfa(const uint8_t* program, int32_t size) {
  NfaProgram nfa;
  if (!program || size < 1 + kNodeHeaderSize || program[0] != ProgramMark) {
    nfa.reason = kUnknown;
  } else {
    nfa = NfaBuilder(program, size).Build();
  }
  nfa.source = program;
  nfa.sourceSize = size;
  return nfa;
}
