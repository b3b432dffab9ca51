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
  struct Step {
    int32_t to = -1;
    uint32_t saves = 0;
    uint8_t tests = 0;
    bool nonBreak = false;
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

// The per-thread scratch of both fillers.
class SpanGroups {
 public:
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
