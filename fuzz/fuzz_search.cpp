// The input is a modifier byte, then a pattern and a subject separated by the first 0 byte. Every
// match is found with Exec and ExecNext, four times over: by the backtracker with its per-program
// search hints, by the backtracker with a replaced (but identical) case mapping that turns them
// off, by the linear path alone (with the replaced mapping, which it calls instead of reading a
// table), and by the engine's own choice with a budget so small that the backtracker hands over to
// the linear path somewhere in the search (the modifier byte's low bit and the pattern's length
// pick where). A fifth run on the linear path says it wants the whole match alone, and must agree
// on every match's span, and so must the engine's own choice without groups (the match-end DFA,
// anchors and word boundaries included), also with a budget so small that it hands over to the
// simulation. With the groups, the engine's choice must give the backtracker's groups (a one-pass
// table walked from each start, which finds the span too, where the program is one-pass, else the
// DFA's span and the bit-state), and so must each filler of the DFA's span: the one-pass table,
// the bit-state and the simulation started at the span's start; the handover run above takes
// this way too. The modifier byte's high bit gives every engine its own line settings: a paired
// separator of two bytes that are no line breaks, under which line starts, line ends and '.' look
// two bytes around a place. Then the engine's compiled pattern is shared: two caches take turns,
// match by match, on an exact copy of the subject with nothing after it, asking for the groups on
// one walk and for the span alone on another. Whatever the input, all of them end with the same
// matches and group spans, or with the same EPatternError; a difference, a span outside the subject
// or a match that does not move on stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "CompiledPattern.h"
#include "FuzzBounds.h"
#include "Matcher.h"
#include "PatternEngine.h"

namespace {

struct Outcome {
  std::vector<int64_t> spans;  // start and end of every group of every match, in order
  int32_t error = 0;
  bool operator==(const Outcome&) const = default;
};

// An engine with the run's line settings; with a budget floor, its backtracker may run only a few
// nodes before the linear path takes over. Its own line settings (the modifier byte's high bit)
// pair two bytes that are no line breaks, so that a line start looks two bytes back and a line
// end or '.' without s two bytes ahead.
class FuzzEngine : public TPatternEngine {
 public:
  explicit FuzzEngine(bool ownLines, int64_t budgetFloor = -1) {
    if (ownLines) {
      fLineBreakCharacters.assign(1, '\n');
      fLineBreakSet.Clear();
      fLineBreakSet.Set('\n');
      SetLinePairedSeparator("ab");
    }
    if (budgetFloor >= 0) {
      fMatcher = std::make_unique<MatcherState>();
      fMatcher->budgetPerByte = 1;
      fMatcher->budgetFloor = budgetFloor;
    }
  }
};

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_search: %s\n", what);
  std::abort();
}

void CheckMatch(const TPatternEngine& engine, int64_t subjectSize, int64_t& lastEnd) {
  const int64_t start = engine.GroupStartOffset(0), end = engine.GroupEndOffset(0);
  if (start < 0 || start > end || end > subjectSize) Fail("match span outside the subject");
  if (end < lastEnd) Fail("a match ends before the previous one");
  lastEnd = end;
  for (int32_t group = 1; group <= engine.PatternGroupCount(); ++group) {
    const int64_t from = engine.GroupStartOffset(group), to = engine.GroupEndOffset(group);
    if (from < 0 && to < 0) continue;
    if (from < 0 || from > to || to > subjectSize) Fail("group span outside the subject");
  }
}

// With wholeMatchOnly, only group 0 goes into the outcome.
Outcome Search(TPatternEngine& engine, uint8_t modifiers, std::string_view pattern,
               const std::string& subject, bool wholeMatchOnly = false) {
  Outcome outcome;
  try {
    for (int index = 1; index <= 6; ++index)
      engine.SetModifierFlag(index, (modifiers >> index) & 1);
    engine.SetExpression(pattern);
    int64_t lastEnd = 0;
    // An empty match at each place and one at the end is the most a subject can give.
    // (The engine's copy of the subject ends at its first 0 byte.)
    const size_t mostMatches = subject.size() + 1;
    size_t matches = 0;
    for (bool found = engine.Exec(subject); found; found = engine.ExecNext()) {
      if (++matches > mostMatches) Fail("more matches than places");
      CheckMatch(engine, static_cast<int64_t>(engine.InputString().size()), lastEnd);
      const int32_t groups = wholeMatchOnly ? 0 : engine.PatternGroupCount();
      for (int32_t group = 0; group <= groups; ++group) {
        outcome.spans.push_back(engine.GroupStartOffset(group));
        outcome.spans.push_back(engine.GroupEndOffset(group));
      }
    }
  } catch (const EPatternError& error) {
    outcome.error = error.Code;
  }
  return outcome;
}

// Every match through the engine's shared pattern, two caches taking turns.
Outcome SearchShared(uint8_t modifiers, std::string_view pattern, const std::string& subject,
                     SearchWants wants) {
  Outcome outcome;
  try {
    FuzzEngine engine(modifiers & 0x80);
    for (int index = 1; index <= 6; ++index)
      engine.SetModifierFlag(index, (modifiers >> index) & 1);
    engine.SetExpression(pattern);
    const SharedPattern shared = engine.Shared();
    // The engine object's subject ends at its first 0 byte; this one is borrowed as it is.
    const std::vector<char> exact(
        subject.begin(),
        subject.begin() + static_cast<ptrdiff_t>(std::string_view(subject.c_str()).size()));
    const std::string_view view(exact.data(), exact.size());
    MatcherCache caches[2];
    SearchMatch match;
    const int32_t groups = wants == SearchWants::Groups ? shared->GroupCount() : 0;
    size_t turn = 0;
    for (size_t from = 0;
         from <= view.size() &&
         shared->Search(view, from, wants, caches[turn++ % 2], match) == SearchOutcome::kMatch;
         from = match.NextFrom()) {
      for (int32_t group = 0; group <= groups; ++group) {
        outcome.spans.push_back(match.Start(group));
        outcome.spans.push_back(match.End(group));
      }
    }
  } catch (const EPatternError& error) {
    outcome.error = error.Code;
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto* text = reinterpret_cast<const char*>(data + 1);
  const size_t rest = size - 1;
  const auto* zero = static_cast<const char*>(std::memchr(text, 0, rest));
  if (!zero) return 0;
  const std::string_view pattern(text, static_cast<size_t>(zero - text));
  const std::string subject(zero + 1, text + rest);
  if (!WithinSearchBounds(pattern, subject)) return 0;

  // The same mapping in a lambda: SetToggleCase recognises the default function itself and would
  // keep the table and the hints that the plain engine exists to go without.
  const auto sameToggle = [](uint8_t c) { return TPatternEngine::ToggleCase(c); };
  const bool ownLines = data[0] & 0x80;
  FuzzEngine hinted(ownLines);
  hinted.SetMatchPath(MatchPath::Backtracker);
  FuzzEngine plain(ownLines);
  plain.SetMatchPath(MatchPath::Backtracker);
  plain.SetToggleCase(sameToggle);
  FuzzEngine linear(ownLines);
  linear.SetMatchPath(MatchPath::Linear);
  linear.SetToggleCase(sameToggle);
  FuzzEngine handover(ownLines, static_cast<int64_t>((data[0] & 1) * 8 + pattern.size() % 8));

  const Outcome reference = Search(hinted, data[0], pattern, subject);
  if (Search(plain, data[0], pattern, subject) != reference)
    Fail("the search hints changed the answer");
  if (Search(linear, data[0], pattern, subject) != reference)
    Fail("the linear path differs from the backtracker");
  if (Search(handover, data[0], pattern, subject) != reference)
    Fail("the handover to the linear path changed the answer");
  // Without groups: the simulation alone, the match-end DFA, and the DFA handing over to the
  // simulation part of the way.
  const Outcome spans = Search(hinted, data[0], pattern, subject, true);
  FuzzEngine spanOnly(ownLines);
  spanOnly.SetMatchPath(MatchPath::Linear);
  spanOnly.SetGroupsWanted(false);
  if (Search(spanOnly, data[0], pattern, subject, true) != spans)
    Fail("the linear path without groups found other matches");
  FuzzEngine matchEnd(ownLines);
  matchEnd.SetGroupsWanted(false);
  if (Search(matchEnd, data[0], pattern, subject, true) != spans)
    Fail("the match-end DFA found other matches");
  FuzzEngine endHandover(ownLines, static_cast<int64_t>(pattern.size() % 4));
  endHandover.SetGroupsWanted(false);
  if (Search(endHandover, data[0], pattern, subject, true) != spans)
    Fail("the match-end DFA's handover changed the answer");
  // With groups, where the match-end DFA can run: the engine's choice (the one-pass walk, or the
  // DFA's span and the bit-state), and the groups filled on the DFA's span alone by the one-pass
  // table, by the bit-state and by the simulation started at the span's start.
  FuzzEngine onSpan(ownLines);
  if (Search(onSpan, data[0], pattern, subject) != reference)
    Fail("the groups of the engine's choice differ");
  FuzzEngine onePassOnSpan(ownLines);
  onePassOnSpan.SetMatchPath(MatchPath::GroupsByOnePassOnSpan);
  if (Search(onePassOnSpan, data[0], pattern, subject) != reference)
    Fail("the one-pass table's groups on the span differ");
  FuzzEngine bitState(ownLines);
  bitState.SetMatchPath(MatchPath::GroupsByBitState);
  if (Search(bitState, data[0], pattern, subject) != reference)
    Fail("the bit-state's groups on the span differ");
  FuzzEngine spanSimulation(ownLines);
  spanSimulation.SetMatchPath(MatchPath::GroupsBySimulation);
  if (Search(spanSimulation, data[0], pattern, subject) != reference)
    Fail("the simulation's groups on the span differ");
  if (SearchShared(data[0], pattern, subject, SearchWants::Groups) != reference)
    Fail("the shared pattern's groups differ");
  if (SearchShared(data[0], pattern, subject, SearchWants::Span) != spans)
    Fail("the shared pattern's spans differ");
  return 0;
}
