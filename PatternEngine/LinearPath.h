// The linear-time path: the compiled program rebuilt as a Thompson NFA and run by a simulation that
// carries every thread at once (the Pike VM), so a search costs time linear in the subject however
// the pattern could backtrack.
//
// NfaBuilder.cpp reads the program bytes (Program.h) and makes the NFA: one state per consuming
// character, split, assertion or group mark. Counted loops are unrolled, a copy of the body per
// count, up to kMaxNfaStates in all. The builder says "no" (and why) for every program whose
// answers the simulation could not give exactly as the backtracker gives them: back-references, a
// loop whose body can match nothing (the backtracker ends such a loop after one empty iteration,
// where an automaton would go round it), loops nested deeper than the backtracker's loop stack
// (which raises an error there), counts too big to unroll, and anything it does not recognise,
// such as a hand-made program with links that lead nowhere. Those programs stay with the
// backtracker; the choice is made once per program.
//
// NfaSimulation.cpp runs the NFA. Threads are kept in priority order, the order in which the
// backtracker would try their paths, and a thread that reaches a state already taken at the same
// place is dropped: the one ahead of it will find whatever it could. The first thread to reach the
// match state in that order wins and cuts off every thread behind it, so the match is the
// backtracker's leftmost-first match with the same groups.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CompiledPattern.h"
#include "PatternEngine.h"
#include "PositionTests.h"

// States past this make the builder give up; it bounds the simulation's tables as well.
inline constexpr int32_t kMaxNfaStates = 20000;

struct NfaState {
  enum Kind : uint8_t {
    kByte,      // the character `arg`; next
    kFolded,    // the character `arg` or its case inversion; next
    kSet,       // a character of set `arg`; next
    kNonBreak,  // a character '.' without modifier s takes (PositionTests.h); next
    kSplit,     // next first, then other
    kEpsilon,   // next
    kAssert,    // the position test of opcode `arg`; next
    kSave,      // group slot `arg` (2n start, 2n+1 end) takes the position; next
    kMatch,     // the program has matched
  };
  uint8_t kind = kEpsilon;
  uint16_t arg = 0;
  int32_t next = -1;
  int32_t other = -1;
};

struct NfaProgram {
  bool usable = false;
  std::string reason;  // why the program stays with the backtracker, when it does
  std::vector<NfaState> states;
  std::vector<std::array<uint8_t, 256>> sets;  // membership tables of the kSet states
  int32_t start = -1;
  int32_t slotCount = 2;  // group slots the program sets: 2 per group, group 0 included
  // The program it was built from, so that a hand-made program put in its place is noticed.
  const uint8_t* source = nullptr;
  int32_t sourceSize = 0;
};

// Builds the NFA of a program; on a refusal only `usable` and `reason` are set.
NfaProgram BuildNfa(const uint8_t* program, int32_t size);

// What a search of the simulation reads besides the NFA: the subject and the engine's settings.
struct NfaSubject {
  const uint8_t* text = nullptr;
  size_t length = 0;
  const uint8_t* isWord = nullptr;  // 256 entries
  LineRules lines;
  const uint8_t* toggleTable = nullptr;  // the default case inversion, or nullptr to call
  const TPatternEngine::ToggleCaseFunction* toggle = nullptr;
  // The caller's stop request, asked once per kStopStride places; *stopped says it was granted.
  SearchStop* stop = nullptr;
  bool* stopped = nullptr;
  static constexpr size_t kStopStride = size_t{1} << 14;
};

// Where a match may begin: the search driver's own rule, so that both paths try the same places.
class NfaStartFilter {
 public:
  virtual ~NfaStartFilter() = default;
  virtual bool CanBegin(size_t index) const = 0;
  // The first index from `index` on that can begin a match, or length + 1 for none.
  virtual size_t NextCandidate(size_t index) const = 0;
};

// The simulation's reusable tables: two thread lists and their group slots.
class NfaSimulation {
 public:
  // Finds the leftmost-first match that begins at or after `from`; fills slots (group n's start
  // and end at 2n and 2n+1, -1 for unset) with `slotCount` entries and returns true, or false.
  // With wantGroups false only group 0 is tracked.
  bool Search(const NfaProgram& nfa, const NfaSubject& subject, const NfaStartFilter& filter,
              size_t from, bool wantGroups, std::vector<int64_t>& slots);

 private:
  struct ThreadList {
    std::vector<int32_t> dense;    // the states visited at this place, in priority order
    std::vector<int32_t> sparse;   // state -> index in dense
    std::vector<int32_t> waiting;  // the states that test a character or match, in order
    std::vector<int64_t> slots;    // per entry of waiting: its slots
    size_t size = 0;
    size_t waitingSize = 0;
    bool Contains(int32_t state) const {
      const auto i = static_cast<size_t>(sparse[static_cast<size_t>(state)]);
      return i < size && dense[i] == state;
    }
  };
  struct Frame {
    int32_t state;  // -1: put `value` back into slot `slot`
    int32_t slot;
    int64_t value;
  };

  void Prepare(const NfaProgram& nfa, size_t slotCount);
  void AddThread(const NfaProgram& nfa, const NfaSubject& subject, ThreadList& list, int32_t state,
                 size_t position, int64_t* slots);
  bool HoldsAt(const NfaState& state, const NfaSubject& subject, size_t position) const;

  ThreadList fCurrent, fNext;
  std::vector<Frame> fStack;
  std::vector<int64_t> fScratch;
  size_t fSlotCount = 0;
};

// A lazy DFA over the NFA, in one of three modes.
//
// kAnyMatch answers whether any match begins at or after a place: its states are sets of NFA
// states with the start's closure added at every place, and a set that holds the match state
// means yes; the simulation then finds the right match.
//
// kMatchEnd answers where the leftmost-first match that begins at one given place ends, which is
// all a caller that does not want the groups needs: its states are lists of NFA states in the
// order of the simulation's threads, cut after the match state exactly where the simulation cuts
// off the threads behind a match, so that the last place whose list holds the match is the
// simulation's (and so the backtracker's) match end.
//
// kInProgress answers where no match is in progress, for a reader that cuts a long text where its
// pieces, searched one after another, give what the whole gives: its states are sets of NFA states
// that threads begun before the place have reached (a match may begin at every place, but the
// start's closure joins a state's threads only for the step that leaves it), so a state without
// members means that every match begun before the place has ended before it.
//
// Position tests (anchors, word boundaries) are answered the way the PositionTests.h rules read
// the subject: what they need of the bytes before a place is part of the state (its context),
// and what they need of the bytes after it comes with the next step. A state keeps its position
// tests unanswered, and the step on the next byte (or on the end of the subject) answers them
// first, then takes the byte; a match found that way belongs to the place before the byte, so
// such a DFA reports matches one step late. The head of a paired line separator followed by its
// tail is a column of its own, where '.' or a line end must tell the pair from a lone head.
//
// States are made on demand when the scan first needs them. Bytes that every test treats alike
// share one column of the transition table. The states live in a cache of at most kDfaCacheBytes
// that is emptied when full; a scan that empties it again and again gives up and leaves the
// answer to the simulation. Only a case inversion the DFA can read as a table qualifies (Refusal).
inline constexpr size_t kDfaCacheBytes = size_t{2} << 20;

class LazyDfa {
 public:
  enum class Mode : uint8_t { kAnyMatch, kMatchEnd, kInProgress };
  enum class Answer { kNoMatch, kMayMatch, kGaveUp, kStopped };
  // MatchEndFrom's answers besides an end.
  static constexpr size_t kNoEnd = SIZE_MAX;
  static constexpr size_t kEndGaveUp = SIZE_MAX - 1;
  static constexpr size_t kEndStopped = SIZE_MAX - 2;
  // A caller's stop request is asked once per this many bytes plus one.
  static constexpr size_t kStopMask = (size_t{1} << 20) - 1;

  explicit LazyDfa(Mode mode = Mode::kAnyMatch) : fMode(mode) {}

  // Why the DFAs cannot answer for an NFA, or nullptr when they can: only a case inversion that
  // must be called (it is no table) keeps them out.
  static const char* Refusal(const NfaProgram& nfa, bool toggleByTable);
  // Whether the NFA holds a case-blind character test, which reads the case inversion.
  static bool Folds(const NfaProgram& nfa);

  // kAnyMatch: whether a match may begin at or after `from` (subject.stop is asked).
  Answer AnyMatchFrom(const NfaProgram& nfa, const NfaSubject& subject, size_t from);
  // kMatchEnd: the end of the leftmost-first match that begins at `from`, kNoEnd, kEndGaveUp or
  // kEndStopped; adds the bytes it read to `steps`.
  size_t MatchEndFrom(const NfaProgram& nfa, const NfaSubject& subject, size_t from,
                      int64_t& steps);
  // kInProgress: goes on from `place` (with `row`, or kUnknown where no match is in progress at
  // `place`) over the bytes before `until`, up to the first place after `place` where no match is
  // in progress; kIdle when it stops there, kBusy at `until`, kGaveUp where the cache is emptied
  // too often. `row` is the state at `place` for the next call. The subject goes on past `until`
  // (length > until), so that the byte after every byte taken is known.
  enum class Progress { kIdle, kBusy, kGaveUp };
  Progress IdleFrom(const NfaProgram& nfa, const NfaSubject& subject, size_t& place, size_t until,
                    int32_t& row);
  static constexpr int32_t kNoRow = -1;

 private:
  // What the position tests know of the bytes before a place (the bits the NFA's tests need).
  enum Context : uint8_t {
    kAtStart = 1,      // the place is the subject's start
    kWordBefore = 2,   // the byte before is a word character
    kBreakBefore = 4,  // the byte before is a line-break character
    kHeadBefore = 8,   // the byte before is the paired separator's head
    kPairBefore = 16,  // the two bytes before are the paired separator
    kContexts = 32,
  };
  // What a step knows of the place it leaves: the byte there (and whether the pair's tail follows
  // it), or the end of the subject.
  struct Ahead {
    bool atEnd = false;
    uint8_t byte = 0;
    bool pairAfter = false;
  };
  struct State {
    std::vector<int32_t> members;  // NFA states that test a character, test a place, or match
    uint8_t context = 0;
    bool matchBefore = false;  // the step into this state found a match at the place before
  };
  // A state is named in the scan by its row: where its transitions begin in fTable, one next row
  // per column (kUnknown until made), followed by its flags, which the scan reads without looking
  // the state up. The columns are the byte classes, then the paired separator's head followed by
  // its tail, then the end of the subject.
  static constexpr int32_t kUnknown = -1;
  static constexpr int32_t kMatch = 1, kDead = 2;
  int32_t HeadTailColumn() const { return fClasses; }
  int32_t EndColumn() const { return fClasses + 1; }
  int32_t FlagsColumn() const { return fClasses + 2; }
  int32_t RowWidth() const { return fClasses + 3; }
  int32_t IdOf(int32_t row) const { return row / RowWidth(); }
  int32_t& FlagsOf(int32_t row) { return fTable[static_cast<size_t>(row + FlagsColumn())]; }

  // Prepare once per NFA and settings; a match-end search runs once per match, so the test that
  // nothing changed is inline.
  void PrepareFor(const NfaProgram& nfa, const NfaSubject& subject) {
    if (fNfa != &nfa || fToggle != subject.toggleTable || fIsWord != subject.isWord ||
        fStates.empty()) {
      Prepare(nfa, subject);
    }
  }
  void Prepare(const NfaProgram& nfa, const NfaSubject& subject);
  void Clear();
  // These return rows.
  int32_t Intern(std::vector<int32_t>& members, uint8_t context, bool matchBefore);
  int32_t StartRow(const NfaProgram& nfa, uint8_t context) {
    const int32_t start = fStart[context];
    return start >= 0 ? start : MakeStartRow(nfa, context);
  }
  int32_t MakeStartRow(const NfaProgram& nfa, uint8_t context);
  // Adds the states reachable from `state` without consuming to `out`, in the threads' order.
  // Position tests are answered with `look` when it is given and kept as members otherwise. False
  // once the match state has been reached in kMatchEnd mode, where nothing behind it counts.
  struct Look {
    uint8_t context;
    Ahead ahead;
  };
  bool Close(const NfaProgram& nfa, int32_t state, std::vector<int32_t>& out, const Look* look);
  bool Holds(const NfaState& test, const Look& look) const;
  int32_t Step(const NfaProgram& nfa, int32_t from, int32_t column);
  // The row after `column`, made when the table does not know it yet; kUnknown when the scan
  // gives up.
  int32_t Next(const NfaProgram& nfa, int32_t from, int32_t column, int& clears);
  bool Takes(const NfaState& state, const Ahead& ahead) const;
  Ahead AheadOf(int32_t column) const;
  // Most programs test no place: their context is always 0.
  uint8_t ContextAt(const uint8_t* text, size_t place) const {
    return fContextMask == 0 ? 0 : ContextOfPlace(text, place);
  }
  uint8_t ContextOfPlace(const uint8_t* text, size_t place) const;
  uint8_t ContextAfter(uint8_t context, uint8_t byte) const;
  template <bool kDelayed, bool kPairLook>
  size_t ScanMatchEnd(const NfaProgram& nfa, const NfaSubject& subject, size_t from,
                      int64_t& steps);

  Mode fMode;
  const NfaProgram* fNfa = nullptr;
  const uint8_t* fToggle = nullptr;
  const uint8_t* fIsWord = nullptr;
  LineRules fLines;
  // The NFA tests places: matches come one step late (see above).
  bool fDelayed = false;
  // The head of the paired separator followed by its tail has a column of its own.
  bool fPairLook = false;
  uint8_t fContextMask = 0;
  std::array<uint8_t, 256> fClassOf{};
  std::array<uint8_t, 258> fRepresentative{};
  int fClasses = 0;
  std::vector<State> fStates;
  std::vector<int32_t> fTable;  // per state, its row (see above)
  std::map<std::vector<int32_t>, int32_t> fIndex;
  size_t fBytes = 0;
  std::array<int32_t, kContexts> fStart{};  // the start's row per context, -1 before it is made
  std::vector<int32_t> fWork;
  std::vector<int32_t> fResolved;
  std::vector<int32_t> fStack;
  std::vector<uint32_t> fSeen;  // per NFA state: the generation of the closure that saw it
  uint32_t fGeneration = 0;
};
