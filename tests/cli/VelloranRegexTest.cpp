// velloran-regex from the outside: each case runs the binary on a subject written to a temporary
// file and compares standard output, standard error and the exit status. The long-path case feeds
// the application's URL pattern a subject with ten million slashes, where a recursive matcher
// would overflow its stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliRunner.h"
#include "UrlPattern.h"

namespace {

const std::string kBinary = VELLORAN_REGEX_BINARY;

struct Case {
  const char* name;
  std::vector<std::string> arguments;  // the subject file is appended unless useStdin
  std::string subject;
  std::string out;
  std::string err;
  int status;
  bool useStdin = false;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

CliResult runCase(const Case& c) {
  TempFolder folder;
  const std::string subject = folder.write("subject", c.subject);
  std::vector<std::string> arguments = c.arguments;
  if (c.useStdin) return runTool(kBinary, arguments, subject);
  arguments.push_back(subject);
  return runTool(kBinary, arguments);
}

// A match, then a run of "ab" far longer than the backtracker's memory for a subject of this
// length allows "(a|b|ab)*c\\1" to backtrack through.
std::string TooLongForBackReferences() {
  std::string subject = "abcb ";
  for (int i = 0; i < (1 << 20); ++i) subject += "ab";
  return subject + "cb";
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Spans of group 0 and of every group the pattern opens; '-' for a group that took no part.
      {"EmptyMatchesStepOn", {"a*"}, "bab", "0:0\n1:2\n2:2\n3:3\n", "", 0},
      {"UnsetGroupsPrintDash", {"(a)|(b)"}, "ab", "0:1 0:1 -\n1:2 - 1:2\n", "", 0},
      {"OptionalGroup", {"x(y)?"}, "xxy", "0:1 -\n1:3 2:3\n", "", 0},
      {"NothingFound", {"z"}, "abc", "", "", 1},
      {"StandardInput", {"b+"}, "abbcb", "1:3\n4:5\n", "", 0, true},
      {"DashReadsStandardInput", {"c", "-"}, "abc", "2:3\n", "", 0, true},
      {"SubjectEndsAtZeroByte", {"b"}, std::string("a\0b", 3), "", "", 1},
      {"PatternAfterDoubleDash", {"--", "-a"}, "x-a", "1:3\n", "", 0},
      // Modifiers are applied before the pattern is set, as separate or joined argument.
      {"ModifierI", {"-m", "i", "AB"}, "xaBy", "1:3\n", "", 0},
      {"ModifierJoined", {"-mi", "AB"}, "xaBy", "1:3\n", "", 0},
      {"DotWithoutS", {"-m", "-s", "a.c"}, "a\nc abc", "4:7\n", "", 0},
      {"DotWithS", {"a.c"}, "a\nc abc", "0:3\n4:7\n", "", 0},
      // --count, --bytes, --matches chosen explicitly.
      {"Count", {"--count", "a"}, "aaa", "3\n", "", 0},
      {"CountNone", {"--count", "z"}, "aaa", "0\n", "", 1},
      // The same count whether the groups are filled or not; --matches prints them either way.
      {"CountWithGroups", {"--count", "--groups", "(a)|(b)"}, "abc", "2\n", "", 0},
      {"MatchesWithGroups", {"--groups", "(a)|(b)"}, "ab", "0:1 0:1 -\n1:2 - 1:2\n", "", 0},
      {"MatchesExplicit", {"--count", "--matches", "a"}, "aa", "0:1\n1:2\n", "", 0},
      {"Bytes",
       {"--bytes", "ab*"},
       "",
       "D8 06 18 00 00 00 08 07 00 00 00 61 00 0A 0C 00 00 00 08 00 00 00 00 62 00 00 00 00 00 "
       "00\n",
       "",
       0},
      // Engine errors: the code and the engine's message on standard error, exit status 2.
      {"CompileError",
       {"(a"},
       "a",
       "",
       "error 103: TPatternEngine(comp): ParseReg Unmatched () (pos 2)\n",
       2},
      {"FollowsNothing",
       {"*a"},
       "a",
       "",
       "error 115: TPatternEngine(comp): ?+*{ Follows Nothing (pos 1)\n",
       2},
      {"BadModifier", {"-m", "q", "a"}, "a", "", "error 1013: Unknown error\n", 2},
      // A valid pattern that only the backtracker can answer, on a subject too large for its
      // memory: the matches before it, the engine's error, and a line that blames the subject.
      {"SubjectTooLargeForBackReferences",
       {"(a|b|ab)*c\\1"},
       TooLongForBackReferences(),
       "0:4 1:2\n",
       "error 1016: TPatternEngine(exec): Out Of Memory For Backtracking Stack\n"
       "velloran-regex: standard input: the subject (2097159 bytes) is too large for the "
       "backtracking memory this pattern needs; the pattern itself is valid\n",
       2,
       true},
      {"EmptyPattern",
       {""},
       "a",
       "",
       "error 1003: TPatternEngine(exec): Not Assigned Expression Property\n",
       2},
  };
  return table;
}

class VelloranRegexCase : public testing::TestWithParam<Case> {};

TEST_P(VelloranRegexCase, PrintsAndExitsAsExpected) {
  const Case& c = GetParam();
  const CliResult result = runCase(c);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Table, VelloranRegexCase, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(VelloranRegex, DumpListsProgramAndStartAnalysis) {
  const CliResult result = runTool(kBinary, {"--dump", "abc"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("LITERAL"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("first char: a"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
}

TEST(VelloranRegex, UsageErrorsExitTwo) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"--frobnicate", "a"}, {"-m"}, {"a", "file1", "file2"}}) {
    const CliResult result = runTool(kBinary, arguments);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(arguments);
    EXPECT_NE(result.err.find("velloran-regex:"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST(VelloranRegex, UnreadableFileNamesIt) {
  const CliResult result = runTool(kBinary, {"a", "/nonexistent/velloran/subject"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("/nonexistent/velloran/subject"), std::string::npos) << result.err;
}

TEST(VelloranRegex, HelpExplainsEveryMode) {
  const CliResult result = runTool(kBinary, {"--help"});
  EXPECT_EQ(result.status, 0);
  for (const char* word :
       {"-m MODIFIERS", "--matches", "--count", "--groups", "--bytes", "--dump", "error CODE"})
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
}

// An address followed by ten million path slashes: every slash opens backtracking levels under the
// URL pattern, so only a matcher whose depth is bounded by memory, not by the native stack, gets
// through. The whole match runs from "http" through the last slash.
TEST(VelloranRegex, UrlWithTenMillionSlashes) {
  TempFolder folder;
  const std::string subject = "see http://a.example" + std::string(10'000'000, '/') + " end";
  const std::string file = folder.write("slashes", subject);

  const CliResult count = runTool(kBinary, {"--count", std::string(kUrlPattern), file});
  EXPECT_EQ(count.err, "");
  EXPECT_EQ(count.out, "1\n");
  EXPECT_EQ(count.status, 0);

  const CliResult spans = runTool(kBinary, {std::string(kUrlPattern), file});
  EXPECT_EQ(spans.status, 0);
  ASSERT_FALSE(spans.out.empty()) << spans.err;
  // Group 0, then the scheme group, the host, the path groups: "http" is 4 bytes in, the last
  // slash ends at 20 + 10,000,000.
  EXPECT_EQ(spans.out.substr(0, spans.out.find(' ')), "4:10000020");
  EXPECT_EQ(spans.out.find('\n'), spans.out.size() - 1) << "exactly one match";
  EXPECT_NE(spans.out.find(" 20:10000020 "), std::string::npos) << spans.out;
}

}  // namespace

namespace {

// Every write is checked: a full device is named with its reason, a closed pipe ends quietly.
TEST(VelloranRegex, OutputThatCannotBeWrittenIsAnError) {
  TempFolder folder;
  const std::string file = folder.write("a.txt", std::string(100000, 'a'));
  for (const char* arguments : {"a \"$1\"", "--bytes a", "--dump a", "--help"}) {
    SCOPED_TRACE(arguments);
    const CliResult full = runTool(
        "/bin/sh",
        {"-c", "\"$0\" " + std::string(arguments) + " > /dev/full; echo $?", kBinary, file});
    EXPECT_EQ(full.out, "2\n");
    EXPECT_EQ(full.err, "velloran-regex: standard output: No space left on device\n");
  }
  const CliResult closed = runTool("/bin/sh", {"-c", "\"$0\" a \"$1\" | head -n 1", kBinary, file});
  EXPECT_EQ(closed.out, "0:1\n");
  EXPECT_EQ(closed.err, "");
}

}  // namespace
