// The one-pass filler of groups on a known span (GroupsOnSpan.h): the NFA in, a table of place
// states out, or the reason why the program is not one-pass.
//
// A place state stands for the NFA state a path reaches right after it consumed a byte (or the
// start). Its closure is followed once, at build time, in the backtracker's order: each path
// through splits, group marks and position tests ends at a character test or at the match, and
// records which slots it sets and which tests it needs. A program is one-pass when no byte is
// taken by two of those paths in any closure; the match may share a closure with paths that go on,
// because on a known span the place itself says which is wanted (the end, or a byte to take). A
// state that a closure reaches twice keeps its first path, as the simulation keeps its first
// thread; when the closure holds a position test, which path comes first depends on the place,
// and the program is refused.
//
// Tested by the engine suites (the automatic path fills groups this way wherever the program is
// one-pass), the one-pass table in LinearPathTest.cpp and the search fuzzer.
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
  OnePassBuilder(const NfaProgram& nfa, const uint8_t* toggle, const CharSet256& lineBreaks)
      : fNfa(nfa), fToggle(toggle), fLineBreaks(lineBreaks), fSeen(nfa.states.size(), 0) {}

  OnePassProgram Build() {
    if (!fNfa.usable) return Refused("no NFA");
    if (!fToggle) return Refused("a case inversion that is called, not a table");
    fTable.steps.push_back({});  // index 0: no path takes the byte
    PlaceFor(fNfa.start);
    while (!fPending.empty() && fTable.reason.empty()) {
      const auto [place, root] = fPending.back();
      fPending.pop_back();
      FillPlace(place, root);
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
    fTable.byByte.resize(fTable.byByte.size() + 256, 0);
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
        return !fLineBreaks.Test(static_cast<uint8_t>(c));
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

  void AddStep(int32_t place, const NfaState& s, const Path& path) {
    const auto index = static_cast<uint32_t>(fTable.steps.size());
    const int32_t to = PlaceFor(s.next);
    fTable.steps.push_back({to, path.saves, path.tests, s.kind == NfaState::kNonBreak});
    uint32_t* const row = fTable.byByte.data() + static_cast<size_t>(place) * 256;
    for (int c = 0; c < 256; ++c) {
      if (!Takes(s, c)) continue;
      if (row[c] != 0) {
        fTable.reason = "two paths take the same byte";
        return;
      }
      row[c] = index;
    }
  }

  const NfaProgram& fNfa;
  const uint8_t* fToggle;
  const CharSet256& fLineBreaks;
  OnePassProgram fTable;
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

void SetSlots(uint32_t saves, size_t position, std::vector<int64_t>& slots) {
  for (; saves; saves &= saves - 1) slots[__builtin_ctz(saves)] = static_cast<int64_t>(position);
}

}  // namespace

OnePassProgram BuildOnePass(const NfaProgram& nfa, const uint8_t* toggleTable,
                            const CharSet256& lineBreaks) {
  return OnePassBuilder(nfa, toggleTable, lineBreaks).Build();
}

bool SpanGroups::OnePass(const OnePassProgram& table, const NfaProgram& nfa,
                         const NfaSubject& subject, size_t start, size_t end,
                         std::vector<int64_t>& slots) {
  slots.assign(static_cast<size_t>(nfa.slotCount), -1);
  slots[0] = static_cast<int64_t>(start);
  const uint8_t* const text = subject.text;
  int32_t place = 0;
  for (size_t position = start; position < end; ++position) {
    const uint32_t index = table.byByte[static_cast<size_t>(place) * 256 + text[position]];
    if (index == 0) return false;
    const OnePassProgram::Step& step = table.steps[index];
    if (step.tests && !TestsHold(step.tests, subject, position)) return false;
    if (step.nonBreak && !TakesNonBreak(text + position, text + subject.length, subject.lines)) {
      return false;
    }
    SetSlots(step.saves, position, slots);
    place = step.to;
  }
  for (const OnePassProgram::Step& match : table.matches[static_cast<size_t>(place)]) {
    if (match.tests && !TestsHold(match.tests, subject, end)) continue;
    SetSlots(match.saves, end, slots);
    slots[1] = static_cast<int64_t>(end);
    return true;
  }
  return false;
}
