// TBlockReader: the one way the harvest reads an input (a file, standard input, a pipe), in blocks
// cut where no match can be in progress: after a line end, or inside a long line where the pattern
// allows (TCutRule).
//
// A block's buffer starts with its context, then raw bytes; only an input's last block may end
// inside a line, unless the rule cuts lines. The context is empty for an input's first block, and
// two bytes for every other: what precedes the block in the input's subject text (CR LF after a
// line end, where the subject text ends every line so; the byte before the cut, twice, inside a
// line), so that a search started after it sees at the block's first character what it would see
// in the whole text. A block is never cut between a CR and an LF that follows it.
//
// A block holds about `blockSize` raw bytes: more when one line is longer and no cut inside it is
// safe (memory follows the longest match in progress, or the longest line when the rule cuts no
// lines), fewer when a pipe has nothing more to give right now; then the lines that are complete go
// out at once, so a slow producer's lines are harvested as they come. The first 0 byte ends the
// input there and then, however much follows; only a source that checks its data at its end is
// read on to that end, its bytes dropped, so that a fault there is still named. With `wholeText`
// the input is one block: for patterns whose matches may cross a line end.
//
// A regular file may also be read a block at a time from anywhere (ReadFileBlock), so that the
// blocks of one file are read on several threads at once: the blocks between nominal places cut
// where a cut needs no look back (after a line end, or a byte no match can contain), and tile the
// file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ByteSetScan.h"
#include "FileDescriptor.h"
#include "PatternEngine.h"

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

// Where a block may be cut inside a line, from the engine's TCutPlaces in tables that are quick to
// read. Two kinds of cut: just after a byte no match can contain (a blank for the address
// patterns), which needs no look back; and, for a reader going forward from a safe place, just
// after any byte where no match is in progress: where no match can have begun since the last such
// byte, or, past a place where one may have begun, where the pattern's DFA says that every match
// begun has ended (MatchProgress). The default rule cuts after line ends only.
class TCutRule {
 public:
  TCutRule() = default;
  explicit TCutRule(const TCutPlaces& places);

  bool CutsLines() const { return fCutsLines; }
  // Bits of Kind.
  static constexpr uint8_t kLineBreak = 1;  // CR or LF: the line-end cut
  static constexpr uint8_t kCutAfter = 2;   // no match contains it, nor does a line test look at it
  static constexpr uint8_t kNever = 4;      // no match contains it
  static constexpr uint8_t kFirst = 8;      // a match may begin with it
  static constexpr uint8_t kNoCut = 16;     // a line-break character: only line ends cut there
  uint8_t Kind(char c) const { return fKind[static_cast<uint8_t>(c)]; }
  // Whether a match may begin with `first` followed by `second`; always true for a `first` that may
  // be a whole match, whatever it tests at its end.
  bool Begins(char first, char second) const {
    return fPairs[static_cast<uint8_t>(first)].Test(static_cast<uint8_t>(second));
  }
  // The bytes of kNever, kFirst or kNoCut: a run without them neither holds nor begins a match.
  const TByteSetScan& NotPlain() const { return fNotPlain; }
  // The bytes of kCutAfter; and those or a line end (kLineBreak), after which a block of a file
  // may begin without a look back.
  const TByteSetScan& CutAfter() const { return fCutAfter; }
  const TByteSetScan& BlockStarts() const { return fBlockStarts; }
  const TByteSetScan& Never() const { return fNever; }
  // The compiled pattern whose DFA tells where a match begun is no longer in progress, or null.
  const SharedPattern& Pattern() const { return fPattern; }

 private:
  bool fCutsLines = false;
  std::array<uint8_t, 256> fKind = LineBreakKinds();
  std::array<CharSet256, 256> fPairs{};
  TByteSetScan fNotPlain, fCutAfter, fNever;
  TByteSetScan fBlockStarts = TByteSetScan(KindsOf(LineBreakKinds(), kLineBreak));
  SharedPattern fPattern;

  static std::array<uint8_t, 256> LineBreakKinds();
  static CharSet256 KindsOf(const std::array<uint8_t, 256>& kinds, uint8_t wanted);
};

class MatchProgress;

class TBlockReader {
 public:
  // `rule` (null: line ends only) must outlive the reader. With `after`, the source continues an
  // input after a cut whose byte before is `after`: no block is then the input's first.
  TBlockReader(IByteSource& source, size_t blockSize, bool wholeText,
               const TCutRule* rule = nullptr, std::optional<char> after = std::nullopt);
  ~TBlockReader();

  // Reads the next block of the input into `buffer`, reusing its capacity. Returns false once the
  // last block has been handed out. `beforeWait` runs whenever a read would have to wait for the
  // producer. A read error ends the input: what was read before it is the last block, and Fault
  // then says why.
  bool Next(std::string& buffer, bool& first, bool& last, const std::function<void()>& beforeWait);

  // The fault that ended the input early, once its last block (the bytes before the fault) has
  // been handed out; null when the input ended normally.
  std::exception_ptr Fault() const { return fFault; }

  // Bytes of context in front of a block: 0 for an input's first, 2 for the others.
  static size_t ContextSize(bool first) { return first ? 0 : 2; }
  // Writes the context of a block that begins after `before` (a line end, or the last byte before a
  // cut inside a line) into `into`.
  static void WriteContext(char before, char* into);

 private:
  // A block is built in buffer[0, used): the string's size may run ahead of it, so that reading
  // into memory that an earlier block used costs no zero fill; Next sets the size at the end.
  // Reads once more after `used` and moves it on; returns false at the end of the input.
  bool ReadMore(std::string& buffer, size_t& used, size_t want);
  // After the text's end: the rest of a source that checks its data at its end, dropped.
  void ReadToTheEnd();
  // The position just after the last line end in text[from, size) where a block may be cut, or 0.
  size_t LastCut(std::string_view text, size_t from) const;
  // The last place inside the line that text[context, size) holds (no line end in it) where no
  // match can be in progress, or 0; bytes already looked at are not looked at again.
  size_t LastCutInLine(std::string_view text, size_t context);
  // The forward look from fLooked to the end of the text; and its part where a match may be in
  // progress.
  void LookForward(std::string_view text);
  void FollowMatch(std::string_view text);

  IByteSource& fSource;
  size_t fBlockSize;
  bool fWholeText;
  const TCutRule* fRule;
  size_t fReadSize;      // asked of the source at the next read
  std::string fCarry;    // the start of a line that the previous block did not take
  char fCutByte = '\n';  // the byte before the carry: a line end, or a cut inside the line
  // The forward look for a cut inside the line, over buffer[context, fLooked).
  size_t fLooked = 0;
  size_t fSafe = 0;  // the last safe place seen, or 0
  // Whether a match may be in progress at fLooked: none; one that the DFA follows from where it
  // may have begun (fProgress); or one that only a byte no match contains is sure to end (the DFA
  // gave up, or the pattern has none).
  enum class TMatchInProgress : uint8_t { kNone, kFollowed, kUntilNever };
  TMatchInProgress fInMatch = TMatchInProgress::kNone;
  std::unique_ptr<MatchProgress> fProgress;  // made for the first match the look follows
  bool fStarted = false;
  bool fEnded = false;  // end of input or a 0 byte seen
  bool fDone = false;   // the last block was handed out
  std::exception_ptr fFault;
};

// The most bytes a block's buffer has been made to hold, by any reader of this process (a
// TBlockReader or ReadFileBlock) since the last reset: where a test sees that an input went through
// the bounded reading, and how far a long line made a block grow.
size_t LargestBlockBuffer();
void ResetLargestBlockBuffer();

// A block of a file too long to be held whole, one long line, that
// ReadFileBlock leaves to be read with a TBlockReader, which cuts inside the line where no match
// can be in progress: the bytes [from, to) of the file, after `before` unless `first`.
struct TLongLine {
  uint64_t from = 0, to = 0;
  bool first = false;      // `from` is the input's start
  char before = '\n';      // the byte before `from`
  bool endsInput = false;  // the file ends at `to`
};

// Reads the block of the regular file `fd` that begins at the first place in [from, to) where a
// block may begin without a look back (just after a line end, never between a CR and the LF after
// it, or after a byte of the rule's kCutAfter) and ends at the first such place at or after `to`,
// into `buffer` after its context, with positioned reads. So the blocks of consecutive ranges tile
// the file, and a range that holds no such place gives an empty block (its bytes belong to the
// block before), looked through once, not to the end of a long line. `from` equal to `start` begins
// the input there; `to` of UINT64_MAX reads to the end of the file. `last` says that the block
// reaches the end of the file or of the input (its first 0 byte, where the block then ends). Throws
// std::system_error on a read error, bad_alloc when a block is longer than memory allows. With
// `longLine`, a block longer than `longest` bytes is not read: `buffer` holds its context alone,
// `last` is false and `longLine` says what the block holds.
void ReadFileBlock(int fd, uint64_t start, uint64_t from, uint64_t to, const TCutRule& rule,
                   std::string& buffer, bool& last, std::optional<TLongLine>* longLine = nullptr,
                   uint64_t longest = UINT64_MAX);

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
