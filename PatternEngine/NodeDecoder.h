// The one reading of a node that the analyses and builders share: where its link leads, whether it
// tests the byte at the cursor, and which bytes it accepts there.
//
// The compiler's start analysis (FirstChars.cpp), the start pairs and the matcher's hints
// (StartPairs.cpp), the matcher's decoded steps (ProgramAnalysis.cpp), the NFA builder
// (NfaBuilder.cpp) and the line analysis (LineLocality.cpp) all ask these questions of program
// bytes (Program.h); they ask them here, so that a node means the same to each of them. The
// matcher's own loop (Matcher.cpp) tests bytes in place, for speed, and must agree with
// AcceptedBytes.
#pragma once

#include <cstdint>

#include "PatternEngine.h"
#include "Program.h"

// Where the link of `node` leads, or kNoNode: for a node without a link, for a position that names
// no node, and for a link that leads outside the program (only a hand-built or imported program
// holds one).
inline NodeHandle LinkedNode(const uint8_t* program, int32_t size, NodeHandle node) {
  if (node <= 0 || node > size - kNodeHeaderSize) return kNoNode;
  const int32_t offset = LoadInt32(program + node + 1);
  const int64_t target = int64_t{node} + offset;
  return offset == 0 || target <= 0 || target >= size ? kNoNode : static_cast<NodeHandle>(target);
}

// Whether a node consumes exactly one byte of the subject, one that AcceptedBytes accepts.
inline bool IsOneByteNode(uint8_t op) {
  using namespace Opcode;
  switch (op) {
    case ANY_CHAR:
    case ANY_BUT_LINE_BREAK:
    case DIGIT:
    case NOT_DIGIT:
    case ANY_OF_THREE:
    case ANY_BUT_THREE:
    case ANY_OF_SET:
      return true;
    default:
      return false;
  }
}

// Whether a node tests the byte at the cursor before it does anything else: the one-byte nodes
// and the texts, whose first character AcceptedBytes gives.
inline bool TestsFirstByte(uint8_t op) {
  return IsOneByteNode(op) || op == Opcode::LITERAL || op == Opcode::LITERAL_CI;
}

// Whether a node tests the place between two bytes rather than consuming one: the anchors and
// the word boundaries.
inline bool IsPositionTest(uint8_t op) {
  switch (op) {
    case Opcode::INPUT_START:
    case Opcode::INPUT_END:
    case Opcode::LINE_START:
    case Opcode::LINE_END:
    case Opcode::WORD_BOUNDARY:
    case Opcode::NOT_WORD_BOUNDARY:
      return true;
    default:
      return false;
  }
}

// Whether a node can be the operand that STAR, PLUS and BRACES repeat, which the matcher counts
// in a run: every node that tests the first byte but ANY_BUT_LINE_BREAK, whose line separators
// the compiler leaves to a loop.
inline bool IsCountableNode(uint8_t op) {
  return TestsFirstByte(op) && op != Opcode::ANY_BUT_LINE_BREAK;
}

// The bytes a node accepts at the cursor, for a node that TestsFirstByte: a text's first
// character, and its case inversion by `toggle` for LITERAL_CI. ANY_BUT_LINE_BREAK refuses the
// bytes of `lineBreaks`; without them (nullptr) it counts as accepting every byte, which an
// analysis that only needs a superset may take. Any other node gives every byte.
template <typename Toggle>
CharSet256 AcceptedBytes(const uint8_t* program, NodeHandle node, Toggle&& toggle,
                         const CharSet256* lineBreaks = nullptr) {
  using namespace Opcode;
  const uint8_t* const operand = program + node + kNodeHeaderSize;
  CharSet256 set;
  switch (program[node]) {
    case LITERAL:
      set.Set(operand[0]);
      break;
    case LITERAL_CI:
      set.Set(operand[0]);
      set.Set(toggle(operand[0]));
      break;
    case DIGIT:
      for (int c = '0'; c <= '9'; ++c) set.Set(static_cast<uint8_t>(c));
      break;
    case NOT_DIGIT:
      set.SetAll();
      for (int c = '0'; c <= '9'; ++c) set.Reset(static_cast<uint8_t>(c));
      break;
    case ANY_OF_THREE:
      for (int i = 0; i < 3; ++i) set.Set(operand[i]);
      break;
    case ANY_BUT_THREE:
      set.SetAll();
      for (int i = 0; i < 3; ++i) set.Reset(operand[i]);
      break;
    case ANY_OF_SET:
      for (int c = 0; c < 256; ++c)
        if ((operand[c >> 3] >> (c & 7)) & 1) set.Set(static_cast<uint8_t>(c));
      break;
    case ANY_BUT_LINE_BREAK:
      set.SetAll();
      if (lineBreaks) {
        for (size_t w = 0; w < set.words.size(); ++w) set.words[w] &= ~lineBreaks->words[w];
      }
      break;
    default:  // ANY_CHAR, and every node that tests no byte
      set.SetAll();
      break;
  }
  return set;
}
