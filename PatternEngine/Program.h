// The compiled program: its layout and its opcodes, in one place.
//
// A program is one byte buffer. Byte 0 is ProgramMark; the nodes follow from byte 1, packed with no
// alignment. A node is a 1-byte opcode, a 4-byte signed next offset (relative to the node's own
// opcode byte, 0 for none) and an operand whose layout the opcode fixes. Every multi-byte field is
// a little-endian signed 32-bit integer.
//
// Relative offsets are what make the two-pass compiler work: InsertNode can push a whole operand
// forward to put a header in front of it with one block move, and no offset inside the moved block
// changes. Only JUMP_BACK links backwards.
//
// Operands:
//   text           LITERAL, LITERAL_CI: the characters, then a 0 byte
//   three chars    ANY_OF_THREE, ANY_BUT_THREE: 3 member codes, ascending, the largest repeated
//   full set       ANY_OF_SET: 32 bytes, bit c%8 of byte c/8 set for member c
//   group number   BACKREF, BACKREF_CI: 1 byte, 1 to 9
//   repeated node  STAR, PLUS and lazy forms: the operand node follows, its next is 0
//   count          BRACES, BRACES_LAZY: min (4), max (4), then the repeated node (header+counts 13)
//   loop           LOOP, LOOP_LAZY: min (4), max (4), body offset (4) back to the node after the
//                  matching LOOPENTRY's header; 17 bytes in all
//   branch         ALTERNATIVE: the first node of the alternative's own chain follows the header
#pragma once

#include <cstdint>

namespace Opcode {
enum : uint8_t {
  END = 0,                  // the whole program has matched
  INPUT_START = 1,          // only at the start of the subject
  INPUT_END = 2,            // only at the end of the subject
  ANY_CHAR = 3,             // any one character
  ALTERNATIVE = 6,          // branch; when next is also an ALTERNATIVE, that one is the way back
  JUMP_BACK = 7,            // no test; next is negative, back to a greedy loop's ALTERNATIVE
  LITERAL = 8,              // text, case-sensitive
  EMPTY = 9,                // no test, consumes nothing
  STAR = 10,                // repeated node, 0 or more, greedy
  PLUS = 11,                // repeated node, 1 or more, greedy
  DIGIT = 12,               // one character 0 to 9
  NOT_DIGIT = 13,           // one character other than 0 to 9
  BRACES = 18,              // count, min to max, greedy
  COMMENT = 19,             // no test, consumes nothing
  LITERAL_CI = 20,          // text, ignoring case
  LOOPENTRY = 23,           // opens a loop level; next is its LOOP or LOOP_LAZY
  LOOP = 24,                // loop, greedy
  ANY_OF_THREE = 25,        // three chars: one of them
  ANY_BUT_THREE = 26,       // three chars: none of them
  ANY_OF_SET = 27,          // full set: a member
  BACKREF = 28,             // group number: what the group last captured
  BACKREF_CI = 29,          // the same, ignoring case
  STAR_LAZY = 30,           // repeated node, 0 or more, lazy
  PLUS_LAZY = 31,           // repeated node, 1 or more, lazy
  BRACES_LAZY = 32,         // count, min to max, lazy
  LOOP_LAZY = 33,           // loop, lazy
  LINE_START = 34,          // start of the subject or of a line
  LINE_END = 35,            // end of the subject or of a line
  ANY_BUT_LINE_BREAK = 36,  // one character that is not a line separator
  WORD_BOUNDARY = 37,       // between a word and a non-word character
  NOT_WORD_BOUNDARY = 38,   // no such boundary
  OPEN_GROUP = 39,          // OPEN_GROUP + n (n = 1..14): group n starts here
  CLOSE_GROUP = 54,         // CLOSE_GROUP + n: group n ends here
};
}  // namespace Opcode

inline constexpr int kNodeHeaderSize = 5;
inline constexpr int kCountHeaderSize = 13;  // BRACES: header, minimum, maximum
inline constexpr int kLoopNodeSize = 17;     // LOOP: header, minimum, maximum, body offset
inline constexpr int kMaxGroups = 14;

inline bool IsOpenGroup(uint8_t op) {
  return op > Opcode::OPEN_GROUP && op <= Opcode::OPEN_GROUP + kMaxGroups;
}
inline bool IsCloseGroup(uint8_t op) {
  return op > Opcode::CLOSE_GROUP && op <= Opcode::CLOSE_GROUP + kMaxGroups;
}

// Little-endian 32-bit fields at any byte position.
inline int32_t LoadInt32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}
inline void StoreInt32(uint8_t* p, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The name of an opcode for listings; nullptr for a reserved number.
const char* OpcodeName(uint8_t op);

// Bytes of the operand that follow the header of `node`, for walks over a program in buffer order;
// the repeated node of STAR, PLUS or BRACES is not counted: it follows as a node of its own.
int32_t OperandSize(const uint8_t* program, int32_t programSize, int32_t node);
