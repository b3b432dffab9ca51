// The engine object: creation defaults, modifier grammar, the paired separator, group reads, case
// inversion, the error table, and when the program is dropped and rebuilt.
#include <gtest/gtest.h>

#include "TestEngine.h"

namespace {

TEST(EngineObject, CreationDefaults) {
  TPatternEngine e;
  EXPECT_EQ(e.Modifiers(), kModR | kModS | kModG);
  // Indexes run from 1, so slot i - 1 holds flag i. Index 1 is kModI and index 3 is kModS, as the
  // index test below shows by changing them.
  const bool expected[] = {false, true, true, true, false, false};
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(e.ModifierFlag(i), expected[i - 1]) << i;
  EXPECT_EQ(e.SpaceCharacters(), std::string(" \t\n\r\f"));
  EXPECT_EQ(e.WordCharacters(), "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_");
  EXPECT_EQ(e.LineBreakCharacters(), "\r\n");
  EXPECT_EQ(e.LinePairedSeparator(), "\r\n");
  EXPECT_EQ(e.Expression(), "");
  // Construction compiles nothing, so there are no program bytes until a pattern is set and
  // compiled.
  EXPECT_FALSE(e.Compiled());
  EXPECT_TRUE(e.ProgramBytes().empty());
  EXPECT_EQ(e.LastError(), 0);
}

TEST(EngineObject, ModifierTextAppliesLettersInPlace) {
  struct Case {
    const char* text;
    uint32_t expected;
  };
  const Case cases[] = {
      {"", kModR | kModS | kModG},      {"-", kModR | kModS | kModG},
      {"-x", kModR | kModS | kModG},    {"I", kModI | kModR | kModS | kModG},
      {"im-sg", kModI | kModR | kModM}, {"-ig", kModR | kModS},
      {"i-i", kModR | kModS | kModG},   {"x--r", kModS | kModG | kModX},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh engine, because the text edits the flags already there instead of
    // replacing them.
    TPatternEngine e;
    e.SetModifierText(c.text);
    EXPECT_EQ(e.Modifiers(), c.expected) << c.text;
  }
}

TEST(EngineObject, ModifierTextStopsAtAForeignCharacterKeepingEarlierLetters) {
  TPatternEngine e;
  // The i is applied before z is rejected and is not rolled back, so a caller that catches the
  // error is left with changed modifiers.
  const auto error = Caught([&] { e.SetModifierText("i-z"); });
  EXPECT_EQ(error.Code, 1013);
  EXPECT_STREQ(error.what(), "Unknown error");
  EXPECT_TRUE(e.ModifierFlag(1));
  EXPECT_EQ(e.LastError(), 1013);
}

TEST(EngineObject, ModifierFlagIndexOutsideOneToSixIsError1013) {
  TPatternEngine e;
  for (int index : {0, 7, 9, -1}) {
    EXPECT_EQ(Caught([&] { e.ModifierFlag(index); }).Code, 1013) << index;
    EXPECT_EQ(Caught([&] { e.SetModifierFlag(index, true); }).Code, 1013) << index;
  }
  // The refused indexes left the flags as they were.
  EXPECT_EQ(e.Modifiers(), kModR | kModS | kModG);
  e.SetModifierFlag(1, true);
  e.SetModifierFlag(3, false);
  EXPECT_EQ(e.Modifiers(), kModI | kModR | kModG);
}

TEST(EngineObject, LinePairedSeparatorRules) {
  TestEngine e;
  e.SetExpression("a");
  e.Compile();
  // The address of the program bytes stands for the program's identity: if it stays the same after
  // a setter, the program was kept.
  const uint8_t* program = e.ProgramBytes().data();
  e.SetLinePairedSeparator("\r\n");  // the pair already set: nothing changes
  EXPECT_EQ(e.ProgramBytes().data(), program);

  e.SetLinePairedSeparator("ab");
  EXPECT_EQ(e.LinePairedSeparator(), "ab");
  // A different pair drops the compiled program at once, without waiting for the next search.
  EXPECT_TRUE(e.ProgramBytes().empty());

  // Two equal characters, three characters and a single one are all refused, and the pair set
  // before stays in force.
  for (const char* bad : {"aa", "abc", "a"}) {
    const auto error = Caught([&] { e.SetLinePairedSeparator(bad); });
    EXPECT_EQ(error.Code, 128) << bad;
    EXPECT_EQ(error.Position, 0);
    EXPECT_STREQ(error.what(),
                 "TPatternEngine(comp): LinePairedSeparator must countain two different chars or "
                 "no chars at all (pos 0)");
    EXPECT_EQ(e.LinePairedSeparator(), "ab");
  }
  e.SetLinePairedSeparator("");
  EXPECT_EQ(e.LinePairedSeparator(), "");
}

TEST(EngineObject, GroupTextOutsideTheSlotsOrWithoutSubjectIsEmpty) {
  TPatternEngine e;
  // Group 0 has no text before a search; reading it gives an empty string, not an error, and its
  // start offset is -1.
  for (int n : {-1, 0, 14, 15}) EXPECT_EQ(e.GroupText(n), "") << n;
  EXPECT_EQ(e.GroupStartOffset(0), -1);
}

TEST(EngineObject, ToggleCaseFollowsWindows1252) {
  struct Case {
    uint8_t in, out;
  };
  // Most accented pairs lie 0x20 apart, such as 0xC0 and 0xE0, but 0x8A and 0x9A differ by 0x10,
  // and 0x9F pairs with 0xFF. The signs 0xD7 and 0xF7 sit 0x20 apart among the letters yet are no
  // pair. 0xDF and 0xB5 have no capital in this code page, so they map to themselves.
  const Case cases[] = {{'a', 'A'},   {'A', 'a'},   {'z', 'Z'},   {'1', '1'},   {'_', '_'},
                        {0xC0, 0xE0}, {0xE0, 0xC0}, {0xDE, 0xFE}, {0xFE, 0xDE}, {0xD7, 0xD7},
                        {0xF7, 0xF7}, {0xDF, 0xDF}, {0x8A, 0x9A}, {0x9A, 0x8A}, {0x8C, 0x9C},
                        {0x9C, 0x8C}, {0x8E, 0x9E}, {0x9E, 0x8E}, {0x9F, 0xFF}, {0xFF, 0x9F},
                        {0xB5, 0xB5}, {0, 0},       {'@', '@'},   {'[', '['}};
  for (const auto& c : cases) EXPECT_EQ(TPatternEngine::ToggleCase(c.in), c.out) << int(c.in);
  // Toggling twice must return the starting byte for all 256 values, which also rules out two
  // bytes sharing one partner.
  for (int c = 0; c < 256; ++c) {
    const uint8_t t = TPatternEngine::ToggleCase(static_cast<uint8_t>(c));
    EXPECT_EQ(TPatternEngine::ToggleCase(t), c) << "case partners come in pairs: " << c;
  }
}

TEST(EngineObject, ErrorTextTableAndPositionSuffix) {
  struct Case {
    int32_t code;
    const char* text;
  };
  // Codes 103 and 104 share one text, so only the code tells them apart. Codes without a text of
  // their own, such as 117 and 1013, give "Unknown error".
  const Case cases[] = {
      {0, "No errors"},
      {100, "TPatternEngine(comp): Null Argument"},
      {101, "TPatternEngine(comp): Regexp Too Big"},
      {102, "TPatternEngine(comp): ParseReg Too Many ()"},
      {103, "TPatternEngine(comp): ParseReg Unmatched ()"},
      {104, "TPatternEngine(comp): ParseReg Unmatched ()"},
      {105, "TPatternEngine(comp): ParseReg Junk On End"},
      {106, "TPatternEngine(comp): *+ Operand Could Be Empty"},
      {107, "TPatternEngine(comp): Nested *?+"},
      {108, "TPatternEngine(comp): Bad Hex Digit"},
      {109, "TPatternEngine(comp): Invalid [] Range"},
      {110, "TPatternEngine(comp): Parse Atom Trailing \\"},
      {111, "TPatternEngine(comp): No Hex Code After \\x"},
      {112, "TPatternEngine(comp): Hex Code After \\x Is Too Big"},
      {113, "TPatternEngine(comp): Unmatched []"},
      {114, "TPatternEngine(comp): Internal Urp"},
      {115, "TPatternEngine(comp): ?+*{ Follows Nothing"},
      {116, "TPatternEngine(comp): Trailing \\"},
      {117, "Unknown error"},
      {119, "TPatternEngine(comp): RarseAtom Internal Disaster"},
      {122, "TPatternEngine(comp): BRACES Argument Too Big"},
      {124, "TPatternEngine(comp): BRACE Min Param Greater then Max"},
      {125, "TPatternEngine(comp): Unclosed (?#Comment)"},
      {127, "TPatternEngine(comp): Urecognized Modifier"},
      {128,
       "TPatternEngine(comp): LinePairedSeparator must countain two different chars or no chars "
       "at all"},
      {1000, "TPatternEngine(exec): RegRepeat Called Inappropriately"},
      {1001, "TPatternEngine(exec): MatchPrim Memory Corruption"},
      {1002, "TPatternEngine(exec): MatchPrim Corrupted Pointers"},
      {1003, "TPatternEngine(exec): Not Assigned Expression Property"},
      {1004, "TPatternEngine(exec): Corrupted Program"},
      {1005, "TPatternEngine(exec): No Input String Specified"},
      {1006, "TPatternEngine(exec): Offset Must Be Greater Then 0"},
      {1007, "TPatternEngine(exec): ExecNext Without Exec[Pos]"},
      {1008, "TPatternEngine(exec): GetInputString Without InputString"},
      {1011, "TPatternEngine(dump): Corrupted Opcode"},
      {1013, "Unknown error"},
      {1014, "TPatternEngine(exec): Loop Stack Exceeded"},
      {1015, "TPatternEngine(exec): Loop Without LoopEntry !"},
      {2000, "TPatternEngine(misc): Bad p-code imported"},
  };
  TPatternEngine e;
  for (const auto& c : cases) {
    EXPECT_EQ(e.ErrorText(c.code), c.text) << c.code;
    // RaiseError throws even for code 0, and each call overwrites LastError, so one engine can
    // serve the whole table.
    const auto error = Caught([&] { e.RaiseError(c.code); });
    EXPECT_EQ(error.Code, c.code);
    EXPECT_EQ(error.Position, 0);
    EXPECT_EQ(e.LastError(), c.code);
    // Only codes below 1000 carry a position: 117 reads "Unknown error (pos 0)", while 1013 reads
    // just "Unknown error".
    const std::string expected = c.code < 1000 ? std::string(c.text) + " (pos 0)" : c.text;
    EXPECT_EQ(error.Message(), expected);
  }
  // Only the beginning of this text is checked. The literal is split between the two question
  // marks because, followed by an apostrophe, they would form a trigraph for ^ in older language
  // modes.
  EXPECT_TRUE(e.ErrorText(126).starts_with(
      "TPatternEngine(comp): If you want take part in beta-testing BRACES '{min,max}' and "
      "non-greedy ops '*?', '+?', '?"
      "?' for complex cases"));
}

// A derived class can give its own texts: RaiseError asks ErrorText through the virtual table.
TEST(EngineObject, RaiseErrorUsesTheVirtualErrorText) {
  struct Localised : TPatternEngine {
    std::string ErrorText(int32_t code) const override {
      std::string text = std::to_string(code);
      text.insert(0, 1, 'E');
      return text;
    }
  } e;
  // The minimum 3 exceeds the maximum 2, which is error 124. Position 5 is the zero-based offset
  // of the closing brace. The override supplies only "E124"; the position suffix is still added to
  // it, since the code is below 1000.
  e.SetExpression("a{3,2}");
  const auto error = Caught([&] { e.Compile(); });
  EXPECT_STREQ(error.what(), "E124 (pos 5)");
}

TEST(EngineObject, SamePatternKeepsTheProgramAndANewOneDropsIt) {
  TPatternEngine e;
  e.SetExpression("ab*");
  e.Compile();
  const uint8_t* program = e.ProgramBytes().data();
  e.SetExpression("ab*");
  EXPECT_EQ(e.ProgramBytes().data(), program);
  EXPECT_TRUE(e.Compiled());
  // The explicit length 6 carries the zero byte and both z's into the call; a plain literal would
  // already end at the zero. What remains equals the current pattern, so the program is kept.
  e.SetExpression(std::string_view("ab*\0zz", 6));  // the copy ends at the first 0 byte
  EXPECT_EQ(e.ProgramBytes().data(), program);
  EXPECT_EQ(e.Expression(), "ab*");

  e.SetExpression("");
  EXPECT_FALSE(e.Compiled());
  EXPECT_TRUE(e.ProgramBytes().empty());
  // An empty pattern counts as not assigned, so Compile raises 1003 instead of building a program
  // that matches nothing but emptiness.
  const auto error = Caught([&] { e.Compile(); });
  EXPECT_EQ(error.Code, 1003);
  EXPECT_STREQ(error.what(), "TPatternEngine(exec): Not Assigned Expression Property");
}

TEST(EngineObject, CheckProgramRecompilesAfterAModifierChange) {
  TestEngine e;
  e.SetExpression("a");
  ASSERT_TRUE(e.CheckProgram());
  // Byte 0 is the program mark and the first node's header takes bytes 1 to 5, an opcode and a
  // 32-bit link, so byte 6 is the opcode of the second node.
  EXPECT_EQ(e.ProgramBytes()[6], 8);  // LITERAL
  e.SetModifierFlag(1, true);
  ASSERT_TRUE(e.CheckProgram());
  EXPECT_EQ(e.ProgramBytes()[6], 20);  // LITERAL_CI
  // The program keeps the modifiers it was compiled with, and they agree with the engine's again
  // after the rebuild.
  EXPECT_EQ(e.ProgramModifiers(), e.Modifiers());
}

TEST(EngineObject, CheckProgramReportsACorruptedMark) {
  TestEngine e;
  e.SetExpression("a");
  ASSERT_TRUE(e.CheckProgram());
  // Byte 0 holds the mark. Pattern and modifiers are unchanged, yet CheckProgram throws on the
  // damaged mark; it neither returns false nor quietly recompiles.
  e.MutableProgram()[0] = 0;
  const auto error = Caught([&] { e.CheckProgram(); });
  EXPECT_EQ(error.Code, 1004);
  EXPECT_STREQ(error.what(), "TPatternEngine(exec): Corrupted Program");
}

}  // namespace
