// The harvest of one big subject on several cores, for patterns that never match across a line end.
//
// A subject text is a run of lines that each end with CR LF. When no match can take a CR or an LF
// (so with the window's URL pattern, where every piece excludes both) a match lies inside one line,
// and a search from the start of a line finds what the search of the whole text finds from there.
// So the subject is cut after line ends into chunks of about `chunkSize` bytes; worker threads,
// each with its own engine, run HarvestSubject, the window's loop, over a copy of one chunk at a
// time against the shared (read-only) snapshot; the calling thread receives the accepted addresses
// chunk by chunk in subject order, with their offsets in the whole subject. Workers stay at most a
// few chunks ahead of the caller, so the copies and the waiting results stay small next to the
// subject. An error in a chunk (an engine error, memory) stops the workers and is thrown on the
// calling thread where the sequential harvest would have met it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "Harvest.h"

struct ChunkedHarvestSettings {
  unsigned threads = 2;
  size_t chunkSize = size_t{1} << 20;
  // Sets up a worker's engine: the same configuration the sequential harvest uses.
  std::function<void(TPatternEngine&)> configure;
};

// Calls `onAccepted` with every accepted address and its offset in `subject`, in order, on the
// calling thread; `afterChunk` runs after each chunk's addresses (for progress).
void HarvestInChunks(std::string_view subject, const TFoldedList& snapshot,
                     const ChunkedHarvestSettings& settings,
                     const std::function<void(std::string&& address, size_t offset)>& onAccepted,
                     const std::function<void()>& afterChunk);
