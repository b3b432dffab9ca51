// The one-pass filler of groups on a known span (GroupsOnSpan.h): the NFA in, a table of place
// states out, or the reason why there is none; and the run of the table over a span.
//
// A place state stands for the NFA state a path reaches right after it consumed a byte (or the
// start). Its closure is followed once, at build time, in the backtracker's order: each path
// through splits, group marks and position tests ends at a character test or at the match, and
// records which slots it sets and which tests it needs. The match may share a closure with paths
// that go on, because on a known span the place itself says which is wanted (the end, or a byte to
// take). A state that a closure reaches twice keeps its first path, as the simulation keeps its
// first thread; when the closure holds a position test, which path comes first depends on the
// place, and the program is refused.
//
// Where several paths take one byte, the first of them that can still reach END exactly at the
// span's end is the backtracker's. Which can is found backwards: at the end, the place states whose
// closure holds the match; one byte before, those with a path that takes that byte to a place state
// of the set after it; and so on. These sets depend on the bytes alone when no position test and no
// '.' that looks at the next byte stands in a closure that must be decided (the start's tests are
// checked where they stand, as it is never decided: no path leads back to it), so they are the
// states of a lazy DFA run from the span's end, made as the spans need them; a program with such a
// test where two paths meet is refused.
//
// Tested by the engine suites (the automatic path fills groups this way wherever the table is
// made), the PCRE2 differential test and the search fuzzer.
#include <algorithm>
#include <unordered_map>

#include "GroupsOnSpan.h"
#include "PositionTests.h"
#include "Program.h"

namespace {

using namespace Opcode;

// Bit n of a step's tests stands for kTests[n].
constexpr uint8_t kTests[] = {INPUT_START, INPUT_END,     LINE_START,
                              LINE_END,    WORD_BOUNDARY, NOT_WORD_BOUNDARY};

uint8_t TestBit(uint16_t opcode) {
  for (size_t n = 0; n < sizeof kTests; ++n)
    if (kTests[n] == opcode) return static_cast<uint8_t>(1u << n);
  return 0;
}

class OnePassBuilder {
 public:
  OnePassBuilder(const NfaProgram& nfa, const uint8_t* toggle, const LineRules& lines)
      : fNfa(nfa), fToggle(toggle), fLines(lines), fSeen(nfa.states.size(), 0) {}

  OnePassProgram Build() {
    if (!fNfa.usable) return Refused("no NFA");
    if (!fToggle && LazyDfa::Folds(fNfa)) {
      return Refused("a case inversion that is called, not a table");
    }
    fTable.steps.push_back({});  // index 0: no path takes the byte
    PlaceFor(fNfa.start);
    while (!fPending.empty() && fTable.reason.empty()) {
      const auto [place, root] = fPending.back();
      fPending.pop_back();
      FillPlace(place, root);
    }
    if (fTable.reason.empty()) GatherSeveral();
    if (fTable.ambiguous && fLooksAround) {
      fTable.reason = "two paths take the same byte past a position test";
    }
    if (!fTable.reason.empty()) return Refused(fTable.reason);
    fTable.usable = true;
    return std::move(fTable);
  }

 private:
  struct Path {
    int32_t state;
    uint32_t saves;
    uint8_t tests;
  };

  OnePassProgram Refused(std::string why) {
    OnePassProgram refused;
    refused.reason = std::move(why);
    return refused;
  }

  int32_t PlaceFor(int32_t nfaState) {
    const auto [it, added] = fPlaceOf.try_emplace(nfaState, fTable.placeStates);
    if (!added) return it->second;
    if (fTable.placeStates == kMaxOnePassStates) {
      fTable.reason = "too many states for a one-pass table";
      return 0;
    }
    ++fTable.placeStates;
    fByByte.resize(fByByte.size() + 256, 0);
    fTable.matches.emplace_back();
    fPending.push_back({it->second, nfaState});
    return it->second;
  }

  bool Takes(const NfaState& s, int c) const {
    switch (s.kind) {
      case NfaState::kByte:
        return c == s.arg;
      case NfaState::kFolded:
        return c == s.arg || c == fToggle[s.arg];
      case NfaState::kSet:
        return fNfa.sets[s.arg][static_cast<size_t>(c)] != 0;
      default:  // kNonBreak; a paired separator's head is checked where it stands
        return !fLines.breaks->Test(static_cast<uint8_t>(c));
    }
  }

  void FillPlace(int32_t place, int32_t root) {
    ++fGeneration;
    bool revisited = false, tested = false;
    std::vector<Path> work{{root, 0, 0}};
    while (!work.empty() && fTable.reason.empty()) {
      Path path = work.back();
      work.pop_back();
      for (int32_t id = path.state; id >= 0;) {
        if (fSeen[static_cast<size_t>(id)] == fGeneration) {
          revisited = true;
          break;
        }
        fSeen[static_cast<size_t>(id)] = fGeneration;
        const NfaState& s = fNfa.states[static_cast<size_t>(id)];
        switch (s.kind) {
          case NfaState::kSplit:
            work.push_back({s.other, path.saves, path.tests});
            id = s.next;
            continue;
          case NfaState::kEpsilon:
            id = s.next;
            continue;
          case NfaState::kSave:
            path.saves |= 1u << s.arg;
            id = s.next;
            continue;
          case NfaState::kAssert:
            path.tests |= TestBit(s.arg);
            tested = true;
            if (place != 0) fLooksAround = true;
            id = s.next;
            continue;
          case NfaState::kMatch:
            fTable.matches[static_cast<size_t>(place)].push_back({-1, path.saves, path.tests});
            id = -1;
            continue;
          default:
            AddStep(place, s, path);
            id = -1;
            continue;
        }
      }
    }
    if (revisited && tested) fTable.reason = "a state reached two ways past a position test";
  }

  // The paths of a place that take a byte, in order; the table's entries are made once all are
  // known (GatherSeveral).
  void AddStep(int32_t place, const NfaState& s, const Path& path) {
    const auto index = static_cast<uint32_t>(fTable.steps.size());
    const int32_t to = PlaceFor(s.next);
    const bool nonBreak = s.kind == NfaState::kNonBreak;
    if (to == 0) fLooksAround = true;  // the start's tests would have to be decided
    if (nonBreak && fLines.paired) fLooksAround = true;
    fTable.steps.push_back({to, path.saves, path.tests, nonBreak});
    uint32_t* const row = fByByte.data() + static_cast<size_t>(place) * 256;
    for (int c = 0; c < 256; ++c) {
      if (!Takes(s, c)) continue;
      if (row[c] == 0) {
        row[c] = index;
        continue;
      }
      fTable.ambiguous = true;
      auto& list = fSeveral[static_cast<size_t>(place) * 256 + static_cast<size_t>(c)];
      if (list.empty()) list.push_back(row[c]);
      list.push_back(index);
    }
  }

  // Bytes whose entries agree in every place share a class; then the cells.
  void GatherSeveral() {
    OnePassProgram& t = fTable;
    t.several.push_back(0);  // offset 0 names no run
    for (auto& [key, list] : fSeveral) {
      fByByte[key] = OnePassProgram::kSeveral | static_cast<uint32_t>(t.several.size());
      t.several.insert(t.several.end(), list.begin(), list.end());
      t.several.push_back(0);
    }
    const auto places = static_cast<size_t>(t.placeStates);
    std::map<std::vector<uint32_t>, uint8_t> classOfColumn;
    std::vector<uint32_t> column(places);
    for (size_t c = 0; c < 256; ++c) {
      for (size_t place = 0; place < places; ++place) column[place] = fByByte[place * 256 + c];
      const auto [it, added] =
          classOfColumn.try_emplace(column, static_cast<uint8_t>(classOfColumn.size()));
      t.classOf[c] = it->second;
    }
    t.classes = static_cast<int32_t>(classOfColumn.size());
    const auto classes = static_cast<size_t>(t.classes);
    t.cells.assign(places * classes, {});
    for (size_t place = 0; place < places; ++place) {
      for (size_t c = 0; c < 256; ++c) {
        const uint32_t entry = fByByte[place * 256 + c];
        OnePassProgram::Cell& cell = t.cells[place * classes + t.classOf[c]];
        cell.step = entry;
        if (entry == 0 || (entry & OnePassProgram::kSeveral)) continue;
        const OnePassProgram::Step& step = t.steps[entry];
        cell.next = static_cast<uint32_t>(step.to) * static_cast<uint32_t>(classes);
        cell.saves = step.saves;
        cell.simple = step.tests == 0 && !step.nonBreak;
      }
    }
  }

  const NfaProgram& fNfa;
  const uint8_t* fToggle;
  LineRules fLines;
  OnePassProgram fTable;
  // Per place state, 256 entries as the cells' `step` (GatherSeveral makes the cells from them).
  std::vector<uint32_t> fByByte;
  // Per place and byte with more than one path: the steps, in order.
  std::map<size_t, std::vector<uint32_t>> fSeveral;
  // A position test outside the start's closure, or a '.' that looks at the next byte: the
  // backward pass could not decide by the bytes alone.
  bool fLooksAround = false;
  std::unordered_map<int32_t, int32_t> fPlaceOf;  // NFA state -> place state
  std::vector<std::pair<int32_t, int32_t>> fPending;
  std::vector<uint32_t> fSeen;  // per NFA state: the generation of the closure that saw it
  uint32_t fGeneration = 0;
};

bool TestsHold(uint8_t tests, const NfaSubject& subject, size_t position) {
  const uint8_t* const text = subject.text;
  for (unsigned bits = tests; bits; bits &= bits - 1) {
    if (!PositionTestHolds(kTests[__builtin_ctz(bits)], text, text + position,
                           text + subject.length, subject.lines, subject.isWord)) {
      return false;
    }
  }
  return true;
}

void SetSlots(uint32_t saves, size_t position, int64_t* slots) {
  for (; saves; saves &= saves - 1) slots[__builtin_ctz(saves)] = static_cast<int64_t>(position);
}

}  // namespace

OnePassProgram BuildOnePass(const NfaProgram& nfa, const uint8_t* toggleTable,
                            const LineRules& lines) {
  return OnePassBuilder(nfa, toggleTable, lines).Build();
}

// --- The backward pass -------------------------------------------------------------------------

// States of the backward DFA past which its cache is emptied before the next span.
constexpr size_t kMostBackwardStates = 4096;

int32_t SpanGroups::BackwardState(std::vector<uint64_t>& set) {
  Backward& b = fBackward;
  const auto [it, added] = b.index.try_emplace(set, static_cast<int32_t>(b.index.size()));
  if (added) {
    b.sets.insert(b.sets.end(), set.begin(), set.end());
    b.next.resize(b.next.size() + static_cast<size_t>(b.table->classes), -1);
  }
  return it->second;
}

// The places with a path that takes a byte of the class to a place of `state`'s set.
int32_t SpanGroups::BackwardStep(int32_t state, uint8_t byteClass) {
  Backward& b = fBackward;
  const OnePassProgram& table = *b.table;
  const auto classes = static_cast<size_t>(table.classes);
  std::vector<uint64_t> set(b.words, 0);
  const uint64_t* const after = b.sets.data() + static_cast<size_t>(state) * b.words;
  auto holds = [after](int32_t place) {
    return (after[static_cast<size_t>(place) >> 6] >> (place & 63)) & 1;
  };
  for (int32_t place = 0; place < table.placeStates; ++place) {
    const uint32_t entry = table.cells[static_cast<size_t>(place) * classes + byteClass].step;
    bool live = false;
    if (entry & OnePassProgram::kSeveral) {
      for (const uint32_t* step = &table.several[entry & ~OnePassProgram::kSeveral]; *step; ++step)
        live = live || holds(table.steps[*step].to);
    } else if (entry != 0) {
      live = holds(table.steps[entry].to);
    }
    if (live) set[static_cast<size_t>(place) >> 6] |= uint64_t{1} << (place & 63);
  }
  const int32_t to = BackwardState(set);
  b.next[static_cast<size_t>(state) * classes + byteClass] = to;
  return to;
}

// fLive[i] is the backward state at place fLiveFrom + i, for every place from `from` to `end`.
bool SpanGroups::LiveStates(const OnePassProgram& table, const uint8_t* text, size_t from,
                            size_t end) {
  Backward& b = fBackward;
  if (b.table != &table || b.index.size() > kMostBackwardStates) {
    b = Backward{};
    b.table = &table;
    b.words = (static_cast<size_t>(table.placeStates) + 63) / 64;
    std::vector<uint64_t> atEnd(b.words, 0);
    for (int32_t place = 0; place < table.placeStates; ++place)
      if (!table.matches[static_cast<size_t>(place)].empty())
        atEnd[static_cast<size_t>(place) >> 6] |= uint64_t{1} << (place & 63);
    b.atEnd = BackwardState(atEnd);
  }
  fLiveFrom = from;
  fLive.resize(end - from + 1);
  int32_t state = b.atEnd;
  fLive[end - from] = state;
  const auto classes = static_cast<size_t>(table.classes);
  for (size_t position = end; position-- > from;) {
    const uint8_t byteClass = table.classOf[text[position]];
    const int32_t known = b.next[static_cast<size_t>(state) * classes + byteClass];
    state = known >= 0 ? known : BackwardStep(state, byteClass);
    fLive[position - from] = state;
  }
  return true;
}

bool SpanGroups::Live(size_t position, int32_t place) const {
  const Backward& b = fBackward;
  const uint64_t* const set =
      b.sets.data() + static_cast<size_t>(fLive[position - fLiveFrom]) * b.words;
  return (set[static_cast<size_t>(place) >> 6] >> (place & 63)) & 1;
}

// A cell that is not simple: the step that holds here (the first of several that can still reach
// the span's end), its tests checked.
uint32_t SpanGroups::DecidedStep(const OnePassProgram& table, const NfaSubject& subject,
                                 const OnePassProgram::Cell& cell, size_t position, size_t end,
                                 bool& liveKnown, int64_t* slots) {
  const uint8_t* const text = subject.text;
  uint32_t index = cell.step;
  if (index & OnePassProgram::kSeveral) {
    // The first path that holds here and leads to a place from which the end can be reached.
    if (!liveKnown) liveKnown = LiveStates(table, text, position + 1, end);
    const uint32_t* step = &table.several[index & ~OnePassProgram::kSeveral];
    for (; *step; ++step) {
      const OnePassProgram::Step& candidate = table.steps[*step];
      if (Live(position + 1, candidate.to) &&
          (!candidate.tests || TestsHold(candidate.tests, subject, position))) {
        break;
      }
    }
    index = *step;
  }
  if (index == 0) return kNoWay;
  const OnePassProgram::Step& step = table.steps[index];
  if (step.tests && !TestsHold(step.tests, subject, position)) return kNoWay;
  if (step.nonBreak && !TakesNonBreak(text + position, text + subject.length, subject.lines)) {
    return kNoWay;
  }
  SetSlots(step.saves, position, slots);
  return static_cast<uint32_t>(step.to) * static_cast<uint32_t>(table.classes);
}

bool SpanGroups::OnePass(const OnePassProgram& table, const NfaProgram& nfa,
                         const NfaSubject& subject, size_t start, size_t end,
                         std::vector<int64_t>& slots) {
  slots.assign(static_cast<size_t>(nfa.slotCount), -1);
  slots[0] = static_cast<int64_t>(start);
  int64_t* const out = slots.data();
  const uint8_t* const text = subject.text;
  const OnePassProgram::Cell* const cells = table.cells.data();
  const uint8_t* const classOf = table.classOf.data();
  bool liveKnown = false;
  uint32_t row = 0;
  for (size_t position = start; position < end; ++position) {
    const OnePassProgram::Cell& cell = cells[row + classOf[text[position]]];
    if (cell.simple) [[likely]] {
      SetSlots(cell.saves, position, out);
      row = cell.next;
      continue;
    }
    row = DecidedStep(table, subject, cell, position, end, liveKnown, out);
    if (row == kNoWay) return false;
  }
  const auto classes = static_cast<uint32_t>(table.classes);
  for (const OnePassProgram::Step& match : table.matches[row / classes]) {
    if (match.tests && !TestsHold(match.tests, subject, end)) continue;
    SetSlots(match.saves, end, out);
    slots[1] = static_cast<int64_t>(end);
    return true;
  }
  return false;
}
