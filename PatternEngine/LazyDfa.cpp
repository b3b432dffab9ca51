// LazyDfa: the linear path's quick "no": whether any match begins at or after a place, answered
// with one table step per byte of the subject.
//
// A state is the set of NFA states that test a character (or match) and that some thread has
// reached at the current place, with the start's closure added at every place as if a match could
// begin anywhere. A set that holds the match state means some match exists; the simulation then
// finds the right one. When the scan reaches the end without such a set, no place can begin a
// match, whatever the search driver's rule for start places, so the answer "no" is exact. Sets are
// made the first time the scan needs them; the transition table grows with them and is emptied
// with them when the cache is full.
//
// Tested by the engine tests on the linear path, the differential test and the search fuzzer.
#include <algorithm>

#include "LinearPath.h"

namespace {

// A scan that empties the cache this often gives up: its sets do not repeat enough to pay.
constexpr int kMostClears = 4;

}  // namespace

bool LazyDfa::Suits(const NfaProgram& nfa, bool toggleByTable) {
  for (const NfaState& state : nfa.states) {
    if (state.kind == NfaState::kAssert || state.kind == NfaState::kNonBreak) return false;
    if (state.kind == NfaState::kFolded && !toggleByTable) return false;
  }
  return true;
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
}

void LazyDfa::Close(const NfaProgram& nfa, int32_t state) {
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
        break;
    }
  }
}

int32_t LazyDfa::Intern(std::vector<int32_t>& members) {
  std::sort(members.begin(), members.end());
  const auto found = fIndex.find(members);
  if (found != fIndex.end()) return found->second;
  const auto id = static_cast<int32_t>(fStates.size());
  State state;
  state.members = members;
  for (int32_t m : members) {
    if (fNfa->states[static_cast<size_t>(m)].kind == NfaState::kMatch) state.match = true;
  }
  state.transitions = static_cast<int32_t>(fTable.size());
  fTable.resize(fTable.size() + static_cast<size_t>(fClasses), -1);
  fBytes += 2 * members.size() * sizeof(int32_t) + static_cast<size_t>(fClasses) * sizeof(int32_t) +
            sizeof(State) + 64;
  fStates.push_back(std::move(state));
  fIndex.emplace(members, id);
  return id;
}

int32_t LazyDfa::Step(const NfaProgram& nfa, int32_t from, uint8_t byte) {
  ++fGeneration;
  fWork.clear();
  for (int32_t m : fStates[static_cast<size_t>(from)].members) {
    const NfaState& s = nfa.states[static_cast<size_t>(m)];
    if (Takes(s, byte)) Close(nfa, s.next);
  }
  Close(nfa, nfa.start);  // a match may begin at the next place too
  std::vector<int32_t> members(fWork);
  const int32_t to = Intern(members);
  fTable[static_cast<size_t>(fStates[static_cast<size_t>(from)].transitions) + fClassOf[byte]] = to;
  return to;
}

LazyDfa::Answer LazyDfa::AnyMatchFrom(const NfaProgram& nfa, const uint8_t* toggleTable,
                                      const uint8_t* text, size_t length, size_t from) {
  Prepare(nfa, toggleTable);
  auto startState = [&] {
    ++fGeneration;
    fWork.clear();
    Close(nfa, nfa.start);
    std::vector<int32_t> members(fWork);
    return Intern(members);
  };
  int32_t state = startState();
  int clears = 0;
  for (size_t p = from;; ++p) {
    if (fStates[static_cast<size_t>(state)].match) return Answer::kMayMatch;
    if (p == length) return Answer::kNoMatch;
    const uint8_t byte = text[p];
    const int32_t known =
        fTable[static_cast<size_t>(fStates[static_cast<size_t>(state)].transitions) +
               fClassOf[byte]];
    if (known >= 0) {
      state = known;
      continue;
    }
    if (fBytes > kDfaCacheBytes) {
      if (++clears > kMostClears) return Answer::kGaveUp;
      // Keep the current set: the scan goes on from it in the emptied cache.
      std::vector<int32_t> members = fStates[static_cast<size_t>(state)].members;
      Clear();
      state = Intern(members);
    }
    state = Step(nfa, state, fRepresentative[fClassOf[byte]]);
  }
}
