// The backtracking matcher's stack of frames (see Matcher.cpp): tagged slots in MatcherState's
// chunks of heap memory, which start small and double up to a ceiling, so that a deep match is
// bounded by memory rather than by the thread's stack, and a plain search holds little.
#pragma once

#include <algorithm>
#include <cstddef>

#include "Matcher.h"

namespace frames {

constexpr size_t kFirstChunkBytes = size_t{64} << 10;
constexpr size_t kLargestChunkBytes = size_t{64} << 20;

// A tag: the frame's kind in the low 4 bits, an operand above them.
template <typename Slot>
constexpr Slot Tag(FrameKind kind, Slot operand = 0) {
  return static_cast<Slot>(kind) | static_cast<Slot>(operand << 4);
}
template <typename Slot>
constexpr FrameKind KindOf(Slot tag) {
  return static_cast<FrameKind>(tag & 0xF);
}
template <typename Slot>
constexpr Slot OperandOf(Slot tag) {
  return tag >> 4;
}

// The stack of frames over MatcherState's chunks. Slots are 32 bits wide while every subject
// offset fits in 32 bits, so that a frame of two or three slots costs 8 or 12 bytes.
template <typename Slot>
class FrameStack {
 public:
  explicit FrameStack(MatcherState& state) : fState(state) {}

  // Empties the stack down to its Bottom frame; false when the first chunk cannot be had.
  bool Reset() {
    if (fState.chunks.empty() && !fState.AddChunk(kFirstChunkBytes)) return false;
    fState.currentChunk = 0;
    Enter(0, 0);
    *fTop++ = Tag<Slot>(FrameKind::Bottom);
    return true;
  }

  // Makes room for n slots in the current chunk; false when memory ran out.
  bool Reserve(size_t n) { return static_cast<size_t>(fLimit - fTop) >= n || Grow(n); }
  void Put(Slot value) { *fTop++ = value; }
  // Slot i from the top: 0 is the tag, 1 the slot below it, and so on.
  Slot& At(size_t i) { return fTop[-1 - static_cast<ptrdiff_t>(i)]; }
  void Drop(size_t n) { fTop -= n; }

  // Carries on in the chunk below, where the frames under the ChunkLink lie.
  void LeaveChunk() {
    const size_t below = fState.currentChunk - 1;
    fState.currentChunk = below;
    Enter(below, fState.chunks[below].usedBytes);
  }

 private:
  void Enter(size_t index, size_t usedBytes) {
    MatcherState::Chunk& chunk = fState.chunks[index];
    fBase = reinterpret_cast<Slot*>(chunk.memory.get());
    fTop = fBase + usedBytes / sizeof(Slot);
    fLimit = fBase + chunk.bytes / sizeof(Slot);
  }

  bool Grow(size_t n) {
    fState.chunks[fState.currentChunk].usedBytes = static_cast<size_t>(fTop - fBase) * sizeof(Slot);
    const size_t next = fState.currentChunk + 1;
    const size_t needBytes = (n + 1) * sizeof(Slot);
    if (next < fState.chunks.size() && fState.chunks[next].bytes < needBytes) {
      return false;  // never: every chunk holds far more than the largest frame
    }
    if (next == fState.chunks.size()) {
      const size_t bytes =
          std::max(std::min(fState.chunks.back().bytes * 2, kLargestChunkBytes), needBytes);
      if (!fState.AddChunk(bytes)) return false;
    }
    fState.currentChunk = next;
    Enter(next, 0);
    *fTop++ = Tag<Slot>(FrameKind::ChunkLink);
    return true;
  }

  MatcherState& fState;
  Slot* fBase = nullptr;
  Slot* fTop = nullptr;
  Slot* fLimit = nullptr;
};

}  // namespace frames
