// Reading an input in blocks cut where no match can be in progress (see BlockReader.h).
#include "BlockReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include "CompiledPattern.h"
#include "LargePages.h"

namespace {

// Bytes asked of the system per read: big enough that a pipe is drained in few calls, small enough
// that a block does not overshoot its size by much.
constexpr size_t kReadSize = size_t{1} << 20;
// An input's first read asks for less, and the reads grow from there: the memory a read goes to is
// made ready first (faulted in, zeroed), which a small input (a mail, an archive's member, a web
// archive's record) should not pay a whole read's worth for.
constexpr size_t kFirstReadSize = size_t{1} << 16;
constexpr int kPatienceMilliseconds = 2;
// What a pipe read from is asked to hold: the system's default of 64 KiB makes the producer and
// the reader take turns every 64 KiB, each turn two wake-ups and a read too small to fill a block.
// 1 MiB is what the system grants an unprivileged process by default.
constexpr int kPipeSize = 1 << 20;

[[noreturn]] void ThrowSystemError() {
  throw std::system_error(errno, std::system_category());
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

// The first place after a byte of text[from, size) where a block may begin without a look back:
// just after a line end (never between a CR and the LF after it) or a byte of kCutAfter. A CR that
// is the last byte of the text is decided by the byte after it: unless `ended`, the answer is then
// npos with `resume` at the CR, as when nothing was found (`resume` at the end).
size_t FirstCut(std::string_view text, size_t from, bool ended, const TCutRule& rule,
                size_t& resume) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* found = rule.BlockStarts().First(begin + from, end);
  resume = static_cast<size_t>(found - begin);
  if (found == end) return ended ? text.size() : std::string_view::npos;
  if (*found != '\r') return resume + 1;
  if (found + 1 < end) return resume + (found[1] == '\n' ? 2 : 1);
  return ended ? resume + 1 : std::string_view::npos;
}

// The first place in [position, limit) (position above the input's start) where a block may begin
// without a look back, the end of the file counting as one; none when the range holds no such
// place. The look starts with a small read and widens, within the range and the byte after it.
std::optional<uint64_t> FileCut(int fd, uint64_t position, uint64_t limit, const TCutRule& rule) {
  std::string scan;
  size_t want = 4096;
  uint64_t place = position - 1;  // the byte before the position may end a line
  while (place < limit) {
    // No further than the range's last byte and the one after it, which tells a CR LF.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(want, limit - place));
    scan.resize(size + 1);
    const size_t got = ReadAt(fd, scan.data(), size + 1, place);
    const bool fileEnds = got <= size;
    size_t resume = 0;
    const size_t cut = FirstCut(std::string_view(scan.data(), got), 0, fileEnds, rule, resume);
    if (cut != std::string_view::npos) {
      const uint64_t at = place + cut;
      if (at < limit) return at;
      return std::nullopt;
    }
    place += resume;  // at a CR read last, or past what was read
    want = std::min<size_t>(want * 2, size_t{1} << 20);
  }
  return std::nullopt;
}

std::atomic<size_t> gLargestBlockBuffer{0};

void NoteBlockBuffer(size_t size) {
  size_t seen = gLargestBlockBuffer.load(std::memory_order_relaxed);
  while (size > seen &&
         !gLargestBlockBuffer.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

// Makes buffer[0, size) usable, filling with zeros only what the string has never held. The bytes
// added are faulted in with one call first (nothing to do where an earlier block used them): page
// by page, each fault costs more than filling the page (several times more on a virtual machine).
void EnsureSize(std::string& buffer, size_t size) {
  if (buffer.size() >= size) return;
  NoteBlockBuffer(size);
  // A buffer that grows with a long line grows by half at least, so it is not copied at every read.
  if (size > buffer.capacity()) buffer.reserve(std::max(size, buffer.capacity() / 2 * 3));
  PrefaultForWriting(buffer.data() + buffer.size(), size - buffer.size());
  buffer.resize(size);
}

}  // namespace

size_t LargestBlockBuffer() {
  return gLargestBlockBuffer.load(std::memory_order_relaxed);
}

void ResetLargestBlockBuffer() {
  gLargestBlockBuffer.store(0, std::memory_order_relaxed);
}

std::array<uint8_t, 256> TCutRule::LineBreakKinds() {
  std::array<uint8_t, 256> kinds{};
  kinds['\r'] = kLineBreak | kNoCut;
  kinds['\n'] = kLineBreak | kNoCut;
  return kinds;
}

CharSet256 TCutRule::KindsOf(const std::array<uint8_t, 256>& kinds, uint8_t wanted) {
  CharSet256 set;
  for (int c = 0; c < 256; ++c) {
    if (kinds[static_cast<size_t>(c)] & wanted) set.Set(static_cast<uint8_t>(c));
  }
  return set;
}

TCutRule::TCutRule(const TCutPlaces& places) : fCutsLines(places.usable) {
  if (!fCutsLines) return;
  fPairs = places.pairs;
  fPattern = places.pattern;
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<uint8_t>(c);
    uint8_t& kind = fKind[byte];
    if (places.cutAfter.Test(byte)) kind |= kCutAfter;
    if (places.never.Test(byte)) kind |= kNever;
    if (places.first.Test(byte)) kind |= kFirst;
    if (places.lineBreaks.Test(byte)) kind |= kNoCut;
  }
  fNotPlain = TByteSetScan(KindsOf(fKind, kNever | kFirst | kNoCut));
  fCutAfter = TByteSetScan(KindsOf(fKind, kCutAfter));
  fNever = TByteSetScan(KindsOf(fKind, kNever));
  fBlockStarts = TByteSetScan(KindsOf(fKind, kLineBreak | kCutAfter));
}

void TBlockReader::WriteContext(char before, char* into) {
  if (before == '\r' || before == '\n') {
    std::memcpy(into, "\r\n", 2);
  } else {
    // Only the byte just before a place is looked at when it is no line break.
    into[0] = into[1] = before;
  }
}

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

TBlockReader::TBlockReader(IByteSource& source, size_t blockSize, bool wholeText,
                           const TCutRule* rule, std::optional<char> after)
    : fSource(source),
      fBlockSize(std::max<size_t>(blockSize, 1)),
      fWholeText(wholeText),
      fRule(rule && rule->CutsLines() ? rule : nullptr),
      fReadSize(kFirstReadSize),
      fCutByte(after.value_or('\n')),
      fStarted(after.has_value()) {}

TBlockReader::~TBlockReader() = default;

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
// byte, and falls back to the line end before it. One backward scan finds the last line end of
// either kind: on text with lines it stops near the end.
size_t TBlockReader::LastCut(std::string_view text, size_t from) const {
  static const TByteSetScan kLineEnds = [] {
    CharSet256 ends;
    ends.Set('\r');
    ends.Set('\n');
    return TByteSetScan(ends);
  }();
  const char* const begin = text.data();
  const char* to = begin + text.size();
  while (const char* last = to > begin + from ? kLineEnds.Last(begin + from, to) : nullptr) {
    const auto position = static_cast<size_t>(last - begin);
    if (*last == '\n' || position + 1 < text.size() || fEnded) return position + 1;
    to = last;
  }
  return 0;
}

// Going forward from the block's start (a safe place), a place is safe when no match is in
// progress there and the byte before it is no line break (a cut there is the line-end cut's). After
// a run of bytes that neither begin nor hold a match (plain), as after a byte no match contains, no
// match is in progress. A byte that may begin a match does so only with a pair of bytes (the
// engine's start pairs); where one may have begun, the DFA follows it to the first place where no
// match is in progress any more. So the look costs a scan for the few bytes that are not plain,
// and the DFA's steps over the bytes of matches. Looking back first, a block whose last byte that
// is not plain is one that no match contains (a blank, in most long lines) is safe at its end.
size_t TBlockReader::LastCutInLine(std::string_view text, size_t context) {
  if (!fRule) return 0;
  const TCutRule& rule = *fRule;
  if (fLooked < context) {
    fLooked = context;
    fSafe = 0;
    fInMatch = TMatchInProgress::kNone;
  }
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* const last = rule.NotPlain().Last(begin + fLooked, end);
  if (!last && fInMatch == TMatchInProgress::kNone) {
    if (text.size() > fLooked) fSafe = text.size();  // nothing begins a match, none goes on
    fLooked = text.size();
  } else if (last && (rule.Kind(*last) & TCutRule::kCutAfter)) {
    fLooked = fSafe = text.size();
    fInMatch = TMatchInProgress::kNone;
  } else {
    if (const char* blank = last ? rule.CutAfter().Last(begin + fLooked, last) : nullptr) {
      fLooked = fSafe = static_cast<size_t>(blank + 1 - begin);
      fInMatch = TMatchInProgress::kNone;
    }
    LookForward(text);
  }
  // The next block's context repeats the byte before the cut: it needs one.
  return fSafe > context && fSafe >= 2 ? fSafe : 0;
}

void TBlockReader::LookForward(std::string_view text) {
  const TCutRule& rule = *fRule;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  while (fLooked < text.size()) {
    if (fInMatch != TMatchInProgress::kNone) {
      FollowMatch(text);
      continue;
    }
    const char* const next = rule.NotPlain().First(begin + fLooked, end);
    const auto at = static_cast<size_t>(next - begin);
    if (at > fLooked) fSafe = at;
    fLooked = at;
    if (next == end) return;
    const uint8_t kind = rule.Kind(*next);
    if ((kind & TCutRule::kNever) || !(kind & TCutRule::kFirst)) {
      fLooked = at + 1;
      if (kind & TCutRule::kCutAfter) fSafe = at + 1;
      continue;
    }
    if (next + 1 == end) return;  // the byte after it tells whether a match begins
    if (!rule.Begins(next[0], next[1])) {
      fLooked = at + 1;
      if (!(kind & TCutRule::kNoCut)) fSafe = at + 1;
      continue;
    }
    fInMatch = TMatchInProgress::kFollowed;
    if (!fProgress && rule.Pattern()) fProgress = std::make_unique<MatchProgress>(rule.Pattern());
    if (fProgress) fProgress->Restart(at);
  }
}

// Returns at the end of the text (the match may go on), or where no match is in progress.
void TBlockReader::FollowMatch(std::string_view text) {
  const TCutRule& rule = *fRule;
  if (fInMatch == TMatchInProgress::kFollowed) {
    const MatchProgress::Answer answer =
        fProgress ? fProgress->Advance(text, text.size() - 1) : MatchProgress::Answer::kGaveUp;
    if (answer == MatchProgress::Answer::kBusy) {
      // The last byte read is taken with the next: the DFA reads the byte after each.
      fLooked = text.size();
      return;
    }
    if (answer == MatchProgress::Answer::kIdle) {
      fLooked = fProgress->Place();
      fInMatch = TMatchInProgress::kNone;
      if (!(rule.Kind(text[fLooked - 1]) & TCutRule::kNoCut)) fSafe = fLooked;
      return;
    }
    fInMatch = TMatchInProgress::kUntilNever;
  }
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* const never = rule.Never().First(begin + fLooked, end);
  fLooked = static_cast<size_t>(never - begin);
  if (never == end) return;
  ++fLooked;
  fInMatch = TMatchInProgress::kNone;
  if (rule.Kind(*never) & TCutRule::kCutAfter) fSafe = fLooked;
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
  if (context != 0) WriteContext(fCutByte, buffer.data());
  std::memcpy(buffer.data() + context, fCarry.data(), fCarry.size());
  fCarry.clear();
  fLooked = 0;
  const auto text = [&] { return std::string_view(buffer.data(), used); };
  size_t cut = LastCut(text(), context);
  while (!fEnded) {
    const size_t raw = used - context;
    if (!fWholeText && raw >= fBlockSize) {
      // A line longer than a block: cut inside it where no match is in progress.
      if (cut == 0) cut = LastCutInLine(text(), context);
      if (cut != 0) break;
    }
    // A producer that keeps the pipe full gets a moment's patience, so that blocks stay big; one
    // that has stopped for now gets its complete lines harvested at once.
    if (!fSource.ReadyWithin(kPatienceMilliseconds)) {
      if (!fWholeText && cut != 0) break;  // complete lines go out before the wait
      if (beforeWait) beforeWait();
    }
    const size_t scanFrom = std::max(context, used > 0 ? used - 1 : 0);
    // Up to the block's size; past it (a line longer than a block), growing with the line.
    const size_t want = fWholeText         ? fReadSize
                        : raw < fBlockSize ? std::min(fReadSize, fBlockSize - raw)
                                           : std::min(fReadSize, raw);
    fEnded = !ReadMore(buffer, used, want);
    fReadSize = std::min(fReadSize * 4, kReadSize);
    if (!fEnded) cut = std::max(cut, LastCut(text(), scanFrom));
  }
  if (fEnded) {
    buffer.resize(used);
    last = true;
    fDone = true;
    return true;
  }
  fCutByte = buffer[cut - 1];
  fCarry.assign(buffer, cut, used - cut);
  buffer.resize(cut);
  last = false;
  return true;
}

// The bytes of a range are read into the block's buffer once: the look for the block's end goes
// on in the buffer itself, read by read, not in a scan ahead that would read a long line twice.
void ReadFileBlock(int fd, uint64_t start, uint64_t from, uint64_t to, const TCutRule& rule,
                   std::string& buffer, bool& last, std::optional<TLongLine>* longLine,
                   uint64_t longest) {
  if (longLine) longLine->reset();
  const bool first = from <= start;
  const size_t context = TBlockReader::ContextSize(first);
  const std::optional<uint64_t> begin = first ? start : FileCut(fd, from, to, rule);
  EnsureSize(buffer, context);
  if (!begin) {  // the block before reaches past this range: nothing to search
    TBlockReader::WriteContext('\n', buffer.data());
    buffer.resize(context);
    last = false;
    return;
  }
  char before = '\n';
  if (context != 0) {
    if (ReadAt(fd, &before, 1, *begin - 1) != 1) before = '\n';
    TBlockReader::WriteContext(before, buffer.data());
  }
  size_t used = context;
  last = false;
  // Up to the range's end, then read by read until a place where a block may begin.
  size_t want = to == UINT64_MAX ? kReadSize : static_cast<size_t>(to - *begin);
  size_t look = to == UINT64_MAX ? SIZE_MAX : context + static_cast<size_t>(to - *begin) - 1;
  size_t end = SIZE_MAX;
  bool lookedAhead = false;
  while (end == SIZE_MAX) {
    if (used > SIZE_MAX - want) throw std::bad_alloc();
    EnsureSize(buffer, used + want);
    const size_t got = ReadAt(fd, buffer.data() + used, want, *begin + (used - context));
    used += got;
    last = got < want;
    if (look != SIZE_MAX && look < used) {
      size_t resume = look;
      const std::string_view text(buffer.data(), used);
      const size_t cut = FirstCut(text, look, last, rule, resume);
      if (cut != std::string_view::npos) end = cut;
      look = resume;
    }
    if (last) end = std::min(end, used);
    want = std::min(std::max(want, kReadSize / 4) * 2, kReadSize);
    if (end == SIZE_MAX && look != SIZE_MAX && !lookedAhead) {
      // The range ends inside a long line: where the block ends is found first, with small reads,
      // so that its buffer is made big enough once, not copied into fresh memory read by read.
      lookedAhead = true;
      const uint64_t next = *begin + (look - context);  // the first byte not yet looked at
      if (const std::optional<uint64_t> cut = FileCut(fd, next + 1, UINT64_MAX, rule)) {
        if (longLine && *cut - *begin > longest) {
          char after;
          *longLine = TLongLine{*begin, *cut, first, before, ReadAt(fd, &after, 1, *cut) == 0};
          buffer.resize(context);
          last = false;
          return;
        }
        // The byte after the cut too: it tells a CR LF there. The look resumes at the cut's byte.
        want = static_cast<size_t>(*cut + 1 - (*begin + (used - context)));
        look = context + static_cast<size_t>(*cut - 1 - *begin);
      }
    }
  }
  if (end < used) last = false;  // bytes after the cut were read: the next block's
  // The file may have ended just where the next block would begin.
  if (!last && end == used) {
    char next;
    last = ReadAt(fd, &next, 1, *begin + (used - context)) == 0;
  }
  used = end;
  // The input ends at its first 0 byte: a later block's bytes are not the input's.
  if (const void* zero = std::memchr(buffer.data() + context, '\0', used - context)) {
    used = static_cast<size_t>(static_cast<const char*>(zero) - buffer.data());
    last = true;
  }
  buffer.resize(used);
}

size_t TFileRangeSource::Read(char* into, size_t size) {
  const size_t got =
      ReadAt(fFile->Get(), into, static_cast<size_t>(std::min<uint64_t>(size, fTo - fAt)), fAt);
  fAt += got;
  return got;
}
