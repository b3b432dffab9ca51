// The harvest of web addresses: engine set-up, the subject text of a file, cleaning, the folded
// hash index and the loop over the matches (see Harvest.h).
#include "Harvest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "BlockHarvest.h"
#include "BlockReader.h"
#include "CompiledPattern.h"
#include "FileDescriptor.h"
#include "LargePages.h"
#include "Windows1252.h"

namespace {

// A list file is read in blocks of this many bytes: its memory is its entries, not its size.
constexpr size_t kListBlockSize = size_t{1} << 18;

// Appends what is left of `fd` to `text` through a small buffer that stays in the cache, so the
// text's pages are written once, by the copy (a text resized first would be zeroed, then
// overwritten). Answers false on a read error, with errno set.
bool AppendRestOfFile(int fd, std::string& text) {
  constexpr size_t kChunk = size_t{1} << 17;
  const std::unique_ptr<char[]> chunk(new char[kChunk]);
  for (;;) {
    const ssize_t got = ::read(fd, chunk.get(), kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    text.append(chunk.get(), static_cast<size_t>(got));
  }
}

bool IsLineBreak(char c) {
  return c == '\r' || c == '\n';
}

// The last CR and the last LF before a limit that only moves down, each found again with memrchr
// only once the limit has passed it, so the whole walk reads every byte at most once per kind.
class LastBreakFinder {
 public:
  explicit LastBreakFinder(const char* text) : fText(text) {}

  // Position of the last CR or LF before `limit`, or npos.
  size_t Before(size_t limit) {
    Refresh(fLastCr, '\r', limit);
    Refresh(fLastLf, '\n', limit);
    if (fLastCr == kNone) return fLastLf;
    if (fLastLf == kNone) return fLastCr;
    return std::max(fLastCr, fLastLf);
  }

 private:
  static constexpr size_t kNone = std::string::npos;

  void Refresh(size_t& last, char c, size_t limit) {
    if (last != kUnknown && (last == kNone || last < limit)) return;
    const void* found = limit == 0 ? nullptr : ::memrchr(fText, c, limit);
    last = found ? static_cast<size_t>(static_cast<const char*>(found) - fText) : kNone;
  }

  static constexpr size_t kUnknown = kNone - 1;
  const char* fText;
  size_t fLastCr = kUnknown;
  size_t fLastLf = kUnknown;
};

// Bytes the subject text adds to text[from, size): one per lone CR or LF, two for an unfinished
// last line when the text is `finished`. The context before `from` tells whether an empty piece
// ends a line that an earlier piece began.
size_t SubjectGrowth(std::string_view text, size_t from, bool finished) {
  const size_t lone = CountLineEnds(text, from, text.size()).lone;
  return lone + (finished && EndsUnfinished(text) ? 2 : 0);
}

}  // namespace

void ConfigureUrlEngine(TPatternEngine& engine) {
  engine.SetModifierText("-x");
  engine.SetModifierFlag(kModIndexG, true);
  engine.SetModifierFlag(kModIndexS, true);
  engine.SetExpression(kUrlPattern);
  engine.SetGroupsWanted(false);  // the harvest reads the whole match alone
}

void ConfigureHarvestEngine(TPatternEngine& engine, bool https, const std::string* pattern) {
  ConfigureUrlEngine(engine);
  if (pattern) {
    engine.SetExpression(*pattern);
  } else if (https) {
    engine.SetExpression(kHttpsUrlPattern);
  }
}

bool SearchesForAddresses(TPatternEngine& engine) {
  const SharedPattern pattern = engine.Shared();
  return pattern && pattern->SearchableInPieces();
}

// Line feeds are counted by a loop the compiler vectorises (lines are short, so a memchr per line
// would cost more in calls than in scanning); carriage returns, rare in most texts, by memchr,
// which also sees whether a line feed follows.
TLineEnds CountLineEnds(std::string_view raw, size_t from, size_t to) {
  const char* const first = raw.data() + from;
  const char* const end = raw.data() + to;
  const auto lineFeeds = static_cast<uint64_t>(std::count(first, end, '\n'));
  uint64_t returns = 0, pairs = 0;
  for (const char* p = first; (p = static_cast<const char*>(std::memchr(p, '\r', end - p)));) {
    ++returns;
    ++p;
    pairs += p < raw.data() + raw.size() && *p == '\n';
  }
  return {returns + lineFeeds - pairs, returns + lineFeeds - 2 * pairs};
}

bool EndsUnfinished(std::string_view raw) {
  return !raw.empty() && !IsLineBreak(raw.back());
}

bool EndAtFirstZero(std::string& text, size_t from) {
  const size_t zero = text.find('\0', from);
  if (zero == std::string::npos) return false;
  text.resize(zero);
  return true;
}

void MakeSubjectText(std::string& text, size_t from, bool finished) {
  EndAtFirstZero(text, from);
  const size_t growth = SubjectGrowth(text, from, finished);
  if (growth == 0) return;
  const bool unfinished = finished && EndsUnfinished(text);
  size_t source = text.size() - from;
  text.resize(text.size() + growth);
  char* bytes = text.data() + from;
  size_t target = text.size() - from;
  if (unfinished) {
    bytes[--target] = '\n';
    bytes[--target] = '\r';
  }
  // From the end: each line moves to its place and every line end becomes CR LF. Once the two
  // positions meet, what is left in front is in its final form already.
  LastBreakFinder breaks(bytes);
  while (target != source) {
    const size_t lineBreak = breaks.Before(source);
    const size_t lineStart = lineBreak == std::string::npos ? 0 : lineBreak + 1;
    const size_t length = source - lineStart;
    target -= length;
    std::memmove(bytes + target, bytes + lineStart, length);
    if (lineBreak == std::string::npos) break;
    const bool pair = bytes[lineBreak] == '\n' && lineBreak > 0 && bytes[lineBreak - 1] == '\r';
    source = pair ? lineBreak - 1 : lineBreak;
    bytes[--target] = '\n';
    bytes[--target] = '\r';
  }
}

std::string ReadSubjectText(const std::string& fileName) {
  TFileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) throw EFOpenError(fileName, LastSystemError());
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) throw EFOpenError(fileName, LastSystemError());
  std::string text;
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    // Room for the worst rewrite (every byte a lone line end): the pages beyond what the rewrite
    // writes are never touched, so they cost address space only.
    text.reserve(static_cast<size_t>(status.st_size) * 2 + 2);
    PreferLargePages(text.data(), text.capacity());
  }
  if (!AppendRestOfFile(file.Get(), text)) throw EFOpenError(fileName, LastSystemError());
  MakeSubjectText(text);
  return text;
}

std::string_view TrimControls(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<uint8_t>(text[first]) < 33) ++first;
  while (last > first && static_cast<uint8_t>(text[last - 1]) < 33) --last;
  return text.substr(first, last - first);
}

std::string_view CutAtMarkup(std::string_view text) {
  // An empty match may come with no storage at all, which memchr may not be given.
  if (text.empty()) return text;
  // Three vector scans beat one loop over the bytes on addresses of a few dozen characters.
  size_t cut = text.size();
  for (char markup : {'"', '<', '>'}) {
    if (const void* found = std::memchr(text.data(), markup, cut))
      cut = static_cast<size_t>(static_cast<const char*>(found) - text.data());
  }
  return text.substr(0, cut);
}

std::string_view CleanHarvested(std::string_view match) {
  return CutAtMarkup(TrimControls(match));
}

std::string_view CleanSelected(std::string_view match) {
  return TrimControls(CutAtMarkup(match));
}

uint64_t FoldedHash(std::string_view text) {
  const auto& fold = text::FoldTable();
  uint64_t hash = 14695981039346656037ull;  // FNV-1a over the folded bytes
  for (char c : text) hash = (hash ^ fold[static_cast<uint8_t>(c)]) * 1099511628211ull;
  // FNV's high half, which picks the slot, is weakly mixed on its own.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  return hash ^ (hash >> 33);
}

TFoldedList::TFoldedList(const TStrings& entries) {
  const int count = entries.Count();
  fEntries.reserve(static_cast<size_t>(count));
  Rehash(std::max<size_t>(16, std::bit_ceil(static_cast<size_t>(count) * 2)));
  for (int i = 0; i < count; ++i) Add(std::string(entries.Get(i)));
}

TFoldedList LoadFoldedList(const std::string& fileName) {
  const TFileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) throw EFOpenError(fileName, LastSystemError());
  TDescriptorSource source(file.Get());
  TBlockReader reader(source, kListBlockSize, false);
  TFoldedList list;
  std::string block;
  bool first = true;
  bool last = true;
  while (reader.Next(block, first, last, {})) {
    const auto lines = std::string_view(block).substr(TBlockReader::ContextSize(first));
    ForEachLine(lines, [&list](std::string_view line) { list.Add(std::string(line)); });
  }
  if (reader.Fault()) {
    try {
      std::rethrow_exception(reader.Fault());
    } catch (const std::system_error& error) {
      throw EFOpenError(fileName, error.code());
    }
  }
  return list;
}

void TFoldedList::Add(std::string entry) {
  const uint64_t hash = FoldedHash(entry);
  if (fSlots.empty()) Rehash(16);
  const size_t slot = FindSlot(entry, hash);
  fEntries.push_back(std::move(entry));
  if (fSlots[slot] != 0) return;  // an equal entry is indexed already
  fSlots[slot] = (hash & 0xFFFFFFFF00000000ull) | fEntries.size();
  if (++fIndexed * 2 > fSlots.size()) Rehash(fSlots.size() * 2);
}

bool TFoldedList::Contains(std::string_view text) const {
  if (fIndexed == 0) return false;
  return fSlots[FindSlot(text, FoldedHash(text))] != 0;
}

// Linear probing from the tag (the hash's high half); the slot of an equal entry, or the empty slot
// where it would go.
size_t TFoldedList::FindSlot(std::string_view text, uint64_t hash) const {
  const size_t mask = fSlots.size() - 1;
  const uint64_t tag = hash & 0xFFFFFFFF00000000ull;
  for (size_t slot = static_cast<size_t>(tag >> 32) & mask;; slot = (slot + 1) & mask) {
    const uint64_t held = fSlots[slot];
    if (held == 0) return slot;
    if ((held & 0xFFFFFFFF00000000ull) == tag &&
        text::SameTextIgnoringCase(fEntries[(held & 0xFFFFFFFFull) - 1], text))
      return slot;
  }
}

void TFoldedList::Rehash(size_t slotCount) {
  std::vector<uint64_t> old = std::move(fSlots);
  fSlots.assign(slotCount, 0);
  const size_t mask = slotCount - 1;
  for (uint64_t held : old) {
    if (held == 0) continue;
    size_t slot = static_cast<size_t>(held >> 32) & mask;
    while (fSlots[slot] != 0) slot = (slot + 1) & mask;
    fSlots[slot] = held;
  }
}

void ForEachMatch(TPatternEngine& engine, std::string&& subject,
                  const std::function<void(std::string_view match, size_t offset)>& onMatch) {
  const SharedPattern pattern = engine.Shared();
  if (!pattern) return;
  EndAtFirstZero(subject);  // as the engine object's copy would end
  MatcherCache cache;
  SearchMatch match;
  for (size_t from = 0;
       from <= subject.size() &&
       pattern->Search(subject, from, SearchWants::Span, cache, match) == SearchOutcome::kMatch;
       from = match.NextFrom()) {
    onMatch(match.Text(subject, 0), static_cast<size_t>(match.Start(0)));
  }
}

void ForEachMatchInFile(TPatternEngine& engine, const std::string& fileName,
                        const std::function<void(std::string_view match, size_t offset)>& onMatch,
                        size_t blockSize) {
  const TFileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) throw EFOpenError(fileName, LastSystemError());
  const SharedPattern pattern = engine.Shared();
  // A pattern whose matches may cross a line end searches the whole text as one block.
  const bool wholeText = pattern && !engine.MatchesStayWithinLines();
  const TCutRule rule = pattern && !wholeText ? TCutRule(engine.CutPlaces()) : TCutRule();
  TDescriptorSource source(file.Get());
  TBlockReader reader(source, blockSize, wholeText, &rule);
  MatcherCache cache;
  std::string block;
  bool first = true;
  bool last = true;
  uint64_t blockStart = 0;  // of the block's text in the file's subject text
  while (reader.Next(block, first, last, {})) {
    const size_t context = TBlockReader::ContextSize(first);
    MakeSubjectText(block, context, last);
    if (pattern) {
      ForEachMatchOfBlock(*pattern, cache, block, context, last, [&](size_t start, size_t stop) {
        onMatch(std::string_view(block).substr(start, stop - start),
                static_cast<size_t>(blockStart + (start - context)));
      });
    }
    blockStart += block.size() - context;
  }
  if (reader.Fault()) {
    try {
      std::rethrow_exception(reader.Fault());
    } catch (const std::system_error& error) {
      throw EFOpenError(fileName, error.code());
    }
  }
}

size_t HarvestSubject(TPatternEngine& engine, std::string&& subject, const TFoldedList& snapshot,
                      IHarvestSink& sink) {
  size_t accepted = 0;
  ForEachMatch(engine, std::move(subject), [&](std::string_view match, size_t offset) {
    sink.BeforeMatch();
    const std::string_view address = CleanHarvested(match);
    if (snapshot.Contains(address)) return;
    ++accepted;
    sink.Accept(std::string(address), offset);
  });
  return accepted;
}
