// Reading an input in line-aligned blocks (see BlockReader.h).
#include "BlockReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "LargePages.h"

namespace {

// Bytes asked of the system per read: big enough that a pipe is drained in few calls, small enough
// that a block does not overshoot its size by much.
constexpr size_t kReadSize = size_t{1} << 20;
constexpr int kPatienceMilliseconds = 2;
// What a pipe read from is asked to hold: the system's default of 64 KiB makes the producer and
// the reader take turns every 64 KiB, each turn two wake-ups and a read too small to fill a block.
// 1 MiB is what the system grants an unprivileged process by default.
constexpr int kPipeSize = 1 << 20;

[[noreturn]] void ThrowSystemError() {
  throw std::system_error(errno, std::system_category());
}

const char* LastOf(std::string_view text, size_t from, size_t to, char c) {
  if (to <= from) return nullptr;
  return static_cast<const char*>(::memrchr(text.data() + from, c, to - from));
}

// Up to `size` bytes of `fd` at `offset`; fewer only at the end of the file.
size_t ReadAt(int fd, char* into, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t part = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (part == 0) break;
    if (part < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError();
    }
    got += static_cast<size_t>(part);
  }
  return got;
}

// The first CR or LF in [begin, end), or end: two memchr passes, each far faster than a look at
// every byte when a line is long.
const char* FirstLineBreak(const char* begin, const char* end) {
  const auto* lineFeed = static_cast<const char*>(::memchr(begin, '\n', end - begin));
  const char* const before = lineFeed ? lineFeed : end;
  const auto* carriageReturn = static_cast<const char*>(::memchr(begin, '\r', before - begin));
  return carriageReturn ? carriageReturn : before;
}

// The first place at or after `position` (above the input's start) where a block may begin: just
// after a line end, never between a CR and the LF after it; the end of the file when no line end
// follows. Lines are short as a rule: the look starts with a small read and widens.
uint64_t FileCut(int fd, uint64_t position) {
  std::string scan;
  size_t want = 4096;
  uint64_t place = position - 1;  // the byte before the position may end a line
  for (;;) {
    scan.resize(want + 1);
    const size_t got = ReadAt(fd, scan.data(), want + 1, place);
    if (got == 0) return place;
    const char* const begin = scan.data();
    const char* const end = begin + got;
    const bool fileEnds = got <= want;
    if (const char* found = FirstLineBreak(begin, end); found != end) {
      const auto at = place + static_cast<uint64_t>(found - begin);
      if (*found == '\n') return at + 1;
      if (found + 1 < end) return at + (found[1] == '\n' ? 2 : 1);
      if (fileEnds) return at + 1;
      // A CR read last: the next read starts with it, and shows whether an LF follows.
    } else if (fileEnds) {
      return place + got;
    }
    place += want;
    want = std::min<size_t>(want * 2, size_t{1} << 20);
  }
}

// Makes buffer[0, size) usable, filling with zeros only what the string has never held. The bytes
// added are faulted in with one call first (nothing to do where an earlier block used them): page
// by page, each fault costs more than filling the page (several times more on a virtual machine).
void EnsureSize(std::string& buffer, size_t size) {
  if (buffer.size() >= size) return;
  buffer.reserve(size);
  PrefaultForWriting(buffer.data() + buffer.size(), size - buffer.size());
  buffer.resize(size);
}

}  // namespace

TDescriptorSource::TDescriptorSource(int fd) : fFd(fd) {
  struct stat status {};
  const bool known = ::fstat(fd, &status) == 0;
  fMayWait = !known || !S_ISREG(status.st_mode);
  if (known && S_ISFIFO(status.st_mode)) WidenPipe(fd);
}

// A pipe that stays small (the system's limit for this user is lower, or the pipe is shared with
// others and already bigger) is read as it is.
void TDescriptorSource::WidenPipe(int fd) {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && size < kPipeSize) static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, kPipeSize));
}

size_t TDescriptorSource::Read(char* into, size_t size) {
  for (;;) {
    const ssize_t got = ::read(fFd, into, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) ThrowSystemError();
  }
}

bool TDescriptorSource::ReadyWithin(int milliseconds) const {
  if (!fMayWait) return true;
  pollfd input{fFd, POLLIN, 0};
  return ::poll(&input, 1, milliseconds) != 0;  // an error is left for the read to report
}

TBlockReader::TBlockReader(IByteSource& source, size_t blockSize, bool wholeText)
    : fSource(source), fBlockSize(std::max<size_t>(blockSize, 1)), fWholeText(wholeText) {}

bool TBlockReader::ReadMore(std::string& buffer, size_t& used, size_t want) {
  EnsureSize(buffer, used + want);
  size_t got = 0;
  try {
    got = fSource.Read(buffer.data() + used, want);
  } catch (...) {
    fFault = std::current_exception();  // the bytes before it are still harvested
    return false;
  }
  if (got == 0) return false;
  if (const void* zero = std::memchr(buffer.data() + used, '\0', got)) {
    used = static_cast<size_t>(static_cast<const char*>(zero) - buffer.data());
    ReadToTheEnd();
    return false;
  }
  used += got;
  return true;
}

void TBlockReader::ReadToTheEnd() {
  if (!fSource.ChecksAtEnd()) return;
  std::string dropped(kReadSize, '\0');
  try {
    while (fSource.Read(dropped.data(), dropped.size()) != 0) {
    }
  } catch (...) {
    fFault = std::current_exception();
  }
}

// A CR as the very last byte read may be the first half of a CR LF: the cut waits for the next
// byte, and falls back to the line end before it.
size_t TBlockReader::LastCut(std::string_view text, size_t from) const {
  size_t to = text.size();
  for (;;) {
    const char* lineFeed = LastOf(text, from, to, '\n');
    const char* carriageReturn = LastOf(text, from, to, '\r');
    const char* last = std::max(lineFeed, carriageReturn);
    if (!last) return 0;
    const size_t position = static_cast<size_t>(last - text.data());
    if (*last == '\n' || position + 1 < text.size() || fEnded) return position + 1;
    to = position;
  }
}

bool TBlockReader::Next(std::string& buffer, bool& first, bool& last,
                        const std::function<void()>& beforeWait) {
  if (fDone) return false;
  first = !fStarted;
  fStarted = true;
  const size_t context = ContextSize(first);
  size_t used = context + fCarry.size();
  // Room for a whole block at once: a buffer grown read by read would be copied into fresh memory
  // at each step.
  if (!fWholeText) buffer.reserve(std::max(used, fBlockSize + context) + kReadSize);
  EnsureSize(buffer, used);
  std::memcpy(buffer.data(), "\r\n", context);
  std::memcpy(buffer.data() + context, fCarry.data(), fCarry.size());
  fCarry.clear();
  const auto text = [&] { return std::string_view(buffer.data(), used); };
  size_t cut = LastCut(text(), context);
  while (!fEnded) {
    const size_t raw = used - context;
    if (!fWholeText && cut != 0 && raw >= fBlockSize) break;
    // A producer that keeps the pipe full gets a moment's patience, so that blocks stay big; one
    // that has stopped for now gets its complete lines harvested at once.
    if (!fSource.ReadyWithin(kPatienceMilliseconds)) {
      if (!fWholeText && cut != 0) break;  // complete lines go out before the wait
      if (beforeWait) beforeWait();
    }
    const size_t scanFrom = std::max(context, used > 0 ? used - 1 : 0);
    // Up to the block's size; past it (a line longer than a block), growing with the line.
    const size_t want = fWholeText         ? kReadSize
                        : raw < fBlockSize ? std::min(kReadSize, fBlockSize - raw)
                                           : std::min(kReadSize, raw);
    fEnded = !ReadMore(buffer, used, want);
    if (!fEnded) cut = std::max(cut, LastCut(text(), scanFrom));
  }
  if (fEnded) {
    buffer.resize(used);
    last = true;
    fDone = true;
    return true;
  }
  fCarry.assign(buffer, cut, used - cut);
  buffer.resize(cut);
  last = false;
  return true;
}

void ReadFileBlock(int fd, uint64_t start, uint64_t from, uint64_t to, std::string& buffer,
                   bool& last) {
  const bool first = from <= start;
  const size_t context = TBlockReader::ContextSize(first);
  const uint64_t begin = first ? start : FileCut(fd, from);
  const uint64_t end = to == UINT64_MAX ? UINT64_MAX : std::max(begin, FileCut(fd, to));
  EnsureSize(buffer, context);
  std::memcpy(buffer.data(), "\r\n", context);
  size_t used = context;
  if (end != UINT64_MAX) {
    const size_t size = static_cast<size_t>(end - begin);
    EnsureSize(buffer, context + size);
    used += ReadAt(fd, buffer.data() + context, size, begin);
    last = used < context + size;
  } else {
    for (size_t got = 1; got > 0; used += got) {
      EnsureSize(buffer, used + kReadSize);
      got = ReadAt(fd, buffer.data() + used, kReadSize, begin + (used - context));
    }
    last = true;
  }
  // The input ends at its first 0 byte: a later block's bytes are not the input's.
  if (const void* zero = std::memchr(buffer.data() + context, '\0', used - context)) {
    used = static_cast<size_t>(static_cast<const char*>(zero) - buffer.data());
    last = true;
  }
  buffer.resize(used);
  if (!last && end != UINT64_MAX) {
    // The file may have ended where the next block would begin.
    char next;
    last = ReadAt(fd, &next, 1, end) == 0;
  }
}

size_t TFileRangeSource::Read(char* into, size_t size) {
  const size_t got =
      ReadAt(fFile->Get(), into, static_cast<size_t>(std::min<uint64_t>(size, fTo - fAt)), fAt);
  fAt += got;
  return got;
}
