// The harvest of web addresses, without Qt: what "Load URL List Files" does to each file, shared by
// the window's commands and the command-line companion so that both give exactly the same entries.
//
// A file comes in as bytes; ReadSubjectText turns it into the subject text (the bytes up to the
// first zero, every line followed by CR LF) in one buffer, which then moves into the engine: the
// file is held once, not as lines plus a joined text plus the engine's copy. The engine, set up by
// ConfigureUrlEngine, finds every match of the fixed URL pattern; each match is cleaned
// (CleanHarvested) and looked up in a TFoldedList, a hash index over the case-folded entries that
// answers exactly as the case-ignoring look-up of the string lists does, without scanning.
// HarvestSubject ties these together and hands every accepted address to a sink, which appends it
// (the window) or prints it (the command line), and which may let the message loop run before each
// match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "PatternEngine.h"
#include "StringList.h"
#include "UrlPattern.h"

// Sets the engine up for the URL pattern, in the commands' order: modifier x off, g on, s on (the
// engine's defaults), then the pattern.
void ConfigureUrlEngine(TPatternEngine& engine);
// The engine of a harvest run: the fixed pattern, its form that takes https:// too, or the
// caller's `pattern` in its place (null: none), set up as ConfigureUrlEngine sets the fixed one.
void ConfigureHarvestEngine(TPatternEngine& engine, bool https, const std::string* pattern);

// Whether the engine's pattern may search raw bytes (CompiledPattern::SearchableInPieces): its
// matches hold no line end, are never empty and do not look at what ends a line (no anchors, no
// word boundaries), so the raw bytes of a text give the same matches as its subject text, at
// offsets moved by the line ends that the subject text doubles. The fixed address patterns are
// such, and so is any pattern of the same kind given with -e.
bool SearchesForAddresses(TPatternEngine& engine);

// --- The subject text of a file
// --------------------------------------------------------------------

// Rewrites `text` from `from` on in place into the subject text: the bytes before the first zero,
// split into lines at CR, LF or CR LF (LF CR ends two lines), every line followed by CR LF. The
// text only grows (a lone CR or LF becomes two bytes, an unfinished last line gains two), so it is
// rewritten from the end without a second buffer; a text already in that form is left as it is.
// What lies before `from` (context a block reader keeps in front) stays untouched, but its last
// byte counts when the text after it is empty. Without `finished` an unfinished last line stays
// so: the text is a piece cut inside that line.
void MakeSubjectText(std::string& text, size_t from = 0, bool finished = true);
// The subject text ends at the first 0 byte: cuts `text` there, looking from `from` on. True when
// it held one.
bool EndAtFirstZero(std::string& text, size_t from = 0);

// The line ends of `raw` (CR, LF or CR LF each one; LF CR two) before `to`, counted from `from`,
// and the lone CRs and LFs among them, each of which the subject text writes as two bytes. A CR LF
// is never split by `from` or `to`.
struct TLineEnds {
  uint64_t all = 0;
  uint64_t lone = 0;
};
TLineEnds CountLineEnds(std::string_view raw, size_t from, size_t to);
// Whether raw text's last line lacks its line end, which the subject text adds as CR LF (false for
// an empty text).
bool EndsUnfinished(std::string_view raw);

// The subject text of a file, read in one buffer that has room for the rewrite. Throws EFOpenError,
// naming the file and giving the system's reason, when the file cannot be opened or read.
std::string ReadSubjectText(const std::string& fileName);

// --- Cleaning a match
// ------------------------------------------------------------------------------

// `text` without the characters of codes below 33 at either end.
std::string_view TrimControls(std::string_view text);
// `text` up to its first double quote, '<' or '>'. A web address holds none of them; only the
// query's names and values can swallow them, as in <a href="http://h.example/p?id=7">link</a>.
std::string_view CutAtMarkup(std::string_view text);
// What "Load URL List Files" keeps of a match: trimmed, then cut.
std::string_view CleanHarvested(std::string_view match);
// What "Select Matching URLs" keeps of a match: cut, then trimmed.
std::string_view CleanSelected(std::string_view match);

// --- Look-up with letter case ignored
// --------------------------------------------------------------

// An ordered list of entries with a hash index over their case-folded bytes. Contains answers as
// TStrings::IndexOf(text) >= 0 answers for the same entries (whole strings, the Windows-1252 case
// pairs of TPatternEngine::ToggleCase), in constant time instead of a scan. Duplicates are kept in
// the list; the index holds the first of each.
class TFoldedList {
 public:
  TFoldedList() = default;
  // A copy of `entries`, in order: the snapshot of a list.
  explicit TFoldedList(const TStrings& entries);

  int Count() const { return static_cast<int>(fEntries.size()); }
  const std::string& operator[](int index) const { return fEntries[index]; }
  const std::vector<std::string>& Entries() const { return fEntries; }

  void Add(std::string entry);
  bool Contains(std::string_view text) const;

 private:
  // A slot holds the entry's index + 1 in its low half (0: empty) and 32 bits of its hash above.
  size_t FindSlot(std::string_view text, uint64_t hash) const;
  void Rehash(size_t slotCount);

  std::vector<std::string> fEntries;
  std::vector<uint64_t> fSlots;
  size_t fIndexed = 0;
};

// A saved list file as the window reads it (the lines up to its first zero byte), read through the
// block reader: a list that never ends (/dev/zero, a pipe that stays open) costs no more memory
// than its entries, and its first zero ends it at once. Throws EFOpenError naming the file.
TFoldedList LoadFoldedList(const std::string& fileName);

// The hash of `text` with letter case ignored: equal for texts that SameTextIgnoringCase finds
// equal.
uint64_t FoldedHash(std::string_view text);

// --- The harvest loop
// ------------------------------------------------------------------------------

// Runs the engine over `subject`, which moves into the engine, and calls `onMatch` with every whole
// match and its byte offset in the subject, in order. The engine lets go of the subject at the end.
void ForEachMatch(TPatternEngine& engine, std::string&& subject,
                  const std::function<void(std::string_view match, size_t offset)>& onMatch);

// Every match of the subject text of the file `fileName`, as ForEachMatch gives them for
// ReadSubjectText(fileName), read through the block reader instead of whole: in blocks of about
// `blockSize` bytes cut where no match can be in progress (inside a long line too, where the
// pattern allows), so memory follows the block size and the longest match, not the file. Throws
// EFOpenError naming the file when it cannot be opened or read; the matches before a read error
// have been handed out by then.
void ForEachMatchInFile(TPatternEngine& engine, const std::string& fileName,
                        const std::function<void(std::string_view match, size_t offset)>& onMatch,
                        size_t blockSize = size_t{1} << 20);

class IHarvestSink {
 public:
  virtual ~IHarvestSink() = default;
  // Called for every match before it is looked at: where the window lets the message loop run.
  virtual void BeforeMatch() {}
  // An address to append: the cleaned match, which `snapshot` did not hold. `offset` is where the
  // match starts in the subject.
  virtual void Accept(std::string address, size_t offset) = 0;
};

// One file of "Load URL List Files": every match of `subject`, cleaned with CleanHarvested and
// dropped when `snapshot` holds it (case ignored), goes to the sink. The snapshot never grows, so
// an address new to it is accepted at each of its occurrences. Returns the number accepted.
size_t HarvestSubject(TPatternEngine& engine, std::string&& subject, const TFoldedList& snapshot,
                      IHarvestSink& sink);
