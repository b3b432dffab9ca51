// Web archives and HTTP bodies on arbitrary bytes. The first byte picks how the rest is cut into
// the pieces a source hands out; the rest is read as a web archive, stored and decoded, and its
// HTTP head (if it starts with one) as a message whose body is decoded. Each reading is done twice,
// from a source that gives everything it can at once and from one that gives the cut pieces, and
// the two must give the same texts, the same faults in the same places, and end: what a record or
// a body gives may not depend on how its input arrives (but for the bytes of a compressed block
// that holds a fault, see Agree). Decoded output is capped so that a bomb
// costs a bounded time; the reader's own expansion limit must stop it first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "HttpBody.h"
#include "WarcRecords.h"

namespace {

constexpr size_t kMaxText = size_t{64} << 20;

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_warc: %s\n", what);
  std::abort();
}

// The bytes, in pieces of about `piece` bytes (0: as much as is asked for).
class TPieceSource : public IByteSource {
 public:
  TPieceSource(std::string_view bytes, size_t piece) : fBytes(bytes), fPiece(piece) {}
  size_t Read(char* into, size_t size) override {
    size_t given = std::min(size, fBytes.size() - fAt);
    if (fPiece != 0) given = std::min(given, fPiece + fAt % 3);
    std::memcpy(into, fBytes.data() + fAt, given);
    fAt += given;
    return given;
  }

 private:
  std::string_view fBytes;
  size_t fPiece;
  size_t fAt = 0;
};

// What a source gives, and the fault that ended it (empty when it ended well).
struct TText {
  std::string bytes;
  std::string fault;
};

// Everything a source gives; read in reads of varying sizes when `piece` is not 0.
TText Drain(IByteSource& source, size_t piece) {
  TText text;
  char buffer[4096];
  try {
    for (size_t step = 1;; step = step % sizeof buffer + 1) {
      const size_t got = source.Read(buffer, piece == 0 ? sizeof buffer : step);
      if (got == 0) break;
      text.bytes.append(buffer, got);
      if (text.bytes.size() > kMaxText) Fail("a text grew past the reader's expansion limit");
    }
  } catch (const EInputError& error) {
    text.fault = error.what();
  }
  return text;
}

// Two readings of a text agree when they end the same way, for the same reason, with the same
// bytes. Before a fault in a compressed body they may differ by the bytes of the block where the
// fault lies: a decoder writes part of a bad block straight into a big enough read, none of it into
// a small one.
bool Agree(const TText& whole, const TText& cut) {
  // zstd's words after the reason name the first check that failed, which can depend on how much
  // input it had ("Unknown frame descriptor" or "Data corruption detected"); zlib and brotli read
  // bit by bit and fail at the same bit however the input is cut.
  const auto reason = [](const std::string& fault) {
    return fault.starts_with("corrupt zstd body") ? fault.substr(0, fault.find(':')) : fault;
  };
  if (reason(whole.fault) != reason(cut.fault)) return false;
  if (whole.fault.empty()) return whole.bytes == cut.bytes;
  const size_t common = std::min(whole.bytes.size(), cut.bytes.size());
  return whole.bytes.compare(0, common, cut.bytes, 0, common) == 0;
}

// Per record: its name and text; last, the fault that ended the archive, if any.
std::vector<TText> ReadRecords(std::string_view bytes, bool decode, size_t piece) {
  TPieceSource source(bytes, piece);
  const auto records = decode ? MakeWarcRecords(source, true) : MakeStreamTexts(source);
  std::vector<TText> texts;
  TDocumentText text;
  try {
    while (records->Next(text)) {
      texts.push_back({text.part, {}});
      texts.push_back(Drain(records->Data(), piece));
    }
  } catch (const EInputError& error) {
    texts.push_back({{}, error.what()});
  }
  return texts;
}

bool Agree(const std::vector<TText>& whole, const std::vector<TText>& cut) {
  if (whole.size() != cut.size()) return false;
  for (size_t i = 0; i < whole.size(); ++i)
    if (!Agree(whole[i], cut[i])) return false;
  return true;
}

TText ReadBody(std::string_view bytes, size_t piece) {
  const size_t headSize = HttpHeadSize(bytes);
  THttpHead head;
  if (headSize == 0 || !ParseHttpHead(bytes.substr(0, headSize), head)) return {};
  TPieceSource stored(bytes.substr(headSize), piece);
  const auto body = DecodeHttpBody(stored, bytes.size() - headSize, head);
  return Drain(*body, piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 17 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const bool decode : {false, true}) {
    if (!Agree(ReadRecords(bytes, decode, 0), ReadRecords(bytes, decode, piece)))
      Fail(decode ? "decoded records depend on how the input is cut"
                  : "stored records depend on how the input is cut");
  }
  if (!Agree(ReadBody(bytes, 0), ReadBody(bytes, piece))) Fail("a body depends on how it is cut");
  return 0;
}
