// The harvest of one block of an input (see BlockHarvest.h).
#include "BlockHarvest.h"

#include <algorithm>

#include "BlockReader.h"

namespace {

uint64_t CountLineFeeds(std::string_view text, size_t from, size_t to) {
  return static_cast<uint64_t>(std::count(text.begin() + static_cast<ptrdiff_t>(from),
                                          text.begin() + static_cast<ptrdiff_t>(to), '\n'));
}

void SearchSubject(TPatternEngine& engine, size_t context, bool last, const TFoldedList& snapshot,
                   bool countLines, TBlockHarvest& result) {
  const std::string_view subject = engine.InputString();
  const size_t end = subject.size();
  size_t counted = context;
  uint64_t lineFeeds = 0;
  for (bool found = engine.ExecFrom(static_cast<int32_t>(context) + 1); found;
       found = engine.ExecNext()) {
    const auto start = static_cast<size_t>(engine.GroupStartOffset(0));
    const auto stop = static_cast<size_t>(engine.GroupEndOffset(0));
    if (start >= end && !last) break;  // the next block's, seen with its own context
    const std::string_view address = CleanHarvested(subject.substr(start, stop - start));
    if (snapshot.Contains(address)) continue;
    if (countLines) {
      lineFeeds += CountLineFeeds(subject, counted, start);
      counted = start;
    }
    result.found.push_back({start - context, lineFeeds, result.addresses.size(), address.size()});
    result.addresses += address;
  }
}

}  // namespace

void HarvestBlock(TPatternEngine& engine, std::string& buffer, bool first, bool last,
                  const TFoldedList& snapshot, bool countLines, TBlockHarvest& result) {
  const size_t context = TBlockReader::ContextSize(first);
  MakeSubjectText(buffer, context);
  result.subjectSize = buffer.size() - context;
  if (countLines) result.lineFeeds = CountLineFeeds(buffer, context, buffer.size());
  engine.SetInputString(std::move(buffer));
  try {
    SearchSubject(engine, context, last, snapshot, countLines, result);
  } catch (...) {
    buffer = engine.TakeInputString();
    throw;
  }
  buffer = engine.TakeInputString();
}
