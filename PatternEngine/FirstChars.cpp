// The set of characters at which a match can begin, collected once per compilation.
//
// A match of a chain begins at its first node that must consume a character; nodes that consume
// nothing lead on to their successors, alternatives and repetitions fan out. The result is the
// union over every such path, so each node needs to be looked at only once: a seen-set makes the
// walk end on loops whose body can be passed without consuming, such as "(a{0,3})*", and a
// worklist instead of recursion keeps long chains of optional pieces off the native stack.
//
// A counted loop with a minimum stops the walk at its loop node, unless the body can be passed
// without consuming: the matcher ends a loop at an iteration that consumed nothing, so in
// "(a{0,}){1,}b" a match can begin with the b.
#include <vector>

#include "NodeDecoder.h"
#include "PatternEngine.h"
#include "Program.h"

void TPatternEngine::CollectFirstChars(NodeHandle start) {
  using namespace Opcode;
  const uint8_t* program = fProgram.get();
  std::vector<bool> seen(static_cast<size_t>(fProgramSize), false);
  std::vector<NodeHandle> pending{start};
  auto collectFrom = [&](NodeHandle node) {
    if (node != kNoNode) pending.push_back(node);
  };

  while (!pending.empty()) {
    NodeHandle node = pending.back();
    pending.pop_back();
    while (node != kNoNode) {
      if (seen[static_cast<size_t>(node)]) {
        // A walk that comes back to a loop node went through the body without consuming, and
        // an iteration that consumes nothing ends the loop: what follows the loop can begin here
        // too, even when its minimum was not reached.
        const uint8_t op = program[node];
        if (op != LOOP && op != LOOP_LAZY) break;
        node = NextNode(node);
        continue;
      }
      seen[static_cast<size_t>(node)] = true;
      const uint8_t op = program[node];
      const NodeHandle next = NextNode(node);
      const int32_t operand = node + kNodeHeaderSize;
      NodeHandle goOn = kNoNode;
      if (TestsFirstByte(op)) {
        // A superset is all the search driver needs: ANY_BUT_LINE_BREAK counts as every byte.
        fFirstCharSet.Add(AcceptedBytes(program, node, fToggleCase));
        break;
      }
      switch (op) {
        case END:
        case BACKREF:
        case BACKREF_CI:
          fFirstCharSet.SetAll();
          break;
        case INPUT_END:
        case LINE_END:
          fFirstCharSet.Set(0);
          if (fModifiers & kModM)
            for (char c : fLineBreakCharacters) fFirstCharSet.Set(static_cast<uint8_t>(c));
          break;
        case INPUT_START:
        case LINE_START:
        case WORD_BOUNDARY:
        case NOT_WORD_BOUNDARY:
        case EMPTY:
        case COMMENT:
        case JUMP_BACK:
        case LOOPENTRY:
          goOn = next;
          break;
        case STAR:
        case STAR_LAZY:
          collectFrom(operand);
          goOn = next;
          break;
        case PLUS:
        case PLUS_LAZY:
          collectFrom(operand);
          break;
        case BRACES:
        case BRACES_LAZY:
          collectFrom(node + kCountHeaderSize);
          if (LoadInt32(program + operand) <= 0) goOn = next;
          break;
        case LOOP:
        case LOOP_LAZY:
          collectFrom(node + LoadInt32(program + operand + 8));
          if (LoadInt32(program + operand) == 0) goOn = next;
          break;
        case ALTERNATIVE:
          if (next == kNoNode || program[next] != ALTERNATIVE) {
            goOn = operand;  // a lone alternative: its branch is the way on
          } else {
            for (NodeHandle alt = node; alt != kNoNode && program[alt] == ALTERNATIVE;
                 alt = NextNode(alt))
              collectFrom(alt + kNodeHeaderSize);
          }
          break;
        default:
          if (IsOpenGroup(op) || IsCloseGroup(op)) {
            goOn = next;
            break;
          }
          RaiseError(kErrMemoryCorruption);
          return;
      }
      node = goOn;
    }
  }
}
