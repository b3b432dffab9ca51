// The backtracking matcher's stack of frames (see Matcher.cpp): tagged slots in MatcherState's
// chunks of heap memory, which start small and double up to a ceiling, so that a deep match is
// bounded by memory rather than by the thread's stack, and a plain search holds little. The chunks
// a match attempt uses together are bounded by its subject's length (StackLimitFor): a program
// whose frames would pass it hands over to the linear path, or, without one, fails with the
// out-of-memory error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Matcher.h"

namespace frames {

constexpr size_t kFirstChunkBytes = size_t{64} << 10;
constexpr size_t kLargestChunkBytes = size_t{64} << 20;

// The frame memory of a match attempt: a few MiB for any subject, a small multiple of the
// subject's bytes beyond that, and never more than a fixed ceiling. A pattern that backtracks
// through the whole subject can push 16 bytes of frames and more per byte it passes, many times
// the subject it searches; this keeps a search's memory near the subject's own.
constexpr size_t kStackBaseBytes = size_t{4} << 20;
constexpr size_t kStackBytesPerSubjectByte = 2;
constexpr size_t kStackCeilingBytes = size_t{1} << 30;

constexpr size_t StackLimitFor(uint64_t subjectLength) {
  constexpr uint64_t kLongest = (kStackCeilingBytes - kStackBaseBytes) / kStackBytesPerSubjectByte;
  return subjectLength >= kLongest
             ? kStackCeilingBytes
             : kStackBaseBytes + static_cast<size_t>(subjectLength) * kStackBytesPerSubjectByte;
}

// The size a new chunk at `index` is given: doubling from the first, up to the largest.
constexpr size_t ChunkBytesAt(size_t index) {
  return index >= 10 ? kLargestChunkBytes : std::min(kFirstChunkBytes << index, kLargestChunkBytes);
}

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
    if (fState.chunks.empty() &&
        (kFirstChunkBytes > fState.stackLimit || !fState.AddChunk(kFirstChunkBytes))) {
      return false;
    }
    fState.currentChunk = 0;
    fState.bytesInUse = 0;
    Use(0);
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
    fState.bytesInUse -= fState.chunks[fState.currentChunk].bytes;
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

  // Carries on in the next chunk, made or remade to fit within the state's stack limit; false
  // when the limit leaves no room for n slots, or memory ran out.
  bool Grow(size_t n) {
    fState.chunks[fState.currentChunk].usedBytes = static_cast<size_t>(fTop - fBase) * sizeof(Slot);
    const size_t next = fState.currentChunk + 1;
    const size_t needBytes = (n + 1) * sizeof(Slot);  // the ChunkLink as well
    const size_t room =
        fState.stackLimit > fState.bytesInUse ? fState.stackLimit - fState.bytesInUse : 0;
    if (needBytes > room) return false;
    // A chunk kept from a search of a longer subject may be larger than this one may use.
    if (next < fState.chunks.size() && fState.chunks[next].bytes > room) {
      fState.DropChunksFrom(next);
    }
    if (next == fState.chunks.size() &&
        !fState.AddChunk(std::max(std::min(ChunkBytesAt(next), room), needBytes))) {
      return false;
    }
    if (fState.chunks[next].bytes < needBytes) {
      return false;  // never: every chunk holds far more than the largest frame
    }
    fState.currentChunk = next;
    Use(next);
    Enter(next, 0);
    *fTop++ = Tag<Slot>(FrameKind::ChunkLink);
    return true;
  }

  void Use(size_t index) {
    fState.bytesInUse += fState.chunks[index].bytes;
    fState.peakBytesInUse = std::max(fState.peakBytesInUse, fState.bytesInUse);
  }

  MatcherState& fState;
  Slot* fBase = nullptr;
  Slot* fTop = nullptr;
  Slot* fLimit = nullptr;
};

}  // namespace frames
