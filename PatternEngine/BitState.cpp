// The bit-state filler of groups on a known span (GroupsOnSpan.h): a backtracker over the NFA that
// tries each (state, place) pair at most once.
//
// Jobs are kept on a stack on the heap: a state to try at a place, or a slot to put back when the
// path that set it has failed. A split pushes its second way and follows its first, so paths are
// tried in the backtracker's order, and the first one to reach the match exactly at the span's end
// is the backtracker's match. A pair tried before is not tried again: whatever path leads to it,
// what can follow from there is the same, and it found nothing the first time.
//
// Tested by the engine suites run with the bit-state forced (the bitstate. tests) and the search
// fuzzer.
#include <algorithm>

#include "GroupsOnSpan.h"
#include "PositionTests.h"

bool SpanGroups::BitState(const NfaProgram& nfa, const NfaSubject& subject, size_t start,
                          size_t end, std::vector<int64_t>& slots) {
  const size_t width = end - start + 1;
  const size_t bits = nfa.states.size() * width;
  if (bits > kBitStateBits) return false;
  const size_t words = (bits + 63) / 64;
  if (fVisited.size() < words) fVisited.resize(words);
  std::fill_n(fVisited.begin(), words, 0);
  fScratch.assign(static_cast<size_t>(nfa.slotCount), -1);
  fScratch[0] = static_cast<int64_t>(start);
  fJobs.clear();
  fJobs.push_back({nfa.start, 0, static_cast<int64_t>(start)});
  const uint8_t* const text = subject.text;
  const uint8_t* const textEnd = text + subject.length;
  while (!fJobs.empty()) {
    const Job job = fJobs.back();
    fJobs.pop_back();
    if (job.state < 0) {
      fScratch[static_cast<size_t>(job.slot)] = job.value;
      continue;
    }
    auto position = static_cast<size_t>(job.value);
    for (int32_t id = job.state; id >= 0;) {
      const size_t bit = static_cast<size_t>(id) * width + (position - start);
      uint64_t& word = fVisited[bit >> 6];
      const uint64_t mask = uint64_t{1} << (bit & 63);
      if (word & mask) break;
      word |= mask;
      const NfaState& s = nfa.states[static_cast<size_t>(id)];
      const bool inside = position < end;
      const uint8_t c = inside ? text[position] : 0;
      bool takes = false;
      switch (s.kind) {
        case NfaState::kMatch:
          if (position != end) break;
          slots = fScratch;
          slots[1] = static_cast<int64_t>(end);
          return true;
        case NfaState::kSplit:
          fJobs.push_back({s.other, 0, static_cast<int64_t>(position)});
          id = s.next;
          continue;
        case NfaState::kEpsilon:
          id = s.next;
          continue;
        case NfaState::kSave:
          fJobs.push_back({-1, s.arg, fScratch[s.arg]});
          fScratch[s.arg] = static_cast<int64_t>(position);
          id = s.next;
          continue;
        case NfaState::kAssert:
          if (!PositionTestHolds(static_cast<uint8_t>(s.arg), text, text + position, textEnd,
                                 subject.lines, subject.isWord)) {
            break;
          }
          id = s.next;
          continue;
        case NfaState::kByte:
          takes = inside && c == s.arg;
          break;
        case NfaState::kFolded:
          takes = inside &&
                  (c == s.arg ||
                   c == (subject.toggleTable ? subject.toggleTable[s.arg]
                                             : (*subject.toggle)(static_cast<uint8_t>(s.arg))));
          break;
        case NfaState::kSet:
          takes = inside && nfa.sets[s.arg][c];
          break;
        case NfaState::kNonBreak:
          takes = inside && TakesNonBreak(text + position, textEnd, subject.lines);
          break;
      }
      if (!takes) break;
      ++position;
      id = s.next;
    }
  }
  return false;
}
