// LazyDfa: answers with one table step per byte of the subject.
//
// In kAnyMatch mode it is the linear path's quick "no": a state is the set of NFA states that test
// a character (or match) and that some thread has reached at the current place, with the start's
// closure added at every place as if a match could begin anywhere. A set that holds the match
// state means some match exists; the simulation then finds the right one. When the scan reaches
// the end without such a set, no place can begin a match, whatever the search driver's rule for
// start places, so the answer "no" is exact.
//
// In kMatchEnd mode it finds the end of the match that begins at one place, for searches that want
// no groups: a state is the simulation's thread list at a place without the groups, that is, the
// NFA states in priority order, each at its first visit, the closure followed depth first in the
// backtracker's order, and nothing after the match state. A list that holds the match records its
// place as the end so far; higher-priority threads ahead of it may still match later and move the
// end, and a list with no character test left ends the scan.
//
// States are made the first time the scan needs them; the transition table grows with them and is
// emptied with them when the cache is full.
//
// Tested by the engine tests on the linear path, the differential test and the search fuzzer.
#include <algorithm>

#include "LinearPath.h"

namespace {

// A scan that empties the cache this often gives up: its sets do not repeat enough to pay.
constexpr int kMostClears = 4;

}  // namespace

bool LazyDfa::ClosuresFixed(const NfaProgram& nfa) {
  return std::none_of(nfa.states.begin(), nfa.states.end(), [](const NfaState& state) {
    return state.kind == NfaState::kAssert || state.kind == NfaState::kNonBreak;
  });
}

bool LazyDfa::Folds(const NfaProgram& nfa) {
  return std::any_of(nfa.states.begin(), nfa.states.end(),
                     [](const NfaState& state) { return state.kind == NfaState::kFolded; });
}

bool LazyDfa::Takes(const NfaState& state, uint8_t byte) const {
  switch (state.kind) {
    case NfaState::kByte:
      return byte == state.arg;
    case NfaState::kFolded:
      return byte == state.arg || byte == fToggle[state.arg];
    case NfaState::kSet:
      return fNfa->sets[state.arg][byte] != 0;
    default:
      return false;
  }
}

// Bytes fall into the same class when every test of the NFA takes both or neither; one byte of
// each class stands for it when a transition is made.
void LazyDfa::Prepare(const NfaProgram& nfa, const uint8_t* toggleTable) {
  if (fNfa == &nfa && fToggle == toggleTable && !fStates.empty()) return;
  fNfa = &nfa;
  fToggle = toggleTable;
  fClassOf.fill(0);
  fClasses = 1;
  for (const NfaState& state : nfa.states) {
    if (state.kind != NfaState::kByte && state.kind != NfaState::kFolded &&
        state.kind != NfaState::kSet) {
      continue;
    }
    // Split every class by this test: members of a class get a new class of their own.
    std::array<int, 256> split;
    split.fill(-1);
    for (int c = 0; c < 256; ++c) {
      if (!Takes(state, static_cast<uint8_t>(c))) continue;
      int& target = split[fClassOf[c]];
      if (target < 0) target = fClasses++;
      fClassOf[c] = static_cast<uint8_t>(target);
    }
    // A class whose members all took the test keeps its old number unused; renumber densely.
    std::array<int, 256> renumber;
    renumber.fill(-1);
    int used = 0;
    for (int c = 0; c < 256; ++c) {
      int& n = renumber[fClassOf[c]];
      if (n < 0) n = used++;
      fClassOf[c] = static_cast<uint8_t>(n);
    }
    fClasses = used;
  }
  for (int c = 255; c >= 0; --c) fRepresentative[fClassOf[c]] = static_cast<uint8_t>(c);
  fSeen.assign(nfa.states.size(), 0);
  fGeneration = 0;
  Clear();
}

void LazyDfa::Clear() {
  fStates.clear();
  fTable.clear();
  fIndex.clear();
  fBytes = 0;
  fStart = -1;
}

bool LazyDfa::Close(const NfaProgram& nfa, int32_t state) {
  fStack.clear();
  fStack.push_back(state);
  while (!fStack.empty()) {
    const int32_t id = fStack.back();
    fStack.pop_back();
    if (id < 0 || fSeen[static_cast<size_t>(id)] == fGeneration) continue;
    fSeen[static_cast<size_t>(id)] = fGeneration;
    const NfaState& s = nfa.states[static_cast<size_t>(id)];
    switch (s.kind) {
      case NfaState::kSplit:
        fStack.push_back(s.other);
        fStack.push_back(s.next);
        break;
      case NfaState::kEpsilon:
      case NfaState::kSave:
        fStack.push_back(s.next);
        break;
      default:
        fWork.push_back(id);
        if (s.kind == NfaState::kMatch && fMode == Mode::kMatchEnd) return false;
        break;
    }
  }
  return true;
}

int32_t LazyDfa::Intern(std::vector<int32_t>& members) {
  // In kMatchEnd mode the order is the threads' priority and part of the state.
  if (fMode == Mode::kAnyMatch) std::sort(members.begin(), members.end());
  const auto found = fIndex.find(members);
  if (found != fIndex.end()) return found->second * RowWidth();
  const auto id = static_cast<int32_t>(fStates.size());
  int32_t flags = kDead;
  for (int32_t m : members) {
    if (fNfa->states[static_cast<size_t>(m)].kind == NfaState::kMatch) {
      flags |= kMatch;
    } else {
      flags &= ~kDead;
    }
  }
  fTable.resize(fTable.size() + static_cast<size_t>(RowWidth()), kUnknown);
  fTable.back() = flags;
  fBytes += 2 * members.size() * sizeof(int32_t) +
            static_cast<size_t>(RowWidth()) * sizeof(int32_t) + sizeof(State) + 64;
  fStates.push_back(State{members});
  fIndex.emplace(members, id);
  return id * RowWidth();
}

int32_t LazyDfa::StartRow(const NfaProgram& nfa) {
  if (fStart >= 0) return fStart;
  ++fGeneration;
  fWork.clear();
  Close(nfa, nfa.start);
  std::vector<int32_t> members(fWork);
  fStart = Intern(members);
  return fStart;
}

int32_t LazyDfa::Step(const NfaProgram& nfa, int32_t from, uint8_t byte) {
  ++fGeneration;
  fWork.clear();
  for (int32_t m : fStates[static_cast<size_t>(IdOf(from))].members) {
    const NfaState& s = nfa.states[static_cast<size_t>(m)];
    if (Takes(s, byte) && !Close(nfa, s.next)) break;
  }
  if (fMode == Mode::kAnyMatch) Close(nfa, nfa.start);  // a match may begin at the next place too
  std::vector<int32_t> members(fWork);
  const int32_t to = Intern(members);
  fTable[static_cast<size_t>(from) + fClassOf[byte]] = to;
  return to;
}

int32_t LazyDfa::Next(const NfaProgram& nfa, int32_t from, uint8_t byte, int& clears) {
  if (fBytes > kDfaCacheBytes) {
    if (++clears > kMostClears) return kUnknown;
    // Keep the current state: the scan goes on from it in the emptied cache.
    std::vector<int32_t> members = fStates[static_cast<size_t>(IdOf(from))].members;
    Clear();
    from = Intern(members);
  }
  return Step(nfa, from, fRepresentative[fClassOf[byte]]);
}

LazyDfa::Answer LazyDfa::AnyMatchFrom(const NfaProgram& nfa, const uint8_t* toggleTable,
                                      const uint8_t* text, size_t length, size_t from,
                                      SearchStop* stop) {
  Prepare(nfa, toggleTable);
  int32_t row = StartRow(nfa);
  int clears = 0;
  for (size_t p = from;; ++p) {
    if (FlagsOf(row) & kMatch) return Answer::kMayMatch;
    if (p == length) return Answer::kNoMatch;
    if (stop && (p & kStopMask) == 0 && stop->StopRequested()) return Answer::kStopped;
    const uint8_t byte = text[p];
    const int32_t known = fTable[static_cast<size_t>(row) + fClassOf[byte]];
    row = known != kUnknown ? known : Next(nfa, row, byte, clears);
    if (row == kUnknown) return Answer::kGaveUp;
  }
}

size_t LazyDfa::MatchEndFrom(const NfaProgram& nfa, const uint8_t* toggleTable, const uint8_t* text,
                             size_t length, size_t from, int64_t& steps, SearchStop* stop) {
  Prepare(nfa, toggleTable);
  // Rows as unsigned numbers in the loop: widening them to an index then costs nothing.
  auto row = static_cast<uint32_t>(StartRow(nfa));
  constexpr auto kNone = static_cast<uint32_t>(kUnknown);
  int clears = 0;
  size_t end = kNoEnd;
  size_t p = from;
  // The table and the class map in locals: the loop's stores cannot alias them.
  const auto* table = reinterpret_cast<const uint32_t*>(fTable.data());
  const uint8_t* const classOf = fClassOf.data();
  const auto width = static_cast<size_t>(fClasses);
  uint32_t flags = table[row + width];
  for (;;) {
    // `row` is the state at place p. One look-up per byte: in text dense with matches nearly every
    // state holds one, so the end is kept without a branch.
    end = (flags & kMatch) ? p : end;
    if ((flags & kDead) || p == length) break;
    if (stop && (p & kStopMask) == 0 && stop->StopRequested()) {
      end = kEndStopped;
      break;
    }
    const uint8_t byte = text[p++];
    uint32_t next = table[row + classOf[byte]];
    if (next == kNone) {
      next = static_cast<uint32_t>(Next(nfa, static_cast<int32_t>(row), byte, clears));
      if (next == kNone) {
        end = kEndGaveUp;
        break;
      }
      table = reinterpret_cast<const uint32_t*>(fTable.data());
    }
    row = next;
    flags = table[row + width];
  }
  steps += static_cast<int64_t>(p - from);
  return end;
}
