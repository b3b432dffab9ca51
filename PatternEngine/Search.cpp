// The search driver: Exec, ExecNext and ExecFrom find the leftmost match of the program in the
// stored subject and record it as group 0.
//
// A search checks the program (compiling it when needed), rejects a subject that lacks the
// must-contain text (Horspool shifts, and the place it was found last is checked first), and then
// calls the matcher only at start positions that can begin a match: the start alone for an
// anchored program, the places of the literal first character (memchr), or the places whose byte
// is in the first-character set (a 256-entry table, or memchr when the set has one member) and
// whose next byte can follow it at the start of a match (the start pairs of StartPairs.cpp). The
// tables live in MatcherState and are rebuilt only when the program changes them, so a search
// costs nothing per call beyond the scan itself and allocates nothing per attempt. At each of those
// places the backtracker tries a match, or, when the caller wants the whole match alone and the
// program allows it, the linear path's match-end DFA (MatchEndAt); either spends a budget of work
// proportional to the subject, past which the NFA simulation answers the rest of the search.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "LinearPath.h"
#include "Matcher.h"
#include "PatternEngine.h"

namespace {

// Marks the matcher as running inside a search (its tables are ready) and gives back the memory
// of a deep match when the search ends, however it ends.
class SearchScope {
 public:
  explicit SearchScope(MatcherState& state) : fState(state) { fState.inSearch = true; }
  ~SearchScope() {
    fState.inSearch = false;
    fState.budget = INT64_MAX;
    fState.mayHandOver = false;
    fState.overBudget = false;
    fState.handedOver = false;
    fState.byMatchEnd = false;
    if (fState.bytesHeld > kKeptStackBytes) fState.Trim();
  }
  SearchScope(const SearchScope&) = delete;
  SearchScope& operator=(const SearchScope&) = delete;

 private:
  MatcherState& fState;
};

// Rebuilds the candidate table when the first-character set has changed.
void PrepareFirstChars(MatcherState& state, const CharSet256& set) {
  if (state.firstKeyValid && state.firstKey == set) return;
  state.firstMembers = 0;
  for (int c = 0; c < 256; ++c) {
    const bool member = set.Test(static_cast<uint8_t>(c));
    state.isFirst[c] = member;
    if (member && c != 0) {
      if (state.firstMembers < static_cast<int>(state.firstFew.size())) {
        state.firstFew[state.firstMembers] = static_cast<uint8_t>(c);
      }
      ++state.firstMembers;
    }
  }
  state.firstKey = set;
  state.firstKeyValid = true;
  state.pairBitsValid = false;
}

// Merges the first-character table and the start pairs into one table of 65536 bits.
void PreparePairBits(MatcherState& state) {
  if (state.pairBitsValid) return;
  state.pairBits.assign(65536 / 64, 0);
  CharSet256 seconds;
  for (int first = 0; first < 256; ++first) {
    if (!state.isFirst[first]) continue;
    for (int second = 0; second < 256; ++second) {
      if (!state.pairs[first].Test(static_cast<uint8_t>(second))) continue;
      const unsigned key = static_cast<unsigned>(first | second << 8);
      state.pairBits[key >> 6] |= uint64_t{1} << (key & 63);
      if (first != 0) seconds.Set(static_cast<uint8_t>(second));
    }
  }
  state.secondMembers = 0;
  for (int c = 0; c < 256; ++c) {
    if (!seconds.Test(static_cast<uint8_t>(c))) continue;
    if (state.secondMembers < static_cast<int>(state.secondFew.size())) {
      state.secondFew[static_cast<size_t>(state.secondMembers)] = static_cast<uint8_t>(c);
    }
    ++state.secondMembers;
  }
  state.pairBitsValid = true;
}

// Whether the linear path's DFAs can answer for the current program and settings.
bool DfaCanRun(const LinearPath& linear, const MatcherState& state) {
  return linear.closuresFixed && (!linear.folds || state.toggleByTable);
}

bool PairCanBegin(const uint64_t* bits, const uint8_t* p) {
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
void SetWanted(__m128i* wanted, const std::array<uint8_t, 8>& few, int members) {
  for (size_t i = 0; i < 8; ++i) {
    const int member = static_cast<int>(i) < members ? static_cast<int>(i) : 0;
    wanted[i] = _mm_set1_epi8(static_cast<char>(few[static_cast<size_t>(member)]));
  }
}
#endif

// The first place from p on, before end, whose byte and the byte after it can begin a match; end
// when there is none. With at most eight possible first bytes, sixteen places are compared with
// all of them at once, and only the places that hold one are looked up in the pair table: in text
// dense with addresses the first bytes are common letters, but far rarer than the bytes between.
// When the bytes that can follow are few as well, the sixteen bytes after the places are compared
// with those too, so that a common letter followed by the wrong byte costs no look-up.
const uint8_t* NextPairCandidate(const MatcherState& state, const uint64_t* bits, const uint8_t* p,
                                 const uint8_t* end) {
#if defined(__SSE2__)
  if (state.firstMembers <= static_cast<int>(state.firstFew.size())) {
    __m128i wanted[8], following[8];
    SetWanted(wanted, state.firstFew, state.firstMembers);
    const bool bySecond = state.secondMembers <= static_cast<int>(state.secondFew.size());
    if (bySecond) SetWanted(following, state.secondFew, state.secondMembers);
    for (; end - p >= 16; p += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hits = AnyOf(block, wanted);
      if (bySecond) {
        // The byte after the last place is at most the terminating zero at end.
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        hits = _mm_and_si128(hits, AnyOf(next, following));
      }
      for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask; mask &= mask - 1) {
        const uint8_t* const candidate = p + __builtin_ctz(mask);
        if (PairCanBegin(bits, candidate)) return candidate;
      }
    }
  }
#else
  (void)state;
#endif
  // One test for four places: '|' on their answers, not '||', keeps the loop free of branches.
  while (end - p >= 4 && !(int{PairCanBegin(bits, p)} | int{PairCanBegin(bits, p + 1)} |
                           int{PairCanBegin(bits, p + 2)} | int{PairCanBegin(bits, p + 3)})) {
    p += 4;
  }
  while (p < end && !PairCanBegin(bits, p)) ++p;
  return p;
}

// Rebuilds the Horspool shifts when the must-contain text has changed.
void PrepareMustText(MatcherState& state, std::string_view must) {
  if (state.mustKey == must) return;
  state.mustKey.assign(must);
  const size_t m = must.size();
  state.mustShift.fill(static_cast<uint32_t>(m));
  for (size_t i = 0; i + 1 < m; ++i) {
    state.mustShift[static_cast<uint8_t>(must[i])] = static_cast<uint32_t>(m - 1 - i);
  }
  state.mustHit = SIZE_MAX;
}

}  // namespace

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
  return SearchFrom(index);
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

bool TPatternEngine::SearchFrom(size_t index) {
  const size_t length = fInputString.size();
  if (index > length) return false;
  const char* const data = fInputString.c_str();
  const char* const start = data + index;
  PrepareMatcher();
  if (fMustText != 0 && fMustLength > 0 && !MustTextFrom(start)) return false;
  fTextStart = data;
  fTextEnd = data + length;
  fLoopDepth = 0;
  fSearchStart = index;
  SearchScope scope(*fMatcher);
  if (const LinearPath* linear = PrepareLinearPath()) {
    if (fMatchPath == MatchPath::Linear) return SearchLinear(index);
    MatcherState& state = *fMatcher;
    state.mayHandOver = true;
    state.byMatchEnd = !fGroupsWanted && DfaCanRun(*linear, state);
    // Checked arithmetic rather than a division per search: searches can be as short as a match.
    const auto left = static_cast<int64_t>(length - index) + 1;
    if (__builtin_mul_overflow(left, state.budgetPerByte, &state.budget) ||
        __builtin_add_overflow(state.budget, state.budgetFloor, &state.budget)) {
      state.budget = INT64_MAX;
    }
  }
  if (fAnchored) return MatchAt(start);
  if (fFirstChar != 0) {
    for (const char* p = start; p < fTextEnd; ++p) {
      p = static_cast<const char*>(std::memchr(p, fFirstChar, static_cast<size_t>(fTextEnd - p)));
      if (!p) return false;
      if (MatchAt(p)) return true;
    }
    return false;
  }
  return SearchCandidates(start);
}

// Tries every position from start to the end of the subject, the end included, whose character
// (0 at the end) is in the first-character set. A failed attempt leaves every group as it found
// it (the matcher puts back all it changed), so nothing needs clearing between attempts.
bool TPatternEngine::SearchCandidates(const char* start) {
  MatcherState& state = *fMatcher;
  PrepareFirstChars(state, fFirstCharSet);
  const auto* p = reinterpret_cast<const uint8_t*>(start);
  const auto* const end = reinterpret_cast<const uint8_t*>(fTextEnd);
  const uint8_t* const isFirst = state.isFirst.data();
  const bool atEveryPlace = state.firstMembers == 255 && !state.pairsUsable;
  const bool byPairs = state.pairsUsable;
  if (byPairs) {
    // One look-up tests a byte and the one after it (the terminating zero after the last byte).
    PreparePairBits(state);
    const uint64_t* const bits = state.pairBits.data();
    for (;; ++p) {
      p = NextPairCandidate(state, bits, p, end);
      if (p == end) return isFirst[0] && MatchAt(fTextEnd);
      if (MatchAt(reinterpret_cast<const char*>(p))) return true;
    }
  }
  for (;; ++p) {
    while (!atEveryPlace) {
      if (state.firstMembers == 1) {
        const void* hit = std::memchr(p, state.firstFew[0], static_cast<size_t>(end - p));
        p = hit ? static_cast<const uint8_t*>(hit) : end;
      } else {
        while (end - p >= 4 && !(isFirst[p[0]] | isFirst[p[1]] | isFirst[p[2]] | isFirst[p[3]])) {
          p += 4;
        }
        while (p < end && !isFirst[*p]) ++p;
      }
      // The byte after the candidate (the terminating zero at the last one) must be able to
      // follow it at the start of a match.
      if (p == end || !byPairs || state.pairs[*p].Test(p[1])) break;
      ++p;
    }
    if (p == end) return isFirst[0] && MatchAt(fTextEnd);
    if (MatchAt(reinterpret_cast<const char*>(p))) return true;
  }
}

// Whether the must-contain text occurs at or after start. The place where it was found last is
// checked first: while a search walks on through a subject with ExecNext, that place usually
// still lies ahead, and checking the bytes there holds whatever subject is stored now.
bool TPatternEngine::MustTextFrom(const char* start) {
  MatcherState& state = *fMatcher;
  const std::string_view must(reinterpret_cast<const char*>(fProgram.get()) + fMustText,
                              static_cast<size_t>(fMustLength));
  PrepareMustText(state, must);
  const char* const data = fInputString.data();
  const size_t length = fInputString.size();
  const size_t from = static_cast<size_t>(start - data);
  const size_t m = must.size();
  if (state.mustHit != SIZE_MAX) {
    const size_t hit = state.mustHit;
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
      i += state.mustShift[c];
    }
  }
  if (found == std::string_view::npos) return false;
  state.mustHit = found;
  return true;
}

bool TPatternEngine::MatchAt(const char* position) {
  if (!fMatcher) PrepareMatcher();
  MatcherState& state = *fMatcher;
  if (state.handedOver) return false;  // the linear path has answered for every later place
  ++state.attempts;
  if (state.byMatchEnd) return MatchEndAt(position);
  fCursor = position;
  if (!MatchPrim(1)) {
    if (!state.overBudget) return false;
    // Too much backtracking: the linear path takes over from this place, which no earlier match
    // attempt has passed, and answers for the rest of the search.
    state.handedOver = true;
    return SearchLinear(static_cast<size_t>(position - fInputString.data()));
  }
  fGroupStart[0] = position;
  fGroupEnd[0] = fCursor;
  return true;
}

// The whole match alone, from the match-end DFA, which reads each byte once per attempt. The bytes
// it reads count against the same budget as the backtracker's nodes; past it, or when the DFA
// gives up, the simulation answers for the rest of the search.
bool TPatternEngine::MatchEndAt(const char* position) {
  MatcherState& state = *fMatcher;
  LinearPath& linear = *fLinear;
  const char* const data = fInputString.data();
  const auto index = static_cast<size_t>(position - data);
  int64_t steps = 0;
  const size_t end = linear.endDfa.MatchEndFrom(
      linear.nfa, state.toggleByTable ? state.toggle.data() : nullptr,
      reinterpret_cast<const uint8_t*>(data), fInputString.size(), index, steps);
  state.budget -= steps;
  if (end < LazyDfa::kEndGaveUp) {
    fGroupStart[0] = position;
    fGroupEnd[0] = data + end;
    return true;
  }
  if (end == LazyDfa::kNoEnd && state.budget >= 0) return false;
  state.handedOver = true;
  return SearchLinear(index);
}

// Only the whole match is cleared after a search that set nothing else: clearing all the slots
// costs more than finding a short match with the DFA.
void TPatternEngine::ClearGroups() {
  fGroupStart[0] = nullptr;
  fGroupEnd[0] = nullptr;
  if (!fGroupsBeyondWhole) return;
  fGroupStart = {};
  fGroupEnd = {};
  fGroupsBeyondWhole = false;
}

namespace {

// The start places of the search driver, for the linear path: the same rule that SearchFrom and
// SearchCandidates apply, so that both paths try a match at exactly the same places.
class CandidateRule : public NfaStartFilter {
 public:
  CandidateRule(const MatcherState& state, const uint8_t* text, size_t length, size_t searchStart,
                bool anchored, uint8_t firstChar)
      : fState(state),
        fText(text),
        fLength(length),
        fSearchStart(searchStart),
        fAnchored(anchored),
        fFirstChar(firstChar) {}

  bool CanBegin(size_t index) const override {
    if (fAnchored) return index == fSearchStart;
    if (fFirstChar != 0) return index < fLength && fText[index] == fFirstChar;
    if (fState.pairsUsable && index < fLength)
      return PairCanBegin(fState.pairBits.data(), fText + index);
    return fState.isFirst[fText[index]];  // the terminating zero at the end
  }

  size_t NextCandidate(size_t index) const override {
    if (fAnchored) return index <= fSearchStart ? fSearchStart : fLength + 1;
    if (fFirstChar != 0) {
      if (index >= fLength) return fLength + 1;
      const void* hit = std::memchr(fText + index, fFirstChar, fLength - index);
      return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - fText) : fLength + 1;
    }
    if (fState.pairsUsable && index < fLength) {
      const uint8_t* p =
          NextPairCandidate(fState, fState.pairBits.data(), fText + index, fText + fLength);
      index = static_cast<size_t>(p - fText);
    }
    while (index <= fLength && !CanBegin(index)) ++index;
    return index;
  }

 private:
  const MatcherState& fState;
  const uint8_t* fText;
  size_t fLength;
  size_t fSearchStart;
  bool fAnchored;
  uint8_t fFirstChar;
};

}  // namespace

LinearPath* TPatternEngine::PrepareLinearPath() {
  if (fMatchPath == MatchPath::Backtracker || !fProgram) return nullptr;
  if (!fLinear) fLinear = std::make_unique<LinearPath>();
  NfaProgram& nfa = fLinear->nfa;
  if (nfa.source != fProgram.get() || nfa.sourceSize != fProgramSize) {
    nfa = BuildNfa(fProgram.get(), fProgramSize);
    // The DFAs' states were made of the old NFA's states.
    fLinear->dfa = LazyDfa(LazyDfa::Mode::kAnyMatch);
    fLinear->endDfa = LazyDfa(LazyDfa::Mode::kMatchEnd);
    fLinear->closuresFixed = LazyDfa::ClosuresFixed(nfa);
    fLinear->folds = LazyDfa::Folds(nfa);
  }
  return nfa.usable ? fLinear.get() : nullptr;
}

bool TPatternEngine::SearchLinear(size_t index) {
  LinearPath& linear = *fLinear;
  MatcherState& state = *fMatcher;
  fGroupsBeyondWhole = true;
  PrepareFirstChars(state, fFirstCharSet);
  if (state.pairsUsable) PreparePairBits(state);
  const auto* text = reinterpret_cast<const uint8_t*>(fInputString.c_str());
  NfaSubject subject;
  subject.text = text;
  subject.length = fInputString.size();
  subject.isWord = state.isWord.data();
  subject.lines = LineRules{&fLineBreakSet, fPairedSeparatorSet, fPairedHead, fPairedTail};
  subject.toggleTable = state.toggleByTable ? state.toggle.data() : nullptr;
  subject.toggle = &fToggleCase;
  state.handedOver = true;
  if (DfaCanRun(linear, state) &&
      linear.dfa.AnyMatchFrom(linear.nfa, subject.toggleTable, text, subject.length, index) ==
          LazyDfa::Answer::kNoMatch) {
    return false;
  }
  const CandidateRule rule(state, text, subject.length, fSearchStart, fAnchored != 0, fFirstChar);
  if (!linear.simulation.Search(linear.nfa, subject, rule, index, fGroupsWanted, linear.slots)) {
    return false;
  }
  const char* const data = fInputString.data();
  for (size_t n = 0; n < kGroupSlots && 2 * n + 1 < linear.slots.size(); ++n) {
    const int64_t from = linear.slots[2 * n], to = linear.slots[2 * n + 1];
    fGroupStart[n] = from < 0 ? nullptr : data + from;
    fGroupEnd[n] = to < 0 ? nullptr : data + to;
  }
  return true;
}

std::string TPatternEngine::MatchPathText() {
  if (!fProgram) return {};
  if (fMatchPath == MatchPath::Backtracker) return "match path: backtracker (chosen by the caller)";
  const MatchPath requested = fMatchPath;
  LinearPath* linear = PrepareLinearPath();
  if (!linear) return "match path: backtracker (" + fLinear->nfa.reason + ")";
  const std::string states = std::to_string(linear->nfa.states.size());
  if (requested == MatchPath::Linear) {
    return "match path: linear, NFA simulation of " + states + " states (chosen by the caller)";
  }
  std::string text =
      "match path: linear, the backtracker within a budget of work, then an NFA simulation of " +
      states + " states";
  if (linear->closuresFixed) text += "; without groups, a match-end DFA within the same budget";
  return text;
}
