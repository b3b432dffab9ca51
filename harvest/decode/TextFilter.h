// ITextFilter and TFilteredSource: how a decoder sits between a reader and the harvest.
//
// A filter takes a text in pieces of any size and appends what it decodes to an output string;
// Finish ends the text. What a filter gives does not depend on where the pieces were cut: a filter
// that cannot decide yet (a reference cut in two) keeps the few undecided bytes until the next
// piece, so memory follows the longest token, not the text. TFilteredSource reads another byte
// source through a chain of filters and is itself a byte source, which the block reader of the
// harvest reads like a file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BlockReader.h"

class ITextFilter {
 public:
  virtual ~ITextFilter() = default;
  // Decodes the next piece of the text, appending to `out`.
  virtual void Feed(std::string_view piece, std::string& out) = 0;
  // The text ended: appends what was held back, and gets ready for a new text.
  virtual void Finish(std::string& out) = 0;
};

// Helper for filters that decide token by token with a bounded look-ahead: `Step` is called with
// the undecided bytes plus the new piece and says how many it consumed; it consumes less than all
// only when it needs more bytes to decide (never at the end of the text). What it left is kept.
class TLookAheadFilter : public ITextFilter {
 public:
  void Feed(std::string_view piece, std::string& out) final;
  void Finish(std::string& out) final;

 protected:
  // Decodes from the start of `text`, appending to `out`; returns the bytes consumed. With `atEnd`
  // no more bytes follow, so everything must be consumed.
  virtual size_t Step(std::string_view text, bool atEnd, std::string& out) = 0;
  // Called after the end of the text, for a new one.
  virtual void Reset() = 0;

 private:
  std::string fHeld;
};

// The bytes of `source` through `filters`, in order (none: the bytes as they are).
class TFilteredSource : public IByteSource {
 public:
  TFilteredSource(IByteSource& source, std::vector<std::unique_ptr<ITextFilter>> filters);
  // The same, owning its source.
  TFilteredSource(std::unique_ptr<IByteSource> source,
                  std::vector<std::unique_ptr<ITextFilter>> filters);
  size_t Read(char* into, size_t size) override;
  bool ReadyWithin(int milliseconds) const override;

 private:
  // Reads the next piece of the source through the filters into fOut; false at its end.
  bool Refill();
  void Pass(size_t from, std::string_view piece, bool atEnd);

  std::unique_ptr<IByteSource> fOwned;
  IByteSource& fSource;
  std::vector<std::unique_ptr<ITextFilter>> fFilters;
  std::vector<std::string> fStages;  // between filter i and i + 1
  std::string fIn;
  std::string fOut;
  size_t fOutAt = 0;
  bool fEnded = false;
};

// Appends the UTF-8 form of `code` (U+FFFD for a surrogate or a value past U+10FFFF).
void AppendUtf8(std::string& out, char32_t code);
