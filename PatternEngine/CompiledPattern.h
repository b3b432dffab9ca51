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
  // One line: which matcher answers the searches, and why (what --dump prints).
  std::string StrategyText() const;

  const PatternTables& Tables() const { return *fTables; }

 private:
  std::unique_ptr<const PatternTables> fTables;
};
