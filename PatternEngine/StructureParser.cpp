// The compile driver and the structure above the single atom: alternation, sequences and
// quantifiers.
//
// CompileProgram walks the pattern twice with the same recursive descent (ParseReg -> ParseSequence
// -> ParseQuantified -> ParseAtom -> ParseReg for groups). The sizing pass only counts bytes, so a
// bad pattern fails before anything is allocated; the emitting pass fills a buffer of exactly that
// size, so the offsets it links never move. Afterwards the driver records what the search driver
// can use to skip hopeless start positions: a first literal character, an anchor, a literal that
// every match must contain, and the first-character set.
#include <cassert>
#include <cstring>

#include "PatternEngine.h"
#include "Program.h"

namespace {

bool IsQuantifierChar(char c) {
  return c == '*' || c == '+' || c == '?' || c == '{';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool TPatternEngine::CompileProgram(const std::string* pattern) {
  // However the compilation ends (success, failure or a raised error), the pattern position stops
  // meaning anything and a failed compilation leaves no program. The error's message is made
  // before this runs, so it still carries the read position of the failure.
  bool success = false;
  struct Finish {
    TPatternEngine& engine;
    const bool& success;
    ~Finish() {
      engine.fCompile = CompileState{};
      engine.fCompiled = success;
      if (!success) engine.Invalidate();
    }
  } finish{*this, success};

  fCompile = CompileState{};
  fCompile.expressionStart = pattern ? pattern->c_str() : nullptr;
  Invalidate();
  if (!pattern) {
    RaiseError(kErrNullArgument);
    return false;
  }
  fProgramModifiers = fModifiers;
  fCompile.parseModifiers = fModifiers;
  fCompile.expressionEnd = fCompile.expressionStart + pattern->size();

  AtomFlags flags = 0;
  fCompile.parsePos = fCompile.expressionStart;
  fGroupCount = 1;
  fProgramSize = 0;
  fCompile.emitPos = SizingMarker;
  EmitByte(ProgramMark);
  if (ParseReg(false, flags) == kNoNode) return false;

  fProgram.reset(new uint8_t[static_cast<size_t>(fProgramSize)]);
  fCompile.parseModifiers = fModifiers;
  fCompile.parsePos = fCompile.expressionStart;
  fGroupCount = 1;
  fCompile.emitPos = 0;
  EmitByte(ProgramMark);
  if (ParseReg(false, flags) == kNoNode) return false;
  assert(fCompile.emitPos == fProgramSize &&
         "the emitting pass must write exactly the counted size");

  fFirstCharSet.Clear();
  CollectFirstChars(1);
  AnalyseStart(flags);
  success = true;
  return true;
}

void TPatternEngine::AnalyseStart(AtomFlags flags) {
  fNeverEmpty = (flags & NonEmpty) != 0;
  fFirstChar = 0;
  fAnchored = 0;
  fMustText = 0;
  fMustLength = 0;
  const uint8_t* program = fProgram.get();
  const NodeHandle next = NextNode(1);
  if (next == kNoNode || program[next] != Opcode::END) return;  // more than one alternative

  const NodeHandle first = 1 + kNodeHeaderSize;
  if (program[first] == Opcode::LITERAL) {
    fFirstChar = program[first + kNodeHeaderSize];
  } else if (program[first] == Opcode::INPUT_START) {
    fAnchored = 1;
  }
  if (!(flags & StartsWithRepeat)) return;
  // Only the top-level chain is walked: a literal inside a branch or a loop body need not occur.
  for (NodeHandle node = first; node != kNoNode; node = NextNode(node)) {
    if (program[node] != Opcode::LITERAL) continue;
    const int32_t text = node + kNodeHeaderSize;
    const auto length =
        static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(program + text)));
    if (length >= fMustLength) {
      fMustText = text;
      fMustLength = length;
    }
  }
}

NodeHandle TPatternEngine::ParseReg(bool inGroup, AtomFlags& flags) {
  flags = NonEmpty;
  const uint32_t enclosingModifiers = fCompile.parseModifiers;
  int32_t group = 0;
  NodeHandle head = kNoNode;
  if (inGroup) {
    if (fGroupCount >= kGroupSlots) {
      RaiseError(kErrTooManyGroups);
      return kNoNode;
    }
    group = fGroupCount++;
    head = EmitNode(static_cast<uint8_t>(Opcode::OPEN_GROUP + group));
  }

  AtomFlags branchFlags = 0;
  auto takeBranchFlags = [&] {
    if (!(branchFlags & NonEmpty)) flags &= ~NonEmpty;
    flags |= branchFlags & StartsWithRepeat;
  };
  NodeHandle branch = ParseSequence(branchFlags);
  if (branch == kNoNode) return kNoNode;
  if (head != kNoNode) {
    LinkTail(head, branch);
  } else {
    head = branch;
  }
  takeBranchFlags();
  // Linking from the last alternative rather than from head keeps thousands of alternatives linear.
  NodeHandle lastBranch = branch;
  while (*fCompile.parsePos == '|') {
    ++fCompile.parsePos;
    branch = ParseSequence(branchFlags);
    if (branch == kNoNode) return kNoNode;
    LinkTail(lastBranch, branch);
    lastBranch = branch;
    takeBranchFlags();
  }

  const NodeHandle end =
      EmitNode(static_cast<uint8_t>(inGroup ? Opcode::CLOSE_GROUP + group : Opcode::END));
  LinkTail(lastBranch, end);
  for (NodeHandle node = head; node != kNoNode && node != end; node = NextNode(node))
    LinkOperandTail(node, end);

  if (inGroup) {
    if (*fCompile.parsePos != ')') {
      RaiseError(kErrUnmatchedGroup);
      return kNoNode;
    }
    ++fCompile.parsePos;
  } else if (*fCompile.parsePos != '\0') {
    RaiseError(kErrUnmatchedCloseParen);  // a ')' without its group
    return kNoNode;
  }
  fCompile.parseModifiers = enclosingModifiers;
  return head;
}

NodeHandle TPatternEngine::ParseSequence(AtomFlags& flags) {
  flags = 0;
  const NodeHandle head = EmitNode(Opcode::ALTERNATIVE);
  NodeHandle last = kNoNode;
  bool first = true;
  while (*fCompile.parsePos != '\0' && *fCompile.parsePos != '|' && *fCompile.parsePos != ')') {
    AtomFlags pieceFlags = 0;
    const NodeHandle piece = ParseQuantified(pieceFlags);
    if (piece == kNoNode) return kNoNode;
    flags |= pieceFlags & NonEmpty;
    if (first) {
      flags |= pieceFlags & StartsWithRepeat;
    } else {
      LinkTail(last, piece);
    }
    last = piece;
    first = false;
  }
  if (first) EmitNode(Opcode::EMPTY);
  return head;
}

NodeHandle TPatternEngine::ParseQuantified(AtomFlags& flags) {
  using namespace Opcode;
  AtomFlags atomFlags = 0;
  const NodeHandle atom = ParseAtom(atomFlags);
  if (atom == kNoNode) return kNoNode;
  const char quantifier = *fCompile.parsePos;
  if (!IsQuantifierChar(quantifier)) {
    flags = atomFlags;
    return atom;
  }
  if (!(atomFlags & NonEmpty) && quantifier != '?') {
    RaiseError(kErrRepeatOperandCouldBeEmpty);
    return kNoNode;
  }
  bool lazyMark = fCompile.parsePos[1] == '?';
  bool lazy = lazyMark || !(fCompile.parseModifiers & kModG);
  const bool simple = (atomFlags & SimpleRepeat) != 0;

  switch (quantifier) {
    case '*':
      flags = StartsWithRepeat;
      if (simple) {
        InsertNode(lazy ? STAR_LAZY : STAR, atom, kNodeHeaderSize);
      } else if (lazy) {
        WrapInLoop(atom, 0, RepeatUnbounded, true);
      } else {
        // A: try the operand and jump back to A; B: leave through an EMPTY node.
        InsertNode(ALTERNATIVE, atom, kNodeHeaderSize);
        const NodeHandle jump = EmitNode(JUMP_BACK);
        LinkOperandTail(atom, jump);
        LinkOperandTail(atom, atom);
        LinkTail(atom, EmitNode(ALTERNATIVE));
        LinkTail(atom, EmitNode(EMPTY));
      }
      break;
    case '+':
      flags = NonEmpty | StartsWithRepeat;
      if (simple) {
        InsertNode(lazy ? PLUS_LAZY : PLUS, atom, kNodeHeaderSize);
      } else if (lazy) {
        WrapInLoop(atom, 1, RepeatUnbounded, true);
      } else {
        // The operand once, then A: jump back to the operand; B: leave through an EMPTY node.
        const NodeHandle again = EmitNode(ALTERNATIVE);
        LinkTail(atom, again);
        const NodeHandle jump = EmitNode(JUMP_BACK);
        LinkTail(jump, atom);
        LinkTail(again, EmitNode(ALTERNATIVE));
        LinkTail(atom, EmitNode(EMPTY));
      }
      break;
    case '?':
      flags = 0;
      if (lazy && simple) {
        WrapInCount(atom, 0, 1, true);
      } else if (lazy) {
        WrapInLoop(atom, 0, 1, true);
      } else {
        // A: the operand, then the EMPTY node; B: the EMPTY node alone.
        InsertNode(ALTERNATIVE, atom, kNodeHeaderSize);
        LinkTail(atom, EmitNode(ALTERNATIVE));
        const NodeHandle empty = EmitNode(EMPTY);
        LinkTail(atom, empty);
        LinkOperandTail(atom, empty);
      }
      break;
    default: {  // '{'
      const char* brace = fCompile.parsePos;
      fCompile.parsePos = brace + 1;
      const char* firstRun = fCompile.parsePos;
      while (IsDigit(*fCompile.parsePos)) ++fCompile.parsePos;
      if (fCompile.parsePos == firstRun ||
          (*fCompile.parsePos != '}' && *fCompile.parsePos != ',')) {
        fCompile.parsePos = brace;  // not a quantifier: the next atom reads the '{' as text
        flags = atomFlags;
        return atom;
      }
      const int32_t minimum = ParseBraceNumber(firstRun, fCompile.parsePos - 1);
      int32_t maximum = minimum;
      if (*fCompile.parsePos == ',') {
        ++fCompile.parsePos;
        const char* secondRun = fCompile.parsePos;
        while (IsDigit(*fCompile.parsePos)) ++fCompile.parsePos;
        if (*fCompile.parsePos != '}') {
          fCompile.parsePos = brace;
          flags = atomFlags;
          return atom;
        }
        maximum = fCompile.parsePos == secondRun
                      ? RepeatUnbounded
                      : ParseBraceNumber(secondRun, fCompile.parsePos - 1);
      }
      if (maximum < minimum) {
        RaiseError(kErrBracesMinAboveMax);
        return kNoNode;
      }
      flags = maximum > 0 ? NonEmpty | StartsWithRepeat : 0;
      lazyMark = fCompile.parsePos[1] == '?';
      lazy = lazyMark || !(fCompile.parseModifiers & kModG);
      if (simple) {
        WrapInCount(atom, minimum, maximum, lazy);
      } else {
        WrapInLoop(atom, minimum, maximum, lazy);
      }
      break;
    }
  }
  fCompile.parsePos += lazyMark ? 2 : 1;
  if (IsQuantifierChar(*fCompile.parsePos)) {
    RaiseError(kErrNestedRepeat);
    return kNoNode;
  }
  return atom;
}

int32_t TPatternEngine::ParseBraceNumber(const char* first, const char* last) {
  if (last - first + 1 > 8) {
    RaiseError(kErrBracesArgumentTooBig);
    return 0;
  }
  int32_t value = 0;
  for (const char* p = first; p <= last; ++p) value = value * 10 + (*p - '0');
  return value;
}

void TPatternEngine::WrapInCount(NodeHandle operand, int32_t minimum, int32_t maximum, bool lazy) {
  InsertNode(lazy ? Opcode::BRACES_LAZY : Opcode::BRACES, operand, kCountHeaderSize);
  if (fCompile.emitPos == SizingMarker) return;
  WriteInt32(operand + kNodeHeaderSize, minimum);
  WriteInt32(operand + kNodeHeaderSize + 4, maximum);
}

void TPatternEngine::WrapInLoop(NodeHandle operand, int32_t minimum, int32_t maximum, bool lazy) {
  InsertNode(Opcode::LOOPENTRY, operand, kNodeHeaderSize);
  const NodeHandle loop = EmitNode(lazy ? Opcode::LOOP_LAZY : Opcode::LOOP);
  if (fCompile.emitPos == SizingMarker) {
    fProgramSize += 12;
    return;
  }
  WriteInt32(fCompile.emitPos, minimum);
  WriteInt32(fCompile.emitPos + 4, maximum);
  WriteInt32(fCompile.emitPos + 8, (operand + kNodeHeaderSize) - loop);
  fCompile.emitPos += 12;
  LinkTail(operand, loop);
  LinkTail(operand + kNodeHeaderSize, loop);
}
