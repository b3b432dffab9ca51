// The harvest of one block of an input (see BlockHarvest.h).
//
// For the fixed address patterns the block's raw bytes are searched as they are (see
// SearchesForAddresses): rewriting every line end costs more than the search of sparse text, and
// where a match lies in the subject text follows from the line ends before it. Any other pattern
// searches the block's subject text, made in place.
#include "BlockHarvest.h"

#include <algorithm>

#include "BlockReader.h"

namespace {

uint64_t CountLineFeeds(std::string_view text, size_t from, size_t to) {
  return static_cast<uint64_t>(std::count(text.begin() + static_cast<ptrdiff_t>(from),
                                          text.begin() + static_cast<ptrdiff_t>(to), '\n'));
}

// Walks the searched text with the matches, in ascending order, and says where each lies in the
// block's subject text and how many line feeds come before it there. In the subject text itself
// the offset stays as it is (line feeds are counted only when wanted); in raw bytes every lone line
// end before it moves it one byte further, and every line end is one line feed. Nothing is counted
// when neither is wanted: every offset is then 0.
class TSubjectPlaces {
 public:
  TSubjectPlaces(std::string_view text, size_t context, bool raw, TPlacesWanted wanted)
      : fText(text),
        fContext(context),
        fAt(context),
        fRaw(raw),
        fCountLines(wanted == TPlacesWanted::kOffsetsAndLines),
        fWanted(wanted != TPlacesWanted::kNone) {}

  void MoveTo(size_t offset) {
    if (!fWanted) return;
    if (fRaw) {
      const TLineEnds ends = CountLineEnds(fText, fAt, offset);
      fLone += ends.lone;
      fLineFeeds += ends.all;
    } else if (fCountLines) {
      fLineFeeds += CountLineFeeds(fText, fAt, offset);
    }
    fAt = offset;
  }
  uint64_t SubjectOffset() const { return fWanted ? fAt - fContext + fLone : 0; }
  uint64_t LineFeeds() const { return fCountLines ? fLineFeeds : 0; }

 private:
  std::string_view fText;
  size_t fContext;
  size_t fAt;
  bool fRaw;
  bool fCountLines;
  bool fWanted;
  uint64_t fLone = 0;
  uint64_t fLineFeeds = 0;
};

// Returns true when an address was left in the subject text (TBlockHarvest::mayKeepText).
bool SearchSubject(const CompiledPattern& pattern, MatcherCache& cache, std::string_view subject,
                   size_t context, bool last, bool raw, const TFoldedList& snapshot,
                   TPlacesWanted wanted, TBlockHarvest& result) {
  bool keepsText = false;
  const size_t end = subject.size();
  TSubjectPlaces places(subject, context, raw, wanted);
  ForEachMatchOfBlock(pattern, cache, subject, context, last, [&](size_t start, size_t stop) {
    const std::string_view address = CleanHarvested(subject.substr(start, stop - start));
    if (snapshot.Contains(address)) return;
    places.MoveTo(start);
    if (result.mayKeepText && address.size() >= TBlockHarvest::kKeptAddressSize) {
      const auto at = static_cast<size_t>(address.data() - subject.data());
      result.found.push_back(
          {places.SubjectOffset(), places.LineFeeds(), at, address.size(), true});
      keepsText = true;
      return;
    }
    result.found.push_back(
        {places.SubjectOffset(), places.LineFeeds(), result.addresses.size(), address.size()});
    result.addresses += address;
  });
  // The block's size and line feeds in the subject text, which gives every line a CR LF, the
  // last one too.
  if (wanted == TPlacesWanted::kNone) return keepsText;
  places.MoveTo(end);
  // Only an input's last block ends an unfinished line: any other was cut inside it. A last block
  // that is empty ends the line its context says the block before left unfinished.
  const bool unfinished = raw && last && EndsUnfinished(subject);
  result.subjectSize = places.SubjectOffset() + (unfinished ? 2 : 0);
  if (wanted == TPlacesWanted::kOffsetsAndLines)
    result.lineFeeds = places.LineFeeds() + (unfinished ? 1 : 0);
  return keepsText;
}

}  // namespace

THarvestPattern THarvestPattern::Of(TPatternEngine& engine) {
  return THarvestPattern{engine.Shared(), SearchesForAddresses(engine)};
}

void HarvestBlock(const THarvestPattern& pattern, MatcherCache& cache, std::string& buffer,
                  bool first, bool last, const TFoldedList& snapshot, TPlacesWanted places,
                  TBlockHarvest& result) {
  const size_t context = TBlockReader::ContextSize(first);
  // The buffer holds no 0 byte (its callers end it at the first): raw bytes are searched without
  // another pass over them.
  if (!pattern.raw) MakeSubjectText(buffer, context, last);
  const bool keepsText = SearchSubject(*pattern.pattern, cache, buffer, context, last, pattern.raw,
                                       snapshot, places, result);
  if (keepsText) result.text.swap(buffer);
}
