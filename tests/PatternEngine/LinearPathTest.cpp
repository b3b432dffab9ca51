// The linear path: which programs may take it and why the others may not, its answers against the
// backtracker's on the constructs where an automaton most easily differs (priority, groups left
// from earlier iterations, lazy and counted loops, modifiers), the handover from a backtracker
// that ran out of budget, the lazy DFA's give-up under a cache that thrashes, and runaway
// patterns that only an answer in linear time gets through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Matcher.h"
#include "TestEngine.h"

namespace {

using namespace std::string_literals;

// Every match of a find-all with all its groups (the whole match alone when the engine wants no
// groups), as "start:end" per group, "-" for unset.
std::string AllMatches(TPatternEngine& engine, const std::string& subject) {
  std::string out;
  for (bool found = engine.Exec(subject); found; found = engine.ExecNext()) {
    const int32_t last = engine.GroupsWanted() ? engine.PatternGroupCount() : 0;
    for (int32_t n = 0; n <= last; ++n) {
      const int64_t from = engine.GroupStartOffset(n), to = engine.GroupEndOffset(n);
      out += from < 0 ? "-" : std::to_string(from) + ":" + std::to_string(to);
      out += n == last ? ";" : " ";
    }
  }
  return out;
}

std::string RunOn(MatchPath path, const char* modifiers, const char* pattern,
                  const std::string& subject, bool groups = true) {
  TPatternEngine engine;
  engine.SetMatchPath(path);
  engine.SetGroupsWanted(groups);
  if (*modifiers) engine.SetModifierText(modifiers);
  engine.SetExpression(pattern);
  try {
    return AllMatches(engine, subject);
  } catch (const EPatternError& error) {
    return "error " + std::to_string(error.Code);
  }
}

// An engine whose backtracker hands over after a given number of nodes.
class BudgetEngine : public TestEngine {
 public:
  explicit BudgetEngine(int64_t nodes) {
    fMatcher = std::make_unique<MatcherState>();
    fMatcher->budgetPerByte = 1;
    fMatcher->budgetFloor = nodes;
  }
};

TEST(LinearPath, ProgramsBeyondItStayWithTheBacktrackerAndSayWhy) {
  struct Case {
    std::string pattern;
    const char* path;  // a part of the --dump line
  };
  auto nested = [](int levels) {  // lazy loops, one inside the other
    std::string pattern = "a";
    for (int level = 0; level < levels; ++level) pattern = "(" + pattern + ")+?";
    return pattern;
  };
  const std::vector<Case> cases = {
      {"(a+)+b", "match path: linear"},
      {"(ab){2,5}?c", "match path: linear"},
      {nested(10), "match path: linear"},
      {"(a)\\1", "backtracker (back-references)"},
      {"(a|b)x\\1*", "backtracker (back-references)"},
      {"(a{0,3})*", "backtracker (a loop whose body can match nothing)"},     // ALTERNATIVE cycle
      {"(a{0,3}){2,}", "backtracker (a loop whose body can match nothing)"},  // LOOP
      {"(a{0,3}b?)*?c", "backtracker (a loop whose body can match nothing)"},
      {nested(11), "backtracker (loops nested deeper than the loop stack)"},
      {"(ab){9999}", "backtracker (counted repeats too big to unroll)"},
  };
  for (const Case& c : cases) {
    TPatternEngine engine;
    engine.SetExpression(c.pattern);
    try {
      engine.Compile();
    } catch (const EPatternError& error) {
      ADD_FAILURE() << c.pattern << ": " << error.what();
      continue;
    }
    EXPECT_NE(engine.MatchPathText().find(c.path), std::string::npos)
        << c.pattern << ": " << engine.MatchPathText();
  }
  TPatternEngine forced;
  forced.SetMatchPath(MatchPath::Backtracker);
  forced.SetExpression("(a+)+b");
  forced.Compile();
  EXPECT_EQ(forced.MatchPathText(), "match path: backtracker (chosen by the caller)");
  // A case inversion that must be called keeps the DFAs out of a case-blind program.
  TPatternEngine called;
  called.SetMatchPath(MatchPath::Automatic);
  called.SetToggleCase([](uint8_t c) { return TPatternEngine::ToggleCase(c); });
  called.SetExpression("(?i)\\bab");
  called.Compile();
  EXPECT_NE(called.MatchPathText().find(
                "; no DFA (a case inversion that is called, not read from a table)"),
            std::string::npos)
      << called.MatchPathText();
}

// Where a Thompson automaton's answer could part from the backtracker's, both must agree.
TEST(LinearPath, AnswersAsTheBacktrackerDoes) {
  struct Case {
    const char* modifiers;
    const char* pattern;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {"", "(a|ab)(c|bcd)(d*)", "abcd"},  // leftmost-first, not longest
      {"", "((a)|b)+", "abab"},           // group 2 kept from an earlier iteration
      {"", "(a*?)(a*)", "aaa"},           // lazy before greedy
      {"", "(ab){2,5}?c", "abababc ababababababc"},
      {"", "((ab)+?|x)+y", "ababxaby"},
      {"", "(a|b)*?c", "ababc"},
      {"", "(.)(.)?", "abc"},
      {"", "x*", "axxb"},                           // empty matches and the step after them
      {"", "\\bfoo\\b|\\Bo", "foo foobar foo"},     // word boundaries
      {"m", "^a|b$", "a\r\nab\r\nb"},               // line starts and ends, paired separator
      {"-s", ".+", "ab\r\ncd\ref"},                 // '.' without s
      {"i", "(hel+o)+ W\\w+", "HeLLoHELLO world"},  // case ignored
      {"-g", "(a+)(b*)", "aabb"},                   // quantifiers lazy unless marked
      {"", "(a{2,3}){2}", "aaaaaaa"},
      {"", "(x(a|bc)){1,3}?y|x", "xaxbcy xbcxaxa"},
      {"", "^(\\w+\\s?)*$", "hello world foo"},
      // A thread that dies at an assertion, and a later start that passes the same assertion.
      {"", "a?$", "ab"},
      {"", "(a|)\\Z", "aab"},
  };
  for (const Case& c : cases) {
    const std::string reference = RunOn(MatchPath::Backtracker, c.modifiers, c.pattern, c.subject);
    EXPECT_EQ(RunOn(MatchPath::Linear, c.modifiers, c.pattern, c.subject), reference) << c.pattern;
    EXPECT_EQ(RunOn(MatchPath::Automatic, c.modifiers, c.pattern, c.subject), reference)
        << c.pattern;
    // Without groups, the match-end DFA answers where the program allows it.
    EXPECT_EQ(RunOn(MatchPath::Automatic, c.modifiers, c.pattern, c.subject, false),
              RunOn(MatchPath::Backtracker, c.modifiers, c.pattern, c.subject, false))
        << c.pattern;
  }
}

// An engine with its own line separators, paired separator and word characters.
class SettingsEngine : public TPatternEngine {
 public:
  SettingsEngine(MatchPath path, const char* breaks, const char* pair, const char* words) {
    SetMatchPath(path);
    if (breaks) {
      fLineBreakCharacters = breaks;
      fLineBreakSet.Clear();
      for (char c : fLineBreakCharacters) fLineBreakSet.Set(static_cast<uint8_t>(c));
    }
    if (pair) SetLinePairedSeparator(pair);
    if (words) fWordCharacters = words;
  }
};

// The DFAs answer anchors and word boundaries from what a state knows of the bytes before a place
// and from the next byte, or the two next where a paired separator is set: a line start looks two
// bytes back (a pair whose tail is no line break), a line end and '.' two bytes ahead. Every case
// must reach the match-end DFA (not a fallback) and find the backtracker's spans; the linear path
// alone (the DFA's quick "no" first) finds its groups.
TEST(LinearPath, TheDfasAnswerPositionTestsAsTheBacktrackerDoes) {
  struct Case {
    const char* modifiers;
    const char* pattern;
    std::string subject;
    const char* breaks = nullptr;  // nullptr: the engine's defaults
    const char* pair = nullptr;
    const char* words = nullptr;
  };
  const std::vector<Case> cases = {
      {"", "\\bfoo\\b|\\Bo", "foo foobar foo"},
      {"", "\\b", "ab  cd"},  // empty matches at every boundary
      {"", "\\B", "ab  c"},
      {"", "a\\b|\\ba\\w*|a\\B\\w", "a aab ba_a"},
      {"i", "\\bHTTP\\b", "http HTTPs Http"},
      {"", "\\A\\w+|\\w+\\Z|x*$", "ab cd ef xx"},
      {"", "^$", ""},
      {"m", "^\\w+$", "ab\r\ncd\n\ref\r"},
      {"m", "$|^", "a\r\n\r\nb\n\r"},  // no place between CR and LF
      {"m", "x?$", "x\r\nxx\rx"},
      {"m", "^.|.$", "cab dabab ea", "", "ab"},  // a pair and no single line breaks
      {"m-s", "^.+$", "xxab yyaab\nbzzb", "", "ab"},
      {"-s", ".+", "xxab yyaa bzzb ab", "", "ab"},
      {"m", "\\w$|^\\w", "aab bab b", "b", "ab"},  // the tail is a line break itself
      {"m", "^\\w|\\w$", "a\rb\r\nc\nd\r", "", "\r\n"},
      {"m", "^|$", "\r\n\r", "", "\r\n"},
      {"", "\\b\\w+\\b", "ab-cd e-", nullptr, nullptr, "ab-"},
      {"m", "\\b$|^\\B", "a \r\nb\n \r", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto run = [&](MatchPath path, bool groups) {
      SettingsEngine engine(path, c.breaks, c.pair, c.words);
      engine.SetGroupsWanted(groups);
      if (*c.modifiers) engine.SetModifierText(c.modifiers);
      engine.SetExpression(c.pattern);
      try {
        engine.Compile();
        if (path == MatchPath::Automatic) {
          EXPECT_NE(engine.MatchPathText().find("match-end DFA"), std::string::npos)
              << c.pattern << ": " << engine.MatchPathText();
        }
        return AllMatches(engine, c.subject);
      } catch (const EPatternError& error) {
        return "error " + std::to_string(error.Code);
      }
    };
    EXPECT_EQ(run(MatchPath::Automatic, false), run(MatchPath::Backtracker, false))
        << c.modifiers << " " << c.pattern;
    EXPECT_EQ(run(MatchPath::Linear, true), run(MatchPath::Backtracker, true))
        << c.modifiers << " " << c.pattern;
    // With the groups, the match-end DFA's span and the groups filled on it alone.
    EXPECT_EQ(run(MatchPath::Automatic, true), run(MatchPath::Backtracker, true))
        << c.modifiers << " " << c.pattern;
  }
}

// With groups wanted, the match-end DFA's span gets its groups from the filler the strategy names,
// and --dump says which; a span too long for the bit-state's visited bits goes to the simulation.
TEST(LinearPath, GroupsOnTheSpanComeFromTheFillerTheStrategyNames) {
  struct Case {
    const char* pattern;
    MatchPath path;
    const char* filler;  // a part of the --dump line
    std::string subject;
  };
  const std::string longRun = std::string(60000, 'a') + "bc";
  const std::vector<Case> cases = {
      {"a(b|c)(d+)", MatchPath::Automatic, "table walked from each start", "xacdd abd"},
      {"a(b|c)(d+)", MatchPath::GroupsByOnePassOnSpan, "filled by a one-pass table", "xacdd abd"},
      {"(a|ab)(c|bcd)(d*)", MatchPath::Automatic,
       "on the way (where two paths take a byte, the span of the match-end DFA", "abcd abcdd"},
      {"(a|ab)(c|bcd)(d*)", MatchPath::GroupsByOnePassOnSpan,
       "one-pass table (where two paths take a byte", "abcd abcdd"},
      {"(a|ab)(c|bcd)(d*)", MatchPath::GroupsByBitState, "bit-state backtracker", "abcd abcdd"},
      {"(a|ab)*(c)", MatchPath::GroupsByBitState, "bit-state backtracker", longRun},
      {"(a|ab)*(c)", MatchPath::GroupsBySimulation, "filled by the simulation", longRun},
  };
  for (const Case& c : cases) {
    TPatternEngine engine;
    engine.SetMatchPath(c.path);
    engine.SetExpression(c.pattern);
    engine.Compile();
    EXPECT_NE(engine.MatchPathText().find(c.filler), std::string::npos)
        << c.pattern << ": " << engine.MatchPathText();
    EXPECT_EQ(RunOn(c.path, "", c.pattern, c.subject),
              RunOn(MatchPath::Linear, "", c.pattern, c.subject))
        << c.pattern;
  }
}

// The one-pass walk ends each match itself: where a path to the match comes before the byte's
// (a lazy loop), where the path cannot go on (at the last match behind it, which may lie some
// bytes back), at a match with a position test, and at the subject's end; where two paths take a
// byte it goes on from the match-end DFA's span, which may end before the place it had reached.
// Where the first of two paths finds a match wherever the later one would, the first is taken
// without the DFA, and --dump names no backward pass.
TEST(LinearPath, TheOnePassWalkEndsMatchesAsTheBacktrackerDoes) {
  struct Case {
    const char* pattern;
    std::string subject;
    bool backwardPass;
  };
  const std::vector<Case> cases = {
      {"(a+?)(b*)", "aab ab b", false},
      {"(x)(yz)?", "xyq xyz xy", false},
      {"(a+)$", "aa aab aa", false},
      {"(a)(-c)?\\b", "a-x a-c a", false},
      {"(ab)+", "ababa abab", false},
      {"(a*)(b?)", "xab", false},
      {"(a|ab)(c|bcd)(d*)", "abcd abcdd", true},
      {"(x)(y(ab|ac))?", "xyad xyac", true},
      {"(ab*c|ab*)", "abbc abb", true},
      {"(\\d\\d?\\d?)(\\d*)", "12345 1 12", false},
      {"([^ ]+)(#\\w+)?", "ab#cd e# #f", false},
  };
  for (const Case& c : cases) {
    TPatternEngine engine;
    engine.SetMatchPath(MatchPath::Automatic);
    engine.SetExpression(c.pattern);
    engine.Compile();
    const std::string path = engine.MatchPathText();
    EXPECT_NE(path.find("walked from each start"), std::string::npos) << c.pattern << ": " << path;
    EXPECT_EQ(path.find("backward pass") != std::string::npos, c.backwardPass)
        << c.pattern << ": " << path;
    EXPECT_EQ(RunOn(MatchPath::Automatic, "", c.pattern, c.subject),
              RunOn(MatchPath::Backtracker, "", c.pattern, c.subject))
        << c.pattern;
  }
}

// A backtracker that runs out of budget part way through a find-all leaves the rest of each
// search to the linear path from the place it had reached, with the same answers.
TEST(LinearPath, HandoverAtAnyBudgetKeepsTheAnswers) {
  const char* pattern = "(a|ab)(c|bcd)(d*)|(x+x+)+y";
  const std::string subject = "abcd xxxxy abcdd xxxx abc";
  const std::string reference = RunOn(MatchPath::Backtracker, "", pattern, subject);
  const std::string spans = RunOn(MatchPath::Backtracker, "", pattern, subject, false);
  for (int64_t nodes = 0; nodes < 40; ++nodes) {
    BudgetEngine engine(nodes);
    engine.SetExpression(pattern);
    EXPECT_EQ(AllMatches(engine, subject), reference) << nodes;
    BudgetEngine matchEnd(nodes);  // the match-end DFA spends the same budget
    matchEnd.SetGroupsWanted(false);
    matchEnd.SetExpression(pattern);
    EXPECT_EQ(AllMatches(matchEnd, subject), spans) << nodes;
  }
}

// The lazy DFA of "[ab]*a[ab]{15}c" needs a set per suffix of sixteen letters: far more than its
// cache holds over a long subject, so it gives up and the simulation answers alone.
TEST(LinearPath, ADfaCacheThatThrashesLeavesTheAnswerToTheSimulation) {
  std::string subject;
  uint32_t seed = 12345;
  for (int i = 0; i < 100000; ++i) {
    seed = seed * 1103515245 + 12345;
    subject += (seed >> 16) & 1 ? 'a' : 'b';
  }
  subject[subject.size() - 16] = 'a';
  subject += "c";
  EXPECT_EQ(RunOn(MatchPath::Linear, "", "[ab]*a[ab]{15}c", subject), "0:100001;");
  EXPECT_EQ(RunOn(MatchPath::Automatic, "", "[ab]*a[ab]{15}c", subject, false), "0:100001;");
}

// Patterns that backtrack exponentially on a subject that almost matches: the backtracker alone
// would not finish before the universe ends, the engine's own choice answers.
TEST(LinearPath, RunawayPatternsAreAnswered) {
  struct Case {
    const char* pattern;
    std::string subject;
    const char* matches;
  };
  const std::vector<Case> cases = {
      {"(a+)+b", std::string(5000, 'a') + "!b", ""},
      {"(a|a)*b", std::string(5000, 'a') + "!b", "5001:5002 -;"},
      {"(.*a){12}x", std::string(5000, 'a') + "!x", ""},
      {"^(\\w+\\s?)*$", std::string(3000, 'a') + " ab!", ""},
      {"(.+|.+)+h", "h" + std::string(5000, 'a'), ""},
  };
  for (const Case& c : cases) {
    TPatternEngine engine;
    engine.SetExpression(c.pattern);
    EXPECT_EQ(AllMatches(engine, c.subject), c.matches) << c.pattern;
  }
}

}  // namespace
