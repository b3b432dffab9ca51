// Blocks in, addresses out in input order, searched on worker threads (see HarvestPipeline.h).
#include "HarvestPipeline.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "BlockHarvest.h"
#include "BlockReader.h"
#include "FileDescriptor.h"

namespace {

// How often a reader that waits for its producer looks whether a worker has finished a block.
constexpr int kIdlePollMilliseconds = 5;

// A block read and waiting for a search, a block of a regular file for the worker to read and
// search, or an input's failure waiting for its place in the order.
struct Job {
  uint64_t sequence = 0;
  size_t input = 0;
  bool first = true;
  bool last = true;
  std::string buffer;  // context, then raw bytes
  std::exception_ptr error;
  // A block of a file: ReadFileBlock's places, with the descriptor shared by the file's blocks.
  std::shared_ptr<const TFileDescriptor> file;
  uint64_t start = 0, from = 0, to = 0;
  bool skip = false;  // the file ended in an earlier block
};

struct Result {
  size_t input = 0;
  bool first = true;
  bool last = true;
  TBlockHarvest block;
  std::exception_ptr error;
};

// Lowers the scheduling priority of the calling thread alone (Linux keeps a niceness per thread),
// so that a busy machine hands its cores to the thread that delivers first. Failing is harmless.
void YieldToCaller(int niceness) {
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return;
  static_cast<void>(
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(current + niceness, 19)));
}

}  // namespace

class THarvestPipeline::Impl {
 public:
  Impl(const THarvestSettings& settings, const TFoldedList& snapshot, IHarvestReceiver& receiver)
      : fSettings(settings), fSnapshot(snapshot), fReceiver(receiver) {
    fSettings.configure(fEngine);
    fEngine.Compile();
    fStreams = fEngine.MatchesStayWithinLines();
    if (fStreams) fCutRule = TCutRule(fEngine.CutPlaces());
    if (fSettings.threads > 1) StartWorkers(fSettings.threads);
    // Deep enough that the workers still have blocks queued while the calling thread sleeps until
    // half of them are done.
    fMaxInFlight = 4 * std::max<size_t>(fWorkers.size(), 1) + 2;
  }

  ~Impl() {
    {
      std::lock_guard lock(fMutex);
      fStopped = true;
    }
    for (auto& worker : fWorkers) worker.request_stop();
    fJobReady.notify_all();
    fWorkers.clear();  // joins
  }

  bool Streams() const { return fStreams; }
  unsigned Workers() const { return static_cast<unsigned>(fWorkers.size()); }

  void HarvestDescriptor(size_t input, int fd) {
    if (!HarvestFileInBlocks(input, fd)) {
      TDescriptorSource source(fd);
      HarvestSource(input, source);
    }
  }

  void HarvestSource(size_t input, IByteSource& source) {
    TBlockReader reader(source, fSettings.streamBlockSize, !fStreams, &fCutRule);
    // Before the reader waits for its producer: what is ready goes out now, and what is still
    // being searched as soon as it is, unless input comes first. So a slow producer's lines
    // appear at once, and a fast one that only paused keeps every worker busy.
    const auto beforeWait = [&] {
      for (;;) {
        DeliverReady();
        fReceiver.Idle();
        if (fDelivered == fSubmitted || source.ReadyWithin(kIdlePollMilliseconds)) return;
      }
    };
    for (;;) {
      Job job;
      job.input = input;
      job.buffer = TakeBuffer();
      try {
        if (!reader.Next(job.buffer, job.first, job.last, beforeWait)) {
          ReturnBuffer(std::move(job.buffer));
          return;
        }
      } catch (const std::bad_alloc&) {  // a line longer than memory allows
        job.error = std::current_exception();
        job.last = true;
      }
      const bool last = job.last;
      Submit(std::move(job));
      if (last && reader.Fault()) Fail(input, reader.Fault());
      if (last || fFailedInput == input) return;
    }
  }

  void Fail(size_t input, std::exception_ptr error) {
    Job job;
    job.input = input;
    job.error = std::move(error);
    Submit(std::move(job));
  }

  void Finish() { DeliverAll(); }

 private:
  // A regular file, read from its current place, is read by the workers themselves, each block
  // where it lies, so that reading is spread over them as the searching is: the calling thread
  // only hands out the places. False when the file is not read so (a pipe, a terminal, no
  // workers, the whole text as one block, no descriptor to spare).
  bool HarvestFileInBlocks(size_t input, int fd) {
    if (!fStreams || fWorkers.empty()) return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const off_t place = ::lseek(fd, 0, SEEK_CUR);
    if (place < 0) return false;
    // The caller may close its descriptor before the last block is read.
    auto file = std::make_shared<const TFileDescriptor>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (file->Get() < 0) return false;
    const auto start = static_cast<uint64_t>(place);
    const auto size = static_cast<uint64_t>(status.st_size);
    for (uint64_t from = start;; from += fSettings.blockSize) {
      Job job;
      job.input = input;
      job.file = file;
      job.start = start;
      job.from = from;
      job.first = from == start;
      job.last = false;  // known once read
      // The last block reads on to the end, should the file have grown meanwhile.
      const bool final = from + fSettings.blockSize >= size;
      job.to = final ? UINT64_MAX : from + fSettings.blockSize;
      Submit(std::move(job));
      if (final || EndedEarly(input)) return true;
    }
  }

  // True when a block of `input` ended it before its last block (a 0 byte).
  bool EndedEarly(size_t input) {
    std::lock_guard lock(fMutex);
    return fEndedEarly.count(input) != 0;
  }

  void StartWorkers(unsigned count) {
    fWorkers.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i)
        fWorkers.emplace_back([this](std::stop_token stop) { RunWorker(stop); });
    } catch (const std::exception&) {
      // The system has no more threads (or memory for their stacks) to give: the run goes on with
      // those that started, or on the calling thread alone.
    }
  }

  void RunWorker(std::stop_token stop) {
    if (fSettings.workerNiceness > 0) YieldToCaller(fSettings.workerNiceness);
    TPatternEngine engine;
    fSettings.configure(engine);  // the probe compiled the same settings already
    Job job;
    // A file's blocks are read into this worker's own buffer, still in its core's cache from the
    // block before.
    std::string ownBuffer;
    while (TakeJob(job, stop)) {
      if (job.file) job.buffer = std::move(ownBuffer);
      Result result = Search(engine, job);
      std::lock_guard lock(fMutex);
      if (job.file) {
        ownBuffer = std::move(job.buffer);
      } else {
        fFreeBuffers.push_back(std::move(job.buffer));
      }
      fResults.emplace(job.sequence, std::move(result));
      if (fAwaited.to > fAwaited.from && AwaitedReady()) fResultReady.notify_all();
    }
  }

  bool TakeJob(Job& job, std::stop_token& stop) {
    std::unique_lock lock(fMutex);
    if (!fJobReady.wait(lock, stop, [&] { return fStopped || !fJobs.empty(); })) return false;
    if (fStopped) return false;
    job = std::move(fJobs.front());
    fJobs.pop_front();
    const auto ended = fEndedEarly.find(job.input);
    job.skip = job.file && ended != fEndedEarly.end() && ended->second < job.sequence;
    return true;
  }

  // A block's addresses: the window's loop, from after the block's context on.
  Result Search(TPatternEngine& engine, Job& job) {
    Result result;
    result.block = TakeBlockHarvest();
    result.input = job.input;
    result.first = job.first;
    result.last = job.last;
    result.error = job.error;
    // An input that failed or ended in an earlier block gives nothing more: its blocks in flight
    // are not searched.
    if (job.error || job.skip || job.input == fFailedInput.load(std::memory_order_relaxed))
      return result;
    try {
      if (job.file) ReadBlockOfFile(job);
      result.last = job.last;
      HarvestBlock(engine, job.buffer, job.first, job.last, fSnapshot, PlacesWanted(),
                   result.block);
    } catch (...) {
      result.error = std::current_exception();
    }
    return result;
  }

  TPlacesWanted PlacesWanted() const {
    if (fSettings.needLines) return TPlacesWanted::kOffsetsAndLines;
    return fSettings.needOffsets ? TPlacesWanted::kOffsets : TPlacesWanted::kNone;
  }

  void ReadBlockOfFile(Job& job) {
    ReadFileBlock(job.file->Get(), job.start, job.from, job.to, fCutRule, job.buffer, job.last);
    if (job.last && job.to != UINT64_MAX) {
      std::lock_guard lock(fMutex);
      auto [ended, added] = fEndedEarly.emplace(job.input, job.sequence);
      if (!added) ended->second = std::min(ended->second, job.sequence);
    }
  }

  std::string TakeBuffer() {
    std::lock_guard lock(fMutex);
    if (fFreeBuffers.empty()) return {};
    std::string buffer = std::move(fFreeBuffers.back());
    fFreeBuffers.pop_back();
    return buffer;
  }

  void ReturnBuffer(std::string buffer) {
    std::lock_guard lock(fMutex);
    fFreeBuffers.push_back(std::move(buffer));
  }

  // A block's harvest keeps its memory for the next block: fresh memory for every block's
  // addresses would cost a page fault per page written.
  TBlockHarvest TakeBlockHarvest() {
    std::lock_guard lock(fMutex);
    if (fFreeBlockHarvests.empty()) return NewBlockHarvest();
    TBlockHarvest block = std::move(fFreeBlockHarvests.back());
    fFreeBlockHarvests.pop_back();
    return block;
  }

  // Addresses are read through TBlockHarvest::Address alone: a long one may stay in its block.
  static TBlockHarvest NewBlockHarvest() {
    TBlockHarvest block;
    block.mayKeepText = true;
    return block;
  }

  void ReturnBlockHarvest(TBlockHarvest block) {
    block.text = std::string();  // a block's whole buffer: not kept for later
    block.addresses.clear();
    block.found.clear();
    block.subjectSize = 0;
    block.lineFeeds = 0;
    std::lock_guard lock(fMutex);
    fFreeBlockHarvests.push_back(std::move(block));
  }

  void Submit(Job job) {
    job.sequence = fSubmitted++;
    if (fWorkers.empty()) {
      Result result = Search(fEngine, job);
      ReturnBuffer(std::move(job.buffer));
      {
        std::lock_guard lock(fMutex);
        fResults.emplace(job.sequence, std::move(result));
      }
      DeliverReady();
      return;
    }
    {
      std::lock_guard lock(fMutex);
      fJobs.push_back(std::move(job));
    }
    fJobReady.notify_one();
    DeliverReady();
    while (fSubmitted - fDelivered >= fMaxInFlight) WaitAndDeliver();
  }

  // Delivers the results that are ready, in order, without waiting.
  void DeliverReady() {
    for (;;) {
      Result result;
      {
        std::lock_guard lock(fMutex);
        const auto ready = fResults.find(fDelivered);
        if (ready == fResults.end()) return;
        result = std::move(ready->second);
        fResults.erase(ready);
      }
      ++fDelivered;
      Deliver(result);
      ReturnBlockHarvest(std::move(result.block));
    }
  }

  // Waits for the next few results in order, not for each one: waking a sleeping thread costs more
  // than delivering a block (much more on a virtual machine, where it wakes a processor).
  void WaitAndDeliver() {
    DeliverReady();
    if (fDelivered == fSubmitted) return;
    fReceiver.Idle();
    std::unique_lock lock(fMutex);
    fAwaited = {fDelivered, std::min(fSubmitted, fDelivered + fMaxInFlight / 2)};
    const auto ready = [&] { return AwaitedReady(); };
    if (fSettings.idleInterval.count() > 0) {
      while (!fResultReady.wait_for(lock, fSettings.idleInterval, ready)) {
        lock.unlock();
        fReceiver.Idle();
        lock.lock();
      }
    } else {
      fResultReady.wait(lock, ready);
    }
    fAwaited = {};
    lock.unlock();
    DeliverReady();
  }

  // Under fMutex: every result the calling thread waits for is in.
  bool AwaitedReady() const {
    for (uint64_t sequence = fAwaited.from; sequence < fAwaited.to; ++sequence) {
      if (fResults.count(sequence) == 0) return false;
    }
    return true;
  }

  void DeliverAll() {
    while (fDelivered < fSubmitted) WaitAndDeliver();
  }

  void Deliver(const Result& result) {
    if (result.first) {
      fOffsetBase = 0;
      fLineBase = 0;
      if (fEndedInput == result.input) fEndedInput = SIZE_MAX;
    }
    // Blocks of a file read after its end (a 0 byte ended it early) are not the input's.
    if (fFailedInput == result.input || fEndedInput == result.input) return;
    const uint64_t lineStart = fSettings.needLines ? 1 : 0;
    const TBlockHarvest& block = result.block;
    for (const TBlockFound& found : block.found) {
      fReceiver.Address(result.input, block.Address(found), fOffsetBase + found.offset,
                        fSettings.needLines ? fLineBase + found.lineFeeds + lineStart : 0);
    }
    fOffsetBase += block.subjectSize;
    fLineBase += block.lineFeeds;
    if (result.error) {
      fFailedInput = result.input;
      fReceiver.Failed(result.input, result.error);
      return;
    }
    if (result.last) fEndedInput = result.input;
    fReceiver.BlockDone(result.input);
  }

  THarvestSettings fSettings;
  const TFoldedList& fSnapshot;
  IHarvestReceiver& fReceiver;
  TPatternEngine fEngine;  // the probe, and the searcher when there are no workers
  bool fStreams = true;
  TCutRule fCutRule;  // where blocks may be cut inside long lines
  size_t fMaxInFlight = 4;

  // The calling thread's side.
  uint64_t fSubmitted = 0;
  uint64_t fDelivered = 0;
  uint64_t fOffsetBase = 0;
  uint64_t fLineBase = 0;
  size_t fEndedInput = SIZE_MAX;                // its last block was delivered
  std::atomic<size_t> fFailedInput = SIZE_MAX;  // read by the workers too

  // Shared with the workers, under fMutex.
  std::mutex fMutex;
  std::condition_variable_any fJobReady;
  std::condition_variable fResultReady;
  std::deque<Job> fJobs;
  std::map<uint64_t, Result> fResults;
  struct {
    uint64_t from = 0, to = 0;
  } fAwaited;  // the results the calling thread sleeps until, [from, to); empty when awake
  std::vector<std::string> fFreeBuffers;
  std::vector<TBlockHarvest> fFreeBlockHarvests;  // cleared, with their memory
  std::map<size_t, uint64_t> fEndedEarly;  // input -> its block that met a 0 byte, read by a worker
  bool fStopped = false;

  std::vector<std::jthread> fWorkers;  // last: joined before the state above goes
};

THarvestPipeline::THarvestPipeline(const THarvestSettings& settings, const TFoldedList& snapshot,
                                   IHarvestReceiver& receiver)
    : fImpl(std::make_unique<Impl>(settings, snapshot, receiver)) {}

THarvestPipeline::~THarvestPipeline() = default;

bool THarvestPipeline::Streams() const {
  return fImpl->Streams();
}

unsigned THarvestPipeline::Workers() const {
  return fImpl->Workers();
}

void THarvestPipeline::HarvestDescriptor(size_t input, int fd) {
  fImpl->HarvestDescriptor(input, fd);
}

void THarvestPipeline::HarvestSource(size_t input, IByteSource& source) {
  fImpl->HarvestSource(input, source);
}

void THarvestPipeline::Fail(size_t input, std::exception_ptr error) {
  fImpl->Fail(input, std::move(error));
}

void THarvestPipeline::Finish() {
  fImpl->Finish();
}
