// TBlockReader: the one way the harvest reads an input (a file, standard input, a pipe), in blocks
// that end after a line end.
//
// A block's buffer starts with its context, then raw bytes of whole lines; only an input's last
// block may end inside a line. The context is empty for an input's first block and CR LF for every
// other: what precedes the block in the input's subject text (where every line ends with CR LF), so
// that a search started after it sees at the block's first character what it would see in the
// whole text. A block is never cut between a CR and an LF that follows it.
//
// A block holds about `blockSize` raw bytes: more when one line is longer (memory follows the
// longest line, not the input), fewer when a pipe has nothing more to give right now; then the
// lines that are complete go out at once, so a slow producer's lines are harvested as they come.
// The first 0 byte ends the input there and then, however much follows; only a source that checks
// its data at its end is read on to that end, its bytes dropped, so that a fault there is still
// named. With `wholeText` the input
// is one block: for patterns whose matches may cross a line end.
//
// A regular file may also be read a block at a time from anywhere (ReadFileBlock), so that the
// blocks of one file are read on several threads at once: the blocks between nominal places cut
// where the reader would cut, just after a line end, and tile the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FileDescriptor.h"

// An input that could not be read to its end for a reason of its own (a corrupt compressed
// stream, an encrypted member); the message gives the reason. Read errors of the system are
// std::system_error.
class EInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a block reader's bytes come from: a descriptor, or a decompressor reading one.
class IByteSource {
 public:
  virtual ~IByteSource() = default;
  // Reads up to `size` bytes into `into`; 0 at the end. Throws std::system_error or EInputError.
  virtual size_t Read(char* into, size_t size) = 0;
  // True when a Read can go on without waiting for the producer, now or within `milliseconds`.
  virtual bool ReadyWithin(int milliseconds) const {
    (void)milliseconds;
    return true;
  }
  // True when the bytes after the text's end must still be read: a compressed stream or an
  // archive member checks its data at its very end.
  virtual bool ChecksAtEnd() const { return false; }
};

// The bytes of an open descriptor (not closed here). A pipe is widened where the system allows, so
// that its producer and the reader take turns less often.
class TDescriptorSource : public IByteSource {
 public:
  explicit TDescriptorSource(int fd);
  size_t Read(char* into, size_t size) override;
  bool ReadyWithin(int milliseconds) const override;

 private:
  static void WidenPipe(int fd);

  int fFd;
  bool fMayWait;  // a pipe, a terminal or a socket: a read may have to wait
};

class TBlockReader {
 public:
  TBlockReader(IByteSource& source, size_t blockSize, bool wholeText);

  // Reads the next block of the input into `buffer`, reusing its capacity. Returns false once the
  // last block has been handed out. `beforeWait` runs whenever a read would have to wait for the
  // producer. A read error ends the input: what was read before it is the last block, and Fault
  // then says why.
  bool Next(std::string& buffer, bool& first, bool& last, const std::function<void()>& beforeWait);

  // The fault that ended the input early, once its last block (the bytes before the fault) has
  // been handed out; null when the input ended normally.
  std::exception_ptr Fault() const { return fFault; }

  // Bytes of context in front of a block: 0 for an input's first, 2 (CR LF) for the others.
  static size_t ContextSize(bool first) { return first ? 0 : 2; }

 private:
  // A block is built in buffer[0, used): the string's size may run ahead of it, so that reading
  // into memory that an earlier block used costs no zero fill; Next sets the size at the end.
  // Reads once more after `used` and moves it on; returns false at the end of the input.
  bool ReadMore(std::string& buffer, size_t& used, size_t want);
  // After the text's end: the rest of a source that checks its data at its end, dropped.
  void ReadToTheEnd();
  // The position just after the last line end in text[from, size) where a block may be cut, or 0.
  size_t LastCut(std::string_view text, size_t from) const;

  IByteSource& fSource;
  size_t fBlockSize;
  bool fWholeText;
  std::string fCarry;  // the start of a line that the previous block did not take
  bool fStarted = false;
  bool fEnded = false;  // end of input or a 0 byte seen
  bool fDone = false;   // the last block was handed out
  std::exception_ptr fFault;
};

// Reads the block of the regular file `fd` that begins at the first place at or after `from` where
// a block may begin (just after a line end, never between a CR and the LF after it) and ends at the
// first such place at or after `to` (so the block of [to, ...) begins there), into `buffer` after
// its context, with positioned reads. `from` equal to `start` begins the input there; `to` of
// UINT64_MAX reads to the end of the file. `last` says that the block reaches the end of the file
// or of the input (its first 0 byte, where the block then ends). The block may be empty: one line
// spans the whole of [from, to). Throws std::system_error on a read error, bad_alloc when a line is
// longer than memory allows.
void ReadFileBlock(int fd, uint64_t start, uint64_t from, uint64_t to, std::string& buffer,
                   bool& last);

// The bytes of a regular file from `from` to `to` (UINT64_MAX: to its end), read by position, so
// that several threads may each read a range of one descriptor at once.
class TFileRangeSource : public IByteSource {
 public:
  TFileRangeSource(std::shared_ptr<const TFileDescriptor> file, uint64_t from, uint64_t to)
      : fFile(std::move(file)), fAt(from), fTo(to) {}
  size_t Read(char* into, size_t size) override;

 private:
  std::shared_ptr<const TFileDescriptor> fFile;
  uint64_t fAt;
  uint64_t fTo;
};
