// The harvest of one big subject on several cores, for patterns that never match across a line end.
//
// A subject text is a run of lines that each end with CR LF. When no match can take a CR or an LF
// (so with the window's URL pattern, where every piece excludes both) a match lies inside one line,
// and a search from the start of a line finds what the search of the whole text finds from there.
// So the subject is cut after line ends into chunks of about `chunkSize` bytes; worker threads,
// each with its own engine, run HarvestSubject, the window's loop, over a copy of one chunk at a
// time against the shared (read-only) snapshot; the calling thread receives the accepted addresses
// chunk by chunk in subject order, with their offsets in the whole subject.
//
// A worker keeps an accepted address as its place in the subject (an address is the front of its
// match, which the URL pattern starts with a letter, so trimming takes nothing off the front), and
// a copy only where that does not hold; so the results that wait for the caller cost a few bytes
// per address, and the workers may run far ahead of the caller: on a busy machine a thread that
// waits for another to be scheduled would otherwise cost more than the search. An error in a chunk
// (an engine error, memory) stops the workers and is thrown on the calling thread where the
// sequential harvest would have met it.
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

// The end of the chunk that starts at `begin` (a line start): just after the first line feed from
// `begin + size - 1` on, or the subject's end.
size_t LineAlignedEnd(std::string_view subject, size_t begin, size_t size);

// Calls `onAccepted` with every accepted address from the line start `start` on and its offset in
// `subject`, in order, on the calling thread; `afterChunk` runs after each chunk's addresses.
void HarvestInChunks(std::string_view subject, size_t start, const TFoldedList& snapshot,
                     const ChunkedHarvestSettings& settings,
                     const std::function<void(std::string_view address, size_t offset)>& onAccepted,
                     const std::function<void()>& afterChunk);
