// Groups on a known span: once the match-end DFA has said where the match that begins at a place
// ends, the groups are filled by running the NFA over that span alone, and only there.
//
// The match is the backtracker's leftmost-first match, the first path in the backtracker's order
// that reaches END. Every path ahead of it fails or ends elsewhere, and none can end elsewhere
// (it would be the match), so it is also the first path that reaches END exactly at the known
// end. Both fillers below look for that path and nothing else: a path that would consume past the
// end, or reach END before it, is dead at once. Position tests still read the bytes on both sides
// of the span, which stay in view.
//
// OnePass.cpp: a table built once per compiled pattern says, for the place state reached and the
// next byte, which paths can take the byte, in the backtracker's order, which groups each sets and
// where it goes on; at the end it says which path reaches END. Where the program is one-pass (at
// every place at most one path takes any given byte) that is one look-up per byte. Where two paths
// take one byte, a backward pass over the span (a lazy DFA whose states are the sets of place
// states from which END can be reached exactly at the span's end) says which of them can still
// finish, and the first that can is the backtracker's: one more look-up per byte, no backtracking.
// The same table can also find the span itself (OnePassWalk): walked forward from a start place, a
// one-pass program has one path at a time, so the match ends where that path meets a match the
// backtracker takes before going on, or where it cannot go on, at the last place a match held
// behind it; the groups are filled on the way. Only where two paths take one byte does the walk
// need the end from the match-end DFA, and it goes on from there as on a known span.
//
// BitState.cpp: any other NFA is walked depth first in the backtracker's order with a bit per
// (state, place of the span) that marks a pair already tried: the rest of a path from there does
// not depend on how it got there, so a pair that failed once fails again. At most states x places
// steps, which bounds the spans it takes (kBitStateBits); a longer span is left to the simulation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LinearPath.h"

// The visited bits the bit-state filler may use: states x (span length + 1) at most.
inline constexpr size_t kBitStateBits = size_t{256} << 10;

// The one-pass table of an NFA, or why there is none.
struct OnePassProgram {
  bool usable = false;
  // Some place has two paths for one byte: the backward pass decides between them.
  bool ambiguous = false;
  std::string reason;
  // A path from a place to a byte: the place state reached after the byte, the group slots that
  // take the place (bit k for slot k), the position tests that must hold there (bit n for the n-th
  // test of OnePass.cpp's list) and whether the byte is the '.' that looks at the next byte too.
  // `matchesBefore`: how many of the place's paths to the match (`matches`) come before it in the
  // backtracker's order.
  struct Step {
    int32_t to = -1;
    uint32_t saves = 0;
    uint8_t tests = 0;
    bool nonBreak = false;
    uint32_t matchesBefore = 0;
  };
  // Bytes that every path treats alike share a class, and a place state's row has a cell per class:
  // `step` is 0 when no path takes the byte, a step's index when one does, or kSeveral | the start
  // of a run of step indexes ending with 0 in `several` when more do. `simple`: one path takes the
  // byte, with no position test and no look at the next byte, so that `next` (the row of the place
  // it leads to) and `saves` (its slots) say all, and such a byte costs one look-up.
  struct Cell {
    uint32_t next = 0;
    uint32_t saves = 0;
    uint32_t step = 0;
    bool simple = false;
  };
  static constexpr uint32_t kSeveral = uint32_t{1} << 31;
  std::array<uint8_t, 256> classOf{};
  int32_t classes = 0;
  std::vector<Cell> cells;
  // The same rows for the walk that finds the end, packed so that a byte costs one load of eight
  // bytes and no branch but the one that leaves the loop. kWalkOn in `saves`: the cell is simple,
  // and no path to the match can end the walk here (none comes before the byte's path, and none
  // has a position test); kMatchHolds: one comes after it, so the match holds here should the
  // walk get no further. `next` is the byte offset of the next row in walkCells, and
  // walkColumn[c] the byte offset of byte c's cell in a row. A cell that no path takes where the
  // first path to the match has no test has `next` kEndsHere and that path's slots in `saves`.
  struct WalkCell {
    uint32_t next = 0;
    uint32_t saves = 0;
  };
  static constexpr uint32_t kWalkOn = uint32_t{1} << 31, kMatchHolds = uint32_t{1} << 30;
  static constexpr uint32_t kEndsHere = UINT32_MAX;
  std::vector<WalkCell> walkCells;
  std::array<uint32_t, 256> walkColumn{};
  std::vector<uint32_t> several;
  std::vector<Step> steps;
  // Per place state: the paths that reach the match there, in the backtracker's order (`to`
  // unused).
  std::vector<std::vector<Step>> matches;
  int32_t placeStates = 0;
};

// States of the table past which the builder gives up (each costs 1 KiB).
inline constexpr int32_t kMaxOnePassStates = 1024;

// Builds the table; the case inversion comes from `toggleTable` (nullptr: a called inversion, which
// the table cannot hold), and '.' without modifier s follows `lines`.
OnePassProgram BuildOnePass(const NfaProgram& nfa, const uint8_t* toggleTable,
                            const LineRules& lines);

// Where a one-pass walk from a start place got to: the match and its end; no match from there; a
// byte that two paths take, at `position` in row `row` with the slots filled up to there; or a
// caller's stop request.
struct OnePassWalk {
  enum class Outcome : uint8_t { kMatch, kNoMatch, kUndecided, kStopped };
  Outcome outcome = Outcome::kNoMatch;
  size_t end = 0;       // kMatch
  size_t position = 0;  // kUndecided
  uint32_t row = 0;
  int64_t steps = 0;  // bytes read, as the match-end DFA counts its work
};

// The bytes a walk takes between two looks at its slots' log (and at a caller's stop request,
// once per kWalkStopMask + 1 bytes).
inline constexpr uint32_t kWalkLog = 256;
inline constexpr size_t kWalkStopMask = (size_t{1} << 16) - 1;

// The per-thread scratch of both fillers.
class SpanGroups {
 public:
  // Walks the table forward from `start` (OnePass.cpp), filling `slots` as OnePass does.
  OnePassWalk Walk(const OnePassProgram& table, const NfaProgram& nfa, const NfaSubject& subject,
                   size_t start, std::vector<int64_t>& slots);
  // OnePass on [start, end], going on from where an undecided walk from `start` stopped when that
  // lies within the span (its slots still in `slots`), from the start otherwise.
  bool OnePassAfterWalk(const OnePassProgram& table, const NfaProgram& nfa,
                        const NfaSubject& subject, size_t start, size_t end,
                        const OnePassWalk& walk, std::vector<int64_t>& slots);
  // Fill `slots` (nfa.slotCount entries; group 0 is [start, end]) with the groups of the match
  // that spans [start, end]; false when the filler cannot say (the span is too long for the
  // bit-state, or a one-pass step finds no way on, which a true span never gives).
  bool OnePass(const OnePassProgram& table, const NfaProgram& nfa, const NfaSubject& subject,
               size_t start, size_t end, std::vector<int64_t>& slots);
  bool BitState(const NfaProgram& nfa, const NfaSubject& subject, size_t start, size_t end,
                std::vector<int64_t>& slots);

 private:
  // The backward pass's DFA (OnePass.cpp): per state its set of place states (a bit each) and a
  // transition per byte class, made on demand, for the table it was made for.
  struct Backward {
    const OnePassProgram* table = nullptr;
    size_t words = 0;            // 64-bit words per set
    std::vector<uint64_t> sets;  // per state, `words` words
    std::vector<int32_t> next;   // per state, a row of the table's classes; -1 until made
    std::map<std::vector<uint64_t>, int32_t> index;
    int32_t atEnd = -1;  // the state at the span's end
  };
  bool LiveStates(const OnePassProgram& table, const uint8_t* text, size_t from, size_t end);
  // The row after a byte whose cell is not simple, or kNoWay when no path takes it there.
  static constexpr uint32_t kNoWay = UINT32_MAX;
  uint32_t DecidedStep(const OnePassProgram& table, const NfaSubject& subject,
                       const OnePassProgram::Cell& cell, size_t position, size_t end,
                       bool& liveKnown, int64_t* slots);
  int32_t BackwardState(std::vector<uint64_t>& set);
  int32_t BackwardStep(int32_t state, uint8_t byteClass);
  bool Live(size_t position, int32_t place) const;
  // The table's run over [position, end] from row `row`, the slots set before `position` kept.
  bool OnePassFrom(const OnePassProgram& table, const NfaSubject& subject, size_t position,
                   uint32_t row, size_t end, int64_t* slots);
  // A walk's cell that is not `walk` (or the subject's end, with `cell` null).
  enum class Turn : uint8_t { kOn, kEnd, kDead, kUndecided };
  Turn WalkTurn(const OnePassProgram& table, const NfaSubject& subject,
                const OnePassProgram::Cell* cell, size_t position, uint32_t& row, size_t& lastHeld,
                int64_t* slots);

  struct Job {
    int32_t state;  // -1: put `value` back into slot `slot`
    int32_t slot;
    int64_t value;  // the place, or the slot's old value
  };
  std::vector<uint64_t> fVisited;
  std::vector<Job> fJobs;
  std::vector<int64_t> fScratch;
  Backward fBackward;
  std::vector<int32_t> fLive;  // per place from fLiveFrom to the span's end: its backward state
  size_t fLiveFrom = 0;
};
