// The inside of a search. PatternTables is what a compiled pattern holds for its searches and never
// changes: the program, the analyses and tables derived from it and from the settings, the NFA and
// the strategy. MatcherState is the per-thread cache: the backtracking stack (on the heap, in
// chunks kept between match attempts, so a search allocates nothing per attempt and the depth of a
// match is bounded by memory alone, never by the native stack) and the linear path's caches.
// SearchRun is one search: it borrows the subject and keeps the cursor, groups and budget.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CompiledPattern.h"
#include "GroupsOnSpan.h"
#include "LinearPath.h"
#include "PatternEngine.h"
#include "PositionTests.h"

// Frames are runs of slots pushed onto a stack of chunks. The slot on top of each frame is its tag:
// the kind in the low 4 bits and an operand above them (a node, a group, a distance). The slots
// below the tag are listed from the bottom up. A frame never straddles two chunks: every chunk but
// the first begins with a ChunkLink frame that leads back to the chunk below.
enum class FrameKind : uint8_t {
  Bottom,             // the stack is empty: the match attempt has failed
  ChunkLink,          // the bottom of a later chunk: carry on in the chunk below
  GroupUndo,          // tag only: group n's start or end goes back by the distance in the tag
  GroupUndoFull,      // [old position]: puts group n's start or end back to it
  GroupPairUndo,      // tag only: group n's start and end both go back by distances in the tag
  AlternativeChoice,  // [cursor], node in the tag: tries the next ALTERNATIVE of a chain
  AlternativeAtEnd,   // tag only: the same, where the cursor stood at the end of group n
  RepeatChoice,       // [successor][place][limit][width]: the next count of STAR, PLUS, BRACES
  LoopEntryUndo,      // [old counter]: closes the level a LOOPENTRY opened
  IterationUndo,      // [old iteration start]: takes back an iteration that had to happen
  GreedyIteration,    // [cursor][old iteration start], loop in the tag: else leave the loop
  LazyExit,           // [cursor], loop in the tag: else one more iteration
  LevelUndo,          // tag only: re-enters the level a loop exit left
};

// The program decoded once for the matcher's loop, per byte position: the node's successor and a
// kind to dispatch on. Groups fold into two kinds with their number beside them, so that the loop
// needs no range tests to tell them apart. The steps cover every position a link can reach, so
// the loop needs no range test on a node either: links that lead outside the program lead to
// kNoNode instead, where the matcher would otherwise have read past the program. The successor of a
// node other than an ALTERNATIVE or a JUMP_BACK (which look at what follows them) already steps
// over EMPTY and COMMENT nodes, which only pass on.
struct ProgramStep {
  int32_t next = 0;
  uint8_t kind = 0;    // the opcode, or one of the kinds below
  uint8_t group = 0;   // groups: n; ALTERNATIVE, JUMP_BACK: the group a loop iteration opens, or 0
  bool chain = false;  // ALTERNATIVE: its successor is an ALTERNATIVE too
};
// Kinds past the opcodes: the two group kinds, the step at position 0 (kNoNode, where a chain
// that ends too early arrives) and every byte that names no node. Every kind is at most
// kInvalidStep, so the loop's dispatch needs no range test.
inline constexpr uint8_t kOpenGroupStep = 39;
inline constexpr uint8_t kCloseGroupStep = 40;
inline constexpr uint8_t kNoNodeStep = 41;
inline constexpr uint8_t kInvalidStep = 42;

// What the matcher may skip for the current program (StartPairs.cpp), indexed by node handle.
struct ProgramHints {
  bool usable = false;
  // ALTERNATIVE: where the 256-entry table of the characters its branch can begin with starts in
  // tables; a branch that can be empty gets the table at 0, which holds every character.
  std::vector<int32_t> branchTable;
  std::vector<uint8_t> possessive;  // simple repetition: no shorter count can lead to a match
  // Simple repetition: where the 256-entry table of the characters its operand matches begins in
  // tables. The matcher counts the run with one look-up per character instead of decoding the
  // operand and picking a bit out of a set.
  std::vector<int32_t> repeatTable;
  // LITERAL_CI: where the node's text with the case inversion applied to every character begins in
  // tables, so that a mismatch costs one more comparison and no call.
  std::vector<int32_t> foldedText;
  std::vector<uint8_t> tables;
};

// What a search keeps of its frame stack once it is over; a deep match gives the rest back.
inline constexpr size_t kKeptStackBytes = size_t{32} << 20;

// The per-thread side of a search (a MatcherCache holds one): the backtracking stack, the lazy
// DFAs' caches and the simulation's thread lists. Nothing here is a property of the program; a
// cache used with another compiled pattern forgets what it held for the last one (patternId).
struct MatcherState {
  // A chunk of frame storage.
  struct Chunk {
    std::unique_ptr<std::byte[]> memory;
    size_t bytes = 0;
    size_t usedBytes = 0;  // the top of this chunk while a later one is in use
  };
  std::vector<Chunk> chunks;
  size_t currentChunk = 0;
  size_t bytesHeld = 0;
  // The chunks from the first to the current one: the frame memory the match attempt is using.
  size_t bytesInUse = 0;
  // The most frame memory in use at once since this state was made (tests reset it and read it).
  size_t peakBytesInUse = 0;
  // Tests lower this to see how the matcher reports memory that runs out.
  size_t memoryLimit = SIZE_MAX;
  // The frame memory the current match attempt may use: the bound for its subject's length
  // (FrameStack.h), or memoryLimit when that is lower. MatchPrim sets it.
  size_t stackLimit = SIZE_MAX;
  // Tests set this to run the 64-bit frame layout that subjects of 4 GiB and more need.
  bool forceWideSlots = false;
  // Match attempts made by the search driver, for tests and tools that watch the skipping.
  uint64_t attempts = 0;
  // The budget of a search: nodes per byte of the subject left, and a floor for short subjects.
  // Address matching runs far fewer nodes per byte, so only a pattern that backtracks without
  // end spends it, and then at most a small multiple of the linear path's own work goes before
  // the handover. The fuzzer lowers them to hand over at every kind of place.
  int64_t budgetPerByte = 16;
  int64_t budgetFloor = int64_t{1} << 16;

  // Start of the current iteration of the loop at each level, as a subject offset.
  std::array<uint64_t, kLoopLevels + 1> iterationStart{};

  // The compiled pattern the caches below were filled for.
  uint64_t patternId = 0;
  // The subject index where the must-contain text was last found; checked again before it is
  // trusted, SIZE_MAX for none.
  size_t mustHit = SIZE_MAX;
  // The linear path's matchers: their caches fill as searches need states.
  NfaSimulation simulation;
  LazyDfa dfa{LazyDfa::Mode::kAnyMatch};
  LazyDfa endDfa{LazyDfa::Mode::kMatchEnd};
  SpanGroups spanGroups;
  std::vector<int64_t> slots;

  // Forgets what was kept for another compiled pattern.
  void UsePattern(uint64_t id);
  // Appends a chunk of the given size; false when memory ran out.
  bool AddChunk(size_t bytes);
  // Gives back the chunks from index `first` on, which no frame is using.
  void DropChunksFrom(size_t first);
  // Keeps the first chunks and gives back the rest once a deep match is over.
  void Trim();
};

// How the searches of one compiled pattern are answered: chosen once, when the pattern is compiled,
// and read by the search (Search.cpp) and by the text --dump prints (Text), so the two agree.
struct SearchStrategy {
  MatchPath requested = MatchPath::Automatic;
  // The linear path can answer exactly (its NFA was built); otherwise `reason` says why not.
  bool linear = false;
  std::string reason;
  // The lazy DFAs can answer (the quick "no match from here" and the match end of a span-only
  // search): the linear path can, and the case inversion is a table. Otherwise `dfaReason` says
  // why not.
  bool dfa = false;
  std::string dfaReason;
  int32_t nfaStates = 0;
  // How a search that wants the groups fills them where the DFAs can run: the match-end DFA finds
  // the span as for a search without groups, and one of these fills the groups on it alone
  // (GroupsOnSpan.h); or, kOnePassWalk, the one-pass table finds the span itself and fills the
  // groups on the way, with the DFA's span only where two paths take a byte. kNone: the
  // backtracker finds span and groups together.
  enum class GroupFill : uint8_t { kNone, kOnePassWalk, kOnePass, kBitState, kSimulation };
  GroupFill groupFill = GroupFill::kNone;
  std::string onePassReason;  // why the one-pass table was not made
  bool backwardPass = false;  // the table has places where two paths take one byte

  // Only the simulation answers (the caller forced the linear path).
  bool SimulationOnly() const { return linear && requested == MatchPath::Linear; }
  // The backtracker answers first, within a budget, and the linear path finishes the rest.
  bool WithHandover() const {
    return linear && requested != MatchPath::Linear && requested != MatchPath::Backtracker;
  }
  std::string Text() const;
};

// Everything a search reads and no search changes: the program, its analyses and the settings
// it was compiled with, its NFA and its strategy. CompiledPattern shares one between threads.
struct PatternTables {
  uint64_t id = 0;  // unique per compiled pattern, for the caches that belong to one
  std::unique_ptr<uint8_t[]> program;
  int32_t programSize = 0;
  int32_t groupCount = 1;  // group 0 included
  uint8_t firstChar = 0;
  bool anchored = false;
  int32_t mustText = 0;  // position of a LITERAL's text in the program, 0 for none
  int32_t mustLength = 0;
  CharSet256 firstCharSet;
  bool neverEmpty = false;

  // Settings.
  std::array<uint8_t, 256> isWord{};
  CharSet256 lineBreakSet;
  bool pairedSeparatorSet = false;
  uint8_t pairedHead = 0;
  uint8_t pairedTail = 0;
  TPatternEngine::ToggleCaseFunction toggleCase;
  // The default inversion depends on nothing but the character, so a table gives the same
  // answers; any other inversion is called, and only where the rules say.
  bool toggleByTable = true;
  std::array<uint8_t, 256> toggle{};

  // The matcher's analyses (ProgramAnalysis.cpp, StartPairs.cpp).
  bool pairsUsable = false;
  std::array<CharSet256, 256> pairs{};
  ProgramHints hints;
  std::vector<ProgramStep> steps;
  // The search driver's candidate tables (Search.cpp).
  std::array<uint8_t, 256> isFirst{};
  int firstMembers = 0;               // members of the set other than 0 (the end of the subject)
  std::array<uint8_t, 8> firstFew{};  // those members when there are at most eight
  // With the start pairs: bit (first | second << 8) is set when a match can begin with those two
  // bytes, so that the scan tests both with one look-up.
  std::vector<uint64_t> pairBits;
  // The bytes that can follow any first byte at the start of a match (0 among them), when there
  // are at most eight: the scan then tests both bytes of sixteen places at once.
  int secondMembers = 0;
  std::array<uint8_t, 8> secondFew{};
  std::array<uint32_t, 256> mustShift{};  // Horspool shifts for the must-contain text

  NfaProgram nfa;          // usable only when strategy.linear
  OnePassProgram onePass;  // usable only when strategy.groupFill is kOnePass
  SearchStrategy strategy;

  LineRules Lines() const {
    return LineRules{&lineBreakSet, pairedSeparatorSet, pairedHead, pairedTail};
  }
  uint8_t Toggle(uint8_t c) const { return toggleByTable ? toggle[c] : toggleCase(c); }
  const uint8_t* ToggleTable() const { return toggleByTable ? toggle.data() : nullptr; }
  std::string_view MustText() const {
    return {reinterpret_cast<const char*>(program.get()) + mustText,
            static_cast<size_t>(mustLength)};
  }
};

// Whether no node of a program can consume a CR or an LF (LineLocality.cpp).
bool ProgramStaysWithinLines(const uint8_t* program, int32_t size,
                             const TPatternEngine::ToggleCaseFunction& toggle,
                             const CharSet256& lineBreaks);
// Whether a program tests for the subject's start (^ without m, \A).
bool ProgramLooksForInputStart(const uint8_t* program, int32_t size);

// Fills the matcher's analyses and the candidate tables of a program whose bytes, start analysis
// and settings are in place (ProgramAnalysis.cpp); then the NFA and the strategy for `path`.
void AnalyseProgram(PatternTables& tables, MatchPath path);

// Where errors of a search go: the engine object's RaiseError, or an exception.
class SearchErrors {
 public:
  virtual void Raise(int32_t code) = 0;

 protected:
  ~SearchErrors() = default;
};

// One search, from the call to its answer: the subject it borrows, the cursor and the groups,
// the loop counters and the budget. It lives on the caller's stack, so nothing of a search stays
// behind in shared state; what is worth keeping between searches is in the MatcherState.
class SearchRun {
 public:
  SearchRun(const PatternTables& tables, MatcherState& state, std::string_view subject,
            SearchErrors& errors, SearchStop* stop);
  ~SearchRun();
  SearchRun(const SearchRun&) = delete;
  SearchRun& operator=(const SearchRun&) = delete;

  // The leftmost match at or after `index`; group 0 and, when wanted, the groups.
  bool SearchFrom(size_t index, bool groupsWanted);
  bool Stopped() const { return fStopped; }
  // The match found sets group 0 alone: the match-end DFA gave its span and no group was wanted.
  bool WholeMatchOnly() const { return fWholeMatchOnly; }
  // The match found is in Slots() (subject offsets, -1 for unset; group n at 2n and 2n + 1), as
  // the NFA's matchers and the fillers leave it, not in fGroupStart and fGroupEnd.
  bool SlotsHold() const { return fSlotsHold; }
  const std::vector<int64_t>& Slots() const { return fState.slots; }

  // The matcher proper (Matcher.cpp), also run directly by tests.
  bool MatchPrim(NodeHandle node);
  int32_t RegRepeat(NodeHandle operand, int32_t maximum);

  const char* fTextStart;
  const char* fTextEnd;
  const char* fCursor = nullptr;
  // Cleared by SearchFrom where the backtracker may answer (or set by a caller that runs the
  // matcher itself); a search that another matcher answers reads only group 0 here, or none.
  std::array<const char*, kGroupSlots> fGroupStart;
  std::array<const char*, kGroupSlots> fGroupEnd;
  std::array<int32_t, kLoopLevels + 1> fLoopStack{};  // levels 1 to 10; slot 0 unused
  int32_t fLoopDepth = 0;

 private:
  template <typename Slot>
  bool RunMatcher(NodeHandle node);
  // Counts a simple operand's run from `cursor` (RegRepeat without touching fCursor); width is
  // the length of one repetition.
  int32_t CountRepeats(NodeHandle operand, int32_t maximum, const uint8_t*& cursor, size_t& width);
  bool SearchCandidates(const char* start);
  bool MustTextFrom(const char* start);
  bool MatchAt(const char* position);
  bool MatchEndAt(const char* position);
  // The one-pass walk from a start place (kOnePassWalk); false for `walk` undecided.
  bool WalkOnePassAt(size_t index, OnePassWalk& walk, bool& found);
  // Finishes a search on the linear path from a subject index: the leftmost match at or after it.
  bool SearchLinear(size_t index);
  // Fills the groups of the match whose span [start, end] the match-end DFA found.
  bool FillGroups(size_t start, size_t end, const OnePassWalk& walk);
  // The subject and settings as the NFA's matchers read them.
  NfaSubject Subject();
  // The match is the one the NFA's matchers left in fState.slots.
  void TakeSlots() { fSlotsHold = true; }
  // Whether the caller asks the search to end; asked once per kStopInterval steps of work.
  bool StopAsked();
  void RaiseError(int32_t code) { fErrors.Raise(code); }

  const PatternTables& fTables;
  MatcherState& fState;
  SearchErrors& fErrors;
  SearchStop* fStop;
  bool fGroupsWanted = true;
  size_t fSearchStart = 0;  // the index the current search began at
  // Nodes the backtracker may still run before it hands over to the linear path (no limit
  // without one). mayHandOver: the search has a linear path, so frame memory that runs out hands
  // over as well instead of being an error. overBudget: the backtracker ran out of either;
  // handedOver: the linear path has answered the rest of the search.
  int64_t fBudget = INT64_MAX;
  bool fMayHandOver = false;
  bool fOverBudget = false;
  bool fHandedOver = false;
  // The search wants the whole match alone and the match-end DFA answers it.
  bool fByMatchEnd = false;
  bool fWholeMatchOnly = false;
  bool fSlotsHold = false;
  // Steps of work left before the stop request is asked again; the caller asked to stop.
  int64_t fUntilStopCheck = INT64_MAX;
  bool fStopped = false;
};

// No group set. Assigned rather than filled: a copy of a constant compiles to a few vector moves,
// where the fill of a small array may become a string instruction that is slow to start, once per
// match.
inline constexpr std::array<const char*, kGroupSlots> kNoGroups{};

// The steps of work between two looks at a caller's stop request.
inline constexpr int64_t kStopInterval = int64_t{1} << 16;

// Fills pairs[c] with every character that can follow c at the start of a match (and 0, the end
// of the subject); false when the program holds something the analysis does not reason about, or
// when a match can be empty.
// Also fills the matcher's hints, whose `usable` tells whether they hold.
bool CollectStartPairs(const uint8_t* program, int32_t size, const std::array<uint8_t, 256>& toggle,
                       std::array<CharSet256, 256>& pairs, ProgramHints& hints);
