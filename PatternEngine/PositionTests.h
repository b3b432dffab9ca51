// The tests of a place in the subject that consume nothing (line starts and ends, word
// boundaries) and the one character test that looks past its character ('.' without modifier s
// refuses the head of a paired line separator). The backtracker and the NFA simulation both ask
// these, so the two paths share one rule for each.
//
// A subject is borrowed as it is, with nothing after its last byte: the place at the end reads as
// a byte of value 0 (ByteAt), as it would in a zero-terminated copy.
#pragma once

#include <cstdint>

#include "PatternEngine.h"
#include "Program.h"

struct LineRules {
  const CharSet256* breaks = nullptr;  // the line-break characters
  bool paired = false;                 // a two-character separator is set
  uint8_t head = 0;
  uint8_t tail = 0;
};

// The byte at p, or 0 at the end of the subject.
inline uint8_t ByteAt(const uint8_t* p, const uint8_t* textEnd) {
  return p < textEnd ? *p : 0;
}

// Start of the subject, or just after a line break; never between the two halves of a pair.
inline bool AtLineStart(const uint8_t* text, const uint8_t* cursor, const uint8_t* textEnd,
                        const LineRules& rules) {
  if (cursor == text) return true;
  const uint8_t prev = cursor[-1];
  if (rules.paired) {
    if (prev == rules.tail && cursor - 1 > text && cursor[-2] == rules.head) return true;
    if (prev == rules.head && ByteAt(cursor, textEnd) == rules.tail) return false;
  }
  return rules.breaks->Test(prev);
}

// End of the subject, or just before a line break; never between the two halves of a pair.
inline bool AtLineEnd(const uint8_t* text, const uint8_t* cursor, const uint8_t* textEnd,
                      const LineRules& rules) {
  if (cursor == textEnd) return true;
  const uint8_t current = *cursor;
  if (rules.paired) {
    if (current == rules.head && ByteAt(cursor + 1, textEnd) == rules.tail) return true;
    if (current == rules.tail && cursor > text && cursor[-1] == rules.head) return false;
  }
  return rules.breaks->Test(current);
}

// Whether '.' without modifier s may take the character at the cursor (before the end).
inline bool TakesNonBreak(const uint8_t* cursor, const uint8_t* textEnd, const LineRules& rules) {
  if (rules.paired && *cursor == rules.head && ByteAt(cursor + 1, textEnd) == rules.tail) {
    return false;
  }
  return !rules.breaks->Test(*cursor);
}

// Between a word character and a character that is not one (the subject's ends are not).
inline bool AtWordBoundary(const uint8_t* text, const uint8_t* cursor, const uint8_t* textEnd,
                           const uint8_t* isWord) {
  const bool before = cursor != text && isWord[cursor[-1]];
  const bool after = cursor != textEnd && isWord[*cursor];
  return before != after;
}

// Whether the position test of `opcode` (INPUT_START, INPUT_END, LINE_START, LINE_END,
// WORD_BOUNDARY, NOT_WORD_BOUNDARY) holds at the cursor: the one reading of them for the matchers
// that run the NFA.
inline bool PositionTestHolds(uint8_t opcode, const uint8_t* text, const uint8_t* cursor,
                              const uint8_t* textEnd, const LineRules& rules,
                              const uint8_t* isWord) {
  using namespace Opcode;
  switch (opcode) {
    case INPUT_START:
      return cursor == text;
    case INPUT_END:
      return cursor == textEnd;
    case LINE_START:
      return AtLineStart(text, cursor, textEnd, rules);
    case LINE_END:
      return AtLineEnd(text, cursor, textEnd, rules);
    case WORD_BOUNDARY:
      return AtWordBoundary(text, cursor, textEnd, isWord);
    default:  // NOT_WORD_BOUNDARY
      return !AtWordBoundary(text, cursor, textEnd, isWord);
  }
}
