// THarvestPipeline: the harvest of a run of inputs, streamed in blocks and searched on every core,
// with the addresses delivered in input order.
//
// The pattern is compiled once, by the calling thread, and shared; the calling thread reads each
// input with a TBlockReader and queues its blocks; worker threads, each with its own matcher
// cache, turn a block into subject text, search it from after its context and
// keep the cleaned addresses the snapshot does not hold (the window's rules, HarvestSubject's
// loop); the calling thread takes the results back in the order the blocks were read and hands
// every address to the receiver with its offset in its input's subject text and its line. A
// regular file's blocks are read by the workers themselves (ReadFileBlock), so that reading is
// spread over them too; the calling thread then only queues where each block lies; a block that
// would be longer than longestFileBlock (a long line where a file's block cannot end) is read and
// searched by the calling thread in its place, cut inside the line as a stream is. At most a few
// blocks per worker are in flight, and their buffers are reused, so memory follows the block size
// and the longest match in progress (TCutRule: a long line is cut where no match can be in
// progress), not the input.
//
// When the pattern may match a CR or an LF, a match could straddle two blocks: then each input is
// one block (the whole text), as the window reads it. A block other than an input's last drops
// matches that start at its very end; the next block finds them with the right context.
//
// A text that can be read from its start on any thread (a part of a mail in a regular file, a
// decoded file) is queued whole instead (HarvestText), and so is a text decoded from a stream
// only the calling thread reads (HarvestRelayed), whose bytes it hands on as it reads them: the
// worker that takes it opens, reads, decodes and searches it block by block, handing a block to a
// waiting worker to search when one is idle, so that the texts of a document are decoded side by
// side and a single long text still keeps every core busy. Its blocks' results carry a piece number
// after the text's place in the order; a worker stays at most a few blocks ahead of the delivery of
// its text.
//
// The files of a folder walk are opened by the workers too (HarvestFileAt): a worker opens a file,
// and reads and searches a small one whole, in one block; a bigger one comes back open to the
// calling thread, which cuts it into blocks in its place in the order, ahead of the files queued
// after it. So a tree of many small files costs the calling thread no system call per file.
//
// With one thread, or when no worker thread can be started, the calling thread searches the blocks
// itself. An error in a block (an engine error, memory, a read error) ends that input, after the
// addresses found before it; the other inputs go on. The receiver runs on the calling thread only;
// whatever it throws (a closed output) stops the workers and leaves the pipeline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "BlockReader.h"
#include "FileDescriptor.h"
#include "Harvest.h"

// The most threads a harvest searches with: past the cores of any machine it runs on, and each
// thread reserves its stack and its blocks' buffers.
inline constexpr unsigned kMaxHarvestThreads = 64;

struct THarvestSettings {
  unsigned threads = 1;
  // Big enough that handing a block to a worker costs next to nothing, small enough that the
  // blocks in flight fit in a few MiB: their buffers are fresh memory at the start of every run.
  size_t blockSize = size_t{1} << 18;
  // Blocks of a streamed input (a pipe, a decompressed stream): bigger, since every block read
  // from a pipe may cost its producer and the reader a wake-up each.
  size_t streamBlockSize = size_t{1} << 20;
  // A block of a file that would be longer (one line where no block of the file can end) is read by
  // the calling thread instead, in blocks cut inside the line where no match can be in progress:
  // slower, since it is searched on one thread, but its memory follows the match in progress.
  uint64_t longestFileBlock = uint64_t{16} << 20;
  bool needOffsets = true;  // offsets are worked out unless turned off
  bool needLines = false;   // lines are counted only when asked for (offsets come with them)
  // When not zero, Idle runs at least this often while the calling thread waits for a worker.
  std::chrono::milliseconds idleInterval{0};
  // When above zero, the worker threads run this much nicer than the calling thread, so that on a
  // busy machine a window that delivers the addresses is not starved by its own searchers.
  int workerNiceness = 0;
  // Sets up the engine that compiles the pattern all the workers share.
  std::function<void(TPatternEngine&)> configure = ConfigureUrlEngine;
  // A file of a walk passed over once it is open (the output being written). Asked on the
  // workers: it may only read what does not change during the run.
  std::function<bool(const struct stat&)> skipFile;
};

// Opens a text from its start (on whichever thread reads it): its bytes as the harvest reads them.
using TTextOpener = std::function<std::unique_ptr<IByteSource>()>;
// Makes a text of the bytes `raw` gives (a decoder reading them), on whichever thread reads it.
using TTextWrapper = std::function<std::unique_ptr<IByteSource>(std::unique_ptr<IByteSource> raw)>;

class IHarvestReceiver {
 public:
  virtual ~IHarvestReceiver() = default;
  // An accepted address of input `input`, the offset of its match in the input's subject text (0
  // when offsets are not wanted) and its line there (1-based; 0 when lines are not counted).
  virtual void Address(size_t input, std::string_view address, uint64_t offset, uint64_t line) = 0;
  // Input `input` could not be read or searched to its end; nothing more comes from it.
  virtual void Failed(size_t input, const std::exception_ptr& error) = 0;
  // Nothing more is ready: the pipeline is about to wait, for input or for a worker (and, with an
  // idle interval, again at every interval of the wait).
  virtual void Idle() {}
  // A block of input `input` was delivered: its addresses came before.
  virtual void BlockDone(size_t /*input*/) {}
  // A file of a walk (HarvestFileAt) was opened: its size, before any of its addresses.
  virtual void Opened(size_t /*input*/, uint64_t /*size*/) {}
};

class THarvestPipeline {
 public:
  // Compiles the pattern first, so a pattern error (EPatternError) ends a run before any reading.
  THarvestPipeline(const THarvestSettings& settings, const TFoldedList& snapshot,
                   IHarvestReceiver& receiver);
  ~THarvestPipeline();
  THarvestPipeline(const THarvestPipeline&) = delete;
  THarvestPipeline& operator=(const THarvestPipeline&) = delete;

  // True when inputs are read in blocks, false when each is read whole.
  bool Streams() const;
  // Worker threads running (0: the calling thread searches).
  unsigned Workers() const;

  // Reads what `fd` holds as input number `input` (numbers grow from run to run's start) and
  // queues it; its addresses may still be in flight on return. `fd` stays open. `status`, when not
  // null, is what fstat said of `fd`, which is then not asked again. A regular file no longer
  // than one block is read whole by position, as a small file of a walk is (no stream reader, a
  // buffer reused from file to file); a longer one in blocks, by the workers where there are any.
  void HarvestDescriptor(size_t input, int fd, const struct stat* status = nullptr);
  // The same for the bytes of any source (a member of an archive, a decompressed stream).
  void HarvestSource(size_t input, IByteSource& source);
  // Queues the text `open` gives as input number `input`, to be read, decoded and searched by a
  // worker (see above); the calling thread reads nothing of it. `sizeHint`, the bytes the text is
  // expected to hold, keeps the blocks of a short text short (any other size reads the same).
  void HarvestText(size_t input, TTextOpener open, uint64_t sizeHint = UINT64_MAX);
  // Reads `source` here, which only this thread can read (a pipe, an archive's member), and relays
  // its bytes to the worker that reads them through `wrap` and searches the text as HarvestText
  // does: the calling thread only reads, a worker decodes. At most a few pieces wait between the
  // two; while they wait, or while the source's producer is slow, the calling thread delivers.
  // Without workers, `source` is read through `wrap` here, as HarvestSource reads.
  void HarvestRelayed(size_t input, IByteSource& source, const TTextWrapper& wrap);
  // The file `name` in the open folder `folder`, opened on a worker without following a link, as
  // input number `input`; a failure to open it is reported as Fail reports one. `moreFollow` says
  // that the caller queues another input at once: the workers are then woken for both together.
  void HarvestFileAt(size_t input, std::shared_ptr<const TFileDescriptor> folder, std::string name,
                     bool moreFollow = false);
  // Runs `task` on a worker before any input still queued (at once, here, without workers). Nothing
  // of it is delivered: the task hands its outcome over itself, and must not throw.
  void RunAside(std::function<void()> task);
  // Delivers what comes until `ready` says true (a task of RunAside whose outcome the calling
  // thread needs). `ready` is asked under the pipeline's lock, whenever a task ends or a result
  // comes: it may only read a flag.
  void WaitFor(const std::function<bool()>& ready);
  // Input `input` could not be opened: reported in its place among the others.
  void Fail(size_t input, std::exception_ptr error);
  // Waits for every block in flight and delivers it.
  void Finish();

 private:
  class Impl;
  std::unique_ptr<Impl> fImpl;
};
