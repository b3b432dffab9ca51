// Blocks in, addresses out in input order, searched on worker threads (see HarvestPipeline.h).
#include "HarvestPipeline.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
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
// A file of a walk up to this size is read and searched whole by the worker that opens it.
constexpr uint64_t kWholeFileSize = uint64_t{1} << 20;
// How many blocks a worker that reads a text may search ahead of their delivery: enough to keep it
// busy while the calling thread delivers, few enough that a text's results stay a few blocks.
constexpr uint64_t kPiecesAhead = 4;

// A block read and waiting for a search, a block of a regular file for the worker to read and
// search, or an input's failure waiting for its place in the order.
struct Job {
  uint64_t sequence = 0;
  size_t input = 0;
  bool first = true;
  bool last = true;
  std::string buffer;  // context, then raw bytes
  std::exception_ptr error;
  std::exception_ptr fault;  // what ended a text of HarvestText early, after this block's addresses
  // A block of a file: ReadFileBlock's places, with the descriptor shared by the file's blocks.
  std::shared_ptr<const TFileDescriptor> file;
  uint64_t start = 0, from = 0, to = 0;
  // A small regular file read whole from `start`, `to` bytes expected (HarvestWholeFile): through
  // `file`'s descriptor, or the caller's when the job is searched before Submit returns.
  bool whole = false;
  int wholeFd = -1;
  bool skip = false;                  // the file ended in an earlier block
  std::optional<TLongLine> longLine;  // the block, too long to be read whole
  // A file of a walk, for the worker to open: its folder and its name there.
  std::shared_ptr<const TFileDescriptor> folder;
  std::string name;
  int lane = 0;  // see Lane
  // A text a worker opens and reads itself (HarvestText; `to` then holds its expected size); or,
  // with `piece`, one block of such a text, its results placed after the text's earlier blocks.
  TTextOpener open;
  uint64_t piece = 0;
  bool more = false;            // more pieces of the same text follow
  std::function<void()> aside;  // a task of RunAside, in place of all the above
};

struct Result {
  size_t input = 0;
  bool first = true;
  bool last = true;
  bool more = false;     // more pieces of the same job follow
  bool nothing = false;  // an empty text's end: nothing to deliver
  TBlockHarvest block;
  std::exception_ptr error;
  // A file of a walk: its size once open (0 when not a regular file), and when it is too big to
  // be read whole, the file itself, for the calling thread to cut into blocks.
  bool opened = false;
  uint64_t size = 0;
  std::shared_ptr<const TFileDescriptor> handedOver;
  // A block of a file that is one line too long to be held whole, for the calling thread to read
  // in blocks cut inside the line, in its place in the order.
  std::optional<TLongLine> longLine;
  std::shared_ptr<const TFileDescriptor> longLineFile;
};

// The order results are delivered in. Lane 0 holds the inputs in the order they come; the blocks of
// a big file of a walk, cut when the file's place in lane 0 comes, go through lane 1, which the
// workers serve first and which is delivered to its end before lane 0 goes on.
// A result's place in its lane: its job's sequence, then its piece of that job (a text's blocks).
using Place = std::pair<uint64_t, uint64_t>;

struct Lane {
  uint64_t submitted = 0;  // the calling thread's
  // Changed under the pipeline's mutex, for the workers that read texts ahead of their delivery.
  uint64_t delivered = 0;           // results of earlier jobs are all delivered
  uint64_t deliveredPiece = 0;      // and so are this many pieces of job `delivered`
  std::map<Place, Result> results;  // under the pipeline's mutex
};

// Reads the regular file `fd`, expected to hold `size` bytes from `start` on, into `buffer` by
// position: to its end, should it have grown. A read shorter than asked for past `size` is the end,
// which saves a read per file. The buffer keeps its memory from file to file: only what it never
// held is zeroed first.
void ReadWholeFile(int fd, uint64_t start, uint64_t size, std::string& buffer) {
  size_t used = 0;
  buffer.resize(static_cast<size_t>(size) + 1);
  for (;;) {
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t got =
        ::pread(fd, buffer.data() + used, buffer.size() - used, static_cast<off_t>(start + used));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category());
    }
    const bool shortRead = used + static_cast<size_t>(got) < buffer.size();
    used += static_cast<size_t>(got);
    if (got == 0 || (shortRead && used >= size)) break;
  }
  buffer.resize(used);
}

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
    fPattern = THarvestPattern::Of(fEngine);  // compiled once, searched by every worker
    if (fSettings.threads > 1) StartWorkers(fSettings.threads);
    // Deep enough that the workers still have blocks queued while the calling thread sleeps until
    // half of them are done.
    fMaxInFlight = 4 * std::max<size_t>(fWorkers.size(), 1) + 2;
    // A file of a walk is mostly small: more of them in flight keep the workers busy between the
    // calling thread's turns, and its fewer turns cost fewer wake-ups. Each may hold a descriptor.
    // At most an eighth of the descriptors the process may open, for the walk's own.
    fMaxOpensInFlight = std::min<size_t>(32 * std::max<size_t>(fWorkers.size(), 1) + 2,
                                         std::clamp<size_t>(DescriptorLimit() / 8, 2, 128));
  }

  ~Impl() {
    {
      std::lock_guard lock(fMutex);
      fStopped = true;
    }
    for (auto& worker : fWorkers) worker.request_stop();
    fJobReady.notify_all();
    fRoom.notify_all();
    fRelayData.notify_all();
    fWorkers.clear();  // joins
  }

  bool Streams() const { return fStreams; }
  unsigned Workers() const { return static_cast<unsigned>(fWorkers.size()); }

  void HarvestDescriptor(size_t input, int fd, const struct stat* known) {
    struct stat status {};
    if (known) {
      status = *known;
    } else if (::fstat(fd, &status) != 0) {
      status.st_mode = 0;  // not known: streamed
    }
    const off_t place = S_ISREG(status.st_mode) ? ::lseek(fd, 0, SEEK_CUR) : -1;
    if (place >= 0 && static_cast<uint64_t>(status.st_size) <= OneBlock() + place) {
      return HarvestWholeFile(input, fd, static_cast<uint64_t>(place),
                              static_cast<uint64_t>(std::max<off_t>(status.st_size - place, 0)));
    }
    if (place < 0 || !HarvestFileInBlocks(input, fd, static_cast<uint64_t>(place),
                                          static_cast<uint64_t>(status.st_size))) {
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
        if (Now().delivered == Now().submitted || source.ReadyWithin(kIdlePollMilliseconds)) return;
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

  void HarvestFileAt(size_t input, std::shared_ptr<const TFileDescriptor> folder, std::string name,
                     bool moreFollow) {
    Job job;
    job.input = input;
    job.folder = std::move(folder);
    job.name = std::move(name);
    Submit(std::move(job), moreFollow);
  }

  void RunAside(std::function<void()> task) {
    if (fWorkers.empty()) return task();
    {
      std::lock_guard lock(fMutex);
      fAside.push_back(std::move(task));
    }
    fJobReady.notify_one();
  }

  void HarvestText(size_t input, TTextOpener open, uint64_t sizeHint) {
    Job job;
    job.input = input;
    job.open = std::move(open);
    job.to = sizeHint;
    Submit(std::move(job));
  }

  void HarvestRelayed(size_t input, IByteSource& source, const TTextWrapper& wrap) {
    if (fWorkers.empty()) {
      const auto text = wrap(std::make_unique<TBorrowed>(source));
      return HarvestSource(input, *text);
    }
    auto relay = std::make_shared<Relay>();
    const auto open = [this, relay, wrap]() -> std::unique_ptr<IByteSource> {
      try {
        return wrap(std::make_unique<TRelayed>(*this, relay));
      } catch (...) {
        AbandonRelay(*relay);  // no reader: the calling thread must not wait for one
        throw;
      }
    };
    HarvestText(input, open, UINT64_MAX);
    Pump(source, *relay);
  }

  void Fail(size_t input, std::exception_ptr error) {
    Job job;
    job.input = input;
    job.error = std::move(error);
    Submit(std::move(job));
  }

  void Finish() { DeliverAll(); }

  void WaitFor(const std::function<bool()>& ready) {
    for (;;) {
      DeliverReady();
      if (ready()) return;
      if (std::exchange(fUnwoken, 0) > 0) fJobReady.notify_all();
      fReceiver.Idle();
      std::unique_lock lock(fMutex);
      const Lane& lane = Now();
      const auto wake = [&] {
        return ready() || lane.results.count(Place{lane.delivered, lane.deliveredPiece}) != 0;
      };
      ++fWaitingForTask;
      if (fSettings.idleInterval.count() > 0) {
        fResultReady.wait_for(lock, fSettings.idleInterval, wake);
      } else {
        fResultReady.wait(lock, wake);
      }
      --fWaitingForTask;
    }
  }

 private:
  // The bytes of a regular file's one block: the workers read a file in blocks of blockSize, the
  // calling thread streams one in blocks of streamBlockSize.
  uint64_t OneBlock() const {
    return fWorkers.empty() ? fSettings.streamBlockSize : fSettings.blockSize;
  }

  // A regular file of one block, from `place` on, is read whole and searched, as a small
  // file of a walk is: the same few system calls, and a buffer that keeps its memory from file to
  // file. With workers a worker reads it, from a descriptor of its own (the caller may close its
  // descriptor before the worker comes to it); without, it is read here, before Submit returns.
  void HarvestWholeFile(size_t input, int fd, uint64_t place, uint64_t size) {
    Job job;
    job.input = input;
    job.whole = true;
    job.start = place;
    job.to = size;
    if (fWorkers.empty()) {
      job.wholeFd = fd;
    } else {
      job.file = std::make_shared<const TFileDescriptor>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (job.file->Get() < 0) {
        TDescriptorSource source(fd);  // no descriptor to spare: read here
        return HarvestSource(input, source);
      }
      job.wholeFd = job.file->Get();
    }
    Submit(std::move(job));
  }

  // A bigger regular file, read from `place` on, is read by the workers themselves, each block
  // where it lies, so that reading is spread over them as the searching is: the calling thread
  // only hands out the places. False when the file is not read so (no workers, the whole text as
  // one block, no descriptor to spare).
  bool HarvestFileInBlocks(size_t input, int fd, uint64_t place, uint64_t size) {
    if (!fStreams || fWorkers.empty()) return false;
    // The caller may close its descriptor before the last block is read.
    auto file = std::make_shared<const TFileDescriptor>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (file->Get() < 0) return false;
    QueueFileBlocks(input, file, place, size);
    return true;
  }

  // Queues the blocks of the regular file `file` of `size` bytes from `start` on.
  void QueueFileBlocks(size_t input, const std::shared_ptr<const TFileDescriptor>& file,
                       uint64_t start, uint64_t size) {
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
      if (final || EndedEarly(input)) return;
    }
  }

  // A big file of a walk, in its place in lane 0: its blocks go through lane 1, delivered to their
  // end before lane 0 goes on. A file that is not a regular one (size 0 here) is streamed.
  void HarvestHandedOver(size_t input, const std::shared_ptr<const TFileDescriptor>& file,
                         uint64_t size) {
    fLane = 1;
    const struct BackToLaneZero {
      int& lane;
      ~BackToLaneZero() { lane = 0; }
    } back{fLane};
    if (size > 0 && fStreams && !fWorkers.empty()) {
      QueueFileBlocks(input, file, 0, size);
    } else {
      TDescriptorSource source(file->Get());
      HarvestSource(input, source);
    }
    DeliverAll();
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
    MatcherCache cache;
    Job job;
    // A file's blocks are read into this worker's own buffer, still in its core's cache from the
    // block before.
    std::string ownBuffer;
    while (TakeJob(job, stop)) {
      if (job.aside) {
        job.aside();
        job.aside = nullptr;
        std::lock_guard lock(fMutex);
        if (fWaitingForTask > 0) fResultReady.notify_all();
        continue;
      }
      if (job.open) {
        ReadText(cache, job);
        continue;
      }
      const bool ownRead = job.file || job.folder || job.whole;
      if (ownRead) job.buffer = std::move(ownBuffer);
      Result result = Search(cache, job);
      std::lock_guard lock(fMutex);
      if (ownRead) {
        ownBuffer = std::move(job.buffer);
      } else {
        fFreeBuffers.push_back(std::move(job.buffer));
      }
      Post(job.lane, Place{job.sequence, job.piece}, std::move(result));
    }
  }

  // Under fMutex: a result joins those waiting for delivery.
  void Post(int lane, Place place, Result result) {
    fLanes[lane].results.emplace(place, std::move(result));
    if ((fAwaited.to > fAwaited.from && AwaitedReady()) || fWaitingForTask > 0)
      fResultReady.notify_all();
    if (fPumping > 0) fRelayRoom.notify_all();
  }

  // A text of HarvestText, on the thread that took it: opened, read in blocks and searched; a
  // block goes to an idle worker when there is one. A fault ends the text with its last result.
  // Without workers the results are delivered as they come, and what the receiver throws passes.
  void ReadText(MatcherCache& cache, Job& text) {
    std::unique_ptr<IByteSource> source;
    try {
      source = text.open();
    } catch (...) {
      return PostPiece(text.lane, {text.sequence, 0},
                       FailedPiece(text.input, true, std::current_exception()));
    }
    // A block's buffer is made ready for a whole block at once: a short text gets a short block.
    constexpr uint64_t kShortestBlock = 4096;
    const size_t blockSize = static_cast<size_t>(
        std::clamp<uint64_t>(std::min(text.to, UINT64_MAX - 1) + 1, kShortestBlock,
                             std::max<uint64_t>(kShortestBlock, fSettings.streamBlockSize)));
    TBlockReader reader(*source, blockSize, !fStreams, &fCutRule);
    for (uint64_t piece = 0;; ++piece) {
      Job block;
      block.sequence = text.sequence;
      block.lane = text.lane;
      block.input = text.input;
      block.piece = piece;
      block.buffer = TakeBuffer();
      try {
        if (!reader.Next(block.buffer, block.first, block.last, {})) {
          ReturnBuffer(std::move(block.buffer));
          Result end;
          end.nothing = true;
          return PostPiece(text.lane, {text.sequence, piece}, std::move(end));
        }
      } catch (const std::bad_alloc&) {  // a line longer than memory allows
        block.error = std::current_exception();
        block.last = true;
      }
      const bool last = block.last;
      if (last) block.fault = reader.Fault();
      block.more = !last;
      if (!WaitForRoom(text.lane, text.sequence, piece)) return;
      if (!HandToIdleWorker(block)) {
        Result result = Search(cache, block);
        ReturnBuffer(std::move(block.buffer));
        PostPiece(text.lane, {text.sequence, piece}, std::move(result));
      }
      if (last) return;
    }
  }

  static Result FailedPiece(size_t input, bool first, std::exception_ptr error) {
    Result result;
    result.input = input;
    result.first = first;
    result.error = std::move(error);
    return result;
  }

  void PostPiece(int lane, Place place, Result result) {
    {
      std::lock_guard lock(fMutex);
      Post(lane, place, std::move(result));
    }
    if (fWorkers.empty()) DeliverReady();
  }

  // Waits until the block `piece` of the text `sequence` is at most kPiecesAhead blocks ahead of
  // the delivery; false when the pipeline stops meanwhile.
  bool WaitForRoom(int laneNumber, uint64_t sequence, uint64_t piece) {
    std::unique_lock lock(fMutex);
    const Lane& lane = fLanes[laneNumber];
    const auto ahead = [&] {
      return sequence > lane.delivered ? piece : piece - std::min(piece, lane.deliveredPiece);
    };
    if (ahead() < kPiecesAhead) return !fStopped;
    ++fStalled;
    // The calling thread may be waiting for more than this text's next block.
    fResultReady.notify_all();
    fRoom.wait(lock, [&] { return fStopped || ahead() < kPiecesAhead; });
    --fStalled;
    return !fStopped;
  }

  // --- HarvestRelayed: the bytes of a stream handed from the calling thread to the worker that
  // reads the text, under fMutex.
  struct Relay {
    std::deque<std::string> pieces;
    size_t held = 0;  // bytes in `pieces`
    bool ended = false;
    std::exception_ptr fault;  // what reading the stream threw, after the pieces before it
    bool abandoned = false;    // the reader is gone (a 0 byte ended the text): no more is read
  };
  // A relay holds at most this many bytes: a few of the pieces the reader asks for at once.
  static constexpr size_t kRelayPiece = size_t{1} << 16;
  static constexpr size_t kRelayHeld = 8 * kRelayPiece;

  // Another's source, read through a wrapper that wants to own one.
  class TBorrowed : public IByteSource {
   public:
    explicit TBorrowed(IByteSource& source) : fSource(source) {}
    size_t Read(char* into, size_t size) override { return fSource.Read(into, size); }
    bool ReadyWithin(int milliseconds) const override { return fSource.ReadyWithin(milliseconds); }

   private:
    IByteSource& fSource;
  };

  // The worker's end of a relay.
  class TRelayed : public IByteSource {
   public:
    TRelayed(Impl& pipeline, std::shared_ptr<Relay> relay)
        : fPipeline(pipeline), fRelay(std::move(relay)) {}
    ~TRelayed() override { fPipeline.AbandonRelay(*fRelay); }
    size_t Read(char* into, size_t size) override {
      std::unique_lock lock(fPipeline.fMutex);
      fPipeline.fRelayData.wait(lock, [&] { return Ready(); });
      if (fRelay->pieces.empty()) {
        if (fRelay->fault && !fPipeline.fStopped) std::rethrow_exception(fRelay->fault);
        return 0;
      }
      std::string& piece = fRelay->pieces.front();
      const size_t given = std::min(size, piece.size() - fAt);
      std::memcpy(into, piece.data() + fAt, given);
      fAt += given;
      if (fAt == piece.size()) {
        fRelay->held -= piece.size();
        fRelay->pieces.pop_front();
        fAt = 0;
        lock.unlock();
        fPipeline.fRelayRoom.notify_all();
      }
      return given;
    }
    bool ReadyWithin(int milliseconds) const override {
      std::unique_lock lock(fPipeline.fMutex);
      return fPipeline.fRelayData.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                           [&] { return Ready(); });
    }

   private:
    bool Ready() const { return !fRelay->pieces.empty() || fRelay->ended || fPipeline.fStopped; }

    Impl& fPipeline;
    std::shared_ptr<Relay> fRelay;
    size_t fAt = 0;  // in the first piece
  };

  // The calling thread's end of a relay: reads `source` to its end (or to the reader's leaving)
  // and hands on each piece, delivering results while it waits for the producer or for room.
  void Pump(IByteSource& source, Relay& relay) {
    for (;;) {
      while (!source.ReadyWithin(kIdlePollMilliseconds)) {
        DeliverReady();
        fReceiver.Idle();
        if (RelayAbandoned(relay)) return;
      }
      std::string piece(kRelayPiece, '\0');
      std::exception_ptr fault;
      size_t got = 0;
      try {
        got = source.Read(piece.data(), piece.size());
      } catch (...) {
        fault = std::current_exception();
      }
      piece.resize(got);
      {
        std::unique_lock lock(fMutex);
        if (got > 0) {
          relay.held += got;
          relay.pieces.push_back(std::move(piece));
        } else {
          relay.ended = true;
          relay.fault = fault;
        }
      }
      fRelayData.notify_all();
      if (got == 0) return;
      if (!WaitForRelayRoom(relay)) return;
    }
  }

  void AbandonRelay(Relay& relay) {
    {
      std::lock_guard lock(fMutex);
      relay.abandoned = true;
    }
    fRelayRoom.notify_all();
  }

  bool RelayAbandoned(const Relay& relay) {
    std::lock_guard lock(fMutex);
    return relay.abandoned;
  }

  // Until the relay has room, delivering what comes meanwhile; false when its reader left.
  bool WaitForRelayRoom(const Relay& relay) {
    for (;;) {
      {
        std::unique_lock lock(fMutex);
        const auto room = [&] { return relay.abandoned || relay.held < kRelayHeld; };
        if (room()) return !relay.abandoned;
        // Woken when a piece is taken or a result comes (the reader may wait for its delivery),
        // or at the latest after a poll.
        ++fPumping;
        fRelayRoom.wait_for(lock, std::chrono::milliseconds(kIdlePollMilliseconds));
        --fPumping;
        if (room()) return !relay.abandoned;
      }
      DeliverReady();
      fReceiver.Idle();
    }
  }

  // Queues `block` first for a worker that waits for a job; false when none waits.
  bool HandToIdleWorker(Job& block) {
    {
      std::lock_guard lock(fMutex);
      if (fIdleWorkers <= fJobs[0].size() + fJobs[1].size()) return false;
      fJobs[block.lane].push_front(std::move(block));
    }
    fJobReady.notify_one();
    return true;
  }

  bool TakeJob(Job& job, std::stop_token& stop) {
    std::unique_lock lock(fMutex);
    const auto queued = [&] { return !fAside.empty() || !fJobs[0].empty() || !fJobs[1].empty(); };
    ++fIdleWorkers;
    const bool woken = fJobReady.wait(lock, stop, [&] { return fStopped || queued(); });
    --fIdleWorkers;
    if (!woken || fStopped) return false;
    if (!fAside.empty()) {
      job = Job();
      job.aside = std::move(fAside.front());
      fAside.pop_front();
      return true;
    }
    std::deque<Job>& jobs = fJobs[1].empty() ? fJobs[0] : fJobs[1];
    job = std::move(jobs.front());
    jobs.pop_front();
    const auto ended = fEndedEarly.find(job.input);
    job.skip = job.file && ended != fEndedEarly.end() && ended->second < job.sequence;
    return true;
  }

  // A block's addresses: the window's loop, from after the block's context on.
  Result Search(MatcherCache& cache, Job& job) {
    Result result;
    result.block = TakeBlockHarvest();
    result.input = job.input;
    result.first = job.first;
    result.last = job.last;
    result.more = job.more;
    result.error = job.error;
    // An input that failed or ended in an earlier block gives nothing more: its blocks in flight
    // are not searched.
    if (job.error || job.skip || job.input == fFailedInput.load(std::memory_order_relaxed))
      return result;
    try {
      if (job.folder && !OpenFileOfWalk(job, result)) return result;
      if (job.whole) {
        ReadWholeFile(job.wholeFd, job.start, job.to, job.buffer);
        EndAtFirstZero(job.buffer);
      } else if (job.file) {
        ReadBlockOfFile(job);
      }
      result.last = job.last;
      if (job.longLine) {
        result.longLine = job.longLine;
        result.longLineFile = job.file;
      }
      HarvestBlock(fPattern, cache, job.buffer, job.first, job.last, fSnapshot, PlacesWanted(),
                   result.block);
      result.error = job.fault;
    } catch (...) {
      result.error = std::current_exception();
    }
    return result;
  }

  TPlacesWanted PlacesWanted() const {
    if (fSettings.needLines) return TPlacesWanted::kOffsetsAndLines;
    return fSettings.needOffsets ? TPlacesWanted::kOffsets : TPlacesWanted::kNone;
  }

  // A file of a walk, opened: read whole into the job's buffer when it is small (true). A big one,
  // or one that is not a regular file, goes back open to the calling thread; the file of
  // skipFile gives nothing. Throws std::system_error when it cannot be opened or read.
  bool OpenFileOfWalk(Job& job, Result& result) {
    const int fd = ::openat(job.folder->Get(), job.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::system_error(errno, std::system_category());
    auto file = std::make_shared<const TFileDescriptor>(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw std::system_error(errno, std::system_category());
    if (fSettings.skipFile && fSettings.skipFile(status)) return false;
    const bool regular = S_ISREG(status.st_mode);
    result.opened = true;
    result.size = regular ? static_cast<uint64_t>(status.st_size) : 0;
    // Without streaming every input is one block anyway.
    if (!regular || (fStreams && result.size > kWholeFileSize)) {
      result.handedOver = std::move(file);
      return false;
    }
    ReadWholeFile(fd, 0, result.size, job.buffer);
    EndAtFirstZero(job.buffer);
    return true;
  }

  void ReadBlockOfFile(Job& job) {
    ReadFileBlock(job.file->Get(), job.start, job.from, job.to, fCutRule, job.buffer, job.last,
                  &job.longLine, fSettings.longestFileBlock);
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

  // With `moreFollow` the workers are woken only with the next job queued without it, or before
  // the calling thread waits: a sleeping worker woken for each small job costs more than the job.
  void Submit(Job job, bool moreFollow = false) {
    Lane& lane = Now();
    job.sequence = lane.submitted++;
    job.lane = fLane;
    if (fWorkers.empty() && job.open) return ReadText(fCache, job);
    if (fWorkers.empty()) {
      if (job.folder || job.whole) job.buffer = TakeBuffer();
      Result result = Search(fCache, job);
      ReturnBuffer(std::move(job.buffer));
      {
        std::lock_guard lock(fMutex);
        lane.results.emplace(Place{job.sequence, 0}, std::move(result));
      }
      DeliverReady();
      return;
    }
    const size_t inFlight = job.folder ? fMaxOpensInFlight : fMaxInFlight;
    {
      std::lock_guard lock(fMutex);
      fJobs[job.lane].push_back(std::move(job));
    }
    const bool full = lane.submitted - lane.delivered >= inFlight;
    if (moreFollow && !full) {
      ++fUnwoken;
    } else if (std::exchange(fUnwoken, 0) > 0) {
      fJobReady.notify_all();
    } else {
      fJobReady.notify_one();
    }
    DeliverReady();
    while (lane.submitted - lane.delivered >= inFlight) WaitAndDeliver();
  }

  // The lane the calling thread queues to and delivers from now.
  Lane& Now() { return fLanes[fLane]; }

  // Delivers the results that are ready, in order, without waiting.
  void DeliverReady() {
    Lane& lane = Now();
    for (;;) {
      Result result;
      bool stalled = false;
      {
        std::lock_guard lock(fMutex);
        const auto ready = lane.results.find(Place{lane.delivered, lane.deliveredPiece});
        if (ready == lane.results.end()) return;
        result = std::move(ready->second);
        lane.results.erase(ready);
        if (result.more) {
          ++lane.deliveredPiece;
        } else {
          ++lane.delivered;
          lane.deliveredPiece = 0;
        }
        stalled = fStalled > 0;
      }
      if (stalled) fRoom.notify_all();
      if (!result.nothing) Deliver(result);
      ReturnBlockHarvest(std::move(result.block));
    }
  }

  // Waits for the next few results in order, not for each one: waking a sleeping thread costs more
  // than delivering a block (much more on a virtual machine, where it wakes a processor).
  void WaitAndDeliver() {
    DeliverReady();
    Lane& lane = Now();
    if (lane.delivered == lane.submitted) return;
    if (std::exchange(fUnwoken, 0) > 0) fJobReady.notify_all();
    fReceiver.Idle();
    std::unique_lock lock(fMutex);
    fAwaited = {fLane, lane.delivered,
                lane.delivered + std::max<uint64_t>((lane.submitted - lane.delivered) / 2, 1)};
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

  // Under fMutex: every result the calling thread waits for is in; or the next one is, and a
  // worker waits for its delivery.
  bool AwaitedReady() const {
    const Lane& lane = fLanes[fAwaited.lane];
    if (lane.results.count(Place{fAwaited.from, lane.deliveredPiece}) == 0) return false;
    if (fStalled > 0) return true;
    for (uint64_t sequence = fAwaited.from + 1; sequence < fAwaited.to; ++sequence) {
      if (lane.results.count(Place{sequence, 0}) == 0) return false;
    }
    return true;
  }

  void DeliverAll() {
    while (Now().delivered < Now().submitted) WaitAndDeliver();
  }

  void Deliver(const Result& result) {
    if (result.opened) fReceiver.Opened(result.input, result.size);
    if (result.handedOver) return HarvestHandedOver(result.input, result.handedOver, result.size);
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
    if (result.longLine) DeliverLongLine(result.input, result.longLineFile, *result.longLine);
  }

  // A line of a file too long to be held whole, read and searched here, in blocks cut inside it
  // where no match can be in progress, and delivered as they come. The workers meanwhile go on with
  // the blocks after it. Its last block is the input's only where the file ends with it, or where
  // a 0 byte ended the input before it.
  void DeliverLongLine(size_t input, const std::shared_ptr<const TFileDescriptor>& file,
                       const TLongLine& line) {
    TFileRangeSource source(file, line.from, line.to);
    TBlockReader reader(source, fSettings.streamBlockSize, false, &fCutRule,
                        line.first ? std::nullopt : std::optional<char>(line.before));
    const uint64_t length = line.to - line.from;
    std::string buffer;
    uint64_t read = 0;
    for (bool end = false; !end;) {
      Result piece;
      piece.input = input;
      piece.block = TakeBlockHarvest();
      try {
        if (!reader.Next(buffer, piece.first, piece.last, {})) break;
        read += buffer.size() - TBlockReader::ContextSize(piece.first);
        piece.last = piece.last && (line.endsInput || read < length);
        HarvestBlock(fPattern, fCache, buffer, piece.first, piece.last, fSnapshot, PlacesWanted(),
                     piece.block);
      } catch (...) {
        piece.error = std::current_exception();
      }
      if (!piece.error) piece.error = reader.Fault();  // after the bytes before the fault
      end = piece.error || piece.last || read == length;
      Deliver(piece);
      ReturnBlockHarvest(std::move(piece.block));
    }
  }

  THarvestSettings fSettings;
  const TFoldedList& fSnapshot;
  IHarvestReceiver& fReceiver;
  TPatternEngine fEngine;    // compiles the pattern and answers what the settings make of it
  THarvestPattern fPattern;  // what every worker searches with
  MatcherCache fCache;       // the calling thread's, when there are no workers
  bool fStreams = true;
  TCutRule fCutRule;  // where blocks may be cut inside long lines
  size_t fMaxInFlight = 4;
  size_t fMaxOpensInFlight = 4;

  // The calling thread's side.
  int fLane = 0;
  size_t fUnwoken = 0;  // jobs queued without waking a worker
  uint64_t fOffsetBase = 0;
  uint64_t fLineBase = 0;
  size_t fEndedInput = SIZE_MAX;                // its last block was delivered
  std::atomic<size_t> fFailedInput = SIZE_MAX;  // read by the workers too

  // Shared with the workers, under fMutex.
  std::mutex fMutex;
  std::condition_variable_any fJobReady;
  std::condition_variable fResultReady;
  std::condition_variable fRoom;             // a piece of a text was delivered
  std::condition_variable fRelayData;        // a relay was given a piece, or its end
  std::condition_variable fRelayRoom;        // a relay's piece was taken, or a result came
  unsigned fPumping = 0;                     // the calling thread waits in WaitForRelayRoom
  std::deque<Job> fJobs[2];                  // by lane
  std::deque<std::function<void()>> fAside;  // served before both lanes
  unsigned fIdleWorkers = 0;                 // waiting for a job
  unsigned fStalled = 0;                     // workers waiting for their text's delivery
  unsigned fWaitingForTask = 0;              // the calling thread waits in WaitFor
  Lane fLanes[2];
  struct {
    int lane = 0;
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

void THarvestPipeline::HarvestDescriptor(size_t input, int fd, const struct stat* status) {
  fImpl->HarvestDescriptor(input, fd, status);
}

void THarvestPipeline::HarvestSource(size_t input, IByteSource& source) {
  fImpl->HarvestSource(input, source);
}

void THarvestPipeline::HarvestFileAt(size_t input, std::shared_ptr<const TFileDescriptor> folder,
                                     std::string name, bool moreFollow) {
  fImpl->HarvestFileAt(input, std::move(folder), std::move(name), moreFollow);
}

void THarvestPipeline::RunAside(std::function<void()> task) {
  fImpl->RunAside(std::move(task));
}

void THarvestPipeline::HarvestText(size_t input, TTextOpener open, uint64_t sizeHint) {
  fImpl->HarvestText(input, std::move(open), sizeHint);
}

void THarvestPipeline::HarvestRelayed(size_t input, IByteSource& source, const TTextWrapper& wrap) {
  fImpl->HarvestRelayed(input, source, wrap);
}

void THarvestPipeline::WaitFor(const std::function<bool()>& ready) {
  fImpl->WaitFor(ready);
}

void THarvestPipeline::Fail(size_t input, std::exception_ptr error) {
  fImpl->Fail(input, std::move(error));
}

void THarvestPipeline::Finish() {
  fImpl->Finish();
}
