// The NFA simulation of the linear path: the subject goes through once, every live thread steps
// over each character together, and the groups ride along with the threads.
//
// A thread list holds each state at most once per place, in priority order. Adding a thread
// follows the moves that consume nothing at once, depth first and in the order the backtracker
// would take them, writing group positions into one scratch array and putting each back when its
// branch is done (a stack of frames on the heap, never native recursion). A thread that stops at a
// character test or at the match keeps a copy of the scratch. Stepping runs the list in order;
// the first thread at the match records it and cuts off the threads behind it, which the
// backtracker would only have tried had that one failed. New threads start at every place the
// search driver would have tried, behind all older ones, until a match has been found. The work is
// at most the number of states per character: no input makes it backtrack.
//
// Tested by the engine tests run on the linear path, the PCRE2 differential test on both paths and
// the search fuzzer, which compares the two paths on every input.
#include <algorithm>
#include <cstring>

#include "LinearPath.h"
#include "Program.h"

namespace {

constexpr int64_t kUnset = -1;

}  // namespace

void NfaSimulation::Prepare(const NfaProgram& nfa, size_t slotCount) {
  const size_t states = nfa.states.size();
  fSlotCount = slotCount;
  for (ThreadList* list : {&fCurrent, &fNext}) {
    if (list->sparse.size() < states) {
      list->dense.assign(states, 0);
      list->sparse.assign(states, 0);
      list->waiting.assign(states, 0);
    }
    if (list->slots.size() < states * slotCount) list->slots.assign(states * slotCount, kUnset);
    list->size = 0;
    list->waitingSize = 0;
  }
  fScratch.assign(slotCount, kUnset);
  if (fStack.size() < states + 1) fStack.resize(states + 1);
}

bool NfaSimulation::HoldsAt(const NfaState& state, const NfaSubject& subject,
                            size_t position) const {
  return PositionTestHolds(static_cast<uint8_t>(state.arg), subject.text, subject.text + position,
                           subject.text + subject.length, subject.lines, subject.isWord);
}

void NfaSimulation::AddThread(const NfaProgram& nfa, const NfaSubject& subject, ThreadList& list,
                              int32_t state, size_t position, int64_t* slots) {
  // Each state is entered once per list and pushes at most one frame: the stack never overflows.
  Frame* const bottom = fStack.data();
  Frame* top = bottom;
  *top++ = Frame{state, 0, 0};
  const size_t slotCount = fSlotCount;
  while (top != bottom) {
    const Frame frame = *--top;
    if (frame.state < 0) {
      slots[frame.slot] = frame.value;
      continue;
    }
    for (int32_t id = frame.state; id >= 0 && !list.Contains(id);) {
      const size_t index = list.size++;
      list.dense[index] = id;
      list.sparse[static_cast<size_t>(id)] = static_cast<int32_t>(index);
      const NfaState& s = nfa.states[static_cast<size_t>(id)];
      switch (s.kind) {
        case NfaState::kEpsilon:
          id = s.next;
          continue;
        case NfaState::kSplit:
          *top++ = Frame{s.other, 0, 0};
          id = s.next;
          continue;
        case NfaState::kAssert:
          id = HoldsAt(s, subject, position) ? s.next : -1;
          continue;
        case NfaState::kSave:
          if (s.arg < slotCount) {
            *top++ = Frame{-1, s.arg, slots[s.arg]};
            slots[s.arg] = static_cast<int64_t>(position);
          }
          id = s.next;
          continue;
        default: {  // a character test or the match: the thread waits here
          const size_t waiting = list.waitingSize++;
          list.waiting[waiting] = id;
          int64_t* const kept = list.slots.data() + waiting * slotCount;
          for (size_t k = 0; k < slotCount; ++k) kept[k] = slots[k];
          id = -1;
          continue;
        }
      }
    }
  }
}

bool NfaSimulation::Search(const NfaProgram& nfa, const NfaSubject& subject,
                           const NfaStartFilter& filter, size_t from, bool wantGroups,
                           std::vector<int64_t>& slots) {
  const size_t length = subject.length;
  if (from > length) return false;
  const size_t slotCount = wantGroups ? static_cast<size_t>(nfa.slotCount) : 2;
  Prepare(nfa, slotCount);
  slots.assign(static_cast<size_t>(nfa.slotCount), kUnset);
  const uint8_t* const text = subject.text;
  bool matched = false;
  size_t untilStopCheck = NfaSubject::kStopStride;
  for (size_t position = from;; ++position) {
    if (subject.stop && --untilStopCheck == 0) {
      untilStopCheck = NfaSubject::kStopStride;
      if (subject.stop->StopRequested()) {
        *subject.stopped = true;
        matched = false;
        break;
      }
    }
    if (!matched) {
      if (fCurrent.waitingSize == 0) {
        // Every thread has died: the list holds only the states they passed without waiting,
        // at an earlier place. A state passed there must not stop the new threads here.
        fCurrent.size = 0;
        position = filter.NextCandidate(position);
        if (position > length) break;
      }
      if (filter.CanBegin(position)) {
        std::fill(fScratch.begin(), fScratch.end(), kUnset);
        fScratch[0] = static_cast<int64_t>(position);
        AddThread(nfa, subject, fCurrent, nfa.start, position, fScratch.data());
      }
    } else if (fCurrent.waitingSize == 0) {
      break;
    }
    fNext.size = 0;
    fNext.waitingSize = 0;
    const bool atEnd = position == length;
    const uint8_t c = atEnd ? 0 : text[position];
    for (size_t i = 0; i < fCurrent.waitingSize; ++i) {
      const NfaState& s = nfa.states[static_cast<size_t>(fCurrent.waiting[i])];
      const int64_t* threadSlots = fCurrent.slots.data() + i * slotCount;
      bool takes = false;
      switch (s.kind) {
        case NfaState::kMatch:
          std::copy_n(threadSlots, slotCount, slots.begin());
          slots[1] = static_cast<int64_t>(position);
          matched = true;
          i = fCurrent.waitingSize;  // every thread behind this one has lower priority
          continue;
        case NfaState::kByte:
          takes = !atEnd && c == s.arg;
          break;
        case NfaState::kFolded:
          takes = !atEnd &&
                  (c == s.arg ||
                   c == (subject.toggleTable ? subject.toggleTable[s.arg]
                                             : (*subject.toggle)(static_cast<uint8_t>(s.arg))));
          break;
        case NfaState::kSet:
          takes = !atEnd && nfa.sets[s.arg][c];
          break;
        case NfaState::kNonBreak:
          takes = !atEnd && TakesNonBreak(text + position, text + length, subject.lines);
          break;
        default:
          break;
      }
      if (!takes) continue;
      for (size_t k = 0; k < slotCount; ++k) fScratch[k] = threadSlots[k];
      AddThread(nfa, subject, fNext, s.next, position + 1, fScratch.data());
    }
    std::swap(fCurrent, fNext);
    if (atEnd) break;
  }
  fCurrent.size = 0;
  fCurrent.waitingSize = 0;
  return matched;
}
