// The compiled pattern shared between threads: searches that borrow a subject with nothing after
// it, span or groups asked per call, threads on one pattern, and the stop request.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CompiledPattern.h"
#include "PatternEngine.h"
#include "UrlPattern.h"

namespace {

SharedPattern Compile(const char* pattern, const char* modifiers = "") {
  TPatternEngine engine;
  if (*modifiers) engine.SetModifierText(modifiers);
  engine.SetExpression(pattern);
  return engine.Shared();
}

// Every match as "start:end" for group 0 and each group ("-" when unset), or "none".
std::string AllMatches(const CompiledPattern& pattern, std::string_view subject, SearchWants wants,
                       MatcherCache& cache) {
  std::string out;
  SearchMatch match;
  for (size_t from = 0; pattern.Search(subject, from, wants, cache, match) == SearchOutcome::kMatch;
       from = match.NextFrom()) {
    if (!out.empty()) out += " | ";
    const int groups = wants == SearchWants::Groups ? pattern.GroupCount() + 1 : 1;
    for (int n = 0; n < groups; ++n) {
      if (n) out += " ";
      out +=
          match.Set(n) ? std::to_string(match.Start(n)) + ":" + std::to_string(match.End(n)) : "-";
    }
    if (match.NextFrom() > subject.size()) break;
  }
  return out.empty() ? "none" : out;
}

// The subject is the first bytes of a longer text: what follows it must not change an answer,
// as it would for a matcher that read the byte after the end.
struct BorrowCase {
  const char* pattern;
  const char* modifiers;
  const char* text;
  size_t length;
  const char* expected;
};

const BorrowCase kBorrowCases[] = {
    {"abc", "", "abc", 2, "none"},    // a literal cut by the end
    {"ab+c?", "", "abbc", 3, "0:3"},  // a run that stops at the end
    {"b\\b", "", "abc", 2, "1:2"},    // a word ends where the subject does
    {"b\\B", "", "abc", 2, "none"},
    {"b$", "", "abc", 2, "1:2"},           // the end of the subject, not of the text
    {"^", "m", "a\r\n", 2, "0:0 | 2:2"},   // a CR at the end is a whole line end
    {"x*[ab]c|a", "", "abc", 2, "0:1"},    // start pairs: the last byte pairs with 0
    {"(a|b)*?c", "", "ababc", 4, "none"},  // the simulation and the DFAs
    {"[a-z]+d", "", "abcd", 3, "none"},    // candidate scans over 16 bytes and less
    {"([a-z]+)(\\d)", "", "abcdefghijklmnopqrstu1", 21, "none"},
    {"(a)\\1", "", "aab", 1, "none"},  // a back-reference cut by the end
};

TEST(SharedPattern, ABorrowedSubjectEndsWhereItsViewEnds) {
  for (const BorrowCase& c : kBorrowCases) {
    for (MatchPath path : {MatchPath::Backtracker, MatchPath::Linear, MatchPath::Automatic}) {
      TPatternEngine engine;
      engine.SetMatchPath(path);
      if (*c.modifiers) engine.SetModifierText(c.modifiers);
      engine.SetExpression(c.pattern);
      const SharedPattern pattern = engine.Shared();
      // A copy of exactly the subject's bytes on the heap: a read past it is an error under ASan.
      const std::string text(c.text);
      std::vector<char> exact(text.begin(), text.begin() + static_cast<ptrdiff_t>(c.length));
      MatcherCache cache;
      for (std::string_view subject :
           {std::string_view(text).substr(0, c.length), std::string_view(exact.data(), c.length)}) {
        EXPECT_EQ(AllMatches(*pattern, subject, SearchWants::Span, cache), c.expected)
            << c.pattern << " path " << static_cast<int>(path);
      }
    }
  }
}

// Span or groups is a property of the call: the same cache and pattern answer both, and a span
// search reports no groups. The answers are the engine object's.
TEST(SharedPattern, EachCallSaysWhetherItWantsTheGroups) {
  const SharedPattern pattern = Compile("(a+)(b)?");
  MatcherCache cache;
  const std::string subject = "xaab ab a";
  EXPECT_EQ(AllMatches(*pattern, subject, SearchWants::Groups, cache),
            "1:4 1:3 3:4 | 5:7 5:6 6:7 | 8:9 8:9 -");
  EXPECT_EQ(AllMatches(*pattern, subject, SearchWants::Span, cache), "1:4 | 5:7 | 8:9");
  SearchMatch match;
  ASSERT_EQ(pattern->Search(subject, 0, SearchWants::Span, cache, match), SearchOutcome::kMatch);
  EXPECT_FALSE(match.Set(1));
  EXPECT_EQ(pattern->GroupCount(), 2);
}

// Several threads search with one compiled pattern, each with its own cache, and find what one
// thread finds alone.
TEST(SharedPattern, ThreadsShareOneCompiledPattern) {
  TPatternEngine engine;
  engine.SetModifierText("-x");
  engine.SetExpression(kUrlPattern);
  const SharedPattern pattern = engine.Shared();
  std::string subject;
  for (int i = 0; i < 400; ++i) {
    subject += "see http://host" + std::to_string(i) + ".example/p?q=" + std::to_string(i * 7) +
               " and (((" + std::string(static_cast<size_t>(i % 13), '/') + ") ";
  }
  MatcherCache alone;
  const std::string expected = AllMatches(*pattern, subject, SearchWants::Groups, alone);
  const std::string spans = AllMatches(*pattern, subject, SearchWants::Span, alone);
  std::atomic<int> differences{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      MatcherCache cache;
      for (int round = 0; round < 5; ++round) {
        const SearchWants wants = (round + t) % 2 ? SearchWants::Span : SearchWants::Groups;
        if (AllMatches(*pattern, subject, wants, cache) !=
            (wants == SearchWants::Span ? spans : expected)) {
          ++differences;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(differences.load(), 0);
  EXPECT_NE(expected, "none");
  // The engine object keeps handing out the same compiled pattern until a setting changes.
  EXPECT_EQ(engine.Shared(), pattern);
  engine.SetModifierText("i");
  EXPECT_NE(engine.Shared(), pattern);
}

// A stop request that says yes after a number of questions.
class StopAfter : public SearchStop {
 public:
  explicit StopAfter(int answers) : fLeft(answers) {}
  bool StopRequested() override {
    ++asked;
    return fLeft-- <= 0;
  }
  int asked = 0;

 private:
  int fLeft;
};

// A search that would run for ages ends when the caller asks it to, on every matcher: the
// backtracker (a back-reference keeps the pattern there), the simulation, the DFAs.
TEST(SharedPattern, ALongSearchEndsWhenTheCallerAsks) {
  struct Case {
    const char* pattern;
    MatchPath path;
    SearchWants wants;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {"(a|aa)+\\1b", MatchPath::Automatic, SearchWants::Groups, std::string(200, 'a') + "!b"},
      {"(a|aa)+b", MatchPath::Linear, SearchWants::Groups, std::string(1 << 22, 'a') + "!b"},
      {"(a|aa)+b", MatchPath::Automatic, SearchWants::Span, std::string(1 << 23, 'a') + "!b"},
      {"\\b(a|aa)+b", MatchPath::Linear, SearchWants::Span, std::string(1 << 22, 'a') + "!b"},
  };
  for (const Case& c : cases) {
    TPatternEngine engine;
    engine.SetMatchPath(c.path);
    engine.SetExpression(c.pattern);
    const SharedPattern pattern = engine.Shared();
    MatcherCache cache;
    SearchMatch match;
    StopAfter stop(2);
    EXPECT_EQ(pattern->Search(c.subject, 0, c.wants, cache, match, &stop), SearchOutcome::kStopped)
        << c.pattern;
    EXPECT_EQ(stop.asked, 3) << c.pattern;
    // Without a stop the same cache answers the next search in full.
    EXPECT_EQ(pattern->Search("aab", 0, SearchWants::Span, cache, match), SearchOutcome::kMatch)
        << c.pattern;
  }
}

}  // namespace
