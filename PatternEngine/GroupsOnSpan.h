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
// OnePass.cpp: where the program is one-pass (at every place at most one path can take any given
// byte), a table built once per compiled pattern says, for the place reached and the next byte,
// which groups take the place and where to go on; at the end it says which path reaches END. One
// look-up per byte, no backtracking.
//
// BitState.cpp: any other NFA is walked depth first in the backtracker's order with a bit per
// (state, place of the span) that marks a pair already tried: the rest of a path from there does
// not depend on how it got there, so a pair that failed once fails again. At most states x places
// steps, which bounds the spans it takes (kBitStateBits); a longer span is left to the simulation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LinearPath.h"

// The visited bits the bit-state filler may use: states x (span length + 1) at most.
inline constexpr size_t kBitStateBits = size_t{256} << 10;

// The one-pass table of an NFA, or why there is none.
struct OnePassProgram {
  bool usable = false;
  std::string reason;
  // A step at a place: the place state reached after the byte, the group slots that take the
  // place (bit k for slot k), the position tests that must hold there (bit n for the n-th test
  // of OnePass.cpp's list) and whether the byte is the '.' that looks at the next byte too.
  struct Step {
    int32_t to = -1;
    uint32_t saves = 0;
    uint8_t tests = 0;
    bool nonBreak = false;
  };
  // Per place state: 256 indexes into steps (0: no path takes that byte).
  std::vector<uint32_t> byByte;
  std::vector<Step> steps;
  // Per place state: the paths that reach the match there, in the backtracker's order (`to`
  // unused).
  std::vector<std::vector<Step>> matches;
  int32_t placeStates = 0;
};

// States of the table past which the builder gives up (each costs 1 KiB).
inline constexpr int32_t kMaxOnePassStates = 1024;

// Builds the table; the case inversion comes from `toggleTable` (nullptr: a called inversion, which
// the table cannot hold), and '.' without modifier s refuses the bytes of `lineBreaks`.
OnePassProgram BuildOnePass(const NfaProgram& nfa, const uint8_t* toggleTable,
                            const CharSet256& lineBreaks);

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
  struct Job {
    int32_t state;  // -1: put `value` back into slot `slot`
    int32_t slot;
    int64_t value;  // the place, or the slot's old value
  };
  std::vector<uint64_t> fVisited;
  std::vector<Job> fJobs;
  std::vector<int64_t> fScratch;
};
