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
#include <cstring>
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
    if (fTable.reason.empty()) {
      GatherSeveral();
      if (fTable.ambiguous && !fLooksAround) DecideWhereTheFirstWins();
      MakeWalkCells();
    }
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
    const auto matchesBefore =
        static_cast<uint32_t>(fTable.matches[static_cast<size_t>(place)].size());
    fTable.steps.push_back({to, path.saves, path.tests, nonBreak, matchesBefore});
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

  // The places a byte class takes a place to: every path's, in order.
  template <typename Visit>
  void ForEachTarget(size_t place, size_t byteClass, Visit visit) const {
    const OnePassProgram& t = fTable;
    const uint32_t entry = t.cells[place * static_cast<size_t>(t.classes) + byteClass].step;
    if (entry & OnePassProgram::kSeveral) {
      for (const uint32_t* step = &t.several[entry & ~OnePassProgram::kSeveral]; *step; ++step)
        visit(t.steps[*step]);
    } else if (entry != 0) {
      visit(t.steps[entry]);
    }
  }

  // covers[a * places + b]: every text that leads from place b to the match leads there from a
  // too. Where that holds for the first path of a byte over each later one, the first path finds
  // a match wherever a later one would, so the backtracker, which tries it first, keeps it: the
  // byte needs no backward pass. Computed as the greatest relation where b's match means a match
  // of a (one without a position test) and each of b's ways on has one of a's that covers it.
  // Only without position tests past the start, where the bytes alone decide.
  std::vector<uint8_t> Coverage() const {
    const OnePassProgram& t = fTable;
    const auto places = static_cast<size_t>(t.placeStates);
    const auto classes = static_cast<size_t>(t.classes);
    constexpr size_t kMostWork = size_t{1} << 24;
    if (places * places * classes > kMostWork) return {};
    std::vector<uint8_t> covers(places * places, 0);
    for (size_t a = 0; a < places; ++a) {
      const auto& matches = t.matches[a];
      const bool sure = std::any_of(matches.begin(), matches.end(),
                                    [](const OnePassProgram::Step& m) { return !m.tests; });
      for (size_t b = 0; b < places; ++b)
        covers[a * places + b] = a == b || sure || t.matches[b].empty();
    }
    auto coveredOn = [&](size_t a, size_t b) {
      for (size_t c = 0; c < classes; ++c) {
        bool all = true;
        ForEachTarget(b, c, [&](const OnePassProgram::Step& to) {
          bool some = false;
          ForEachTarget(a, c, [&](const OnePassProgram::Step& from) {
            some = some ||
                   (!from.tests &&
                    covers[static_cast<size_t>(from.to) * places + static_cast<size_t>(to.to)]);
          });
          all = all && some;
        });
        if (!all) return false;
      }
      return true;
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t a = 0; a < places; ++a) {
        for (size_t b = 0; b < places; ++b) {
          if (a == b || !covers[a * places + b] || coveredOn(a, b)) continue;
          covers[a * places + b] = 0;
          changed = true;
        }
      }
    }
    return covers;
  }

  void DecideWhereTheFirstWins() {
    OnePassProgram& t = fTable;
    const std::vector<uint8_t> covers = Coverage();
    if (covers.empty()) return;
    const auto places = static_cast<size_t>(t.placeStates);
    t.ambiguous = false;
    for (OnePassProgram::Cell& cell : t.cells) {
      if (!(cell.step & OnePassProgram::kSeveral)) continue;
      const uint32_t* const run = &t.several[cell.step & ~OnePassProgram::kSeveral];
      const OnePassProgram::Step& first = t.steps[run[0]];
      bool wins = first.tests == 0 && !first.nonBreak;
      for (const uint32_t* step = run + 1; wins && *step; ++step) {
        wins = covers[static_cast<size_t>(first.to) * places +
                      static_cast<size_t>(t.steps[*step].to)] != 0;
      }
      if (!wins) {
        t.ambiguous = true;
        continue;
      }
      cell.step = run[0];
      cell.next = static_cast<uint32_t>(first.to) * static_cast<uint32_t>(t.classes);
      cell.saves = first.saves;
      cell.simple = true;
    }
  }

  void MakeWalkCells() {
    OnePassProgram& t = fTable;
    const auto classes = static_cast<size_t>(t.classes);
    constexpr auto kCellBytes = static_cast<uint32_t>(sizeof(OnePassProgram::WalkCell));
    for (size_t c = 0; c < 256; ++c) t.walkColumn[c] = t.classOf[c] * kCellBytes;
    t.walkCells.assign(t.cells.size(), {});
    for (size_t place = 0; place < static_cast<size_t>(t.placeStates); ++place) {
      const auto& matches = t.matches[place];
      const bool testedMatch = std::any_of(matches.begin(), matches.end(),
                                           [](const OnePassProgram::Step& m) { return m.tests; });
      for (size_t c = 0; c < classes; ++c) {
        const OnePassProgram::Cell& cell = t.cells[place * classes + c];
        OnePassProgram::WalkCell& walk = t.walkCells[place * classes + c];
        if (cell.step == 0 && !matches.empty() && !matches[0].tests) {
          walk.next = OnePassProgram::kEndsHere;
          walk.saves = matches[0].saves;
          continue;
        }
        if (!cell.simple || testedMatch || t.steps[cell.step].matchesBefore != 0) continue;
        walk.next = cell.next * kCellBytes;
        walk.saves = cell.saves | OnePassProgram::kWalkOn |
                     (matches.empty() ? 0 : OnePassProgram::kMatchHolds);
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
  return OnePassFrom(table, subject, start, 0, end, slots.data());
}

bool SpanGroups::OnePassAfterWalk(const OnePassProgram& table, const NfaProgram& nfa,
                                  const NfaSubject& subject, size_t start, size_t end,
                                  const OnePassWalk& walk, std::vector<int64_t>& slots) {
  // A match that ends before the walk's place left the walk's one path earlier: its slots say
  // nothing of it.
  if (walk.outcome != OnePassWalk::Outcome::kUndecided || walk.position > end ||
      slots.size() != static_cast<size_t>(nfa.slotCount)) {
    return OnePass(table, nfa, subject, start, end, slots);
  }
  return OnePassFrom(table, subject, walk.position, walk.row, end, slots.data());
}

bool SpanGroups::OnePassFrom(const OnePassProgram& table, const NfaSubject& subject,
                             size_t position, uint32_t row, size_t end, int64_t* out) {
  const uint8_t* const text = subject.text;
  const OnePassProgram::Cell* const cells = table.cells.data();
  const uint8_t* const classOf = table.classOf.data();
  bool liveKnown = false;
  for (; position < end; ++position) {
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
    out[1] = static_cast<int64_t>(end);
    return true;
  }
  return false;
}

// --- The walk that finds the end
// ------------------------------------------------------------------

// One place of a walk where the cell alone does not say what to do: the paths to the match that
// come before the byte's path end the match here if one holds; else the byte's path goes on, and
// a path to the match behind it is remembered (lastHeld) in case the walk gets no further; with no
// way on, the first of those that holds ends the match here.
SpanGroups::Turn SpanGroups::WalkTurn(const OnePassProgram& table, const NfaSubject& subject,
                                      const OnePassProgram::Cell* cell, size_t position,
                                      uint32_t& row, size_t& lastHeld, int64_t* slots) {
  const auto& matches = table.matches[row / static_cast<uint32_t>(table.classes)];
  const uint32_t index = cell ? cell->step : 0;
  if (index & OnePassProgram::kSeveral) return Turn::kUndecided;
  const OnePassProgram::Step* const step = index ? &table.steps[index] : nullptr;
  const size_t before = step ? step->matchesBefore : matches.size();
  auto firstHolding = [&](size_t from, size_t to) {
    for (size_t n = from; n < to; ++n)
      if (!matches[n].tests || TestsHold(matches[n].tests, subject, position)) return n;
    return to;
  };
  size_t held = firstHolding(0, before);
  if (held == before) {
    const uint8_t* const text = subject.text;
    const bool takes =
        step && (!step->tests || TestsHold(step->tests, subject, position)) &&
        (!step->nonBreak || TakesNonBreak(text + position, text + subject.length, subject.lines));
    held = firstHolding(before, matches.size());
    if (takes) {
      if (held < matches.size()) lastHeld = position;
      SetSlots(step->saves, position, slots);
      row = static_cast<uint32_t>(step->to) * static_cast<uint32_t>(table.classes);
      return Turn::kOn;
    }
    if (held == matches.size()) return Turn::kDead;
  }
  SetSlots(matches[held].saves, position, slots);
  slots[1] = static_cast<int64_t>(position);
  return Turn::kEnd;
}

OnePassWalk SpanGroups::Walk(const OnePassProgram& table, const NfaProgram& nfa,
                             const NfaSubject& subject, size_t start, std::vector<int64_t>& slots) {
  using Outcome = OnePassWalk::Outcome;
  constexpr uint32_t kCellBytes = sizeof(OnePassProgram::WalkCell);
  constexpr uint32_t kSlotBits = ~(OnePassProgram::kWalkOn | OnePassProgram::kMatchHolds);
  // Not assign(): the fill of a few slots is cheaper inline than a call to memset per match.
  slots.resize(static_cast<size_t>(nfa.slotCount));
  int64_t* const out = slots.data();
  std::fill_n(out, slots.size(), -1);
  out[0] = static_cast<int64_t>(start);
  const uint8_t* const text = subject.text;
  const size_t length = subject.length;
  const auto* const cells = reinterpret_cast<const uint8_t*>(table.walkCells.data());
  const uint32_t* const column = table.walkColumn.data();
  OnePassWalk walk;
  uint32_t row = 0;            // a byte offset into walkCells
  size_t lastHeld = SIZE_MAX;  // the last place where a match held behind the path taken
  size_t position = start;
  // The cells that set slots, logged as the walk goes (every cell is written, the log moves on
  // only past one that sets a slot): in stretches of at most kWalkLog bytes, so that a place
  // fits in 32 bits.
  struct Logged {
    uint32_t offset;
    uint32_t saves;
  };
  std::array<Logged, kWalkLog + 1> log;
  OnePassProgram::WalkCell cell{};
  for (;;) {
    const size_t stretch = std::min(length - position, size_t{kWalkLog});
    const size_t from = position;
    size_t logged = 0;
    for (size_t n = 0; n < stretch; ++n) {
      std::memcpy(&cell, cells + row + column[text[from + n]], sizeof cell);
      if (!(cell.saves & OnePassProgram::kWalkOn)) break;
      lastHeld = (cell.saves & OnePassProgram::kMatchHolds) ? from + n : lastHeld;
      log[logged] = {static_cast<uint32_t>(n), cell.saves};
      logged += (cell.saves & kSlotBits) != 0;
      row = cell.next;
      position = from + n + 1;
    }
    for (size_t n = 0; n < logged; ++n)
      SetSlots(log[n].saves & kSlotBits, from + log[n].offset, out);
    if (position - from == kWalkLog) {
      if (subject.stop && (position & kWalkStopMask) < kWalkLog && subject.stop->StopRequested()) {
        walk.outcome = Outcome::kStopped;
        break;
      }
      continue;
    }
    if (position < length && cell.next == OnePassProgram::kEndsHere) {
      SetSlots(cell.saves, position, out);
      out[1] = static_cast<int64_t>(position);
      walk.outcome = Outcome::kMatch;
      walk.end = position;
      break;
    }
    uint32_t cellRow = row / kCellBytes;
    const OnePassProgram::Cell* const slow =
        position < length ? &table.cells[cellRow + table.classOf[text[position]]] : nullptr;
    const Turn turn = WalkTurn(table, subject, slow, position, cellRow, lastHeld, out);
    row = cellRow * kCellBytes;
    if (turn == Turn::kOn) {
      ++position;
      continue;
    }
    if (turn == Turn::kEnd) {
      walk.outcome = Outcome::kMatch;
      walk.end = position;
    } else if (turn == Turn::kUndecided) {
      walk.outcome = Outcome::kUndecided;
      walk.position = position;
      walk.row = cellRow;
    } else if (lastHeld != SIZE_MAX) {
      // The path went on past the last match and found none further: the match ends there, and
      // the table fills its groups on that span.
      walk.steps += static_cast<int64_t>(lastHeld - start);
      walk.end = lastHeld;
      walk.outcome = OnePass(table, nfa, subject, start, lastHeld, slots) ? Outcome::kMatch
                                                                          : Outcome::kUndecided;
      walk.position = start;
      walk.row = 0;
    }
    break;
  }
  walk.steps += static_cast<int64_t>(position - start) + 1;
  return walk;
}
