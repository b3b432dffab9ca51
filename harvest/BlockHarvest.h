// The harvest of one block: the step that THarvestPipeline's workers and the distributed harvest's
// range tasks share, so that an input cut into pieces gives exactly what it gives whole.
//
// A block's buffer holds its context (TBlockReader::ContextSize: nothing for an input's first
// block, two bytes for the others), then raw bytes, which end inside a line only when the block is
// its input's last or was cut where no match can be in progress. HarvestBlock turns the bytes after
// the context into subject text in place (for the fixed address patterns it searches the raw bytes
// instead and works out where each match lies in the subject text), searches from after the
// context with the window's rules (CleanHarvested, dropped when the snapshot holds it) and records
// each accepted address with its offset in the block's subject text and the line feeds before it
// there. The caller adds the subject sizes and line feeds of the earlier blocks of the same input
// to get the input's offsets and lines. A block other than an input's last drops matches that start
// at its very end: the next block finds them with the right context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CompiledPattern.h"
#include "Harvest.h"

// What a block's harvest works out besides the addresses: where they lie in the subject text, and
// the lines before them. Each costs a pass over the block's bytes when it searches raw bytes.
enum class TPlacesWanted { kNone, kOffsets, kOffsetsAndLines };

struct TBlockFound {
  uint64_t offset;      // of the match in the block's subject text (0 unless wanted)
  uint64_t lineFeeds;   // line feeds before it in the block's subject text (0 unless counted)
  size_t addressStart;  // in TBlockHarvest::addresses, or in its text when inText
  size_t addressSize;
  bool inText = false;
};

struct TBlockHarvest {
  uint64_t subjectSize = 0;  // the block's subject text, context not included (0 unless wanted)
  uint64_t lineFeeds = 0;    // line feeds in it (0 unless counted)
  std::string addresses;     // the accepted addresses, one after another
  std::vector<TBlockFound> found;
  // Set by a caller that reads the addresses through Address() alone: an address of
  // kKeptAddressSize bytes or more is then left where it lies, and the block's buffer moves here
  // (the caller's buffer comes back empty). A copy of a long address into fresh memory costs more
  // than a fresh buffer for the next block.
  bool mayKeepText = false;
  std::string text;

  static constexpr size_t kKeptAddressSize = size_t{1} << 20;

  std::string_view Address(const TBlockFound& found) const {
    return std::string_view(found.inText ? text : addresses)
        .substr(found.addressStart, found.addressSize);
  }
};

// A harvest's compiled pattern, made once and searched by every worker at once, and whether its
// blocks are searched as raw bytes (SearchesForAddresses).
struct THarvestPattern {
  SharedPattern pattern;
  bool raw = false;

  // The engine's pattern with its settings; raises the compiler's errors.
  static THarvestPattern Of(TPatternEngine& engine);
};

// Every match of a block's `subject` (its context, then its text) searched from after the context,
// in order, as `onMatch(start, stop)`. A block other than an input's last leaves a match that
// starts at its very end to the next block, which sees it with the right context.
template <typename OnMatch>
void ForEachMatchOfBlock(const CompiledPattern& pattern, MatcherCache& cache,
                         std::string_view subject, size_t context, bool last, OnMatch&& onMatch) {
  SearchMatch match;
  for (size_t from = context;
       pattern.Search(subject, from, SearchWants::Span, cache, match) == SearchOutcome::kMatch;
       from = match.NextFrom()) {
    const auto start = static_cast<size_t>(match.Start(0));
    if (start >= subject.size() && !last) return;
    onMatch(start, static_cast<size_t>(match.End(0)));
  }
}

// Harvests `buffer` (context, then raw bytes up to the input's first 0 byte, which the block
// readers stop at: EndAtFirstZero for bytes from elsewhere) into `result`, searching with the
// calling thread's `cache`. The search borrows the buffer, which stays the caller's for reuse (its
// bytes rewritten or not), also when the search throws (EPatternError, bad_alloc).
void HarvestBlock(const THarvestPattern& pattern, MatcherCache& cache, std::string& buffer,
                  bool first, bool last, const TFoldedList& snapshot, TPlacesWanted places,
                  TBlockHarvest& result);
