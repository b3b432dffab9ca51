// Writing, linking and walking programs, and the check that runs before every search.
//
// The compiler walks the pattern twice. In the sizing pass fCompile.emitPos holds SizingMarker:
// every primitive only adds to fProgramSize and hands back SizingMarker, and the linking primitives
// do nothing. The emitting pass then fills a buffer of exactly fProgramSize bytes.
#include <cassert>
#include <cstdio>
#include <cstring>

#include "Escapes.h"
#include "NodeDecoder.h"
#include "PatternEngine.h"
#include "Program.h"

// Turns parsed pattern pieces into program bytes, decides whether a program is ready to run, and
// prints it as text. EmitNode and EmitByte append at fCompile.emitPos, InsertNode opens a gap in
// front of the latest operand, and LinkTail and LinkOperandTail then join the nodes into chains
// through their next offsets. A header has to be inserted before its operand is linked, since the
// move carries offsets along unchanged. CheckProgram compiles on demand, while ProgramListing
// steps through the buffer by OperandSize instead of following links, so those sizes must agree
// with what was emitted.
const char* OpcodeName(uint8_t op) {
  using namespace Opcode;
  switch (op) {
    case END:
      return "END";
    case INPUT_START:
      return "INPUT_START";
    case INPUT_END:
      return "INPUT_END";
    case ANY_CHAR:
      return "ANY_CHAR";
    case ALTERNATIVE:
      return "ALTERNATIVE";
    case JUMP_BACK:
      return "JUMP_BACK";
    case LITERAL:
      return "LITERAL";
    case EMPTY:
      return "EMPTY";
    case STAR:
      return "STAR";
    case PLUS:
      return "PLUS";
    case DIGIT:
      return "DIGIT";
    case NOT_DIGIT:
      return "NOT_DIGIT";
    case BRACES:
      return "BRACES";
    case COMMENT:
      return "COMMENT";
    case LITERAL_CI:
      return "LITERAL_CI";
    case LOOPENTRY:
      return "LOOPENTRY";
    case LOOP:
      return "LOOP";
    case ANY_OF_THREE:
      return "ANY_OF_THREE";
    case ANY_BUT_THREE:
      return "ANY_BUT_THREE";
    case ANY_OF_SET:
      return "ANY_OF_SET";
    case BACKREF:
      return "BACKREF";
    case BACKREF_CI:
      return "BACKREF_CI";
    case STAR_LAZY:
      return "STAR_LAZY";
    case PLUS_LAZY:
      return "PLUS_LAZY";
    case BRACES_LAZY:
      return "BRACES_LAZY";
    case LOOP_LAZY:
      return "LOOP_LAZY";
    case LINE_START:
      return "LINE_START";
    case LINE_END:
      return "LINE_END";
    case ANY_BUT_LINE_BREAK:
      return "ANY_BUT_LINE_BREAK";
    case WORD_BOUNDARY:
      return "WORD_BOUNDARY";
    case NOT_WORD_BOUNDARY:
      return "NOT_WORD_BOUNDARY";
    default:
      // Group opcodes are ranges, so they cannot be plain cases: 40 to 53 open groups 1 to 14 and
      // 55 to 68 close them. The bases 39 and 54 fall outside both ranges and get nullptr.
      if (IsOpenGroup(op)) return "OPEN_GROUP";
      if (IsCloseGroup(op)) return "CLOSE_GROUP";
      return nullptr;
  }
}

int32_t OperandSize(const uint8_t* program, int32_t programSize, int32_t node) {
  using namespace Opcode;
  switch (program[node]) {
    case LITERAL:
    case LITERAL_CI: {
      const int32_t text = node + kNodeHeaderSize;
      // Bounding the scan by the bytes left keeps strnlen inside the buffer even if no 0 byte
      // follows. The text "abc" gives 3 + 1 = 4, so the next node starts 9 bytes after this one.
      const size_t room = programSize > text ? static_cast<size_t>(programSize - text) : 0;
      const size_t length = strnlen(reinterpret_cast<const char*>(program + text), room);
      // An escaped character of code 0 leaves an empty text followed by its own terminator.
      return length == 0 ? 2 : static_cast<int32_t>(length) + 1;
    }
    case ANY_OF_THREE:
    case ANY_BUT_THREE:
      return 3;
    case ANY_OF_SET:
      return 32;
    case BACKREF:
    case BACKREF_CI:
      return 1;
    case BRACES:
    case BRACES_LAZY:
      // Only the two counts are skipped, which lands a walk on the repeated node, 13 bytes after
      // the BRACES opcode.
      return 8;
    case LOOP:
    case LOOP_LAZY:
      return 12;
    default:
      return 0;
  }
}

// The position is that of the field itself, not of its node; callers add the header size and any
// offset within the operand.
int32_t TPatternEngine::ReadInt32(int32_t position) const {
  return LoadInt32(fProgram.get() + position);
}

void TPatternEngine::WriteInt32(int32_t position, int32_t value) {
  assert(position >= 0 && position + 4 <= fProgramSize);
  StoreInt32(fProgram.get() + position, value);
}

NodeHandle TPatternEngine::EmitNode(uint8_t opcode) {
  if (fCompile.emitPos == SizingMarker) {
    fProgramSize += kNodeHeaderSize;
    // Handing the marker back lets callers pass it on to InsertNode and the linking calls without
    // testing which pass is running.
    return SizingMarker;
  }
  assert(fCompile.emitPos + kNodeHeaderSize <= fProgramSize);
  const NodeHandle node = fCompile.emitPos;
  fProgram[node] = opcode;
  // A next of 0 marks the node as the end of its chain, which is how LinkTail later finds where to
  // attach.
  StoreInt32(fProgram.get() + node + 1, 0);
  fCompile.emitPos += kNodeHeaderSize;
  return node;
}

void TPatternEngine::EmitByte(uint8_t byte) {
  if (fCompile.emitPos == SizingMarker) {
    ++fProgramSize;
    return;
  }
  assert(fCompile.emitPos < fProgramSize);
  fProgram[fCompile.emitPos++] = byte;
}

// The operand was parsed last, so it runs from its handle to fCompile.emitPos and nothing links
// into or out of it yet: moving it forward as one block keeps every offset right.
void TPatternEngine::InsertNode(uint8_t opcode, NodeHandle operand, int32_t headerSize) {
  if (fCompile.emitPos == SizingMarker) {
    fProgramSize += headerSize;
    return;
  }
  assert(fCompile.emitPos + headerSize <= fProgramSize);
  uint8_t* base = fProgram.get() + operand;
  // Source and destination overlap when the operand is longer than the header, hence memmove, and
  // it must run before the header is written over the old bytes. With the operand at 20, emitPos
  // at 26 and a 13-byte header, 6 bytes move to 33 and emitPos becomes 39. The handle 20 then
  // names the new header.
  std::memmove(base + headerSize, base, static_cast<size_t>(fCompile.emitPos - operand));
  fCompile.emitPos += headerSize;
  base[0] = opcode;
  // Clears the next offset and any counts, so the new header starts unlinked.
  std::memset(base + 1, 0, static_cast<size_t>(headerSize - 1));
}

void TPatternEngine::LinkTail(NodeHandle node, NodeHandle target) {
  if (node == SizingMarker) return;
  // Walks to the last node first, so linking extends a chain and never overwrites an existing
  // link. If the tail is at 9 and the target at 20, the stored offset is 11; a target before the
  // tail gives a negative one.
  for (NodeHandle next = NextNode(node); next != kNoNode; next = NextNode(node)) node = next;
  StoreInt32(fProgram.get() + node + 1, target - node);
}

void TPatternEngine::LinkOperandTail(NodeHandle node, NodeHandle target) {
  if (node == kNoNode || node == SizingMarker) return;
  // Only a branch holds a chain of its own right behind its header; for other opcodes those bytes
  // are operand data or an unrelated node, so they are left alone.
  if (fProgram[node] == Opcode::ALTERNATIVE) LinkTail(node + kNodeHeaderSize, target);
}

NodeHandle TPatternEngine::NextNode(NodeHandle node) const {
  return LinkedNode(fProgram.get(), fProgramSize, node);  // none for SizingMarker
}

bool TPatternEngine::CheckProgram() {
  // The modifiers shape the compiled nodes, so a program built under different ones is dropped
  // before the test below decides whether to compile.
  if (fModifiers != fProgramModifiers) Invalidate();
  if (!fProgram) Compile();
  if (fProgram) {
    if (fProgram[0] == ProgramMark) return true;
    RaiseError(kErrCorruptedProgram);
    return false;
  }
  // Reached when compiling left no program; the corruption error is raised only for a buffer whose
  // first byte is wrong.
  return false;
}

namespace {

std::string SetText(const CharSet256& set) {
  std::string text;
  // An int counter can reach 256 and end the loop, which a uint8_t would not, as it wraps to 0.
  for (int c = 0; c < 256; ++c) {
    if (!set.Test(static_cast<uint8_t>(c))) continue;
    int last = c;
    while (last + 1 < 256 && set.Test(static_cast<uint8_t>(last + 1))) ++last;
    text += text::PrintableByte(static_cast<uint8_t>(c));
    // A run of two is written as both characters and a longer one with a dash, so the digits plus
    // a and b give [0-9ab]. An empty set gives [].
    if (last == c + 1) {
      text += text::PrintableByte(static_cast<uint8_t>(last));
    } else if (last > c) {
      text += '-';
      text += text::PrintableByte(static_cast<uint8_t>(last));
    }
    c = last;
  }
  text.insert(text.begin(), '[');
  text += ']';
  return text;
}

}  // namespace

// Nodes lie one after another in the buffer, repeated nodes right behind their STAR, PLUS or BRACES
// header, so a linear walk that knows each operand's size lists every node once.
std::string TPatternEngine::ProgramListing() const {
  if (!fProgram) return {};
  using namespace Opcode;
  const uint8_t* program = fProgram.get();
  std::string out;
  char line[64];
  // Byte 0 holds the mark, so the first node is at 1.
  int32_t pos = 1;
  while (pos + kNodeHeaderSize <= fProgramSize) {
    const uint8_t op = program[pos];
    const char* name = OpcodeName(op);
    std::snprintf(line, sizeof line, "%6d %s", pos, name ? name : "?");
    out += line;
    const int32_t operand = pos + kNodeHeaderSize;
    if (IsOpenGroup(op) || IsCloseGroup(op)) {
      std::snprintf(line, sizeof line, " %d", IsOpenGroup(op) ? op - OPEN_GROUP : op - CLOSE_GROUP);
      out += line;
    }
    switch (op) {
      case LITERAL:
      case LITERAL_CI: {
        const auto* text = reinterpret_cast<const char*>(program + operand);
        const size_t length = strnlen(text, static_cast<size_t>(fProgramSize - operand));
        out += " '";
        for (size_t i = 0; i < length; ++i)
          out += text::PrintableByte(static_cast<uint8_t>(text[i]));
        out += "'";
        break;
      }
      case ANY_OF_THREE:
      case ANY_BUT_THREE:
        for (int i = 0; i < 3; ++i) {
          out += ' ';
          out += text::PrintableByte(program[operand + i]);
        }
        break;
      case ANY_OF_SET: {
        CharSet256 set;
        // Unpacks the bitmap: member 65 is bit 1 of byte 8.
        for (int c = 0; c < 256; ++c)
          if ((program[operand + c / 8] >> (c % 8)) & 1) set.Set(static_cast<uint8_t>(c));
        out += ' ';
        out += SetText(set);
        break;
      }
      case BACKREF:
      case BACKREF_CI:
        std::snprintf(line, sizeof line, " %d", program[operand]);
        out += line;
        break;
      case BRACES:
      case BRACES_LAZY:
        std::snprintf(line, sizeof line, " {%d,%d}", ReadInt32(operand), ReadInt32(operand + 4));
        out += line;
        break;
      case LOOP:
      case LOOP_LAZY:
        // The body offset is relative to the LOOP node, so adding pos prints an absolute position:
        // a node at 40 storing -30 shows body 10.
        std::snprintf(line, sizeof line, " {%d,%d} body %d", ReadInt32(operand),
                      ReadInt32(operand + 4), pos + ReadInt32(operand + 8));
        out += line;
        break;
      default:
        break;
    }
    const NodeHandle next = NextNode(pos);
    if (next == kNoNode) {
      out += " -> none\n";
    } else {
      std::snprintf(line, sizeof line, " -> %d\n", next);
      out += line;
    }
    pos = operand + OperandSize(program, fProgramSize, pos);
  }
  out += "first char: ";
  // A value of 0 means no first character is known.
  out += fFirstChar ? text::PrintableByte(fFirstChar) : std::string("none");
  out += "\nanchored: ";
  out += fAnchored ? "yes" : "no";
  out += "\nmust text: ";
  if (fMustLength) {
    out += '\'';
    out += MustText();
    out += '\'';
  } else {
    out += "none";
  }
  out += "\nfirst chars: ";
  out += SetText(fFirstCharSet);
  out += '\n';
  return out;
}
