// Filters in a chain, and the look-ahead helper (see TextFilter.h).
#include "TextFilter.h"

#include <algorithm>
#include <cstring>

void TLookAheadFilter::Feed(std::string_view piece, std::string& out) {
  // Held bytes are few, and so are the bytes that decide them: they are joined with the start of
  // the piece only, not copied with all of it.
  constexpr size_t kJoined = 64;  // more than any look-ahead of the filters
  if (piece.empty()) return;
  if (!fHeld.empty()) {
    const size_t held = fHeld.size();
    const size_t joined = std::min(piece.size(), kJoined);
    fHeld.append(piece.substr(0, joined));
    const size_t used = Step(fHeld, false, out);
    if (used < held || joined == piece.size()) {
      // Undecided still: all of the piece is held, or a longer look-ahead needs it whole.
      fHeld.erase(0, used);
      if (joined < piece.size()) {
        fHeld.append(piece.substr(joined));
        fHeld.erase(0, Step(fHeld, false, out));
      }
      return;
    }
    piece.remove_prefix(used - held);
    fHeld.clear();
  }
  const size_t used = Step(piece, false, out);
  fHeld.assign(piece.substr(used));
}

void TLookAheadFilter::Finish(std::string& out) {
  Step(fHeld, true, out);
  fHeld.clear();
  Reset();
}

namespace {
constexpr size_t kPieceSize = size_t{1} << 16;
}

TFilteredSource::TFilteredSource(IByteSource& source,
                                 std::vector<std::unique_ptr<ITextFilter>> filters)
    : fSource(source), fFilters(std::move(filters)), fStages(fFilters.size()) {}

TFilteredSource::TFilteredSource(std::unique_ptr<IByteSource> source,
                                 std::vector<std::unique_ptr<ITextFilter>> filters)
    : fOwned(std::move(source)),
      fSource(*fOwned),
      fFilters(std::move(filters)),
      fStages(fFilters.size()) {}

size_t TFilteredSource::Read(char* into, size_t size) {
  while (fOutAt == fOut.size()) {
    fOut.clear();
    fOutAt = 0;
    if (!Refill()) return 0;
  }
  const size_t given = std::min(size, fOut.size() - fOutAt);
  std::memcpy(into, fOut.data() + fOutAt, given);
  fOutAt += given;
  return given;
}

bool TFilteredSource::ReadyWithin(int milliseconds) const {
  return fOutAt < fOut.size() || fEnded || fSource.ReadyWithin(milliseconds);
}

bool TFilteredSource::Refill() {
  if (fEnded) return false;
  fIn.resize(kPieceSize);
  const size_t got = fSource.Read(fIn.data(), fIn.size());
  fIn.resize(got);
  fEnded = got == 0;
  Pass(0, fIn, fEnded);
  return true;
}

// Runs `piece` through the filters from number `from` on; the last one's output lands in fOut.
void TFilteredSource::Pass(size_t from, std::string_view piece, bool atEnd) {
  if (from == fFilters.size()) {
    fOut.append(piece);
    return;
  }
  // The last filter writes straight into fOut: one copy less of every byte.
  const bool lastFilter = from + 1 == fFilters.size();
  std::string& stage = lastFilter ? fOut : fStages[from];
  if (!lastFilter) stage.clear();
  fFilters[from]->Feed(piece, stage);
  if (atEnd) fFilters[from]->Finish(stage);
  if (!lastFilter) Pass(from + 1, stage, atEnd);
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}
