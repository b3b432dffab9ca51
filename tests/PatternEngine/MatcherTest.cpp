// The matcher: every match and group of a table of patterns and subjects (run with 32-bit and with
// 64-bit backtracking frames), the loop rules, the run-time errors of hand-built programs, memory
// that runs out, and the ten million slashes that once would have overflowed the native stack.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Matcher.h"
#include "Program.h"
#include "TestEngine.h"
#include "UrlPattern.h"

namespace {

using namespace std::string_literals;

// An engine whose matcher state tests can reach: memory limit, frame width, hand-built programs.
class MatcherEngine : public TestEngine {
 public:
  using TPatternEngine::MatchPrim;
  using TPatternEngine::RegRepeat;

  MatcherState& State() {
    if (!fMatcher) fMatcher = std::make_unique<MatcherState>();
    return *fMatcher;
  }
  // Makes a hand-built program searchable as it is: no recompilation, every start a candidate.
  void FinishProgram() {
    fProgramModifiers = fModifiers;
    fCompiled = true;
    fFirstChar = 0;
    fAnchored = 0;
    fMustText = 0;
    fMustLength = 0;
    fFirstCharSet.SetAll();
  }
  void EmitInt32(int32_t value) {
    for (int i = 0; i < 4; ++i)
      EmitByte(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
  }
  void SetNext(NodeHandle node, NodeHandle target) {
    StoreInt32(MutableProgram() + node + 1, target - node);
  }
  // Places the subject bounds and the cursor as a search would, for direct MatchPrim calls.
  void PlaceCursor(size_t index) {
    fTextStart = fInputString.c_str();
    fTextEnd = fTextStart + fInputString.size();
    fCursor = fTextStart + index;
    fLoopDepth = 0;
  }
  size_t CursorIndex() const { return static_cast<size_t>(fCursor - fTextStart); }
  int32_t LoopDepth() const { return fLoopDepth; }
};

// Every match of a search as "start:end" for group 0 and each group the pattern opens ("-" when
// unset), matches separated by " | "; "none" when nothing matched.
std::string AllMatches(TPatternEngine& engine, const std::string& subject) {
  std::string out;
  for (bool found = engine.Exec(subject); found; found = engine.ExecNext()) {
    if (!out.empty()) out += " | ";
    for (int32_t n = 0; n <= engine.PatternGroupCount(); ++n) {
      if (n) out += ' ';
      if (engine.GroupStartOffset(n) < 0) {
        out += '-';
      } else {
        out += std::to_string(engine.GroupStartOffset(n)) + ":" +
               std::to_string(engine.GroupEndOffset(n));
      }
    }
  }
  return out.empty() ? "none" : out;
}

struct MatchCase {
  const char* pattern;
  const char* modifiers;  // applied with ModifierText; "" for the defaults
  std::string subject;
  const char* expected;
};

const std::vector<MatchCase> kMatchCases = {
    // Line anchors with the default separators: CR and LF, paired as CR LF.
    {"^", "m", "a\r\nb", "0:0 | 3:3"},
    {"$", "m", "a\r\nb", "1:1 | 4:4"},
    {"^b", "m", "a\rb", "2:3"},
    {"a$", "m", "a\nb", "0:1"},
    {"^", "", "a\r\nb", "0:0"},
    {"$", "", "a\r\nb", "4:4"},
    {".", "-s", "a\r\nb", "0:1 | 3:4"},
    {".", "", "a\r\nb", "0:1 | 1:2 | 2:3 | 3:4"},
    {"\\Ab", "", "ab", "none"},
    {"a\\Z", "", "aa", "1:2"},
    // Word boundaries.
    {"\\b", "", "ab cd", "0:0 | 2:2 | 3:3 | 5:5"},
    {"\\B", "", "ab", "1:1"},
    {"\\b", "", "-- ", "none"},
    // Back-references: set, unset, empty, repeated, ignoring case.
    {"(a)|b\\1", "", "b", "none"},
    {"(a)|b\\1*c", "", "bc", "0:2 -"},
    {"(a)|b\\1+c", "", "bc", "none"},
    {"(a*)b\\1c", "", "bc", "0:2 0:0"},
    {"(a*)b\\1*c", "", "bc", "0:2 0:0"},
    {"(a*)b\\1*c", "", "bd", "none"},  // once looked for the c for ever
    {"((.|\\2+a)+$a)", "", "x", "none"},
    {"(a*)b\\1{3,5}c", "", "bc", "0:2 0:0"},
    {"(ab)\\1*ab", "", "ababab", "0:6 0:2"},
    {"(ab)\\1*?ab", "", "ababab", "0:4 0:2"},
    {"(ab)\\1", "i", "abAB abAb abaB abab", "0:4 0:2 | 5:9 5:7 | 10:14 10:12 | 15:19 15:17"},
    {"(AB)\\1", "i", "abab", "0:4 0:2"},
    {"(a)\\1+", "i", "aAaAb", "0:4 0:1"},
    // Literals ignoring case turn the pattern's character only.
    {"a", "i", "aA", "0:1 | 1:2"},
    {"A", "i", "aA", "0:1 | 1:2"},
    {"a+", "i", "aAAab", "0:4"},
    // Simple repetition: greedy, lazy, counted, with and without a follow character.
    {"a{2,3}", "", "aaaa", "0:3"},
    {"a{2,3}?", "", "aaaa", "0:2 | 2:4"},
    {"a*?b", "", "aaab", "0:4"},
    {"a*ab", "", "aaab", "0:4"},
    {"a+?a", "", "aaa", "0:2"},
    {"\\d{2}", "", "1234567", "0:2 | 2:4 | 4:6"},
    {"[ab]{0}c", "", "ac", "1:2"},
    {"x.*y", "", "xayby", "0:5"},
    {"x.*?y", "", "xayby", "0:3"},
    {"x[^z]*y", "", "xayzby", "0:3"},
    {"a*", "-g", "aa", "0:0 | 1:1 | 2:2"},
    // Alternatives and groups that put positions back.
    {"(a|ab)(c|bcd)(d*)", "", "abcd", "0:4 0:1 1:4 4:4"},
    {"(a|ab){1,2}c", "", "abc", "0:3 0:2"},
    {"(a)|(b)", "", "ba", "0:1 - 0:1 | 1:2 1:2 -"},
    {"(x)?(x)?y", "", "xy", "0:2 0:1 -"},
    {"|a", "", "a", "0:0 | 1:1"},
    // Complex loops: greedy and lazy counts, siblings at one level, nesting.
    {"(ab){2,3}", "", "ababab", "0:6 4:6"},
    {"(ab){2,3}?", "", "ababab", "0:4 2:4"},
    {"(ab)*?c", "", "ababc", "0:5 2:4"},
    {"(ab)+?", "", "abab", "0:2 0:2 | 2:4 2:4"},
    {"(a|b)*c", "", "abbc", "0:4 2:3"},
    {"((a)b){2}", "", "abab", "0:4 2:4 2:3"},
    {"((ab){1,2}c){2}", "", "ababcabc", "0:8 5:8 5:7"},
    {"(a){2}(b){2}", "", "aabb", "0:4 1:2 3:4"},
    {"(.)+", "-s", "ab\ncd", "0:2 1:2 | 3:5 4:5"},
    // The mended faults: LOOPENTRY puts its counter back; an empty iteration ends the loop.
    {"(a)?\?(b)?\?c", "", "aac", "1:3 1:2 -"},
    {"(a?)(\\1)*b", "", "b", "0:1 0:0 0:0"},
    {"(a{0,3})*b", "", "aab", "0:3 2:2"},
    {"(a{0,3})+b", "", "b", "0:1 0:0"},
    {"(a{0,3}){2,}b", "", "aab", "0:3 2:2"},
    {"(a{0,3}){2,}?b", "", "aab", "0:3 2:2"},
    {"(x{0,1})*?y", "", "y", "0:1 -"},
    // Empty matches and the end of the subject.
    {"a*", "", "bab", "0:0 | 1:2 | 2:2 | 3:3"},
    {"x*", "", "", "0:0"},
    {"^ab", "", "abab", "0:2"},
    {"$", "", "", "0:0"},
    // The harvesting pattern on the texts it is made for.
    // A query value runs on over '#', which is neither white space nor '=' nor '&'.
    {kUrlPattern.data(), "", "see http://host.example:8080/a/b.html?x=1&y=2#top now",
     "4:49 4:11 4:8 11:23 15:23 23:28 28:37 28:37 30:37 37:49 41:49 -"},
    {kUrlPattern.data(), "", "http://localhost/x", "none"},
    {kUrlPattern.data(), "", "xhttp://host.example/z https://www.h.example/a",
     "1:22 1:8 1:5 8:20 12:20 - 20:22 20:22 20:22 - - - | 31:46 31:35 - 35:44 36:44 - 44:46 44:46 "
     "44:46 - - -"},
};

// Each case runs with 32-bit and with 64-bit frames, and with and without the per-program hints
// (branches passed over, repetitions without a way back, start pairs): a case function other than
// the default one turns the hints off, since the analysis would have to call it.
struct TableRun {
  bool wide;
  bool hints;
};

class MatcherTable : public ::testing::TestWithParam<TableRun> {};

TEST_P(MatcherTable, EveryMatchAndGroup) {
  for (const MatchCase& c : kMatchCases) {
    MatcherEngine engine;
    engine.State().forceWideSlots = GetParam().wide;
    if (!GetParam().hints) {
      engine.SetToggleCase([](uint8_t ch) { return TPatternEngine::ToggleCase(ch); });
    }
    if (*c.modifiers) engine.SetModifierText(c.modifiers);
    engine.SetExpression(c.pattern);
    std::string subject = c.subject;
    EXPECT_EQ(AllMatches(engine, subject), c.expected)
        << "pattern " << c.pattern << " modifiers '" << c.modifiers << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MatcherTable,
                         ::testing::Values(TableRun{false, true}, TableRun{true, true},
                                           TableRun{false, false}, TableRun{true, false}),
                         [](const auto& info) {
                           return std::string(info.param.wide ? "Wide" : "Narrow") +
                                  (info.param.hints ? "WithHints" : "WithoutHints");
                         });

// The hints must never change an answer: random patterns over a small alphabet, each searched
// with and without them, must give the same matches, groups and errors.
std::string Outcome(TPatternEngine& engine, const std::string& subject) {
  try {
    return AllMatches(engine, subject);
  } catch (const EPatternError& e) {
    return "error " + std::to_string(e.Code);
  }
}

TEST(Matcher, HintsNeverChangeAnAnswer) {
  const std::vector<std::string> atoms = {"a",    "b",      "[ab]", "[^a]", "\\d",   ".",
                                          "\\w",  "ab",     "\\b",  "^",    "$",     "(a|b)",
                                          "(a|)", "(ab|a)", "x",    "(a)",  "(\\d)", "\\1"};
  const std::vector<std::string> quantifiers = {"",   "",   "",   "*",   "+",     "?",
                                                "*?", "+?", "??", "{2}", "{0,2}", "{1,}?"};
  const std::vector<std::string> subjects = {"", "ab", "aab1 b", "ba ab\nx1", "xaab ab1a", "1a1b"};
  std::mt19937 random(4);
  int searched = 0;
  auto pick = [&random](const auto& list) { return list[random() % list.size()]; };
  for (int round = 0; round < 1000; ++round) {
    std::string pattern;
    const int pieces = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < pieces; ++i) {
      std::string piece = pick(atoms) + pick(quantifiers);
      if (random() % 5 == 0) piece = "(" + piece + pick(atoms) + ")" + pick(quantifiers);
      if (random() % 6 == 0) piece += "|";
      pattern += piece;
    }
    const char* modifiers = random() % 3 == 0 ? "i" : "";
    TPatternEngine plain, hinted;
    plain.SetToggleCase([](uint8_t ch) { return TPatternEngine::ToggleCase(ch); });
    for (TPatternEngine* e : {&plain, &hinted}) {
      if (*modifiers) e->SetModifierText(modifiers);
      e->SetExpression(pattern);
    }
    for (const std::string& subject : subjects) {
      const std::string outcome = Outcome(plain, subject);
      ASSERT_EQ(Outcome(hinted, subject), outcome)
          << "pattern " << pattern << " modifiers '" << modifiers << "' subject " << subject;
      if (outcome.rfind("error", 0) != 0) ++searched;
    }
  }
  EXPECT_GT(searched, 2000);  // most patterns compile: the comparison is not an empty one
}

std::string Nested(int levels) {
  std::string pattern;
  for (int i = 0; i < levels; ++i) pattern += '(';
  pattern += 'a';
  for (int i = 0; i < levels; ++i) pattern += "){1,2}";
  return pattern;
}

TEST(Matcher, TenNestedLoopsMatchAndAnEleventhExceedsTheLoopStack) {
  TPatternEngine ten;
  ten.SetExpression(Nested(10));
  EXPECT_TRUE(ten.Exec("xaa"s));
  EXPECT_EQ(ten.GroupText(0), "aa");

  TPatternEngine eleven;
  eleven.SetExpression(Nested(11));
  try {
    eleven.Exec("xaa"s);
    ADD_FAILURE() << "no error";
  } catch (const EPatternError& e) {
    EXPECT_EQ(e.Code, 1014);
    EXPECT_STREQ(e.what(), "TPatternEngine(exec): Loop Stack Exceeded");
  }
}

// Hand-built programs reach what the compiler never emits.
int32_t CodeOf(MatcherEngine& engine, const std::string& subject) {
  try {
    engine.Exec(subject);
  } catch (const EPatternError& e) {
    return e.Code;
  }
  return 0;
}

TEST(Matcher, RunTimeErrorsOfHandBuiltPrograms) {
  {  // a reserved opcode
    MatcherEngine e;
    e.StartProgram(1 + 5 + 5);
    const NodeHandle alt = e.EmitNode(Opcode::ALTERNATIVE);
    const NodeHandle bad = e.EmitNode(4);
    e.SetNext(alt, bad);
    e.FinishProgram();
    EXPECT_EQ(CodeOf(e, "x"), 1001);
    EXPECT_EQ(e.LastError(), 1001);
  }
  {  // a chain that ends on a node other than END
    MatcherEngine e;
    e.StartProgram(1 + 5 + 7);
    e.EmitNode(Opcode::ALTERNATIVE);
    e.EmitNode(Opcode::LITERAL);
    e.EmitByte('x');
    e.EmitByte(0);
    e.FinishProgram();
    EXPECT_EQ(CodeOf(e, "x"), 1002);
    EXPECT_EQ(CodeOf(e, "y"), 0);  // the literal fails before the chain is followed
  }
  {  // STAR over an operand that is not simple
    MatcherEngine e;
    e.StartProgram(1 + 5 + 5 + 5 + 5);
    e.EmitNode(Opcode::ALTERNATIVE);
    const NodeHandle star = e.EmitNode(Opcode::STAR);
    e.EmitNode(Opcode::ANY_BUT_LINE_BREAK);
    const NodeHandle end = e.EmitNode(Opcode::END);
    e.SetNext(star, end);
    e.FinishProgram();
    EXPECT_EQ(CodeOf(e, "ab"), 1000);
    e.SetInputString("ab"s);
    e.PlaceCursor(0);
    EXPECT_THROW(e.RegRepeat(star + kNodeHeaderSize, 5), EPatternError);
  }
  {  // LOOP without its LOOPENTRY
    MatcherEngine e;
    e.StartProgram(1 + 5 + 17 + 5);
    e.EmitNode(Opcode::ALTERNATIVE);
    const NodeHandle loop = e.EmitNode(Opcode::LOOP);
    e.EmitInt32(0);
    e.EmitInt32(1);
    e.EmitInt32(0);
    const NodeHandle end = e.EmitNode(Opcode::END);
    e.SetNext(loop, end);
    e.FinishProgram();
    try {
      e.Exec("x"s);
      ADD_FAILURE() << "no error";
    } catch (const EPatternError& error) {
      EXPECT_EQ(error.Code, 1015);
      EXPECT_STREQ(error.what(), "TPatternEngine(exec): Loop Without LoopEntry !");
    }
  }
  {  // MatchPrim given no node
    MatcherEngine e;
    e.SetExpression("a");
    e.Compile();
    e.SetInputString("a"s);
    e.PlaceCursor(0);
    EXPECT_THROW(e.MatchPrim(kNoNode), EPatternError);
    EXPECT_EQ(e.LastError(), 1002);
  }
}

TEST(Matcher, RegRepeatCountsARunAndLeavesTheCursorAfterIt) {
  MatcherEngine e;
  e.SetExpression("x[ab]*");
  e.Compile();
  e.SetInputString("abbac"s);
  e.PlaceCursor(1);
  const NodeHandle star = 1 + kNodeHeaderSize + 7;  // ALTERNATIVE, LITERAL x, then STAR
  ASSERT_EQ(e.ProgramBytes()[star], Opcode::STAR);
  EXPECT_EQ(e.RegRepeat(star + kNodeHeaderSize, 100), 3);
  EXPECT_EQ(e.CursorIndex(), 4u);
  e.PlaceCursor(0);
  EXPECT_EQ(e.RegRepeat(star + kNodeHeaderSize, 2), 2);
  EXPECT_EQ(e.CursorIndex(), 2u);
}

// A case function that counts its calls: it is asked only after an exact comparison failed.
TEST(Matcher, CaseFunctionIsAskedOnlyAfterAnExactMismatch) {
  int calls = 0;
  TPatternEngine e;
  e.SetToggleCase([&calls](uint8_t c) {
    ++calls;
    return TPatternEngine::ToggleCase(c);
  });
  e.SetModifierText("i");
  e.SetExpression("xab");
  e.Compile();
  calls = 0;
  EXPECT_TRUE(e.Exec("xab"s));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(e.Exec("xAB"s));
  EXPECT_EQ(calls, 2);
}

TEST(Matcher, AFailedMatchPutsBackTheLoopLevelAndTheGroups) {
  MatcherEngine e;
  e.SetExpression("((a)(b){1,3}?){2}c");
  EXPECT_FALSE(e.Exec("abbabbb ab"s));
  EXPECT_EQ(e.LoopDepth(), 0);
  for (int n = 0; n < 15; ++n) EXPECT_EQ(e.GroupStartOffset(n), -1) << n;
}

// An engine whose error routine records the code and returns, as a derived class may.
class QuietEngine : public MatcherEngine {
 public:
  void RaiseError(int32_t code) override { fLastError = code; }
};

TEST(Matcher, MemoryThatRunsOutIsAnErrorNotACrash) {
  const std::string subject = "http://a.example" + std::string(100000, '/');
  MatcherEngine e;
  e.SetMatchPath(MatchPath::Backtracker);  // the backtracking stack is what runs out
  e.SetExpression(kUrlPattern);
  e.State().memoryLimit = size_t{64} << 10;  // the first chunk, and no more
  try {
    e.Exec(subject);
    ADD_FAILURE() << "no error";
  } catch (const EPatternError& error) {
    EXPECT_EQ(error.Code, 1016);
    EXPECT_STREQ(error.what(), "TPatternEngine(exec): Out Of Memory For Backtracking Stack");
  }
  e.State().memoryLimit = SIZE_MAX;
  ASSERT_TRUE(e.Exec(subject));
  EXPECT_EQ(e.GroupEndOffset(0), static_cast<int64_t>(subject.size()));

  QuietEngine quiet;
  quiet.SetMatchPath(MatchPath::Backtracker);
  quiet.SetExpression(kUrlPattern);
  quiet.State().memoryLimit = size_t{64} << 10;
  EXPECT_FALSE(quiet.Exec(subject));
  EXPECT_EQ(quiet.LastError(), 1016);
  for (int n = 0; n < 15; ++n) EXPECT_EQ(quiet.GroupStartOffset(n), -1) << n;
  EXPECT_EQ(quiet.LoopDepth(), 0);
}

// The frame memory a search may use: 4 MiB, and twice the subject's length beyond that.
size_t FrameBound(const std::string& subject) {
  return (size_t{4} << 20) + 2 * subject.size();
}

// "(a|b|ab)*c" pushes frames for every letter of a run of "ab": far more memory than a subject of
// that length may have for them. The search hands over to the linear path at the bound and answers
// as the backtracker would. The shorter subject after it stays within its own, smaller bound,
// although the longer one's chunks are still held.
TEST(Matcher, FramesBeyondTheSubjectsBoundHandOverWithTheSameAnswers) {
  MatcherEngine e;
  e.SetMatchPath(MatchPath::Automatic);
  e.SetExpression("(a|b|ab)*c");
  for (const size_t pairs : {size_t{1} << 20, size_t{1} << 18}) {
    std::string subject;
    for (size_t i = 0; i < pairs; ++i) subject += "ab";
    subject += "c xabc";
    const size_t run = 2 * pairs;
    const std::string expected = "0:" + std::to_string(run + 1) + " " + std::to_string(run - 1) +
                                 ":" + std::to_string(run) + " | " + std::to_string(run + 3) + ":" +
                                 std::to_string(run + 6) + " " + std::to_string(run + 4) + ":" +
                                 std::to_string(run + 5);
    e.State().peakBytesInUse = 0;
    EXPECT_EQ(AllMatches(e, subject), expected) << pairs;
    EXPECT_LE(e.State().peakBytesInUse, FrameBound(subject)) << pairs;
  }
}

// Back-references keep a program on the backtracker alone: past the bound there is nothing to hand
// over to, and the search fails with the out-of-memory error. The same pattern matches a shorter
// subject, before and after.
TEST(Matcher, WithoutALinearPathFramesBeyondTheBoundAreTheMemoryError) {
  MatcherEngine e;
  e.SetExpression("(a|b|ab)*c\\1");
  std::string shorter, longer;
  for (int i = 0; i < 1000; ++i) shorter += "ab";
  for (int i = 0; i < (1 << 20); ++i) longer += "ab";
  shorter += "cb";
  longer += "cb";
  ASSERT_TRUE(e.Exec(shorter));
  EXPECT_EQ(e.GroupEndOffset(0), static_cast<int64_t>(shorter.size()));
  e.State().peakBytesInUse = 0;
  try {
    e.Exec(longer);
    ADD_FAILURE() << "no error";
  } catch (const EPatternError& error) {
    EXPECT_EQ(error.Code, 1016);
    EXPECT_STREQ(error.what(), "TPatternEngine(exec): Out Of Memory For Backtracking Stack");
  }
  EXPECT_LE(e.State().peakBytesInUse, FrameBound(longer));
  ASSERT_TRUE(e.Exec(shorter));
  EXPECT_EQ(e.GroupEndOffset(0), static_cast<int64_t>(shorter.size()));
}

// A binary file can hold an address followed by millions of slashes: every path segment opens
// backtracking levels, which once lived on the native stack.
TEST(Matcher, TenMillionSlashesMatchWhole) {
  const std::string subject = "see http://a.example" + std::string(10000000, '/') + " end";
  TPatternEngine e;
  e.SetExpression(kUrlPattern);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(e.Exec(subject));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("[ figures  ] ten million slashes: %.3f s\n", took.count());
  EXPECT_EQ(e.GroupStartOffset(0), 4);
  EXPECT_EQ(e.GroupEndOffset(0), 20 + 10000000);
  EXPECT_EQ(e.GroupStartOffset(8), 10000019);  // the last path segment, one slash
  EXPECT_EQ(e.GroupEndOffset(8), 10000020);
  EXPECT_FALSE(e.ExecNext());
}

}  // namespace
