// The search driver: finds the leftmost match of a compiled pattern in a borrowed subject.
//
// A search rejects a subject that lacks the must-contain text (Horspool shifts, and the place it
// was found last is checked first), and then calls the matcher only at start positions that can
// begin a match: the start alone for an anchored program, the places of the literal first
// character (memchr), or the places whose byte is in the first-character set (a 256-entry table,
// or memchr when the set has one member) and, where the start pairs hold, whose next byte can
// follow it at the start of a match (StartPairs.cpp). The tables are the compiled pattern's, made
// once; a search allocates nothing per attempt. What answers at each place is the pattern's
// strategy (SearchStrategy, chosen when it was compiled, the same object --dump prints): the
// simulation alone where the caller forced the linear path; else the backtracker, or, where the
// DFAs can run, the match-end DFA (MatchEndAt), whose span gets its groups filled on it alone
// (FillGroups, GroupsOnSpan.h) when the caller wants them; where the pattern has a linear path,
// either spends a budget of work proportional to the subject, past which the NFA simulation
// answers the rest of the search. The state of one search lives in a
// SearchRun on the caller's stack; the engine object (TPatternEngine) and CompiledPattern::Search
// are two doors to it.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELLORAN_AVX2_SCAN 1
#endif

#include "CompiledPattern.h"
#include "LinearPath.h"
#include "Matcher.h"
#include "PatternEngine.h"

namespace {

// The pair of bytes at p (the second 0 at the end of the subject) can begin a match.
bool PairCanBegin(const uint64_t* bits, const uint8_t* p, const uint8_t* end) {
  const unsigned key = static_cast<unsigned>(p[0] | ByteAt(p + 1, end) << 8);
  return (bits[key >> 6] >> (key & 63)) & 1;
}

// The same where a byte follows p inside the subject.
bool PairCanBeginInside(const uint64_t* bits, const uint8_t* p) {
  const unsigned key = static_cast<unsigned>(p[0] | p[1] << 8);
  return (bits[key >> 6] >> (key & 63)) & 1;
}

#if defined(__SSE2__)
// Marks the bytes of a block that equal one of the eight wanted bytes.
__m128i AnyOf(__m128i block, const __m128i* wanted) {
  __m128i hits = _mm_cmpeq_epi8(block, wanted[0]);
  for (size_t i = 1; i < 8; ++i) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, wanted[i]));
  return hits;
}

// Fills the eight comparison values from a list of members; unused ones repeat the first, so
// that every block runs the same eight comparisons. With no member at all, none can match: 0
// never stands before the end.
char WantedByte(const std::array<uint8_t, 8>& few, int members, size_t i) {
  return static_cast<char>(few[static_cast<int>(i) < members ? i : 0]);
}

void SetWanted(__m128i* wanted, const std::array<uint8_t, 8>& few, int members) {
  for (size_t i = 0; i < 8; ++i) wanted[i] = _mm_set1_epi8(WantedByte(few, members, i));
}
#endif

#if defined(VELLORAN_AVX2_SCAN)
// The sixteen-place rounds of NextPairCandidate, thirty-two places a round, for processors that
// have AVX2 (asked when the program runs: the build itself targets every x86-64).
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

__attribute__((target("avx2"))) __m256i AnyOf32(__m256i block, const __m256i* wanted) {
  __m256i hits = _mm256_cmpeq_epi8(block, wanted[0]);
  for (size_t i = 1; i < 8; ++i) hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(block, wanted[i]));
  return hits;
}

// Returns the first place found, or, with found false, the place where fewer than thirty-three
// bytes are left.
__attribute__((target("avx2"))) const uint8_t* PairCandidateIn32s(const PatternTables& state,
                                                                  const uint64_t* bits,
                                                                  const uint8_t* p,
                                                                  const uint8_t* end, bool& found) {
  __m256i wanted[8], following[8];
  const bool bySecond = state.secondMembers <= static_cast<int>(state.secondFew.size());
  for (size_t i = 0; i < 8; ++i) {
    wanted[i] = _mm256_set1_epi8(WantedByte(state.firstFew, state.firstMembers, i));
    if (bySecond)
      following[i] = _mm256_set1_epi8(WantedByte(state.secondFew, state.secondMembers, i));
  }
  found = false;
  // Thirty-two places and the byte after the last: all inside the subject.
  for (; end - p > 32; p += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hits = AnyOf32(block, wanted);
    if (bySecond) {
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      hits = _mm256_and_si256(hits, AnyOf32(next, following));
    }
    for (auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(hits)); mask; mask &= mask - 1) {
      const uint8_t* const candidate = p + __builtin_ctz(mask);
      if (PairCanBeginInside(bits, candidate)) {
        found = true;
        return candidate;
      }
    }
  }
  return p;
}
#endif

// The first place from p on, before end, whose byte and the byte after it can begin a match; end
// when there is none. With at most eight possible first bytes, sixteen places are compared with
// all of them at once, and only the places that hold one are looked up in the pair table: in text
// dense with addresses the first bytes are common letters, but far rarer than the bytes between.
// When the bytes that can follow are few as well, the sixteen bytes after the places are compared
// with those too, so that a common letter followed by the wrong byte costs no look-up. Where the
// processor has AVX2, long stretches go thirty-two places a round.
const uint8_t* NextPairCandidate(const PatternTables& state, const uint64_t* bits, const uint8_t* p,
                                 const uint8_t* end) {
#if defined(__SSE2__)
  if (state.firstMembers <= static_cast<int>(state.firstFew.size())) {
#if defined(VELLORAN_AVX2_SCAN)
    if (HasAvx2() && end - p > 64) {
      bool found = false;
      p = PairCandidateIn32s(state, bits, p, end, found);
      if (found) return p;
    }
#endif
    __m128i wanted[8], following[8];
    SetWanted(wanted, state.firstFew, state.firstMembers);
    const bool bySecond = state.secondMembers <= static_cast<int>(state.secondFew.size());
    if (bySecond) SetWanted(following, state.secondFew, state.secondMembers);
    // Sixteen places and the byte after the last: all inside the subject.
    for (; end - p > 16; p += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hits = AnyOf(block, wanted);
      if (bySecond) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        hits = _mm_and_si128(hits, AnyOf(next, following));
      }
      for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask; mask &= mask - 1) {
        const uint8_t* const candidate = p + __builtin_ctz(mask);
        if (PairCanBeginInside(bits, candidate)) return candidate;
      }
    }
  }
#else
  (void)state;
#endif
  // One test for four places: '|' on their answers, not '||', keeps the loop free of branches.
  while (end - p > 4 &&
         !(int{PairCanBeginInside(bits, p)} | int{PairCanBeginInside(bits, p + 1)} |
           int{PairCanBeginInside(bits, p + 2)} | int{PairCanBeginInside(bits, p + 3)})) {
    p += 4;
  }
  while (p < end && !PairCanBegin(bits, p, end)) ++p;
  return p;
}

// The start places of the search driver, for the linear path: the same rule that SearchFrom and
// SearchCandidates apply, so that both paths try a match at exactly the same places.
class CandidateRule : public NfaStartFilter {
 public:
  CandidateRule(const PatternTables& tables, const uint8_t* text, size_t length, size_t searchStart)
      : fTables(tables), fText(text), fLength(length), fSearchStart(searchStart) {}

  bool CanBegin(size_t index) const override {
    if (fTables.anchored) return index == fSearchStart;
    if (fTables.firstChar != 0) return index < fLength && fText[index] == fTables.firstChar;
    if (fTables.pairsUsable && index < fLength)
      return PairCanBegin(fTables.pairBits.data(), fText + index, fText + fLength);
    return fTables.isFirst[ByteAt(fText + index, fText + fLength)];
  }

  size_t NextCandidate(size_t index) const override {
    if (fTables.anchored) return index <= fSearchStart ? fSearchStart : fLength + 1;
    if (fTables.firstChar != 0) {
      if (index >= fLength) return fLength + 1;
      const void* hit = std::memchr(fText + index, fTables.firstChar, fLength - index);
      return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - fText) : fLength + 1;
    }
    if (fTables.pairsUsable && index < fLength) {
      const uint8_t* p =
          NextPairCandidate(fTables, fTables.pairBits.data(), fText + index, fText + fLength);
      index = static_cast<size_t>(p - fText);
    }
    while (index <= fLength && !CanBegin(index)) ++index;
    return index;
  }

 private:
  const PatternTables& fTables;
  const uint8_t* fText;
  size_t fLength;
  size_t fSearchStart;
};

// One start place alone, for the simulation that fills the groups of a known span.
class OnePlace : public NfaStartFilter {
 public:
  explicit OnePlace(size_t place) : fPlace(place) {}
  bool CanBegin(size_t index) const override { return index == fPlace; }
  size_t NextCandidate(size_t index) const override { return index <= fPlace ? fPlace : SIZE_MAX; }

 private:
  size_t fPlace;
};

// Errors of a search through CompiledPattern: thrown as the engine object would throw them.
class ThrownErrors : public SearchErrors {
 public:
  void Raise(int32_t code) override { throw EPatternError(PatternErrorText(code), code, 0); }
};

// Errors of a search through the engine object: its (virtual) RaiseError.
class EngineErrors : public SearchErrors {
 public:
  explicit EngineErrors(TPatternEngine& engine) : fEngine(engine) {}
  void Raise(int32_t code) override { fEngine.RaiseError(code); }

 private:
  TPatternEngine& fEngine;
};

}  // namespace

// --- One search
// -----------------------------------------------------------------------------------

// Group positions are pointers, and a null one means "not set": an empty subject without storage
// (a null view) is read at a real address instead.
SearchRun::SearchRun(const PatternTables& tables, MatcherState& state, std::string_view subject,
                     SearchErrors& errors, SearchStop* stop)
    : fTextStart(subject.data() ? subject.data() : ""),
      fTextEnd(fTextStart + subject.size()),
      fTables(tables),
      fState(state),
      fErrors(errors),
      fStop(stop),
      fUntilStopCheck(stop ? kStopInterval : INT64_MAX) {
  fState.UsePattern(tables.id);
}

// A deep match gives back its memory when the search ends, however it ends.
SearchRun::~SearchRun() {
  if (fState.bytesHeld > kKeptStackBytes) fState.Trim();
}

bool SearchRun::StopAsked() {
  fUntilStopCheck = fStop ? kStopInterval : INT64_MAX;
  if (fStop && !fStopped && fStop->StopRequested()) fStopped = true;
  return fStopped;
}

bool SearchRun::SearchFrom(size_t index, bool groupsWanted) {
  const auto length = static_cast<size_t>(fTextEnd - fTextStart);
  if (index > length) return false;
  fGroupsWanted = groupsWanted;
  const char* const start = fTextStart + index;
  if (fTables.mustText != 0 && fTables.mustLength > 0 && !MustTextFrom(start)) return false;
  fLoopDepth = 0;
  fSearchStart = index;
  const SearchStrategy& strategy = fTables.strategy;
  if (strategy.SimulationOnly()) return SearchLinear(index);
  if (strategy.WithHandover()) {
    fMayHandOver = true;
    fByMatchEnd =
        strategy.dfa && (!groupsWanted || strategy.groupFill != SearchStrategy::GroupFill::kNone);
    // Checked arithmetic rather than a division per search: searches can be as short as a match.
    const auto left = static_cast<int64_t>(length - index) + 1;
    if (__builtin_mul_overflow(left, fState.budgetPerByte, &fBudget) ||
        __builtin_add_overflow(fBudget, fState.budgetFloor, &fBudget)) {
      fBudget = INT64_MAX;
    }
  }
  if (!fByMatchEnd) {
    fGroupStart = kNoGroups;
    fGroupEnd = kNoGroups;
  }
  if (fTables.anchored) return MatchAt(start);
  if (fTables.firstChar != 0) {
    for (const char* p = start; p < fTextEnd && !fStopped; ++p) {
      p = static_cast<const char*>(
          std::memchr(p, fTables.firstChar, static_cast<size_t>(fTextEnd - p)));
      if (!p) return false;
      if (MatchAt(p)) return true;
    }
    return false;
  }
  return SearchCandidates(start);
}

// Tries every position from start to the end of the subject, the end included, whose character
// (0 at the end) is in the first-character set, and whose next byte can follow it where the start
// pairs hold. A failed attempt leaves every group as it found it (the matcher puts back all it
// changed), so nothing needs clearing between attempts.
bool SearchRun::SearchCandidates(const char* start) {
  const PatternTables& tables = fTables;
  const auto* p = reinterpret_cast<const uint8_t*>(start);
  const auto* const end = reinterpret_cast<const uint8_t*>(fTextEnd);
  const uint8_t* const isFirst = tables.isFirst.data();
  if (tables.pairsUsable) {
    // One look-up tests a byte and the one after it (0 after the last byte).
    const uint64_t* const bits = tables.pairBits.data();
    for (;; ++p) {
      p = NextPairCandidate(tables, bits, p, end);
      if (p == end) return isFirst[0] && MatchAt(fTextEnd);
      if (MatchAt(reinterpret_cast<const char*>(p))) return true;
      if (fStopped) return false;
    }
  }
  const bool atEveryPlace = tables.firstMembers == 255;
  for (;; ++p) {
    if (!atEveryPlace) {
      if (tables.firstMembers == 1) {
        const void* hit = std::memchr(p, tables.firstFew[0], static_cast<size_t>(end - p));
        p = hit ? static_cast<const uint8_t*>(hit) : end;
      } else {
        while (end - p >= 4 && !(isFirst[p[0]] | isFirst[p[1]] | isFirst[p[2]] | isFirst[p[3]])) {
          p += 4;
        }
        while (p < end && !isFirst[*p]) ++p;
      }
    }
    if (p == end) return isFirst[0] && MatchAt(fTextEnd);
    if (MatchAt(reinterpret_cast<const char*>(p))) return true;
    if (fStopped) return false;
  }
}

// Whether the must-contain text occurs at or after start. The place where it was found last is
// checked first: while a caller walks on through a subject match by match, that place usually
// still lies ahead, and checking the bytes there holds whatever subject is searched now.
bool SearchRun::MustTextFrom(const char* start) {
  const std::string_view must = fTables.MustText();
  const char* const data = fTextStart;
  const auto length = static_cast<size_t>(fTextEnd - fTextStart);
  const auto from = static_cast<size_t>(start - data);
  const size_t m = must.size();
  if (fState.mustHit != SIZE_MAX) {
    const size_t hit = fState.mustHit;
    if (hit >= from && hit <= length && length - hit >= m &&
        std::memcmp(data + hit, must.data(), m) == 0) {
      return true;
    }
  }
  size_t found = std::string_view::npos;
  if (m == 1) {
    const void* hit = std::memchr(data + from, must[0], length - from);
    if (hit) found = static_cast<size_t>(static_cast<const char*>(hit) - data);
  } else {
    const auto* text = reinterpret_cast<const uint8_t*>(data);
    const auto last = static_cast<uint8_t>(must[m - 1]);
    for (size_t i = from; length >= m && i <= length - m;) {
      const uint8_t c = text[i + m - 1];
      if (c == last && std::memcmp(text + i, must.data(), m - 1) == 0) {
        found = i;
        break;
      }
      i += fTables.mustShift[c];
    }
  }
  if (found == std::string_view::npos) return false;
  fState.mustHit = found;
  return true;
}

bool SearchRun::MatchAt(const char* position) {
  if (fHandedOver || fStopped) return false;  // the linear path has answered for every later place
  ++fState.attempts;
  if (fByMatchEnd) return MatchEndAt(position);
  fCursor = position;
  if (!MatchPrim(1)) {
    if (!fOverBudget || fStopped) return false;
    // Too much backtracking: the linear path takes over from this place, which no earlier match
    // attempt has passed, and answers for the rest of the search.
    return SearchLinear(static_cast<size_t>(position - fTextStart));
  }
  fGroupStart[0] = position;
  fGroupEnd[0] = fCursor;
  return true;
}

// The whole match alone, from the match-end DFA, which reads each byte once per attempt. The bytes
// it reads count against the same budget as the backtracker's nodes; past it, or when the DFA
// gives up, the simulation answers for the rest of the search.
bool SearchRun::MatchEndAt(const char* position) {
  const auto index = static_cast<size_t>(position - fTextStart);
  OnePassWalk walk;
  if (fGroupsWanted && fTables.strategy.groupFill == SearchStrategy::GroupFill::kOnePassWalk) {
    bool found = false;
    if (WalkOnePassAt(index, walk, found)) return found;
  }
  int64_t steps = 0;
  const size_t end = fState.endDfa.MatchEndFrom(fTables.nfa, Subject(), index, steps);
  fBudget -= steps;
  fUntilStopCheck -= steps;
  if (end == LazyDfa::kEndStopped || (fUntilStopCheck < 0 && StopAsked())) {
    fStopped = true;
    return false;
  }
  if (end < LazyDfa::kEndStopped) {
    if (fGroupsWanted) return FillGroups(index, end, walk);
    fGroupStart[0] = position;
    fGroupEnd[0] = fTextStart + end;
    fWholeMatchOnly = true;
    return true;
  }
  if (end == LazyDfa::kNoEnd && fBudget >= 0) return false;
  return SearchLinear(index);
}

// The one-pass table finds the span as the match-end DFA would, its work counted the same way;
// where two paths take a byte it leaves the span to the DFA (false), and the groups are then
// filled on from where it stopped.
bool SearchRun::WalkOnePassAt(size_t index, OnePassWalk& walk, bool& found) {
  using Outcome = OnePassWalk::Outcome;
  walk = fState.spanGroups.Walk(fTables.onePass, fTables.nfa, Subject(), index, fState.slots);
  fBudget -= walk.steps;
  fUntilStopCheck -= walk.steps;
  if (walk.outcome == Outcome::kStopped || (fUntilStopCheck < 0 && StopAsked())) {
    fStopped = true;
    found = false;
    return true;
  }
  switch (walk.outcome) {
    case Outcome::kMatch:
      TakeSlots();
      found = true;
      return true;
    case Outcome::kNoMatch:
      // Past the budget the simulation answers for the rest of the search, as after the DFA.
      found = fBudget < 0 && SearchLinear(index);
      return true;
    default:
      return false;
  }
}

NfaSubject SearchRun::Subject() {
  NfaSubject subject;
  subject.text = reinterpret_cast<const uint8_t*>(fTextStart);
  subject.length = static_cast<size_t>(fTextEnd - fTextStart);
  subject.isWord = fTables.isWord.data();
  subject.lines = fTables.Lines();
  subject.toggleTable = fTables.ToggleTable();
  subject.toggle = &fTables.toggleCase;
  subject.stop = fStop;
  subject.stopped = &fStopped;
  return subject;
}

bool SearchRun::SearchLinear(size_t index) {
  fHandedOver = true;
  const NfaProgram& nfa = fTables.nfa;
  const NfaSubject subject = Subject();
  if (fTables.strategy.dfa) {
    const LazyDfa::Answer answer = fState.dfa.AnyMatchFrom(nfa, subject, index);
    if (answer == LazyDfa::Answer::kStopped) fStopped = true;
    if (answer == LazyDfa::Answer::kNoMatch || fStopped) return false;
  }
  const CandidateRule rule(fTables, subject.text, subject.length, fSearchStart);
  if (!fState.simulation.Search(nfa, subject, rule, index, fGroupsWanted, fState.slots)) {
    return false;
  }
  TakeSlots();
  return true;
}

// One filler after another, each taking what the one before could not: the one-pass table where
// it was made, the bit-state for spans short enough, and the simulation started at the span's
// start alone, which ends at the same place (it finds the backtracker's match there).
bool SearchRun::FillGroups(size_t start, size_t end, const OnePassWalk& walk) {
  using GroupFill = SearchStrategy::GroupFill;
  const NfaProgram& nfa = fTables.nfa;
  const NfaSubject subject = Subject();
  SpanGroups& fillers = fState.spanGroups;
  const GroupFill fill = fTables.strategy.groupFill;
  bool filled = false;
  if (fill == GroupFill::kOnePassWalk) {
    filled =
        fillers.OnePassAfterWalk(fTables.onePass, nfa, subject, start, end, walk, fState.slots);
  } else if (fill == GroupFill::kOnePass) {
    filled = fillers.OnePass(fTables.onePass, nfa, subject, start, end, fState.slots);
  }
  if (!filled && fill != GroupFill::kSimulation) {
    filled = fillers.BitState(nfa, subject, start, end, fState.slots);
  }
  if (!filled) {
    const OnePlace only(start);
    filled = fState.simulation.Search(nfa, subject, only, start, true, fState.slots);
    if (fStopped) return false;
  }
  if (!filled) return SearchLinear(start);  // no span the DFA gives leads here
  TakeSlots();
  return true;
}

// --- The shared pattern's door
// --------------------------------------------------------------------

SearchOutcome CompiledPattern::Search(std::string_view subject, size_t from, SearchWants wants,
                                      MatcherCache& cache, SearchMatch& match,
                                      SearchStop* stop) const {
  ThrownErrors errors;
  SearchRun run(*fTables, cache.State(), subject, errors, stop);
  const bool found = run.SearchFrom(from, wants == SearchWants::Groups);
  if (run.Stopped()) return SearchOutcome::kStopped;
  if (!found) return SearchOutcome::kNoMatch;
  const int groups = wants == SearchWants::Groups ? kGroupSlots : 1;
  match.slots.fill(-1);
  if (run.SlotsHold()) {
    const std::vector<int64_t>& slots = run.Slots();
    const size_t count = std::min(slots.size(), static_cast<size_t>(2 * groups));
    std::copy_n(slots.begin(), count, match.slots.begin());
    return SearchOutcome::kMatch;
  }
  for (int n = 0; n < groups; ++n) {
    const char* start = run.fGroupStart[static_cast<size_t>(n)];
    const char* end = run.fGroupEnd[static_cast<size_t>(n)];
    if (!start || !end) continue;
    match.slots[static_cast<size_t>(2 * n)] = start - run.fTextStart;
    match.slots[static_cast<size_t>(2 * n + 1)] = end - run.fTextStart;
  }
  return SearchOutcome::kMatch;
}

// --- The engine object's door
// ---------------------------------------------------------------------

bool TPatternEngine::Exec(std::string_view subject) {
  SetInputString(subject);
  return ExecFrom(1);
}

bool TPatternEngine::Exec(std::string&& subject) {
  SetInputString(std::move(subject));
  return ExecFrom(1);
}

bool TPatternEngine::ExecNext() {
  const char* start = fGroupStart[0];
  const char* end = fGroupEnd[0];
  if (!start || !end) {
    RaiseError(kErrExecNextWithoutExec);
    return false;
  }
  // One character further after an empty match, or the same empty match comes back.
  const size_t index = static_cast<size_t>(end - fInputString.data()) + (end == start ? 1 : 0);
  ClearGroups();
  if (!CheckProgram()) return false;
  if (!fHasInput) {
    RaiseError(kErrNoInputString);
    return false;
  }
  return SearchFrom(index, true);
}

bool TPatternEngine::ExecFrom(int32_t offset) {
  ClearGroups();
  if (!CheckProgram()) return false;
  if (!fHasInput) {
    RaiseError(kErrNoInputString);
    return false;
  }
  if (offset < 1) {
    RaiseError(kErrOffsetNotPositive);
    return false;
  }
  return SearchFrom(static_cast<size_t>(offset) - 1);
}

bool TPatternEngine::SearchFrom(size_t index, bool walkGoesOn) {
  if (index > fInputString.size()) return false;
  const CompiledPattern& pattern = CurrentPattern(walkGoesOn);
  EngineErrors errors(*this);
  SearchRun run(pattern.Tables(), *fMatcher, fInputString, errors, nullptr);
  if (!run.SearchFrom(index, fGroupsWanted)) return false;
  // The groups past the whole match were cleared before the search (ClearGroups).
  if (run.WholeMatchOnly()) {
    fGroupStart[0] = run.fGroupStart[0];
    fGroupEnd[0] = run.fGroupEnd[0];
    return true;
  }
  if (run.SlotsHold()) {
    const std::vector<int64_t>& slots = run.Slots();
    const char* const text = run.fTextStart;
    const size_t groups = std::min(slots.size() / 2, static_cast<size_t>(kGroupSlots));
    for (size_t n = 0; n < groups; ++n) {
      const int64_t from = slots[2 * n], to = slots[2 * n + 1];
      fGroupStart[n] = from < 0 ? nullptr : text + from;
      fGroupEnd[n] = to < 0 ? nullptr : text + to;
    }
    fGroupsBeyondWhole = true;
    return true;
  }
  fGroupStart = run.fGroupStart;
  fGroupEnd = run.fGroupEnd;
  fGroupsBeyondWhole = true;
  return true;
}

// Only the whole match is cleared after a search that set nothing else: clearing all the slots
// costs more than finding a short match with the DFA.
void TPatternEngine::ClearGroups() {
  fGroupStart[0] = nullptr;
  fGroupEnd[0] = nullptr;
  if (!fGroupsBeyondWhole) return;
  fGroupStart = kNoGroups;
  fGroupEnd = kNoGroups;
  fGroupsBeyondWhole = false;
}
