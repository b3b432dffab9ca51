// Where a subject may be cut so that searches of the pieces, one after another, find exactly what a
// search of the whole finds: the bytes no match can contain, and the bytes and pairs of bytes a
// match can begin with.
//
// A harvest that reads a long line in pieces asks this. A match that reaches a place c begins at
// some s < c and consumes every byte of [s, c): its first byte is one of `first`, its first two
// (when c > s + 1) a pair of `pairs`, and none of them is one of `never`. So where no such s lies
// after the last byte of `never` before c, no match is in progress at c, and the piece before c
// gives the matches that begin before c. The piece after c needs only the byte before c in front:
// the position tests (line starts and ends, word boundaries) look no further back, and no farther
// ahead than the next byte but one, which only a line separator makes them read. `cutAfter` keeps
// the bytes of `never` that are no line-break character, after which a cut needs nothing more.
// The two bytes of a paired separator count as line breaks here, whatever the line-break
// characters: a line test reads both halves of the pair (two bytes back from a line start, one
// past a line end), so a cut after either half would show a piece only one of them.
// A match that begins at c - 1 reaches c; it goes on past c only with a pair, and one that may end
// at c (where a position test could look past c) has every byte as a pair.
//
// The walk visits every node in buffer order, as the line analysis does; a back-reference consumes
// only what a group took, which the walk has seen already. Everything here over-approximates what
// a match can consume, so a cut it allows is always safe; a program it cannot reason about (one
// whose matches may cross a line end) gets no cut places at all.
#include "Matcher.h"
#include "NodeDecoder.h"
#include "PatternEngine.h"
#include "Program.h"

TCutPlaces TPatternEngine::CutPlaces() {
  TCutPlaces places;
  if (!MatchesStayWithinLines() || !CheckProgram()) return places;
  using namespace Opcode;
  const uint8_t* const program = fProgram.get();
  CharSet256 consumed;
  for (int32_t node = 1; node < fProgramSize;) {
    const uint8_t op = program[node];
    if (IsOneByteNode(op)) {
      consumed.Add(AcceptedBytes(program, node, fToggleCase, &fLineBreakSet));
    } else if (op == LITERAL || op == LITERAL_CI) {
      for (const uint8_t* p = program + node + kNodeHeaderSize; *p; ++p) {
        consumed.Set(*p);
        if (op == LITERAL_CI) consumed.Set(fToggleCase(*p));
      }
    }
    node += kNodeHeaderSize + OperandSize(program, fProgramSize, node);
  }
  places.never = consumed;
  places.never.Invert();
  places.lineBreaks = fLineBreakSet;
  places.lineBreaks.Set('\r');
  places.lineBreaks.Set('\n');
  if (fPairedSeparatorSet) {
    places.lineBreaks.Set(fPairedHead);
    places.lineBreaks.Set(fPairedTail);
  }
  places.cutAfter = places.never;
  for (size_t w = 0; w < places.cutAfter.words.size(); ++w)
    places.cutAfter.words[w] &= ~places.lineBreaks.words[w];
  places.first = fFirstCharSet;
  std::array<uint8_t, 256> toggle{};
  for (int c = 0; c < 256; ++c) toggle[c] = fToggleCase(static_cast<uint8_t>(c));
  ProgramHints hints;
  if (!CollectStartPairs(program, fProgramSize, toggle, places.pairs, hints)) {
    // Without the analysis, any byte may follow a first byte, or none.
    for (int c = 0; c < 256; ++c) {
      if (places.first.Test(static_cast<uint8_t>(c))) {
        places.pairs[c].SetAll();
      } else {
        places.pairs[c].Clear();
      }
    }
  }
  places.pattern = Shared();
  places.usable = true;
  return places;
}
