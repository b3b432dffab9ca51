// MatcherState's chunks of frame memory: taken as the stack grows, given back after a deep match.
#include <new>

#include "FrameStack.h"

// Adds and drops chunks at the end of the list and keeps bytesHeld equal to their sum; a failed
// allocation, of the memory or of the list entry, becomes false with the count untouched.
bool MatcherState::AddChunk(size_t bytes) {
  try {
    std::unique_ptr<std::byte[]> memory(new (std::nothrow) std::byte[bytes]);
    if (!memory) return false;
    chunks.push_back(Chunk{std::move(memory), bytes, 0});
  } catch (const std::bad_alloc&) {
    return false;
  }
  bytesHeld += bytes;
  return true;
}

void MatcherState::DropChunksFrom(size_t first) {
  for (size_t i = first; i < chunks.size(); ++i) bytesHeld -= chunks[i].bytes;
  chunks.resize(first);
}

void MatcherState::Trim() {
  size_t kept = 0, keep = 0;
  while (keep < chunks.size() && kept + chunks[keep].bytes <= kKeptStackBytes) {
    kept += chunks[keep].bytes;
    ++keep;
  }
  // The first chunk stays even when it alone exceeds kKeptStackBytes.
  keep = std::max<size_t>(keep, 1);
  if (keep >= chunks.size()) return;
  DropChunksFrom(keep);
  currentChunk = 0;
}
