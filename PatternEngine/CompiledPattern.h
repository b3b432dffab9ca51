// CompiledPattern: a pattern compiled once and searched from any number of threads at once.
//
// TPatternEngine::Shared() compiles the engine's pattern with its settings and hands out the
// result as a pointer to const; nothing a search does changes it. What a search needs to keep
// between calls (the backtracking stack, the DFAs' states) lives in a MatcherCache, one per
// thread. Each search borrows its subject (no copy, no terminating zero needed) and says what it
// wants: the whole match alone, or every group. A SearchStop lets the caller end a long search.
//
//   SharedPattern pattern = engine.Shared();        // once
//   MatcherCache cache;                              // per thread
//   SearchMatch match;
//   for (size_t from = 0; pattern->Search(subject, from, SearchWants::Span, cache, match) ==
//                         SearchOutcome::kMatch;
//        from = match.NextFrom()) { ... match.Start(0), match.End(0) ... }
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "PatternEngine.h"

class LazyDfa;
struct MatcherState;
struct PatternTables;

// What a search is asked for: the span of the whole match, or every group as well.
enum class SearchWants : uint8_t { Span, Groups };

enum class SearchOutcome : uint8_t { kNoMatch, kMatch, kStopped };

// A caller's request to end a search: asked every so many steps of work (a few thousand bytes or
// nodes), from the searching thread. Answering true ends the search with SearchOutcome::kStopped.
class SearchStop {
 public:
  virtual bool StopRequested() = 0;

 protected:
  ~SearchStop() = default;
};

// Where a match and its groups lie: byte offsets into the subject, -1 for a group not set.
struct SearchMatch {
  std::array<int64_t, 2 * kGroupSlots> slots{};

  int64_t Start(int n) const { return slots[static_cast<size_t>(2 * n)]; }
  int64_t End(int n) const { return slots[static_cast<size_t>(2 * n + 1)]; }
  bool Set(int n) const { return Start(n) >= 0 && End(n) >= 0; }
  std::string_view Text(std::string_view subject, int n) const {
    if (!Set(n) || End(n) <= Start(n)) return {};
    return subject.substr(static_cast<size_t>(Start(n)), static_cast<size_t>(End(n) - Start(n)));
  }
  // Where the search for the next match begins: one byte further after an empty match, or the
  // same empty match would come back.
  size_t NextFrom() const { return static_cast<size_t>(End(0)) + (End(0) == Start(0) ? 1 : 0); }
};

// One thread's scratch memory for searches; reused from search to search, with any pattern.
class MatcherCache {
 public:
  MatcherCache();
  ~MatcherCache();
  MatcherCache(const MatcherCache&) = delete;
  MatcherCache& operator=(const MatcherCache&) = delete;
  MatcherState& State() { return *fState; }

 private:
  std::unique_ptr<MatcherState> fState;
};

class CompiledPattern {
 public:
  explicit CompiledPattern(std::unique_ptr<const PatternTables> tables);
  ~CompiledPattern();

  // The leftmost match that begins at or after `from`. Errors of the search (error 1016 and the
  // checks of a damaged program) are thrown as EPatternError.
  SearchOutcome Search(std::string_view subject, size_t from, SearchWants wants,
                       MatcherCache& cache, SearchMatch& match, SearchStop* stop = nullptr) const;

  // Groups the pattern opens, group 0 not counted.
  int32_t GroupCount() const;
  // No match can contain a CR or an LF.
  bool MatchesStayWithinLines() const;
  // The program tests for the subject's start (^ without m, \A).
  bool LooksForInputStart() const;
  // Every match is found the same wherever the text around it is cut or its line ends rewritten:
  // no match is empty, none holds a CR or an LF, and no position test looks at the bytes around a
  // place (^ $ \b \B \A \Z). A harvest may then search raw bytes instead of its subject text.
  bool SearchableInPieces() const;
  // One line: which matcher answers the searches, and why (what --dump prints).
  std::string StrategyText() const;

  const PatternTables& Tables() const { return *fTables; }

 private:
  std::unique_ptr<const PatternTables> fTables;
};

// Where no match is in progress in a text read forward: every match that began before such a place
// has ended before it, and none looks at the byte there. A reader that cuts a long line asks it
// where a match may have begun, so that only a match actually in progress is held whole. It runs
// the pattern's lazy DFA of threads begun before each place (LinearPath.h), in a cache of its own.
class MatchProgress {
 public:
  explicit MatchProgress(SharedPattern pattern);
  ~MatchProgress();
  MatchProgress(const MatchProgress&) = delete;
  MatchProgress& operator=(const MatchProgress&) = delete;

  // The pattern's DFAs can run (its strategy says so); otherwise nothing here answers.
  bool Usable() const { return fUsable; }
  // Starts over at `place`, where no match is in progress; before the first Restart nothing
  // answers.
  void Restart(size_t place);
  size_t Place() const { return fPlace; }

  enum class Answer {
    kIdle,   // Place() is the first place after the last Restart or kIdle with no match in progress
    kBusy,   // Place() reached `until` with a match in progress: call again with more text
    kGaveUp  // the DFA's states do not repeat enough: no answer until the next Restart
  };
  // Goes on over `text` (the same bytes as before up to Place(), wherever they now lie) from
  // Place() to `until`, which must be below text.size(): the byte after each byte taken is read.
  Answer Advance(std::string_view text, size_t until);

 private:
  SharedPattern fPattern;
  std::unique_ptr<LazyDfa> fDfa;
  bool fUsable = false;
  size_t fPlace = 0;
  int32_t fRow = -1;  // the DFA's state at fPlace, -1 where no match is in progress
  bool fGaveUp = true;
};
