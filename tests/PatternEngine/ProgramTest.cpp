// The emit and link primitives on hand-built programs, in both passes.
#include <gtest/gtest.h>

#include "Program.h"
#include "TestEngine.h"

namespace {

int32_t NextField(TestEngine& e, NodeHandle node) {
  return LoadInt32(e.MutableProgram() + node + 1);
}

TEST(Program, SizingPassCountsAndWritesNothing) {
  TestEngine e;
  e.StartSizing();
  EXPECT_EQ(e.EmitNode(Opcode::LITERAL), SizingMarker);
  e.EmitByte('a');
  e.EmitByte(0);
  e.InsertNode(Opcode::BRACES, SizingMarker, kCountHeaderSize);
  e.LinkTail(SizingMarker, 42);
  e.LinkOperandTail(SizingMarker, 42);
  EXPECT_EQ(e.NextNode(SizingMarker), kNoNode);
  EXPECT_EQ(e.CountedSize(), 5 + 2 + 13);
  EXPECT_EQ(e.EmitPos(), SizingMarker);
}

TEST(Program, LinkTailFollowsTheChainAndLinksItsLastNode) {
  TestEngine e;
  e.StartProgram(64);
  const NodeHandle a = e.EmitNode(Opcode::EMPTY);
  const NodeHandle b = e.EmitNode(Opcode::EMPTY);
  const NodeHandle end = e.EmitNode(Opcode::END);
  e.LinkTail(a, b);  // a chain of one node
  EXPECT_EQ(NextField(e, a), b - a);
  e.LinkTail(a, end);  // now through a to b
  EXPECT_EQ(NextField(e, a), b - a);
  EXPECT_EQ(NextField(e, b), end - b);
  EXPECT_EQ(e.NextNode(a), b);
  EXPECT_EQ(e.NextNode(end), kNoNode);
  e.LinkTail(end, a);  // backwards links are negative
  EXPECT_EQ(NextField(e, end), a - end);
}

TEST(Program, InsertNodeMovesTheOperandAndLinkOperandTailEntersBranchesOnly) {
  TestEngine e;
  e.StartProgram(64);
  const NodeHandle operand = e.EmitNode(Opcode::LITERAL);
  e.EmitByte('x');
  e.EmitByte(0);
  e.InsertNode(Opcode::ALTERNATIVE, operand, kNodeHeaderSize);
  EXPECT_EQ(e.EmitPos(), 1 + 5 + 7);
  const uint8_t* p = e.MutableProgram();
  EXPECT_EQ(p[operand], Opcode::ALTERNATIVE);
  EXPECT_EQ(NextField(e, operand), 0);
  EXPECT_EQ(p[operand + 5], Opcode::LITERAL);
  EXPECT_EQ(p[operand + 10], 'x');

  const NodeHandle target = e.EmitNode(Opcode::END);
  e.LinkOperandTail(operand, target);  // the branch (the literal) now leads to END
  EXPECT_EQ(e.NextNode(operand + 5), target);
  EXPECT_EQ(e.NextNode(operand), kNoNode);
  e.LinkOperandTail(operand + 5, 1);  // not an ALTERNATIVE: nothing happens
  EXPECT_EQ(e.NextNode(operand + 5), target);
  e.LinkOperandTail(kNoNode, target);  // none is accepted and ignored
}

}  // namespace
