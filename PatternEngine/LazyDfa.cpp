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
// In kInProgress mode a state is the set of NFA states reached by threads begun before the current
// place; the start's closure is added to the leaves of a step instead, so that the threads begun
// at a place leave it with the others, and a set without members is a place no match is in.
//
// Position tests: a state's closure stops at them, and keeps them as members together with what
// the bytes before the place say (the context). A step first answers them, with the context and
// the byte it is about to take, and goes on with the closure behind those that hold, depth first
// and in order; a state already seen in that step is not entered again, which gives the order and
// the cut after the match of one closure that answered the tests as it went (the closure's moves
// that consume nothing form no cycle, so a state's leaves are met in the same order either way).
// A match reached only behind a test is known one byte late, so the DFA of such an NFA flags the
// match on the state the step leads to, and a step on the end of the subject answers the tests
// there.
//
// States are made the first time the scan needs them; the transition table grows with them and is
// emptied with them when the cache is full.
//
// Tested by the engine tests on the linear path, the position-test table of LinearPathTest, the
// differential test and the search fuzzer.
#include <algorithm>

#include "LinearPath.h"
#include "Program.h"

namespace {

// A scan that empties the cache this often gives up: its sets do not repeat enough to pay.
constexpr int kMostClears = 4;

}  // namespace

bool LazyDfa::Folds(const NfaProgram& nfa) {
  return std::any_of(nfa.states.begin(), nfa.states.end(),
                     [](const NfaState& state) { return state.kind == NfaState::kFolded; });
}

const char* LazyDfa::Refusal(const NfaProgram& nfa, bool toggleByTable) {
  return Folds(nfa) && !toggleByTable ? "a case inversion that is called, not read from a table"
                                      : nullptr;
}

bool LazyDfa::Takes(const NfaState& state, const Ahead& ahead) const {
  if (ahead.atEnd) return false;
  const uint8_t byte = ahead.byte;
  switch (state.kind) {
    case NfaState::kByte:
      return byte == state.arg;
    case NfaState::kFolded:
      return byte == state.arg || byte == fToggle[state.arg];
    case NfaState::kSet:
      return fNfa->sets[state.arg][byte] != 0;
    case NfaState::kNonBreak:  // TakesNonBreak
      return !(fLines.paired && ahead.pairAfter) && !fLines.breaks->Test(byte);
    default:
      return false;
  }
}

// The rules of PositionTests.h, read from the context and the step's byte instead of the subject.
bool LazyDfa::Holds(const NfaState& test, const Look& look) const {
  using namespace Opcode;
  const uint8_t context = look.context;
  const Ahead& ahead = look.ahead;
  const uint8_t current = ahead.atEnd ? 0 : ahead.byte;  // ByteAt
  switch (test.arg) {
    case INPUT_START:
      return context & kAtStart;
    case INPUT_END:
      return ahead.atEnd;
    case LINE_START:
      if (context & kAtStart) return true;
      if (fLines.paired) {
        if (context & kPairBefore) return true;
        if ((context & kHeadBefore) && current == fLines.tail) return false;
      }
      return context & kBreakBefore;
    case LINE_END:
      if (ahead.atEnd) return true;
      if (fLines.paired) {
        if (ahead.pairAfter) return true;
        if (current == fLines.tail && (context & kHeadBefore)) return false;
      }
      return fLines.breaks->Test(current);
    default: {  // WORD_BOUNDARY, NOT_WORD_BOUNDARY
      const bool after = !ahead.atEnd && fIsWord[current];
      const bool boundary = ((context & kWordBefore) != 0) != after;
      return test.arg == WORD_BOUNDARY ? boundary : !boundary;
    }
  }
}

uint8_t LazyDfa::ContextOfPlace(const uint8_t* text, size_t place) const {
  if (place == 0) return kAtStart & fContextMask;
  const uint8_t before = text[place - 1];
  uint8_t context = 0;
  if (fIsWord[before]) context |= kWordBefore;
  if (fLines.breaks->Test(before)) context |= kBreakBefore;
  if (fLines.paired) {
    if (before == fLines.head) context |= kHeadBefore;
    if (before == fLines.tail && place >= 2 && text[place - 2] == fLines.head) {
      context |= kPairBefore;
    }
  }
  return context & fContextMask;
}

uint8_t LazyDfa::ContextAfter(uint8_t context, uint8_t byte) const {
  uint8_t after = 0;
  if (fIsWord[byte]) after |= kWordBefore;
  if (fLines.breaks->Test(byte)) after |= kBreakBefore;
  if (fLines.paired) {
    if (byte == fLines.head) after |= kHeadBefore;
    if (byte == fLines.tail && (context & kHeadBefore)) after |= kPairBefore;
  }
  return after & fContextMask;
}

LazyDfa::Ahead LazyDfa::AheadOf(int32_t column) const {
  if (column == EndColumn()) return Ahead{true, 0, false};
  if (column == HeadTailColumn()) return Ahead{false, fLines.head, true};
  return Ahead{false, fRepresentative[static_cast<size_t>(column)], false};
}

// Bytes fall into the same class when every test of the NFA takes both or neither, and the
// position tests and the contexts tell them apart in no way; one byte of each class stands for it
// when a transition is made.
void LazyDfa::Prepare(const NfaProgram& nfa, const NfaSubject& subject) {
  using namespace Opcode;
  fNfa = &nfa;
  fToggle = subject.toggleTable;
  fIsWord = subject.isWord;
  fLines = subject.lines;
  bool words = false, lines = false, lineEnds = false, nonBreak = false;
  fContextMask = 0;
  for (const NfaState& state : nfa.states) {
    if (state.kind == NfaState::kNonBreak) nonBreak = true;
    if (state.kind != NfaState::kAssert) continue;
    switch (state.arg) {
      case INPUT_START:
        fContextMask |= kAtStart;
        break;
      case LINE_START:
        lines = true;
        fContextMask |= kAtStart | kBreakBefore | (fLines.paired ? kHeadBefore | kPairBefore : 0);
        break;
      case LINE_END:
        lines = lineEnds = true;
        fContextMask |= fLines.paired ? kHeadBefore : 0;
        break;
      case WORD_BOUNDARY:
      case NOT_WORD_BOUNDARY:
        words = true;
        fContextMask |= kWordBefore;
        break;
      default:
        break;
    }
  }
  fDelayed = std::any_of(nfa.states.begin(), nfa.states.end(),
                         [](const NfaState& state) { return state.kind == NfaState::kAssert; });
  fPairLook = fLines.paired && (lineEnds || nonBreak);

  fClassOf.fill(0);
  fClasses = 1;
  // Splits every class by a test: the members that pass get a new class of their own.
  auto split = [&](auto&& passes) {
    std::array<int, 256> target;
    target.fill(-1);
    for (int c = 0; c < 256; ++c) {
      if (!passes(static_cast<uint8_t>(c))) continue;
      int& to = target[fClassOf[c]];
      if (to < 0) to = fClasses++;
      fClassOf[c] = static_cast<uint8_t>(to);
    }
    // A class whose members all passed keeps its old number unused; renumber densely.
    std::array<int, 256> renumber;
    renumber.fill(-1);
    int used = 0;
    for (int c = 0; c < 256; ++c) {
      int& n = renumber[fClassOf[c]];
      if (n < 0) n = used++;
      fClassOf[c] = static_cast<uint8_t>(n);
    }
    fClasses = used;
  };
  for (const NfaState& state : nfa.states) {
    if (state.kind != NfaState::kByte && state.kind != NfaState::kFolded &&
        state.kind != NfaState::kSet) {
      continue;
    }
    split([&](uint8_t c) { return Takes(state, Ahead{false, c, false}); });
  }
  if (words) split([&](uint8_t c) { return fIsWord[c] != 0; });
  if (lines || nonBreak) {
    split([&](uint8_t c) { return fLines.breaks->Test(c); });
    if (fLines.paired) {
      split([&](uint8_t c) { return c == fLines.head; });
      split([&](uint8_t c) { return c == fLines.tail; });
    }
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
  fStart.fill(-1);
}

bool LazyDfa::Close(const NfaProgram& nfa, int32_t state, std::vector<int32_t>& out,
                    const Look* look) {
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
      case NfaState::kAssert:
        if (!look) {
          out.push_back(id);
        } else if (Holds(s, *look)) {
          fStack.push_back(s.next);
        }
        break;
      default:
        out.push_back(id);
        if (s.kind == NfaState::kMatch && fMode == Mode::kMatchEnd) return false;
        break;
    }
  }
  return true;
}

int32_t LazyDfa::Intern(std::vector<int32_t>& members, uint8_t context, bool matchBefore) {
  // In kMatchEnd mode the order is the threads' priority and part of the state.
  if (fMode != Mode::kMatchEnd) std::sort(members.begin(), members.end());
  // The key: the members, then the context and the late match as one negative number.
  std::vector<int32_t> key(members);
  key.push_back(-1 - (context | (matchBefore ? kContexts : 0)));
  const auto found = fIndex.find(key);
  if (found != fIndex.end()) return found->second * RowWidth();
  const auto id = static_cast<int32_t>(fStates.size());
  int32_t flags = kDead;
  if (fDelayed) {
    flags = (matchBefore ? kMatch : 0) | (members.empty() ? kDead : 0);
  } else {
    for (int32_t m : members) {
      if (fNfa->states[static_cast<size_t>(m)].kind == NfaState::kMatch) {
        flags |= kMatch;
      } else {
        flags &= ~kDead;
      }
    }
  }
  fTable.resize(fTable.size() + static_cast<size_t>(RowWidth()), kUnknown);
  fTable.back() = flags;
  fBytes += (2 * members.size() + 1) * sizeof(int32_t) +
            static_cast<size_t>(RowWidth()) * sizeof(int32_t) + sizeof(State) + 64;
  fIndex.emplace(std::move(key), id);
  fStates.push_back(State{members, context, matchBefore});
  return id * RowWidth();
}

int32_t LazyDfa::MakeStartRow(const NfaProgram& nfa, uint8_t context) {
  int32_t& start = fStart[context];
  ++fGeneration;
  fWork.clear();
  // No thread has begun before the start of a kInProgress scan.
  if (fMode != Mode::kInProgress) Close(nfa, nfa.start, fWork, nullptr);
  std::vector<int32_t> members(fWork);
  start = Intern(members, context, false);
  return start;
}

int32_t LazyDfa::Step(const NfaProgram& nfa, int32_t from, int32_t column) {
  const Ahead ahead = AheadOf(column);
  const State& state = fStates[static_cast<size_t>(IdOf(from))];
  const uint8_t context = state.context;
  // The position tests first, in the threads' order: the leaves that stand at this place.
  const std::vector<int32_t>* leaves = &state.members;
  bool matched = false;
  if (fDelayed) {
    ++fGeneration;
    fResolved.clear();
    const Look look{context, ahead};
    for (int32_t m : state.members) {
      if (!Close(nfa, m, fResolved, &look)) break;
    }
    if (fMode == Mode::kInProgress) Close(nfa, nfa.start, fResolved, &look);
    leaves = &fResolved;
    matched = std::any_of(fResolved.begin(), fResolved.end(), [&](int32_t m) {
      return nfa.states[static_cast<size_t>(m)].kind == NfaState::kMatch;
    });
  } else if (fMode == Mode::kInProgress) {
    ++fGeneration;
    fResolved = state.members;
    Close(nfa, nfa.start, fResolved, nullptr);
    leaves = &fResolved;
  }
  ++fGeneration;
  fWork.clear();
  uint8_t after = 0;
  if (!ahead.atEnd) {
    for (int32_t m : *leaves) {
      const NfaState& s = nfa.states[static_cast<size_t>(m)];
      if (Takes(s, ahead) && !Close(nfa, s.next, fWork, nullptr)) break;
    }
    // A match may begin at the next place too.
    if (fMode == Mode::kAnyMatch) Close(nfa, nfa.start, fWork, nullptr);
    after = ContextAfter(context, ahead.byte);
  }
  std::vector<int32_t> members(fWork);
  const int32_t to = Intern(members, after, matched);  // `state` is gone from here on
  fTable[static_cast<size_t>(from + column)] = to;
  return to;
}

int32_t LazyDfa::Next(const NfaProgram& nfa, int32_t from, int32_t column, int& clears) {
  if (fBytes > kDfaCacheBytes) {
    if (++clears > kMostClears) return kUnknown;
    // Keep the current state: the scan goes on from it in the emptied cache.
    State kept = fStates[static_cast<size_t>(IdOf(from))];
    Clear();
    from = Intern(kept.members, kept.context, kept.matchBefore);
  }
  return Step(nfa, from, column);
}

LazyDfa::Answer LazyDfa::AnyMatchFrom(const NfaProgram& nfa, const NfaSubject& subject,
                                      size_t from) {
  PrepareFor(nfa, subject);
  const uint8_t* const text = subject.text;
  const size_t length = subject.length;
  int32_t row = StartRow(nfa, ContextAt(text, from));
  int clears = 0;
  for (size_t p = from;; ++p) {
    if (FlagsOf(row) & kMatch) return Answer::kMayMatch;
    int32_t column = EndColumn();
    if (p == length) {
      // Without position tests the state at the end has said all; with them, the step on the
      // end answers the tests there.
      if (!fDelayed) return Answer::kNoMatch;
    } else {
      if (subject.stop && (p & kStopMask) == 0 && subject.stop->StopRequested()) {
        return Answer::kStopped;
      }
      const uint8_t byte = text[p];
      column = fClassOf[byte];
      if (fPairLook && byte == fLines.head && ByteAt(text + p + 1, text + length) == fLines.tail) {
        column = HeadTailColumn();
      }
    }
    const int32_t known = fTable[static_cast<size_t>(row + column)];
    row = known != kUnknown ? known : Next(nfa, row, column, clears);
    if (row == kUnknown) return Answer::kGaveUp;
    if (p == length) return (FlagsOf(row) & kMatch) ? Answer::kMayMatch : Answer::kNoMatch;
  }
}

template <bool kDelayed, bool kPairLook>
size_t LazyDfa::ScanMatchEnd(const NfaProgram& nfa, const NfaSubject& subject, size_t from,
                             int64_t& steps) {
  const uint8_t* const text = subject.text;
  const size_t length = subject.length;
  SearchStop* const stop = subject.stop;
  // Rows as unsigned numbers in the loop: widening them to an index then costs nothing.
  auto row = static_cast<uint32_t>(StartRow(nfa, ContextAt(text, from)));
  constexpr auto kNone = static_cast<uint32_t>(kUnknown);
  // A late DFA flags a match on the state after the place it belongs to.
  constexpr size_t kLate = kDelayed ? 1 : 0;
  int clears = 0;
  size_t end = kNoEnd;
  size_t p = from;
  // The table and the class map in locals: the loop's stores cannot alias them.
  const auto* table = reinterpret_cast<const uint32_t*>(fTable.data());
  const uint8_t* const classOf = fClassOf.data();
  const auto flagsAt = static_cast<size_t>(FlagsColumn());
  const uint8_t head = fLines.head, tail = fLines.tail;
  uint32_t flags = table[row + flagsAt];
  for (;;) {
    // `row` is the state at place p. One look-up per byte: in text dense with matches nearly every
    // state holds one, so the end is kept without a branch.
    end = (flags & kMatch) ? p - kLate : end;
    if (flags & kDead) break;
    size_t column;
    if (p == length) {
      if constexpr (!kDelayed) break;
      // The step on the end answers the position tests there; the state it leads to is dead, and
      // p - 1 is then the end of the subject.
      column = static_cast<size_t>(EndColumn());
    } else {
      if (stop && (p & kStopMask) == 0 && stop->StopRequested()) {
        end = kEndStopped;
        break;
      }
      const uint8_t byte = text[p];
      column = classOf[byte];
      if constexpr (kPairLook) {
        if (byte == head && ByteAt(text + p + 1, text + length) == tail) {
          column = static_cast<size_t>(HeadTailColumn());
        }
      }
    }
    ++p;
    uint32_t next = table[row + column];
    if (next == kNone) {
      next = static_cast<uint32_t>(
          Next(nfa, static_cast<int32_t>(row), static_cast<int32_t>(column), clears));
      if (next == kNone) {
        end = kEndGaveUp;
        break;
      }
      table = reinterpret_cast<const uint32_t*>(fTable.data());
    }
    row = next;
    flags = table[row + flagsAt];
  }
  steps += static_cast<int64_t>(p - from);
  return end;
}

size_t LazyDfa::MatchEndFrom(const NfaProgram& nfa, const NfaSubject& subject, size_t from,
                             int64_t& steps) {
  PrepareFor(nfa, subject);
  if (fDelayed) {
    return fPairLook ? ScanMatchEnd<true, true>(nfa, subject, from, steps)
                     : ScanMatchEnd<true, false>(nfa, subject, from, steps);
  }
  return fPairLook ? ScanMatchEnd<false, true>(nfa, subject, from, steps)
                   : ScanMatchEnd<false, false>(nfa, subject, from, steps);
}

// The state at a place says no match is in progress there when it has no member, which the flags
// tell as kDead (with the position tests, members that all match count as in progress: one may
// still need the byte after the place).
LazyDfa::Progress LazyDfa::IdleFrom(const NfaProgram& nfa, const NfaSubject& subject, size_t& place,
                                    size_t until, int32_t& row) {
  PrepareFor(nfa, subject);
  const uint8_t* const text = subject.text;
  const size_t length = subject.length;
  if (row == kNoRow) row = StartRow(nfa, ContextAt(text, place));
  int clears = 0;
  while (place < until) {
    const uint8_t byte = text[place];
    int32_t column = fClassOf[byte];
    if (fPairLook && byte == fLines.head &&
        ByteAt(text + place + 1, text + length) == fLines.tail) {
      column = HeadTailColumn();
    }
    const int32_t known = fTable[static_cast<size_t>(row + column)];
    const int32_t next = known != kUnknown ? known : Next(nfa, row, column, clears);
    if (next == kUnknown) return Progress::kGaveUp;
    row = next;
    ++place;
    if (FlagsOf(row) & kDead) return Progress::kIdle;
  }
  return Progress::kBusy;
}
