// Loading, saving, joining and the case-ignoring look-up of the string lists.
#include "StringList.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Windows1252.h"

std::error_code LastSystemError() {
  return {errno, std::system_category()};
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

EFOpenError::EFOpenError(const std::string& fileName, std::error_code reason)
    : EFileError("Cannot open file \"" + fileName + "\". " + reason.message(), reason) {}

EFCreateError::EFCreateError(const std::string& fileName, std::error_code reason)
    : EFileError("Cannot create file \"" + fileName + "\". " + reason.message(), reason) {}

int TStrings::IndexOf(std::string_view text) const {
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    if (text::SameTextIgnoringCase(Get(i), text)) return i;
  }
  return -1;
}

void TStrings::AddStrings(const TStrings& other) {
  const int count = other.Count();
  for (int i = 0; i < count; ++i) Add(other.Get(i));
}

std::string TStrings::Text() const {
  const int count = Count();
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += Get(i).size() + 2;
  std::string text;
  text.reserve(size);
  for (int i = 0; i < count; ++i) {
    text += Get(i);
    text += "\r\n";
  }
  return text;
}

void TStrings::SetText(std::string_view text) {
  std::vector<std::string> lines = SplitLines(text);
  Clear();
  for (auto& line : lines) Add(std::move(line));
}

std::vector<std::string> SplitLines(std::string_view text) {
  if (const size_t zero = text.find('\0'); zero != std::string_view::npos)
    text = text.substr(0, zero);
  std::vector<std::string> lines;
  ForEachLine(text, [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

void ForEachLine(std::string_view text, const std::function<void(std::string_view)>& onLine) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of("\r\n", pos);
    const size_t lineEnd = end == std::string_view::npos ? text.size() : end;
    onLine(text.substr(pos, lineEnd - pos));
    pos = lineEnd;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
}

std::string ReadFileBytes(const std::string& fileName) {
  FileHandle file(std::fopen(fileName.c_str(), "rb"));
  if (!file) throw EFOpenError(fileName, LastSystemError());
  std::string bytes;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, got);
  if (std::ferror(file.get())) throw EFOpenError(fileName, LastSystemError());
  return bytes;
}

void TStrings::LoadFromFile(const std::string& fileName) {
  SetText(ReadFileBytes(fileName));
}

void TStrings::SaveToFile(const std::string& fileName) const {
  FileHandle file(std::fopen(fileName.c_str(), "wb"));
  if (!file) throw EFCreateError(fileName, LastSystemError());
  const std::string text = Text();
  const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  const int closed = std::fclose(file.release());
  if (!written || closed != 0) throw EFCreateError(fileName, LastSystemError());
}

void TStringList::Delete(int index) {
  fItems.erase(fItems.begin() + index);
}

uint64_t TCompactStringList::ChunkRoom(size_t size) {
  if (size > fFree) {
    if (fChunks.size() >= kMostChunks) throw std::bad_alloc();
    fChunks.push_back(NextChunk());
    fFree = kChunkSize;
  }
  const uint64_t place = fChunks.size() * kChunkSize - fFree;
  fFree -= size;
  // Half through a chunk, the list is likely to be filling fast (a load): the next chunk is made
  // ready meanwhile.
  if (fFree < kChunkSize / 2 && !fSpareChunk.valid()) {
    try {
      fSpareChunk =
          std::async(std::launch::async, [] { return NewPrefaultedLargeBuffer(kChunkSize); });
    } catch (const std::system_error&) {
      // No thread to spare: the next chunk is made when it is needed.
    }
  }
  return place;
}

TLargeBuffer TCompactStringList::NextChunk() {
  return fSpareChunk.valid() ? fSpareChunk.get() : NewLargeBuffer(kChunkSize);
}

void TCompactStringList::Add(std::string_view entry) {
  // Should the bookkeeping fail to grow, the room taken stays unused: the entries are unchanged.
  Entry added{0, entry.size()};
  if (entry.size() > kChunkSize / 4) {
    // Alone, it leaves the current chunk's rest for the short entries after it.
    TLargeBuffer bytes(static_cast<char*>(std::malloc(entry.size())));
    if (!bytes) throw std::bad_alloc();
    std::memcpy(bytes.get(), entry.data(), entry.size());
    fLongEntries.push_back({std::move(bytes), entry.size()});
    added = {fLongEntries.size() - 1, kLong};
  } else if (!entry.empty()) {
    added.place = ChunkRoom(entry.size());
    std::memcpy(ChunkBytes(added.place), entry.data(), entry.size());
  }
  AddEntry(added);
  fEntryBytes += entry.size();
}

void TCompactStringList::AddEntry(Entry entry) {
  const size_t used = (fCount + 1) * sizeof(Entry);
  if (used > fEntryMemory.Size()) {
    WaitForEntryPrefault();  // the pages must not move while they are being faulted in
    fEntryMemory.Reserve(used);
  }
  new (Entries() + fCount) Entry(entry);
  ++fCount;
  // Half through its first large page, the bookkeeping is likely to be filling fast (a load): the
  // large page after the one being written is faulted in on another thread, one page ahead.
  if (used > kLargePageSize / 2 && used + kLargePageSize > fEntryAhead) PrefaultEntryRoom();
}

void TCompactStringList::PrefaultEntryRoom() {
  const size_t from = std::max(fEntryAhead, kLargePageSize);
  const size_t to = from + kLargePageSize;
  WaitForEntryPrefault();
  fEntryMemory.Reserve(to);
  fEntryAhead = to;
  char* const room = fEntryMemory.Data() + from;
  try {
    fEntryPrefault =
        std::async(std::launch::async, [room] { PrefaultForWriting(room, kLargePageSize); });
  } catch (const std::system_error&) {
    // No thread to spare: the pages fault as they are written.
  }
}

void TCompactStringList::WaitForEntryPrefault() {
  if (fEntryPrefault.valid()) fEntryPrefault.get();
}

void TCompactStringList::WaitForPrefaulting() {
  WaitForEntryPrefault();
  fSpareChunk = {};  // waits for the chunk, which goes with it
}

void TCompactStringList::Delete(int index) {
  Entry* const at = Entries() + index;
  fEntryBytes -= Get(index).size();
  std::memmove(at, at + 1, (fCount - static_cast<size_t>(index) - 1) * sizeof(Entry));
  --fCount;
}

void TCompactStringList::Clear() {
  // Assigned afresh rather than cleared: the memory goes back too.
  WaitForPrefaulting();
  fEntryMemory = TGrowingMapping();
  fEntryAhead = 0;
  fCount = 0;
  fChunks = std::vector<TLargeBuffer>();
  fLongEntries = std::vector<LongEntry>();
  fFree = 0;
  fEntryBytes = 0;
}

size_t TCompactStringList::HeldBytes() const {
  size_t held = fEntryMemory.Size() + fChunks.size() * kChunkSize;
  for (const LongEntry& entry : fLongEntries) held += entry.size;
  return held;
}
