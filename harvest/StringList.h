// TStrings and TStringList: the ordered string lists that the commands work with, and the file
// errors of loading and saving them. Plain C++ with no Qt: the harvest, the
// window and the command-line tools share it.
//
// Entries are bytes (Windows-1252 text as the files hold it). A file comes in through LoadFromFile:
// its bytes up to the first zero, split into lines at CR, LF or CR LF. Text() and SaveToFile give
// every entry followed by CR LF, the last one included. IndexOf compares whole entries with letter
// case ignored, case being Windows-1252's (text::FoldTable).
//
// TStrings is the interface; TStringList keeps the entries in a vector of strings,
// TCompactStringList packs their bytes into large chunks (the window's list, which may hold
// millions), and the list control of the window implements the same interface over its model, so a
// command reads and changes the window's list exactly as it does a temporary list. An entry is read
// as a view that stays valid until the list next changes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "LargePages.h"

// A file that could not be opened, created or written. The message names the file and gives the
// system's reason, as the error box shows it.
class EFileError : public std::runtime_error {
 public:
  EFileError(const std::string& message, std::error_code reason)
      : std::runtime_error(message), fReason(reason) {}
  std::error_code Reason() const { return fReason; }

 private:
  std::error_code fReason;
};

class EFOpenError : public EFileError {
 public:
  EFOpenError(const std::string& fileName, std::error_code reason);
};

class EFCreateError : public EFileError {
 public:
  EFCreateError(const std::string& fileName, std::error_code reason);
};

// The error of the last failed system call (errno), as the file errors carry it.
std::error_code LastSystemError();

// All the bytes of a file. Throws EFOpenError when it cannot be opened or read.
std::string ReadFileBytes(const std::string& fileName);

class TStrings {
 public:
  virtual ~TStrings() = default;

  virtual int Count() const = 0;
  // Entry `index`, 0-based; the index must be in range.
  virtual std::string_view Get(int index) const = 0;
  virtual void Add(std::string_view entry) = 0;
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;

  std::string_view operator[](int index) const { return Get(index); }
  // Index of the first entry equal to `text` with case ignored, or -1.
  int IndexOf(std::string_view text) const;
  bool Contains(std::string_view text) const { return IndexOf(text) >= 0; }
  void AddStrings(const TStrings& other);

  // Every entry followed by CR LF.
  std::string Text() const;
  // Replaces the entries with the lines of `text` (up to its first zero byte).
  void SetText(std::string_view text);

  // Throws EFOpenError when the file cannot be opened or read; the entries are then unchanged.
  void LoadFromFile(const std::string& fileName);
  // Creates the file, or empties an existing one, and writes Text(). Throws EFCreateError.
  void SaveToFile(const std::string& fileName) const;
};

class TStringList : public TStrings {
 public:
  TStringList() = default;
  explicit TStringList(std::vector<std::string> entries) : fItems(std::move(entries)) {}

  int Count() const override { return static_cast<int>(fItems.size()); }
  std::string_view Get(int index) const override { return fItems[index]; }
  void Add(std::string_view entry) override { fItems.emplace_back(entry); }
  void Delete(int index) override;
  void Clear() override { fItems.clear(); }

  const std::vector<std::string>& Entries() const { return fItems; }

 private:
  std::vector<std::string> fItems;
};

// The entries' bytes one after another in chunks of kChunkSize (an entry longer than a quarter
// chunk gets memory of its own), and per entry only where its bytes are and how many: 8 bytes of
// bookkeeping instead of a string object and a heap block each, and the bytes of a growing list are
// never copied to a bigger buffer; the bookkeeping grows by remapping its pages, never copied
// either. Chunks and the bookkeeping ask for large pages (LargePages.h), and a list that fills
// fast (a load) has the pages it is about to write faulted in on another thread, so that the
// thread that adds the entries does not wait for fresh memory. Delete leaves the entry's bytes in
// their chunk until Clear; a list is emptied far more often than it is thinned one entry at a
// time.
class TCompactStringList : public TStrings {
 public:
  static constexpr size_t kChunkSize = size_t{2} << 20;

  int Count() const override { return static_cast<int>(fCount); }
  std::string_view Get(int index) const override {
    const Entry entry = Entries()[static_cast<size_t>(index)];
    if (entry.size == 0) return {};
    if (entry.size == kLong) {
      const LongEntry& alone = fLongEntries[entry.place];
      return {alone.bytes.get(), alone.size};
    }
    return {ChunkBytes(entry.place), entry.size};
  }
  void Add(std::string_view entry) override;
  void Delete(int index) override;
  void Clear() override;

  // What the entries hold: their bytes, and the memory the list has taken for them and their
  // bookkeeping.
  size_t EntryBytes() const { return fEntryBytes; }
  size_t HeldBytes() const;

 private:
  // An entry in the chunks: where its bytes lie, counted over the chunks as if they lay end to end,
  // and how many. An entry of its own: its number among them, and kLong for its size.
  struct Entry {
    uint64_t place : 40;
    uint64_t size : 24;
  };
  static constexpr uint64_t kLong = (uint64_t{1} << 24) - 1;
  static constexpr size_t kMostChunks = (uint64_t{1} << 40) / kChunkSize;
  static_assert(kChunkSize / 4 < kLong && sizeof(Entry) == 8);
  struct LongEntry {
    TLargeBuffer bytes;
    size_t size;
  };

  char* ChunkBytes(uint64_t place) const {
    return fChunks[place / kChunkSize].get() + place % kChunkSize;
  }
  uint64_t ChunkRoom(size_t size);
  TLargeBuffer NextChunk();
  void AddEntry(Entry entry);
  void PrefaultEntryRoom();
  void WaitForEntryPrefault();
  void WaitForPrefaulting();
  Entry* Entries() const { return reinterpret_cast<Entry*>(fEntryMemory.Data()); }

  std::vector<TLargeBuffer> fChunks;  // each kChunkSize bytes
  size_t fFree = 0;                   // unused bytes at the end of the last chunk
  std::vector<LongEntry> fLongEntries;
  TGrowingMapping fEntryMemory;  // fCount entries, then room
  size_t fEntryAhead = 0;        // the bookkeeping's bytes faulted in or being faulted in ahead
  size_t fCount = 0;
  size_t fEntryBytes = 0;
  // Memory a growing list will need soon is faulted in on another thread: the next chunk, and the
  // bookkeeping's next large page. Last, so that the list waits for them before its memory goes.
  std::future<TLargeBuffer> fSpareChunk;
  std::future<void> fEntryPrefault;
};

// The lines of `text` as LoadFromFile splits them: reading stops at the first zero byte; a line
// ends at CR, LF or the end; after a line one CR and then one LF are skipped.
std::vector<std::string> SplitLines(std::string_view text);
// Calls `onLine` with each line of `text` as SplitLines splits it, zero bytes included: for text
// that has ended at its first zero already (a block reader's blocks, which are never cut between
// a CR and the LF after it, so that their lines are the lines of the whole text).
void ForEachLine(std::string_view text, const std::function<void(std::string_view)>& onLine);
