// Line-aligned chunks harvested by worker threads, delivered in order (see ChunkedHarvest.h).
#include "ChunkedHarvest.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// How many chunks the workers may finish before the caller has taken them.
constexpr size_t kAheadLimit = 64;

struct Chunk {
  size_t begin = 0;
  size_t end = 0;
};

// Chunks of about `size` bytes from `start` on, each ending just after a line feed (or at the end).
std::vector<Chunk> CutAfterLineEnds(std::string_view subject, size_t start, size_t size) {
  std::vector<Chunk> chunks;
  for (size_t begin = start; begin < subject.size();) {
    const size_t end = LineAlignedEnd(subject, begin, size);
    chunks.push_back({begin, end});
    begin = end;
  }
  return chunks;
}

}  // namespace

size_t LineAlignedEnd(std::string_view subject, size_t begin, size_t size) {
  if (subject.size() - begin <= size) return subject.size();
  const char* from = subject.data() + begin + size - 1;
  const void* lineFeed = std::memchr(from, '\n', subject.size() - begin - size + 1);
  if (!lineFeed) return subject.size();
  return static_cast<size_t>(static_cast<const char*>(lineFeed) - subject.data()) + 1;
}

namespace {

// An accepted address: where it is in the chunk, or which of the chunk's copies it is.
struct Accepted {
  size_t offset;  // of the match in the chunk
  size_t length;  // of the address, when `copy` is kNotCopied
  size_t copy;
};
constexpr size_t kNotCopied = SIZE_MAX;

struct ChunkResult {
  bool ready = false;
  std::vector<Accepted> accepted;
  std::vector<std::string> copies;  // addresses that are not the front of their match
  std::exception_ptr error;
};

class Collector : public IHarvestSink {
 public:
  Collector(std::string_view chunk, ChunkResult& into) : fChunk(chunk), fInto(into) {}
  void Accept(std::string address, size_t offset) override {
    const bool inPlace = fChunk.substr(offset, address.size()) == address;
    if (inPlace) {
      fInto.accepted.push_back({offset, address.size(), kNotCopied});
    } else {
      fInto.accepted.push_back({offset, 0, fInto.copies.size()});
      fInto.copies.push_back(std::move(address));
    }
  }

 private:
  std::string_view fChunk;
  ChunkResult& fInto;
};

// The work shared by the workers and the caller, under one lock.
class ChunkQueue {
 public:
  ChunkQueue(std::vector<Chunk> chunks, size_t aheadLimit)
      : fChunks(std::move(chunks)), fResults(fChunks.size()), fAheadLimit(aheadLimit) {}

  size_t Count() const { return fChunks.size(); }
  const Chunk& At(size_t index) const { return fChunks[index]; }

  // The next chunk to harvest, or false when none is left or the run was stopped.
  bool Take(size_t& index) {
    std::unique_lock lock(fMutex);
    fChanged.wait(lock, [&] {
      return fStopped || fNext >= fChunks.size() || fNext < fDelivered + fAheadLimit;
    });
    if (fStopped || fNext >= fChunks.size()) return false;
    index = fNext++;
    return true;
  }

  void Finish(size_t index, ChunkResult result) {
    std::lock_guard lock(fMutex);
    result.ready = true;
    fResults[index] = std::move(result);
    fChanged.notify_all();
  }

  // Waits for chunk `index` and takes its result; the workers may then move on.
  ChunkResult Deliver(size_t index) {
    std::unique_lock lock(fMutex);
    fChanged.wait(lock, [&] { return fResults[index].ready; });
    ChunkResult result = std::move(fResults[index]);
    fDelivered = index + 1;
    fChanged.notify_all();
    return result;
  }

  void Stop() {
    std::lock_guard lock(fMutex);
    fStopped = true;
    fChanged.notify_all();
  }

 private:
  std::vector<Chunk> fChunks;
  std::vector<ChunkResult> fResults;
  size_t fAheadLimit;
  size_t fNext = 0;
  size_t fDelivered = 0;
  bool fStopped = false;
  std::mutex fMutex;
  std::condition_variable fChanged;
};

void RunWorker(ChunkQueue& queue, std::string_view subject, const TFoldedList& snapshot,
               const ChunkedHarvestSettings& settings) {
  TPatternEngine engine;
  std::exception_ptr setupError;
  try {
    settings.configure(engine);
    engine.Compile();
  } catch (...) {
    setupError = std::current_exception();
  }
  for (size_t index; queue.Take(index);) {
    ChunkResult result;
    if (setupError) {
      result.error = setupError;
    } else {
      try {
        const Chunk& chunk = queue.At(index);
        Collector sink(subject.substr(chunk.begin, chunk.end - chunk.begin), result);
        HarvestSubject(engine, std::string(subject.substr(chunk.begin, chunk.end - chunk.begin)),
                       snapshot, sink);
      } catch (...) {
        result.error = std::current_exception();
        engine.SetInputString(std::string());
      }
    }
    queue.Finish(index, std::move(result));
  }
}

}  // namespace

void HarvestInChunks(std::string_view subject, size_t start, const TFoldedList& snapshot,
                     const ChunkedHarvestSettings& settings,
                     const std::function<void(std::string_view address, size_t offset)>& onAccepted,
                     const std::function<void()>& afterChunk) {
  const unsigned threads = std::max(1u, settings.threads);
  ChunkQueue queue(CutAfterLineEnds(subject, start, std::max<size_t>(settings.chunkSize, 1)),
                   kAheadLimit);
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    workers.emplace_back(RunWorker, std::ref(queue), subject, std::cref(snapshot),
                         std::cref(settings));
  std::exception_ptr error;
  try {
    for (size_t index = 0; index < queue.Count(); ++index) {
      ChunkResult result = queue.Deliver(index);
      if (result.error) std::rethrow_exception(result.error);
      const size_t base = queue.At(index).begin;
      for (const Accepted& found : result.accepted) {
        const size_t offset = base + found.offset;
        onAccepted(found.copy == kNotCopied ? subject.substr(offset, found.length)
                                            : std::string_view(result.copies[found.copy]),
                   offset);
      }
      afterChunk();
    }
  } catch (...) {
    error = std::current_exception();
  }
  queue.Stop();
  for (auto& worker : workers) worker.join();
  if (error) std::rethrow_exception(error);
}
