// Line-aligned chunks harvested by worker threads, delivered in order (see ChunkedHarvest.h).
#include "ChunkedHarvest.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Cuts the subject into chunks, lets worker threads search them side by side and hands what they
// accept to the caller's callbacks in subject order. A worker takes the next index from a shared
// queue, searches a copy of that chunk and files the result under the index; the calling thread
// collects results by ascending index and adds each chunk's start to its offsets. The workers hold
// a reference to the queue, a local of the calling function, so they are joined before it returns
// or rethrows.
struct Chunk {
  size_t begin = 0;
  size_t end = 0;
};

// Chunks of about `size` bytes, each ending just after a line feed (or at the subject's end).
std::vector<Chunk> CutAfterLineEnds(std::string_view subject, size_t size) {
  std::vector<Chunk> chunks;
  size_t begin = 0;
  while (begin < subject.size()) {
    size_t end = subject.size();
    if (subject.size() - begin > size) {
      // The scan starts at the last byte of the wanted size, so a chunk has at least `size` bytes
      // when it is cut here. With size 4, "ab\ncd\nef\n" is scanned from index 3, the line feed at
      // 5 is found, and the chunks are [0, 6) and [6, 9). A size of 0 would start the scan before
      // `begin`, hence the caller's minimum of 1.
      const void* lineFeed =
          std::memchr(subject.data() + begin + size - 1, '\n', subject.size() - begin - size + 1);
      if (lineFeed)
        end = static_cast<size_t>(static_cast<const char*>(lineFeed) - subject.data()) + 1;
    }
    chunks.push_back({begin, end});
    begin = end;
  }
  return chunks;
}

struct ChunkResult {
  bool ready = false;
  std::vector<std::pair<std::string, size_t>> accepted;
  std::exception_ptr error;
};

class Collector : public IHarvestSink {
 public:
  explicit Collector(std::vector<std::pair<std::string, size_t>>& into) : fInto(into) {}
  void Accept(std::string address, size_t offset) override {
    fInto.emplace_back(std::move(address), offset);
  }

 private:
  std::vector<std::pair<std::string, size_t>>& fInto;
};

// The work shared by the workers and the caller, under one lock.
class ChunkQueue {
 public:
  // fResults takes its size from the member, as the parameter has been moved from by then; this
  // needs fChunks declared before fResults.
  ChunkQueue(std::vector<Chunk> chunks, size_t aheadLimit)
      : fChunks(std::move(chunks)), fResults(fChunks.size()), fAheadLimit(aheadLimit) {}

  size_t Count() const { return fChunks.size(); }
  const Chunk& At(size_t index) const { return fChunks[index]; }

  // The next chunk to harvest, or false when none is left or the run was stopped.
  bool Take(size_t& index) {
    std::unique_lock lock(fMutex);
    // With a limit of 4 and nothing delivered, indexes 0 to 3 can be taken, and 4 waits until
    // Deliver(0) sets fDelivered to 1.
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
    // Workers and caller wait on one condition variable for different conditions, so waking a
    // single thread could wake the wrong one.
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
      // A worker whose setup failed still files a result for each index it takes; otherwise
      // Deliver would wait forever for that chunk.
      result.error = setupError;
    } else {
      try {
        const Chunk& chunk = queue.At(index);
        Collector sink(result.accepted);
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

void HarvestInChunks(std::string_view subject, const TFoldedList& snapshot,
                     const ChunkedHarvestSettings& settings,
                     const std::function<void(std::string&& address, size_t offset)>& onAccepted,
                     const std::function<void()>& afterChunk) {
  const unsigned threads = std::max(1u, settings.threads);
  ChunkQueue queue(CutAfterLineEnds(subject, std::max<size_t>(settings.chunkSize, 1)),
                   size_t{threads} * 2);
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
      for (auto& [address, offset] : result.accepted) onAccepted(std::move(address), base + offset);
      afterChunk();
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Workers waiting in Take wake up and leave, while one in the middle of a chunk finishes it
  // first. Destroying a std::thread that is still joinable would terminate the process.
  queue.Stop();
  for (auto& worker : workers) worker.join();
  if (error) std::rethrow_exception(error);
}
