// The compiled pattern and its caches: how the engine object hands out its program as a
// CompiledPattern (Shared), and the engine object's own searches and direct matcher calls on it.
//
// The engine object compiles into its own buffer (Program.cpp, StructureParser.cpp); the first
// search or Shared() then copies that program, its start analysis and the settings it was compiled
// with into PatternTables, adds the analyses every search reads (AnalyseProgram) and wraps them in
// a CompiledPattern that no one changes again. The engine keeps it until the program, a setting or
// the match path changes; a program put in place by hand (tests build some) is noticed by its
// address, size and bytes.
#include "CompiledPattern.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "LinearPath.h"
#include "Matcher.h"
#include "NodeDecoder.h"
#include "PatternEngine.h"
#include "Program.h"

namespace {

std::atomic<uint64_t> gNextPatternId{1};

}  // namespace

MatcherCache::MatcherCache() : fState(std::make_unique<MatcherState>()) {}
MatcherCache::~MatcherCache() = default;

void MatcherState::UsePattern(uint64_t id) {
  if (patternId == id) return;
  patternId = id;
  mustHit = SIZE_MAX;
  // The DFAs' states are sets of the old pattern's NFA states.
  dfa = LazyDfa(LazyDfa::Mode::kAnyMatch);
  endDfa = LazyDfa(LazyDfa::Mode::kMatchEnd);
  spanGroups = SpanGroups();
}

CompiledPattern::CompiledPattern(std::unique_ptr<const PatternTables> tables)
    : fTables(std::move(tables)) {}
CompiledPattern::~CompiledPattern() = default;

int32_t CompiledPattern::GroupCount() const {
  return fTables->groupCount - 1;
}

bool CompiledPattern::MatchesStayWithinLines() const {
  return ProgramStaysWithinLines(fTables->program.get(), fTables->programSize, fTables->toggleCase,
                                 fTables->lineBreakSet);
}

bool CompiledPattern::LooksForInputStart() const {
  return ProgramLooksForInputStart(fTables->program.get(), fTables->programSize);
}

bool CompiledPattern::SearchableInPieces() const {
  const uint8_t* const program = fTables->program.get();
  const int32_t size = fTables->programSize;
  for (int32_t node = 1; node < size;) {
    if (IsPositionTest(program[node])) return false;
    node += kNodeHeaderSize + OperandSize(program, size, node);
  }
  return fTables->neverEmpty && MatchesStayWithinLines();
}

std::string CompiledPattern::StrategyText() const {
  return fTables->strategy.Text();
}

MatchProgress::MatchProgress(SharedPattern pattern)
    : fPattern(std::move(pattern)),
      fDfa(std::make_unique<LazyDfa>(LazyDfa::Mode::kInProgress)),
      fUsable(fPattern && fPattern->Tables().strategy.dfa) {}
MatchProgress::~MatchProgress() = default;

void MatchProgress::Restart(size_t place) {
  fPlace = place;
  fRow = LazyDfa::kNoRow;
  fGaveUp = !fUsable;
}

MatchProgress::Answer MatchProgress::Advance(std::string_view text, size_t until) {
  if (fGaveUp) return Answer::kGaveUp;
  if (text.empty()) return Answer::kBusy;
  const PatternTables& tables = fPattern->Tables();
  NfaSubject subject;
  subject.text = reinterpret_cast<const uint8_t*>(text.data());
  subject.length = text.size();
  subject.isWord = tables.isWord.data();
  subject.lines = tables.Lines();
  subject.toggleTable = tables.ToggleTable();
  subject.toggle = &tables.toggleCase;
  switch (fDfa->IdleFrom(tables.nfa, subject, fPlace, std::min(until, text.size() - 1), fRow)) {
    case LazyDfa::Progress::kIdle:
      fRow = LazyDfa::kNoRow;
      return Answer::kIdle;
    case LazyDfa::Progress::kBusy:
      return Answer::kBusy;
    default:
      fGaveUp = true;
      return Answer::kGaveUp;
  }
}

SharedPattern TPatternEngine::Shared() {
  if (!CheckProgram()) return nullptr;
  CurrentPattern();
  return fShared;
}

// The bytes are compared at the start of a walk, not at each of its steps: a walk through a subject
// dense with matches would pay a comparison of the whole program per match.
const CompiledPattern& TPatternEngine::CurrentPattern(bool walkGoesOn) {
  if (!fMatcher) fMatcher = std::make_unique<MatcherState>();
  if (fShared) {
    const PatternTables& tables = fShared->Tables();
    if (fSharedSource == fProgram.get() && tables.programSize == fProgramSize &&
        tables.strategy.requested == fMatchPath &&
        (walkGoesOn || std::memcmp(tables.program.get(), fProgram.get(),
                                   static_cast<size_t>(fProgramSize)) == 0)) {
      return *fShared;
    }
  }
  auto tables = std::make_unique<PatternTables>();
  tables->id = gNextPatternId.fetch_add(1);
  tables->programSize = fProgramSize;
  tables->program.reset(new uint8_t[static_cast<size_t>(std::max(fProgramSize, 1))]());
  std::memcpy(tables->program.get(), fProgram.get(), static_cast<size_t>(fProgramSize));
  tables->groupCount = fGroupCount;
  tables->firstChar = fFirstChar;
  tables->anchored = fAnchored != 0;
  tables->mustText = fMustText;
  tables->mustLength = fMustLength;
  tables->firstCharSet = fFirstCharSet;
  tables->neverEmpty = fNeverEmpty;
  for (char c : fWordCharacters) tables->isWord[static_cast<uint8_t>(c)] = 1;
  tables->lineBreakSet = fLineBreakSet;
  tables->pairedSeparatorSet = fPairedSeparatorSet;
  tables->pairedHead = fPairedHead;
  tables->pairedTail = fPairedTail;
  tables->toggleCase = fToggleCase;
  tables->toggleByTable = fToggleIsDefault;
  AnalyseProgram(*tables, fMatchPath);
  fShared = std::make_shared<const CompiledPattern>(std::move(tables));
  fSharedSource = fProgram.get();
  return *fShared;
}

std::string TPatternEngine::MatchPathText() {
  if (!fProgram) return {};
  return CurrentPattern().StrategyText();
}

namespace {

// The engine object's errors for direct matcher calls: its (virtual) RaiseError.
class DirectErrors : public SearchErrors {
 public:
  explicit DirectErrors(TPatternEngine& engine) : fRaise(engine) {}
  void Raise(int32_t code) override { fRaise.RaiseError(code); }

 private:
  TPatternEngine& fRaise;
};

}  // namespace

// Tests run the matcher from a cursor they placed (fTextStart, fTextEnd, fCursor, the loop level
// and the groups): the run takes them, and the engine gets back what the run left.
template <typename Call>
auto TPatternEngine::RunDirect(Call call) {
  const CompiledPattern& pattern = CurrentPattern();
  DirectErrors errors(*this);
  SearchRun run(pattern.Tables(), *fMatcher,
                std::string_view(fTextStart, static_cast<size_t>(fTextEnd - fTextStart)), errors,
                nullptr);
  run.fCursor = fCursor;
  run.fGroupStart = fGroupStart;
  run.fGroupEnd = fGroupEnd;
  run.fLoopStack = fLoopStack;
  run.fLoopDepth = fLoopDepth;
  struct Restore {
    TPatternEngine& engine;
    SearchRun& run;
    ~Restore() {
      engine.fCursor = run.fCursor;
      engine.fGroupStart = run.fGroupStart;
      engine.fGroupEnd = run.fGroupEnd;
      engine.fLoopStack = run.fLoopStack;
      engine.fLoopDepth = run.fLoopDepth;
      engine.fGroupsBeyondWhole = true;
    }
  } restore{*this, run};
  return call(run);
}

bool TPatternEngine::MatchPrim(NodeHandle node) {
  return RunDirect([node](SearchRun& run) { return run.MatchPrim(node); });
}

int32_t TPatternEngine::RegRepeat(NodeHandle operand, int32_t maximum) {
  return RunDirect([=](SearchRun& run) { return run.RegRepeat(operand, maximum); });
}
