// MatchPrim and RegRepeat: runs a compiled program against the subject from fCursor.
//
// The matcher is the recursive backtracking procedure of the program format, turned inside out so
// that no native recursion follows the input. A straight chain of nodes runs in a loop. Wherever
// the recursive form would try something and, on failure, put state back or try the next thing,
// this one pushes a frame onto a heap stack (MatcherState, in chunks) and runs on: undo frames put
// back a group position, a loop counter or the loop level; choice frames hold the next alternative,
// the next repetition count or the other way out of a loop. A failure pops frames until a choice
// frame resumes; popping the Bottom frame is the failure of the whole attempt. Frames come off in
// the reverse order in which the recursive form would have returned, so every answer, every group
// and the order of preference are the same; only the depth is bounded by memory instead of by the
// thread's stack. A binary file holding an address followed by millions of '/' opens one loop
// iteration per slash under the harvesting pattern: 8 bytes of frames each, and no native stack.
// Frames are 32-bit slots while subject offsets fit in 32 bits, 64-bit slots beyond
// (FrameStack.h); what the matcher knows of each program is prepared by ProgramAnalysis.cpp.
//
// Two rules go beyond the literal recursive form, both as other engines have them:
//   - LOOPENTRY puts its level's counter back when it fails, like every node that changes
//     backtracking state. Without that, a lazy loop after another loop at the same level reads the
//     first loop's counter as its own and runs past its maximum ((a)??(b)??c on aac).
//   - A loop iteration that consumed nothing ends the loop, keeping what it captured, once the
//     loop's minimum is reached. A group whose text can be empty ((\1)* after an empty group 1,
//     (a{0,3})*) would otherwise repeat forever.
// A repeated back-reference to an empty group counts as many repetitions as the minimum: every
// count from there up stands at the same place and leads to the same try.
#include "Matcher.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "FrameStack.h"
#include "PatternEngine.h"
#include "PositionTests.h"
#include "Program.h"

namespace {

using frames::FrameStack;
using frames::KindOf;
using frames::OperandOf;
using frames::Tag;

// The operand of a GroupUndo tag: bit 0 is set for a group's end, bits 1 to 4 hold the group, and
// the bits above them how far the position moved. On a path the cursor only moves forward, so the
// old position is never after the new one, and the new one is still in place when the frame is
// popped; one slot holds both for any move shorter than the distance limit.
constexpr unsigned kGroupBits = 5;
template <typename Slot>
constexpr Slot kDistanceLimit = Slot{1} << (sizeof(Slot) * 8 - 4 - kGroupBits);

// The operand of a GroupPairUndo tag: the group in the low 4 bits, then the distances of its start
// and of its end, each in half of the bits left. A group that consumed a little and pushed nothing
// in between (a path segment of the harvesting pattern) puts back both of its ends with one slot.
template <typename Slot>
constexpr unsigned kPairBits = (sizeof(Slot) * 8 - 8) / 2;

// The operand of an AlternativeAtEnd tag: the group in the low 4 bits, the node above. The choice
// of a loop often comes right after the group it repeats has closed, and at that moment the cursor
// is the group's end; the frame need not hold it, since the end is back in place when it is popped.
template <typename Slot>
constexpr NodeHandle kAtEndNodeLimit = NodeHandle{1} << (sizeof(Slot) == 4 ? 24 : 30);

// The RepeatChoice operand: follow character, whether there is one, and the direction.
constexpr uint32_t kHasFollow = 1u << 8;
constexpr uint32_t kGreedy = 1u << 9;

constexpr size_t kNone = std::numeric_limits<size_t>::max();

bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

bool InSet(const uint8_t* set, uint8_t c) {
  return (set[c >> 3] >> (c & 7)) & 1;
}

}  // namespace

bool SearchRun::MatchPrim(NodeHandle node) {
  // Frames hold subject offsets; 32 bits cover every subject shorter than 4 GiB.
  const auto length = static_cast<uint64_t>(fTextEnd - fTextStart);
  fState.stackLimit = std::min(fState.memoryLimit, frames::StackLimitFor(length));
  // Tags hold node handles in 28 bits.
  if (length < std::numeric_limits<uint32_t>::max() && fTables.programSize < (int32_t{1} << 27) &&
      !fState.forceWideSlots) {
    return RunMatcher<uint32_t>(node);
  }
  return RunMatcher<uint64_t>(node);
}

int32_t SearchRun::RegRepeat(NodeHandle operand, int32_t maximum) {
  const auto* cursor = reinterpret_cast<const uint8_t*>(fCursor);
  size_t width = 1;
  const int32_t count = CountRepeats(operand, maximum, cursor, width);
  fCursor = reinterpret_cast<const char*>(cursor);
  return count;
}

int32_t SearchRun::CountRepeats(NodeHandle operand, int32_t maximum, const uint8_t*& cursor,
                                size_t& width) {
  using namespace Opcode;
  const uint8_t* const at = fTables.program.get() + operand;
  const auto* const textEnd = reinterpret_cast<const uint8_t*>(fTextEnd);
  width = 1;
  if (maximum <= 0) return 0;
  if (at[0] == BACKREF || at[0] == BACKREF_CI) {
    const uint8_t n = at[kNodeHeaderSize];
    const char* start = n < kGroupSlots ? fGroupStart[n] : nullptr;
    const char* end = n < kGroupSlots ? fGroupEnd[n] : nullptr;
    if (!start || !end) return 0;
    const auto* group = reinterpret_cast<const uint8_t*>(start);
    width = end > start ? static_cast<size_t>(end - start) : 0;
    // Every copy of an empty text matches at once; the caller keeps to the minimum count.
    if (width == 0) return maximum;
    int32_t count = 0;
    const uint8_t* p = cursor;
    while (count < maximum && static_cast<size_t>(textEnd - p) >= width) {
      if (at[0] == BACKREF) {
        if (std::memcmp(p, group, width) != 0) break;
      } else {
        size_t i = 0;
        while (i < width && (p[i] == group[i] || p[i] == fTables.Toggle(group[i]))) ++i;
        if (i < width) break;
      }
      p += width;
      ++count;
    }
    cursor = p;
    return count;
  }
  const size_t left = static_cast<size_t>(textEnd - cursor);
  const size_t limit = std::min(left, static_cast<size_t>(maximum));
  const uint8_t* p = cursor;
  const uint8_t* const stop = cursor + limit;
  const uint8_t* const operandBytes = at + kNodeHeaderSize;
  switch (at[0]) {
    case ANY_CHAR:
      p = stop;
      break;
    case LITERAL: {
      const uint8_t c = operandBytes[0];
      while (p < stop && *p == c) ++p;
      break;
    }
    case LITERAL_CI: {
      const uint8_t c = operandBytes[0];
      int other = -1;  // the inversion is asked once, and only after a character differs
      while (p < stop) {
        if (*p != c) {
          if (other < 0) other = fTables.Toggle(c);
          if (*p != other) break;
        }
        ++p;
      }
      break;
    }
    case DIGIT:
      while (p < stop && IsDigit(*p)) ++p;
      break;
    case NOT_DIGIT:
      while (p < stop && !IsDigit(*p)) ++p;
      break;
    case ANY_OF_THREE: {
      const uint8_t a = operandBytes[0], b = operandBytes[1], c = operandBytes[2];
      while (p < stop && (*p == a || *p == b || *p == c)) ++p;
      break;
    }
    case ANY_BUT_THREE: {
      const uint8_t a = operandBytes[0], b = operandBytes[1], c = operandBytes[2];
      while (p < stop && *p != a && *p != b && *p != c) ++p;
      break;
    }
    case ANY_OF_SET:
      while (p < stop && InSet(operandBytes, *p)) ++p;
      break;
    default:
      RaiseError(kErrRepeatCalledInappropriately);
      return 0;
  }
  const auto count = static_cast<int32_t>(p - cursor);
  cursor = p;
  return count;
}

namespace {

// The first place from p on, before stop, whose character is not in the table (or stop). Runs of
// members are long (host names, path segments), so four bytes are tested per step.
const uint8_t* ScanMembers(const uint8_t* table, const uint8_t* p, const uint8_t* stop) {
  while (stop - p >= 4 && (table[p[0]] & table[p[1]] & table[p[2]] & table[p[3]])) p += 4;
  while (p < stop && table[*p]) ++p;
  return p;
}

// Whether the branch of an ALTERNATIVE can begin at a character (0 at the end of the subject).
bool BranchCanBegin(const ProgramHints& hints, NodeHandle node, uint8_t c) {
  return hints.tables[static_cast<size_t>(hints.branchTable[static_cast<size_t>(node)]) + c];
}

// The next count of a simple repetition to try, as a subject offset: from `from` down to `limit`
// (greedy) or up to it (lazy) in steps of one repetition, skipping places where the follow
// character is not (the end of the subject, which has none, reads as 0). kNone when no count is
// left.
size_t NextRepeatPlace(const uint8_t* text, size_t length, size_t from, size_t limit, size_t width,
                       bool greedy, int follow) {
  const auto byteAt = [&](size_t p) { return p < length ? int{text[p]} : 0; };
  if (greedy) {
    if (from == kNone || from < limit) return kNone;
    if (follow < 0) return from;
    if (width == 0) return byteAt(from) == follow ? from : kNone;  // one place: an empty group
    if (width == 1) {
      for (size_t p = from;; --p) {
        if (byteAt(p) == follow) return p;
        if (p == limit) return kNone;
      }
    }
    for (size_t p = from;; p -= width) {
      if (byteAt(p) == follow) return p;
      if (p - limit < width) return kNone;
    }
  }
  if (from == kNone || from > limit) return kNone;
  if (follow < 0) return from;
  if (width == 0) return byteAt(from) == follow ? from : kNone;
  if (width == 1) {
    if (limit >= length) {  // the end is a place to try as well
      const void* hit = from < length ? std::memchr(text + from, follow, length - from) : nullptr;
      if (hit) return static_cast<size_t>(static_cast<const uint8_t*>(hit) - text);
      return follow == 0 ? length : kNone;
    }
    const void* hit = std::memchr(text + from, follow, limit - from + 1);
    return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - text) : kNone;
  }
  for (size_t p = from;; p += width) {
    if (byteAt(p) == follow) return p;
    if (limit - p < width) return kNone;
  }
}

// The place after `place` in the direction of the repetition, or kNone past the last count.
size_t StepRepeatPlace(size_t place, size_t limit, size_t width, bool greedy) {
  if (width == 0) return kNone;
  if (greedy) return place - limit >= width ? place - width : kNone;
  return limit - place >= width ? place + width : kNone;
}

}  // namespace

template <typename Slot>
bool SearchRun::RunMatcher(NodeHandle node) {
  using namespace Opcode;
  MatcherState& state = fState;
  const PatternTables& tables = fTables;
  const uint8_t* const program = tables.program.get();
  const auto* const text = reinterpret_cast<const uint8_t*>(fTextStart);
  const auto* const textEnd = reinterpret_cast<const uint8_t*>(fTextEnd);
  const auto textLength = static_cast<size_t>(textEnd - text);
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(fCursor);
  constexpr Slot kNoPosition = std::numeric_limits<Slot>::max();
  auto offsetOf = [&](const char* p) -> Slot {
    return p ? static_cast<Slot>(p - fTextStart) : kNoPosition;
  };
  auto positionOf = [&](Slot s) -> const char* {
    return s == kNoPosition ? nullptr : fTextStart + s;
  };
  auto here = [&]() -> Slot { return static_cast<Slot>(cursor - text); };
  auto atCursor = [&](const char* p) { return reinterpret_cast<const uint8_t*>(p) == cursor; };
  const LineRules lines = tables.Lines();
  const uint8_t* const toggleTable = tables.ToggleTable();
  auto toggle = [&](uint8_t c) { return toggleTable ? toggleTable[c] : tables.toggleCase(c); };

  const ProgramHints* const hints = tables.hints.usable ? &tables.hints : nullptr;
  FrameStack<Slot> stack(state);
  int lastClosed = 0;    // the group that closed last on this path: a hint, checked before use
  bool abandon = false;  // memory ran out and RaiseError returned: unwind without trying more
  if (!stack.Reset()) {
    RaiseError(kErrBacktrackMemory);
    return false;
  }

  const ProgramStep* const steps = tables.steps.data();
  // Past the nodes the program names (links, branches and loop bodies): kNoNode instead.
  const auto inProgram = [&](NodeHandle n) {
    return n >= 0 && static_cast<size_t>(n) < tables.steps.size() ? n : kNoNode;
  };
  node = inProgram(node);
  // One countdown in a register while the loop runs: the steps left until the budget is spent or
  // the stop request is due, whichever comes first. Every way out of the loop settles it.
  int64_t window = 0, budget = 0;
  const auto openWindow = [&] { budget = window = std::min(fBudget, fUntilStopCheck); };
  const auto settle = [&] {
    const int64_t used = window - budget;
    fBudget -= used;
    fUntilStopCheck -= used;
    window = budget;
  };
  openWindow();
  for (;;) {
  resume:
    if (--budget < 0) [[unlikely]] {
      settle();
      if (fUntilStopCheck < 0 && StopAsked()) {
        abandon = true;
        goto backtrack;
      }
      if (fBudget < 0) {
        fOverBudget = true;
        abandon = true;
        goto backtrack;
      }
      openWindow();
    }
    // Kinds stop at kInvalidStep: telling the compiler lets the dispatch skip its range test.
    if (steps[node].kind > kInvalidStep) __builtin_unreachable();
    {
      const ProgramStep& step = steps[node];
      const NodeHandle successor = step.next;
      const uint8_t* const operand = program + node + kNodeHeaderSize;
      const uint8_t op = program[node];
      switch (step.kind) {
        case END:
          fCursor = reinterpret_cast<const char*>(cursor);
          settle();
          return true;
        case INPUT_START:
          if (cursor != text) goto backtrack;
          node = successor;
          continue;
        case INPUT_END:
          if (cursor != textEnd) goto backtrack;
          node = successor;
          continue;
        case ANY_CHAR:
          if (cursor == textEnd) goto backtrack;
          ++cursor;
          node = successor;
          continue;
        case DIGIT:
          if (cursor == textEnd || !IsDigit(*cursor)) goto backtrack;
          ++cursor;
          node = successor;
          continue;
        case NOT_DIGIT:
          if (cursor == textEnd || IsDigit(*cursor)) goto backtrack;
          ++cursor;
          node = successor;
          continue;
        case ANY_OF_THREE:
          if (cursor == textEnd ||
              (*cursor != operand[0] && *cursor != operand[1] && *cursor != operand[2])) {
            goto backtrack;
          }
          ++cursor;
          node = successor;
          continue;
        case ANY_BUT_THREE:
          if (cursor == textEnd || *cursor == operand[0] || *cursor == operand[1] ||
              *cursor == operand[2]) {
            goto backtrack;
          }
          ++cursor;
          node = successor;
          continue;
        case ANY_OF_SET:
          if (cursor == textEnd || !InSet(operand, *cursor)) goto backtrack;
          ++cursor;
          node = successor;
          continue;
        case EMPTY:
        case COMMENT:
          node = successor;
          continue;
        case JUMP_BACK:
          // The closing link of a greedy loop of the form ALTERNATIVE (group, JUMP_BACK) with the
          // exit as the next ALTERNATIVE. Group n opened where this iteration began, so an
          // iteration that consumed nothing ends here, at the exit.
          if (step.group != 0 && atCursor(fGroupStart[step.group])) {
            node = steps[successor].next;  // the exit, the next alternative of that chain
            continue;
          }
          node = successor;
          continue;
        case LITERAL: {
          const uint8_t* p = cursor;
          for (const uint8_t* t = operand; *t; ++t, ++p) {
            if (p == textEnd || *p != *t) goto backtrack;
          }
          cursor = p;
          node = successor;
          continue;
        }
        case LITERAL_CI: {
          const uint8_t* p = cursor;
          if (hints) {
            const uint8_t* u = hints->tables.data() + hints->foldedText[static_cast<size_t>(node)];
            for (const uint8_t* t = operand; *t; ++t, ++u, ++p) {
              if (p == textEnd || (*p != *t && *p != *u)) goto backtrack;
            }
            cursor = p;
            node = successor;
            continue;
          }
          for (const uint8_t* t = operand; *t; ++t, ++p) {
            if (p == textEnd || (*p != *t && *p != toggle(*t))) goto backtrack;
          }
          cursor = p;
          node = successor;
          continue;
        }
        case BACKREF:
        case BACKREF_CI: {
          const uint8_t n = operand[0];
          const char* start = n < kGroupSlots ? fGroupStart[n] : nullptr;
          const char* end = n < kGroupSlots ? fGroupEnd[n] : nullptr;
          if (!start || !end) goto backtrack;
          const size_t length = end > start ? static_cast<size_t>(end - start) : 0;
          if (static_cast<size_t>(textEnd - cursor) < length) goto backtrack;
          const auto* group = reinterpret_cast<const uint8_t*>(start);
          if (op == BACKREF) {
            if (std::memcmp(cursor, group, length) != 0) goto backtrack;
          } else {
            for (size_t i = 0; i < length; ++i) {
              if (cursor[i] != group[i] && cursor[i] != toggle(group[i])) goto backtrack;
            }
          }
          cursor += length;
          node = successor;
          continue;
        }
        case LINE_START:
          if (!AtLineStart(text, cursor, textEnd, lines)) goto backtrack;
          node = successor;
          continue;
        case LINE_END:
          if (!AtLineEnd(text, cursor, textEnd, lines)) goto backtrack;
          node = successor;
          continue;
        case ANY_BUT_LINE_BREAK:
          if (cursor == textEnd || !TakesNonBreak(cursor, textEnd, lines)) goto backtrack;
          ++cursor;
          node = successor;
          continue;
        case WORD_BOUNDARY:
        case NOT_WORD_BOUNDARY:
          if (AtWordBoundary(text, cursor, textEnd, tables.isWord.data()) !=
              (op == WORD_BOUNDARY)) {
            goto backtrack;
          }
          node = successor;
          continue;
        case ALTERNATIVE: {
          const NodeHandle branch = node + kNodeHeaderSize;
          if (!step.chain) {
            if (hints && !BranchCanBegin(*hints, node, ByteAt(cursor, textEnd))) goto backtrack;
            node = branch;  // a lone alternative, or the last of a chain: no way back
            continue;
          }
          // The choice of a greedy group+ loop whose branch starts another iteration: one that
          // consumed nothing (its group opened here) ends the loop instead.
          if (step.group != 0 && atCursor(fGroupStart[step.group])) {
            node = successor;
            continue;
          }
          if (hints && !BranchCanBegin(*hints, node, ByteAt(cursor, textEnd))) {
            node = successor;  // that branch would fail at once: on to the next alternative
            continue;
          }
          if (lastClosed != 0 && atCursor(fGroupEnd[lastClosed]) &&
              successor < kAtEndNodeLimit<Slot>) {
            if (!stack.Reserve(1)) goto outOfMemory;
            stack.Put(Tag(FrameKind::AlternativeAtEnd,
                          static_cast<Slot>(lastClosed) | static_cast<Slot>(successor) << 4));
          } else {
            if (!stack.Reserve(2)) goto outOfMemory;
            stack.Put(here());
            stack.Put(Tag(FrameKind::AlternativeChoice, static_cast<Slot>(successor)));
          }
          node = branch;
          continue;
        }
        case STAR:
        case PLUS:
        case BRACES:
        case STAR_LAZY:
        case PLUS_LAZY:
        case BRACES_LAZY: {
          const bool counted = op == BRACES || op == BRACES_LAZY;
          const bool greedy = op == STAR || op == PLUS || op == BRACES;
          const int32_t minimum =
              counted ? LoadInt32(operand) : (op == PLUS || op == PLUS_LAZY ? 1 : 0);
          const int32_t maximum =
              counted ? LoadInt32(operand + 4) : std::numeric_limits<int32_t>::max();
          const NodeHandle repeated = node + (counted ? kCountHeaderSize : kNodeHeaderSize);
          const int follow = successor != kNoNode && program[successor] == LITERAL
                                 ? program[successor + kNodeHeaderSize]
                                 : -1;
          const size_t start = static_cast<size_t>(cursor - text);
          size_t width = 1;
          const uint8_t* after = cursor;
          int32_t count;
          if (hints) {
            const size_t left = static_cast<size_t>(textEnd - cursor);
            const auto most = static_cast<size_t>(std::max(maximum, int32_t{0}));
            const uint8_t* const table =
                hints->tables.data() + hints->repeatTable[static_cast<size_t>(node)];
            after = ScanMembers(table, cursor, cursor + std::min(left, most));
            count = static_cast<int32_t>(after - cursor);
          } else {
            count = CountRepeats(repeated, maximum, after, width);
          }
          budget -= count >> 4;  // a long run costs a little, as scanning it does
          if (width == 0) count = std::min(count, minimum);
          if (count < minimum) goto backtrack;
          const size_t low = start + static_cast<size_t>(minimum) * width;
          const size_t high = static_cast<size_t>(after - text);
          if (hints && hints->possessive[static_cast<size_t>(node)]) {
            // Every shorter count leaves the successor facing a character it cannot begin with.
            if (follow >= 0 && ByteAt(text + high, textEnd) != follow) goto backtrack;
            cursor = text + high;
            node = successor;
            continue;
          }
          const size_t limit = greedy ? low : high;
          size_t place, later;
          if (follow < 0 && width == 1) {
            // Without a follow character every count is a try: the first, then the one next to it.
            place = greedy ? high : low;
            later = place == limit ? kNone : greedy ? place - 1 : place + 1;
          } else {
            place = NextRepeatPlace(text, textLength, greedy ? high : low, limit, width, greedy,
                                    follow);
            if (place == kNone) goto backtrack;
            later = NextRepeatPlace(text, textLength, StepRepeatPlace(place, limit, width, greedy),
                                    limit, width, greedy, follow);
          }
          if (later != kNone) {
            if (!stack.Reserve(5)) goto outOfMemory;
            stack.Put(static_cast<Slot>(successor));
            stack.Put(static_cast<Slot>(later));
            stack.Put(static_cast<Slot>(limit));
            stack.Put(static_cast<Slot>(width));
            stack.Put(Tag(FrameKind::RepeatChoice,
                          static_cast<Slot>((follow >= 0 ? (kHasFollow | follow) : 0) |
                                            (greedy ? kGreedy : 0))));
          }
          cursor = text + place;
          node = successor;
          continue;
        }
        case LOOPENTRY: {
          const int32_t level = fLoopDepth + 1;
          if (level > kLoopLevels) {
            RaiseError(kErrLoopStackExceeded);
            goto backtrack;
          }
          if (level < 1) {
            RaiseError(kErrLoopWithoutLoopEntry);
            goto backtrack;
          }
          if (!stack.Reserve(2)) goto outOfMemory;
          stack.Put(static_cast<Slot>(static_cast<uint32_t>(fLoopStack[level])));
          stack.Put(Tag<Slot>(FrameKind::LoopEntryUndo));
          fLoopDepth = level;
          fLoopStack[level] = 0;
          node = successor;
          continue;
        }
        case LOOP:
        case LOOP_LAZY: {
          const int32_t level = fLoopDepth;
          if (level <= 0 || level > kLoopLevels) {
            RaiseError(kErrLoopWithoutLoopEntry);
            goto backtrack;
          }
          const int32_t minimum = LoadInt32(operand);
          const int32_t maximum = LoadInt32(operand + 4);
          const NodeHandle body = inProgram(node + LoadInt32(operand + 8));
          int32_t& count = fLoopStack[level];
          uint64_t& iterationStart = state.iterationStart[level];
          const Slot now = here();
          // The iterations up to the minimum are owed, empty or not (a later one may consume what
          // an earlier empty one left, as other engines let it); past the minimum, an iteration
          // that consumed nothing ends the loop, or an empty body would repeat forever.
          if (count < minimum) {
            if (!stack.Reserve(2)) goto outOfMemory;
            stack.Put(static_cast<Slot>(iterationStart));
            stack.Put(Tag<Slot>(FrameKind::IterationUndo));
            ++count;
            iterationStart = now;
            node = body;
            continue;
          }
          const bool emptyIteration = count > 0 && iterationStart == now;
          if (!emptyIteration) {
            if (count < maximum) {
              if (op == LOOP) {
                if (!stack.Reserve(3)) goto outOfMemory;
                stack.Put(now);
                stack.Put(static_cast<Slot>(iterationStart));
                stack.Put(Tag(FrameKind::GreedyIteration, static_cast<Slot>(node)));
                ++count;
                iterationStart = now;
                node = body;
                continue;
              }
              if (!stack.Reserve(2)) goto outOfMemory;
              stack.Put(now);
              stack.Put(Tag(FrameKind::LazyExit, static_cast<Slot>(node)));
            }
          }
          // Leave the loop: what follows runs at the enclosing loop's level.
          if (!stack.Reserve(1)) goto outOfMemory;
          stack.Put(Tag<Slot>(FrameKind::LevelUndo));
          fLoopDepth = level - 1;
          node = successor;
          continue;
        }
        case kOpenGroupStep:
        case kCloseGroupStep: {
          {
            const bool open = step.kind == kOpenGroupStep;
            const auto n = static_cast<Slot>(step.group);
            const char*& slot = open ? fGroupStart[n] : fGroupEnd[n];
            if (!open) lastClosed = static_cast<int>(n);
            if (!atCursor(slot)) {
              const Slot which = (open ? 0 : 1) | n << 1;
              const auto* old = reinterpret_cast<const uint8_t*>(slot);
              const Slot top = stack.At(0);
              if (!open && old && old < cursor &&
                  static_cast<Slot>(cursor - old) < (Slot{1} << kPairBits<Slot>)&&KindOf(top) ==
                      FrameKind::GroupUndo &&
                  OperandOf(top) % (1 << kGroupBits) == n << 1 &&
                  OperandOf(top) >> kGroupBits < (Slot{1} << kPairBits<Slot>)) {
                // The start of this group was the last thing put on the stack: one slot for both.
                stack.At(0) = Tag(FrameKind::GroupPairUndo,
                                  n | (OperandOf(top) >> kGroupBits) << 4 |
                                      static_cast<Slot>(cursor - old) << (4 + kPairBits<Slot>));
              } else if (old && old < cursor &&
                         static_cast<Slot>(cursor - old) < kDistanceLimit<Slot>) {
                if (!stack.Reserve(1)) goto outOfMemory;
                stack.Put(Tag(FrameKind::GroupUndo, which | static_cast<Slot>(cursor - old)
                                                                << kGroupBits));
              } else {
                if (!stack.Reserve(2)) goto outOfMemory;
                stack.Put(offsetOf(slot));
                stack.Put(Tag(FrameKind::GroupUndoFull, which));
              }
              slot = reinterpret_cast<const char*>(cursor);
            }
            node = successor;
            continue;
          }
        }
        case kNoNodeStep:
          RaiseError(kErrCorruptedPointers);
          goto backtrack;
        default:  // kInvalidStep
          RaiseError(kErrMemoryCorruption);
          goto backtrack;
      }
    }

  outOfMemory:
    // Where the linear path can finish the search, frames that outgrow the stack limit are too
    // much backtracking, as a spent budget is.
    if (fMayHandOver) {
      fOverBudget = true;
    } else {
      RaiseError(kErrBacktrackMemory);
    }
    abandon = true;

  backtrack:
    // Pop frames, putting back what each one changed, until one holds something left to try.
    for (;;) {
      const Slot tag = stack.At(0);
      switch (KindOf(tag)) {
        case FrameKind::Bottom:
          settle();
          return false;
        case FrameKind::ChunkLink:
          stack.Drop(1);
          stack.LeaveChunk();
          break;
        case FrameKind::GroupUndo: {
          const Slot operand = OperandOf(tag);
          const auto n = static_cast<size_t>(operand >> 1 & 0xF);
          const char*& slot = operand & 1 ? fGroupEnd[n] : fGroupStart[n];
          slot -= operand >> kGroupBits;
          stack.Drop(1);
          break;
        }
        case FrameKind::GroupPairUndo: {
          const Slot operand = OperandOf(tag);
          const auto n = static_cast<size_t>(operand & 0xF);
          constexpr Slot kMask = (Slot{1} << kPairBits<Slot>)-1;
          fGroupStart[n] -= operand >> 4 & kMask;
          fGroupEnd[n] -= operand >> (4 + kPairBits<Slot>)&kMask;
          stack.Drop(1);
          break;
        }
        case FrameKind::GroupUndoFull: {
          const Slot operand = OperandOf(tag);
          const auto n = static_cast<size_t>(operand >> 1 & 0xF);
          (operand & 1 ? fGroupEnd[n] : fGroupStart[n]) = positionOf(stack.At(1));
          stack.Drop(2);
          break;
        }
        case FrameKind::AlternativeChoice: {
          const Slot place = stack.At(1);
          const auto next = static_cast<NodeHandle>(OperandOf(tag));
          stack.Drop(2);
          if (abandon) break;
          cursor = text + place;
          node = next;  // runs as an ALTERNATIVE: it keeps a way back when one follows it
          goto resume;
        }
        case FrameKind::AlternativeAtEnd: {
          const Slot operand = OperandOf(tag);
          stack.Drop(1);
          if (abandon) break;
          cursor = reinterpret_cast<const uint8_t*>(fGroupEnd[operand & 0xF]);
          node = static_cast<NodeHandle>(operand >> 4);
          goto resume;
        }
        case FrameKind::RepeatChoice: {
          const auto bits = static_cast<uint32_t>(OperandOf(tag));
          const bool greedy = bits & kGreedy;
          const int follow = bits & kHasFollow ? static_cast<int>(bits & 0xFF) : -1;
          const auto width = static_cast<size_t>(stack.At(1));
          const auto limit = static_cast<size_t>(stack.At(2));
          const auto place = static_cast<size_t>(stack.At(3));
          const auto next = static_cast<NodeHandle>(stack.At(4));
          if (abandon) {
            stack.Drop(5);
            break;
          }
          const size_t later =
              NextRepeatPlace(text, textLength, StepRepeatPlace(place, limit, width, greedy), limit,
                              width, greedy, follow);
          if (later != kNone) {
            stack.At(3) = static_cast<Slot>(later);
          } else {
            stack.Drop(5);
          }
          cursor = text + place;
          node = next;
          goto resume;
        }
        case FrameKind::LoopEntryUndo:
          fLoopStack[fLoopDepth] = static_cast<int32_t>(static_cast<uint32_t>(stack.At(1)));
          --fLoopDepth;
          stack.Drop(2);
          break;
        case FrameKind::IterationUndo:
          --fLoopStack[fLoopDepth];
          state.iterationStart[fLoopDepth] = stack.At(1);
          stack.Drop(2);
          break;
        case FrameKind::GreedyIteration: {
          --fLoopStack[fLoopDepth];
          state.iterationStart[fLoopDepth] = stack.At(1);
          const Slot place = stack.At(2);
          const auto loop = static_cast<NodeHandle>(OperandOf(tag));
          stack.Drop(3);
          if (abandon) break;
          // One more iteration failed: leave the loop from where it stood.
          cursor = text + place;
          stack.Put(Tag<Slot>(FrameKind::LevelUndo));  // the frame just dropped leaves room for it
          --fLoopDepth;
          node = steps[loop].next;
          goto resume;
        }
        case FrameKind::LazyExit: {
          // The exit failed; the LevelUndo above this frame has put the loop's level back.
          const Slot place = stack.At(1);
          const auto loop = static_cast<NodeHandle>(OperandOf(tag));
          stack.Drop(2);
          if (abandon) break;
          cursor = text + place;
          const int32_t level = fLoopDepth;
          uint64_t& iterationStart = state.iterationStart[level];
          stack.Put(static_cast<Slot>(iterationStart));  // in the room of the frame just dropped
          stack.Put(Tag<Slot>(FrameKind::IterationUndo));
          ++fLoopStack[level];
          iterationStart = place;
          node = inProgram(loop + LoadInt32(program + loop + kNodeHeaderSize + 8));
          goto resume;
        }
        case FrameKind::LevelUndo:
          ++fLoopDepth;
          stack.Drop(1);
          break;
      }
    }
  }
}

template bool SearchRun::RunMatcher<uint32_t>(NodeHandle);
template bool SearchRun::RunMatcher<uint64_t>(NodeHandle);
