// The matcher's reusable state. The backtracking stack lives here, on the heap, in chunks that are
// kept between match attempts, so a search allocates nothing per attempt and the depth of a match
// is bounded by memory alone, never by the native stack. Beside it sit the per-search tables that
// the matcher and the search driver derive from the engine's settings (word characters, case
// inversion, first-character set, must-contain text); each is rebuilt only when its source changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PatternEngine.h"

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
  // Nodes the backtracker may still run in this search before it hands over to the linear path;
  // without a linear path there is no limit. mayHandOver says that the search has a linear path,
  // so that frame memory that runs out (stackLimit) hands over as well, instead of being an
  // error. overBudget says that the backtracker ran out of either, and handedOver that the linear
  // path has answered the rest of the search.
  int64_t budget = INT64_MAX;
  bool mayHandOver = false;
  bool overBudget = false;
  bool handedOver = false;
  // The search wants the whole match alone and the linear path's match-end DFA answers it.
  bool byMatchEnd = false;
  // The budget of a search: nodes per byte of the subject left, and a floor for short subjects.
  // Address matching runs far fewer nodes per byte, so only a pattern that backtracks without
  // end spends it, and then at most a small multiple of the linear path's own work goes before
  // the handover. The fuzzer lowers them to hand over at every kind of place.
  int64_t budgetPerByte = 16;
  int64_t budgetFloor = int64_t{1} << 16;

  // Start of the current iteration of the loop at each level, as a subject offset.
  std::array<uint64_t, kLoopLevels + 1> iterationStart{};

  // Per-search tables, keyed by what they were built from.
  bool inSearch = false;
  bool isWordValid = false;
  std::array<uint8_t, 256> isWord{};
  bool toggleByTable = false;  // the default inversion: read the table instead of calling it
  std::array<uint8_t, 256> toggle{};
  CharSet256 firstKey;
  bool firstKeyValid = false;
  std::array<uint8_t, 256> isFirst{};
  int firstMembers = 0;               // members of the set other than 0 (the end of the subject)
  std::array<uint8_t, 8> firstFew{};  // those members when there are at most eight
  // With the start pairs: bit (first | second << 8) is set when a match can begin with those two
  // bytes, so that the scan tests both with one look-up; keyed by the program and the set.
  std::vector<uint64_t> pairBits;
  bool pairBitsValid = false;
  // The bytes that can follow any first byte at the start of a match (0 among them), when there
  // are at most eight: the scan then tests both bytes of sixteen places at once.
  int secondMembers = 0;
  std::array<uint8_t, 8> secondFew{};
  // Second characters that can follow each first character of a match (StartPairs.cpp), usable
  // when the analysis could reason about the whole program. They belong to one program: the
  // engine drops them whenever it drops or replaces the program (Invalidate), and the buffer's
  // address and size guard against a program put in place some other way.
  const uint8_t* pairKey = nullptr;
  int32_t pairKeySize = 0;
  bool pairKeyValid = false;
  bool pairKeyToggleByTable = false;
  bool pairsUsable = false;
  std::array<CharSet256, 256> pairs{};
  ProgramHints hints;
  std::vector<ProgramStep> steps;  // built with the pairs, for the same program
  std::string mustKey;
  std::array<uint32_t, 256> mustShift{};  // Horspool shifts for the must-contain text
  // The subject index where the must-contain text was last found; checked again before it is
  // trusted, SIZE_MAX for none.
  size_t mustHit = SIZE_MAX;

  // Appends a chunk of the given size; false when memory ran out.
  bool AddChunk(size_t bytes);
  // Gives back the chunks from index `first` on, which no frame is using.
  void DropChunksFrom(size_t first);
  // Keeps the first chunks and gives back the rest once a deep match is over.
  void Trim();
};

// Fills pairs[c] with every character that can follow c at the start of a match (and 0, the end
// of the subject); false when the program holds something the analysis does not reason about, or
// when a match can be empty.
// Also fills the matcher's hints, whose `usable` tells whether they hold.
bool CollectStartPairs(const uint8_t* program, int32_t size, const std::array<uint8_t, 256>& toggle,
                       std::array<CharSet256, 256>& pairs, ProgramHints& hints);
