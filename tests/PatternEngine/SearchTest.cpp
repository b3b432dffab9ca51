// The search driver: which start positions it tries (counted through the matcher state), empty
// matches and the end of the subject, ExecNext and ExecFrom offsets, the must-contain pre-check,
// and the errors 1003 to 1007 with their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Matcher.h"
#include "TestEngine.h"

namespace {

using namespace std::string_literals;

class SearchEngine : public TestEngine {
 public:
  uint64_t Attempts() { return fMatcher ? fMatcher->attempts : 0; }
  void ResetAttempts() {
    if (fMatcher) fMatcher->attempts = 0;
  }
};

// Group 0 of every match of a find-all, as "start:end" joined by spaces.
std::string Spans(TPatternEngine& engine, const std::string& subject) {
  std::string out;
  for (bool found = engine.Exec(subject); found; found = engine.ExecNext()) {
    if (!out.empty()) out += ' ';
    out +=
        std::to_string(engine.GroupStartOffset(0)) + ":" + std::to_string(engine.GroupEndOffset(0));
  }
  return out;
}

struct SkipCase {
  const char* pattern;
  const char* modifiers;
  std::string subject;
  const char* spans;  // every match of a find-all
  uint64_t attempts;  // matcher calls the find-all makes
};

TEST(Search, TriesOnlyPositionsThatCanBeginAMatch) {
  const std::vector<SkipCase> cases = {
      {"abc", "", "axxabcxa", "3:6", 3},   // each a, the last one after the match too
      {"[xy]z", "", "axbyzx", "3:5", 2},   // y, and the last x (x then b cannot begin one)
      {"$", "", "abc", "3:3", 1},          // the end only
      {"$", "m", "a\r\nb", "1:1 4:4", 3},  // the end and the line breaks
      {"z*", "", "ab", "0:0 1:1 2:2", 3},  // every position, the end included
      {"x*abc", "", "xxabd", "", 0},       // no abc: rejected before any attempt
      {"x*abc", "", "abcxabc", "0:3 3:7", 2},
      {"^ab", "", "abab", "0:2", 2},        // anchored: one attempt per search
      {"(?i)b", "", "aBcb", "1:2 3:4", 2},  // B and b, from a set of two
      {"\\d+", "", "ab12c3", "2:4 5:6", 2},
      {"(?i)http", "", "the hat HTTP", "8:12", 1},  // h or H, and only when t or T follows
      {"a+b|c", "", "aacab", "2:3 3:5", 3},         // not at the a before c
  };
  for (const SkipCase& c : cases) {
    SearchEngine e;
    e.SetMatchPath(MatchPath::Backtracker);  // attempts are the backtracker's to count
    if (*c.modifiers) e.SetModifierText(c.modifiers);
    e.SetExpression(c.pattern);
    e.Compile();
    e.ResetAttempts();
    EXPECT_EQ(Spans(e, c.subject), c.spans) << c.pattern;
    EXPECT_EQ(e.Attempts(), c.attempts) << c.pattern;
  }
}

TEST(Search, EmptyMatchesStepOnAndStopAtTheEnd) {
  TPatternEngine e;
  e.SetExpression("x*");
  EXPECT_TRUE(e.Exec(""s));
  EXPECT_EQ(e.GroupStartOffset(0), 0);
  EXPECT_EQ(e.GroupEndOffset(0), 0);
  EXPECT_FALSE(e.ExecNext());  // the offset is past the end: false, no error

  e.SetExpression("a*");
  ASSERT_TRUE(e.Exec("bab"s));
  const std::vector<std::string> expected = {"", "a", "", ""};
  const std::vector<int64_t> starts = {0, 1, 2, 3};
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(e.ExecNext()) << i;
    }
    EXPECT_EQ(e.GroupText(0), expected[i]) << i;
    EXPECT_EQ(e.GroupStartOffset(0), starts[i]) << i;
  }
  EXPECT_FALSE(e.ExecNext());
  EXPECT_EQ(e.GroupText(0), "");
}

TEST(Search, ExecFromOffsets) {
  TPatternEngine e;
  e.SetExpression("a");
  e.SetInputString("bab"s);
  EXPECT_TRUE(e.ExecFrom(2));
  EXPECT_EQ(e.GroupStartOffset(0), 1);
  EXPECT_FALSE(e.ExecFrom(3));
  EXPECT_FALSE(e.ExecFrom(5));  // past the end: no error
  e.SetExpression("$");
  EXPECT_TRUE(e.ExecFrom(4));  // the end itself
  EXPECT_EQ(e.GroupStartOffset(0), 3);
  e.SetExpression("^b");
  EXPECT_TRUE(e.ExecFrom(1));
  EXPECT_FALSE(e.ExecFrom(2));
  e.SetExpression("^a");
  EXPECT_FALSE(e.ExecFrom(2));  // the start of the subject, not of the search
}

TEST(Search, SubjectEndsAtItsFirstZeroByte) {
  TPatternEngine e;
  e.SetExpression("b");
  EXPECT_FALSE(e.Exec("a\0b"s));
  e.SetExpression("a$");
  EXPECT_TRUE(e.Exec("a\0b"s));
}

// Where the must-contain text was found is remembered between searches; a new subject of the same
// length in the same storage must not be taken for the old one.
TEST(Search, MustContainTextIsLookedForInTheSubjectAtHand) {
  SearchEngine e;
  e.SetExpression("x*abc");
  EXPECT_EQ(Spans(e, "zzabczz"), "2:5");
  e.ResetAttempts();
  EXPECT_FALSE(e.Exec("zzabdzz"s));
  EXPECT_EQ(e.Attempts(), 0u);
  EXPECT_EQ(Spans(e, "abcabcab"), "0:3 3:6");
  e.SetExpression("x*abcdefgh");  // longer texts use the shift table
  EXPECT_EQ(Spans(e, "abcdefgabcdefgh xabcdefgh"), "7:15 16:25");
}

TEST(Search, ErrorsOfTheDriver) {
  {
    TPatternEngine e;
    const EPatternError error = Caught([&] { e.ExecNext(); });
    EXPECT_EQ(error.Code, 1007);
    EXPECT_STREQ(error.what(), "TPatternEngine(exec): ExecNext Without Exec[Pos]");
  }
  {
    TPatternEngine e;
    e.SetExpression("a");
    EXPECT_FALSE(e.Exec("b"s));
    EXPECT_EQ(Caught([&] { e.ExecNext(); }).Code, 1007);  // after a search that found nothing
    EXPECT_TRUE(e.Exec("a"s));
    e.SetInputString("a"s);
    EXPECT_EQ(Caught([&] { e.ExecNext(); }).Code, 1007);  // after a new subject
  }
  {
    TPatternEngine e;
    const EPatternError error = Caught([&] { e.Exec("a"s); });
    EXPECT_EQ(error.Code, 1003);
    EXPECT_STREQ(error.what(), "TPatternEngine(exec): Not Assigned Expression Property");
  }
  {
    TestEngine e;
    e.SetExpression("a");
    e.Compile();
    e.MutableProgram()[0] = 0;
    const EPatternError error = Caught([&] { e.Exec("a"s); });
    EXPECT_EQ(error.Code, 1004);
    EXPECT_STREQ(error.what(), "TPatternEngine(exec): Corrupted Program");
  }
  {
    TPatternEngine e;
    e.SetExpression("a");
    const EPatternError error = Caught([&] { e.ExecFrom(1); });
    EXPECT_EQ(error.Code, 1005);
    EXPECT_STREQ(error.what(), "TPatternEngine(exec): No Input String Specified");
  }
  {
    TPatternEngine e;
    e.SetExpression("a");
    e.SetInputString("a"s);
    const EPatternError error = Caught([&] { e.ExecFrom(0); });
    EXPECT_EQ(error.Code, 1006);
    EXPECT_STREQ(error.what(), "TPatternEngine(exec): Offset Must Be Greater Then 0");
    EXPECT_EQ(e.LastError(), 1006);
  }
}

}  // namespace
