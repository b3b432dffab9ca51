// What the search driver and the matcher can know before they look at the subject.
//
// The pairs of characters with which a match can begin: a sharper filter than the first-character
// set for the search driver. The harvesting pattern can begin at every f, h and w of a text, but
// only an f or h followed by a t, or a w followed by a w, can really begin an address; most text
// has far more of the first kind, and every one of them costs a match attempt.
//
// The analysis over-approximates what the matcher can consume. It walks the program like the
// first-character fill, passing zero-width nodes (anchors and boundaries count as passable, loops
// as if their counts allowed anything), and for every node that consumes a first character it
// collects what the next character can be: the second character of a literal, more of a
// repetition, or the first characters of whatever follows. A program whose match can be empty, or
// that holds a back-reference, a reserved opcode, a broken chain, an unsuitable repetition operand
// or loops nested past ten levels, gets no filter at all, so that every attempt and every error
// the matcher would meet still happens where it did.
//
// The same walk gives the matcher two hints. An ALTERNATIVE whose branch cannot begin with the
// character at the cursor is passed over without a frame and without entering it (the optional
// port, query and fragment of an address, the loop that looks for one more path segment). A simple
// repetition whose successor can never begin with a character of its operand keeps no way back:
// every shorter count would leave the successor facing such a character.
#include <vector>

#include "Matcher.h"
#include "NodeDecoder.h"
#include "Program.h"

namespace {

class StartPairs {
 public:
  StartPairs(const uint8_t* program, int32_t size, const std::array<uint8_t, 256>& toggle)
      : fProgram(program), fSize(size), fToggle(toggle), fSeen(static_cast<size_t>(size)) {}

  // Whether the walks are worth making at all: the program is one the matcher can run without an
  // error, and not so large that a walk per node would cost more than the searches save.
  bool Plain() { return fSize <= kLargestProgram && ProgramIsPlain(); }

  // Per node: the characters an ALTERNATIVE's branch can begin with, and the simple repetitions
  // whose successor can never begin with a character of their operand.
  bool CollectHints(ProgramHints& hints) {
    using namespace Opcode;
    hints.branchTable.assign(static_cast<size_t>(fSize), 0);
    hints.possessive.assign(static_cast<size_t>(fSize), 0);
    hints.repeatTable.assign(static_cast<size_t>(fSize), -1);
    hints.foldedText.assign(static_cast<size_t>(fSize), -1);
    hints.tables.assign(256, 1);  // every character: the table of a branch that can be empty
    for (int32_t pos = 1; pos + kNodeHeaderSize <= fSize && fUsable; pos = After(pos)) {
      const uint8_t op = fProgram[pos];
      if (op == LITERAL_CI) {
        hints.foldedText[static_cast<size_t>(pos)] = static_cast<int32_t>(hints.tables.size());
        for (const uint8_t* t = fProgram + pos + kNodeHeaderSize; *t; ++t) {
          hints.tables.push_back(fToggle[*t]);
        }
      } else if (op == ALTERNATIVE) {
        bool canBeEmpty = false;
        const CharSet256 first = FirstFrom(pos + kNodeHeaderSize, &canBeEmpty);
        if (!canBeEmpty) {
          hints.branchTable[static_cast<size_t>(pos)] = static_cast<int32_t>(hints.tables.size());
          for (int c = 0; c < 256; ++c) hints.tables.push_back(first.Test(static_cast<uint8_t>(c)));
        }
      } else if (IsRepetition(op)) {
        const bool counted = op == BRACES || op == BRACES_LAZY;
        const CharSet256 operand = CharsOf(pos + (counted ? kCountHeaderSize : kNodeHeaderSize));
        bool canBeEmpty = false;
        const CharSet256 after = FirstFrom(Next(pos), &canBeEmpty);
        bool disjoint = !canBeEmpty;
        for (size_t w = 0; w < 4; ++w) disjoint = disjoint && !(operand.words[w] & after.words[w]);
        hints.possessive[static_cast<size_t>(pos)] = disjoint;
        hints.repeatTable[static_cast<size_t>(pos)] = static_cast<int32_t>(hints.tables.size());
        for (int c = 0; c < 256; ++c) hints.tables.push_back(operand.Test(static_cast<uint8_t>(c)));
      }
    }
    return fUsable;
  }

  bool Collect(std::array<CharSet256, 256>& pairs) {
    for (auto& row : pairs) row.Clear();
    bool reachesEnd = false;
    std::vector<Consumer> first;
    Closure(1, reachesEnd, &first);
    if (!fUsable || reachesEnd) return false;  // an empty match can begin anywhere
    for (const Consumer& c : first) {
      const CharSet256 next = Following(c);
      if (!fUsable) return false;
      for (int ch = 0; ch < 256; ++ch) {
        if (!c.chars.Test(static_cast<uint8_t>(ch))) continue;
        for (size_t w = 0; w < 4; ++w) pairs[ch].words[w] |= next.words[w];
      }
    }
    // The byte after the last character is the subject's terminating zero.
    for (auto& row : pairs) row.Set(0);
    return true;
  }

 private:
  // A node that consumes one character, and what it lets the next one be.
  struct Consumer {
    enum Kind { Single, Fixed, Repeat } kind = Single;
    CharSet256 chars;      // the first character
    NodeHandle next = 0;   // Single, Repeat: where the match goes on
    CharSet256 following;  // Fixed: the second character of a literal
    bool more = false;     // Repeat: the operand can match again
    bool leave = false;    // Repeat: the repetition can end after one
  };

  NodeHandle Next(NodeHandle node) const { return LinkedNode(fProgram, fSize, node); }
  bool Valid(NodeHandle node) const { return node > 0 && node + kNodeHeaderSize <= fSize; }

  // A linear walk over every node: no reserved opcode, no chain that ends before END, repetition
  // operands of the kinds the matcher counts, loop levels within ten.
  bool ProgramIsPlain() const {
    using namespace Opcode;
    int32_t pos = 1, depth = 0;
    bool operandNext = false;
    while (pos + kNodeHeaderSize <= fSize) {
      const uint8_t op = fProgram[pos];
      if (!OpcodeName(op)) return false;
      const bool isOperand = operandNext;
      operandNext = false;
      if (isOperand && !IsCountableNode(op)) return false;
      if (!isOperand && op != END && Next(pos) == kNoNode) return false;
      switch (op) {
        case LITERAL:
        case LITERAL_CI:
          if (pos + kNodeHeaderSize >= fSize || fProgram[pos + kNodeHeaderSize] == 0) return false;
          break;
        case BACKREF:
        case BACKREF_CI:
          return false;
        case STAR:
        case PLUS:
        case STAR_LAZY:
        case PLUS_LAZY:
        case BRACES:
        case BRACES_LAZY:
          operandNext = true;
          break;
        case LOOPENTRY:
          if (++depth > kLoopLevels) return false;
          break;
        case LOOP:
        case LOOP_LAZY:
          if (--depth < 0) return false;
          break;
        default:
          break;
      }
      pos += kNodeHeaderSize + OperandSize(fProgram, fSize, pos);
    }
    return pos == fSize && !operandNext;
  }

  // The characters a one-character node (or the first of a literal) can consume; every
  // character for ANY_BUT_LINE_BREAK, since the analysis may over-approximate.
  CharSet256 CharsOf(NodeHandle node) const {
    return AcceptedBytes(fProgram, node, [this](uint8_t c) { return fToggle[c]; });
  }

  // Walks every node reachable from start without consuming; hands each consuming node to
  // `consumers` and notes whether END can be reached.
  void Closure(NodeHandle start, bool& reachesEnd, std::vector<Consumer>* consumers) {
    using namespace Opcode;
    ++fEpoch;
    std::vector<NodeHandle> pending{start};
    auto goOn = [&](NodeHandle node) {
      if (!Valid(node)) {
        fUsable = false;
        return;
      }
      if (fSeen[static_cast<size_t>(node)] != fEpoch) pending.push_back(node);
    };
    while (!pending.empty() && fUsable) {
      const NodeHandle node = pending.back();
      pending.pop_back();
      if (fSeen[static_cast<size_t>(node)] == fEpoch) continue;
      fSeen[static_cast<size_t>(node)] = fEpoch;
      if (++fSteps > kStepBudget) fUsable = false;
      const uint8_t op = fProgram[node];
      const NodeHandle next = Next(node);
      const uint8_t* operand = fProgram + node + kNodeHeaderSize;
      switch (op) {
        case END:
          reachesEnd = true;
          break;
        case ALTERNATIVE:
          goOn(node + kNodeHeaderSize);
          if (next != kNoNode && fProgram[next] == ALTERNATIVE) goOn(next);
          break;
        case LOOP:
        case LOOP_LAZY:
          goOn(node + LoadInt32(operand + 8));
          goOn(next);
          break;
        case STAR:
        case PLUS:
        case STAR_LAZY:
        case PLUS_LAZY:
        case BRACES:
        case BRACES_LAZY: {
          const bool counted = op == BRACES || op == BRACES_LAZY;
          const int32_t minimum = counted ? LoadInt32(operand) : (op == PLUS || op == PLUS_LAZY);
          const int32_t maximum = counted ? LoadInt32(operand + 4) : RepeatUnbounded;
          const NodeHandle repeated = node + (counted ? kCountHeaderSize : kNodeHeaderSize);
          if (maximum > 0) {
            Consumer c;
            c.kind = Consumer::Repeat;
            c.chars = CharsOf(repeated);
            c.next = next;
            c.more = maximum > 1;
            c.leave = minimum <= 1;
            consumers->push_back(c);
          }
          if (minimum == 0) goOn(next);
          break;
        }
        case LITERAL:
        case LITERAL_CI: {
          Consumer c;
          c.chars = CharsOf(node);
          if (operand[1] == 0) {
            c.next = next;
          } else {
            c.kind = Consumer::Fixed;
            c.following.Set(operand[1]);
            if (op == LITERAL_CI) c.following.Set(fToggle[operand[1]]);
          }
          consumers->push_back(c);
          break;
        }
        default:
          if (IsOneByteNode(op)) {
            Consumer c;
            c.chars = CharsOf(node);
            c.next = next;
            consumers->push_back(c);
          } else {  // zero-width: anchors, boundaries, groups, EMPTY, COMMENT, JUMP_BACK, LOOPENTRY
            goOn(next);
          }
          break;
      }
    }
  }

  // Everything a match can consume first from `node` on; every character when it can end there
  // (and then canBeEmpty, when asked, is set).
  CharSet256 FirstFrom(NodeHandle node, bool* canBeEmpty = nullptr) {
    CharSet256 set;
    bool reachesEnd = false;
    std::vector<Consumer> consumers;
    if (!Valid(node)) {
      fUsable = false;
      return set;
    }
    Closure(node, reachesEnd, &consumers);
    if (reachesEnd) {
      if (canBeEmpty) *canBeEmpty = true;
      set.SetAll();
      return set;
    }
    for (const Consumer& c : consumers) {
      for (size_t w = 0; w < 4; ++w) set.words[w] |= c.chars.words[w];
    }
    return set;
  }

  static bool IsRepetition(uint8_t op) {
    using namespace Opcode;
    return op == STAR || op == PLUS || op == STAR_LAZY || op == PLUS_LAZY || op == BRACES ||
           op == BRACES_LAZY;
  }

  // The position of the node that follows this one in the buffer (its operand node, for a
  // repetition).
  int32_t After(int32_t pos) const {
    return pos + kNodeHeaderSize + OperandSize(fProgram, fSize, pos);
  }

  CharSet256 Following(const Consumer& c) {
    CharSet256 set;
    switch (c.kind) {
      case Consumer::Fixed:
        return c.following;
      case Consumer::Single:
        return FirstFrom(c.next);
      case Consumer::Repeat:
        if (c.more) set = c.chars;
        if (c.leave) {
          const CharSet256 after = FirstFrom(c.next);
          for (size_t w = 0; w < 4; ++w) set.words[w] |= after.words[w];
        }
        return set;
    }
    return set;
  }

  const uint8_t* fProgram;
  int32_t fSize;
  const std::array<uint8_t, 256>& fToggle;
  std::vector<uint32_t> fSeen;  // the walk that last visited each node
  uint32_t fEpoch = 0;
  uint64_t fSteps = 0;
  bool fUsable = true;

  static constexpr int32_t kLargestProgram = 1 << 16;
  static constexpr uint64_t kStepBudget = uint64_t{1} << 22;
};

}  // namespace

bool CollectStartPairs(const uint8_t* program, int32_t size, const std::array<uint8_t, 256>& toggle,
                       std::array<CharSet256, 256>& pairs, ProgramHints& hints) {
  StartPairs analysis(program, size, toggle);
  hints.usable = false;
  if (!analysis.Plain()) return false;
  hints.usable = analysis.CollectHints(hints);
  StartPairs pairAnalysis(program, size, toggle);
  return pairAnalysis.Collect(pairs);
}
