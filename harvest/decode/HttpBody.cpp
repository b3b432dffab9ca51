// HTTP message heads and bodies: chunked removed, content codings undone (see HttpBody.h).
#include "HttpBody.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <exception>
#include <new>

namespace {

constexpr size_t kPieceSize = size_t{1} << 16;
constexpr size_t kMaxChunkLine = 4096;  // a chunk size and its extensions
constexpr uint64_t kMaxChunkSize = uint64_t{1} << 62;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The comma-separated tokens of a field's value, lower case, "identity" left out.
void AppendTokens(std::string_view value, std::vector<std::string>& tokens) {
  while (!value.empty()) {
    const size_t comma = std::min(value.find(','), value.size());
    const std::string token = Lower(Trim(value.substr(0, comma)));
    if (!token.empty() && token != "identity") tokens.push_back(token);
    value.remove_prefix(std::min(comma + 1, value.size()));
  }
}

// --- chunked transfer coding -------------------------------------------------------------------

class TChunkedSource : public IByteSource {
 public:
  explicit TChunkedSource(IByteSource& below) : fBelow(below) {}

  size_t Read(char* into, size_t size) override {
    for (;;) {
      switch (fState) {
        case TState::kSize:
          StartChunk(Line("chunked body ends without its last chunk"));
          break;
        case TState::kData:
          if (fLeft > 0) return ReadData(into, size);
          Line("chunked body ends inside a chunk");  // the CRLF after the data
          fState = TState::kSize;
          break;
        case TState::kTrailer:
          // Trailer fields up to an empty line; a body that simply ends there is taken as whole.
          if (!TryLine() || fLine.empty()) fState = TState::kDone;
          break;
        case TState::kDone:
          return 0;
      }
    }
  }

 private:
  enum class TState { kSize, kData, kTrailer, kDone };

  void StartChunk(std::string_view line) {
    uint64_t value = 0;
    size_t digits = 0;
    for (const char c : line) {
      const int digit =
          std::isxdigit(static_cast<unsigned char>(c))
              ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10)
              : -1;
      if (digit < 0) break;
      if (value > (kMaxChunkSize >> 4)) throw EInputError("chunk size out of range");
      value = value << 4 | static_cast<uint64_t>(digit);
      ++digits;
    }
    if (digits == 0) throw EInputError("bad chunk size");
    fLeft = value;
    fState = value == 0 ? TState::kTrailer : TState::kData;
  }

  size_t ReadData(char* into, size_t size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, fLeft));
    size_t got = 0;
    if (fAt < fBuffer.size()) {
      got = std::min(want, fBuffer.size() - fAt);
      std::memcpy(into, fBuffer.data() + fAt, got);
      fAt += got;
    } else {
      got = fBelow.Read(into, want);
      if (got == 0) throw EInputError("chunk runs past the end of the body");
    }
    fLeft -= got;
    return got;
  }

  // The next line, without its line end; throws `truncated` when the body ends first.
  std::string_view Line(const char* truncated) {
    if (!TryLine()) throw EInputError(truncated);
    return fLine;
  }

  // Reads the next line into fLine; false at the end of the body.
  bool TryLine() {
    for (;;) {
      const size_t end = fBuffer.find('\n', fAt);
      // Judged by the line alone, however many bytes the reads brought in after it.
      if (std::min(end, fBuffer.size()) - fAt > kMaxChunkLine)
        throw EInputError("chunk size line too long");
      if (end != std::string::npos) {
        fLine.assign(fBuffer, fAt, end - fAt);
        if (!fLine.empty() && fLine.back() == '\r') fLine.pop_back();
        fAt = end + 1;
        return true;
      }
      fBuffer.erase(0, fAt);
      fAt = 0;
      const size_t had = fBuffer.size();
      fBuffer.resize(had + kMaxChunkLine);
      const size_t got = fBelow.Read(fBuffer.data() + had, kMaxChunkLine);
      fBuffer.resize(had + got);
      if (got == 0) return false;
    }
  }

  IByteSource& fBelow;
  std::string fBuffer;  // read ahead of the data: at most a line's worth beyond it
  size_t fAt = 0;
  std::string fLine;
  uint64_t fLeft = 0;
  TState fState = TState::kSize;
};

// --- content codings ---------------------------------------------------------------------------

// A decompressor pulling from the layer below: Step decodes what input there is into the room
// given and says whether the compressed stream has ended.
class TCodecSource : public IByteSource {
 public:
  TCodecSource(IByteSource& below, std::string name)
      : fBelow(below), fName(std::move(name)), fInput(new char[kPieceSize]) {}

  size_t Read(char* into, size_t size) override {
    if (fFault) std::rethrow_exception(fFault);
    if (fDone || size == 0) return 0;
    Room room{reinterpret_cast<uint8_t*>(into), size};
    try {
      // A decoder is stepped on what it holds before more is read from below: the bits it has
      // taken may still give bytes, or a fault that lies before anything the layer below could
      // report, however the input was cut.
      while (room.left == size && !fDone) {
        const size_t inBefore = fInLeft;
        fDone = Step(room);
        const bool stuck = fInLeft == inBefore && room.left == size;
        if (fDone || !stuck || fInLeft != 0) continue;
        if (fBelowEnded) throw EInputError("truncated " + fName + " body");
        Fill();
      }
    } catch (...) {
      if (room.left == size) throw;
      fFault = std::current_exception();  // the bytes decoded before it are read first
    }
    return size - room.left;
  }

 protected:
  struct Room {
    uint8_t* at;
    size_t left;
  };
  // Decodes from fIn/fInLeft into `room`, moving both on; true when the stream ended.
  virtual bool Step(Room& room) = 0;
  [[noreturn]] void Corrupt(const char* why) const {
    throw EInputError("corrupt " + fName + " body: " + why);
  }

  const uint8_t* fIn = nullptr;
  size_t fInLeft = 0;
  bool fBelowEnded = false;

 private:
  void Fill() {
    fInLeft = fBelow.Read(fInput.get(), kPieceSize);
    fIn = reinterpret_cast<const uint8_t*>(fInput.get());
    fBelowEnded = fInLeft == 0;
  }

  IByteSource& fBelow;
  std::string fName;
  std::unique_ptr<char[]> fInput;
  bool fDone = false;
  std::exception_ptr fFault;
};

// gzip, and deflate: a zlib stream as the standard says, or raw deflate as some servers send it.
class TZlibSource : public TCodecSource {
 public:
  TZlibSource(IByteSource& below, bool gzip)
      : TCodecSource(below, gzip ? "gzip" : "deflate"), fGzip(gzip) {}
  ~TZlibSource() override {
    if (fStarted) ::inflateEnd(&fStream);
  }

 private:
  bool Step(Room& room) override {
    if (!fStarted) {
      if (fInLeft == 0 && !fBelowEnded) return false;  // the form is told by the first bytes
      // deflate's two forms are told apart by two bytes, however the first reads cut them.
      if (!fGzip && !fHeld && fInLeft == 1 && !fBelowEnded) {
        fFirst = *fIn++;
        fInLeft = 0;
        fHeld = true;
        return false;
      }
      Start();
      if (fHeld) {
        const uint8_t* first = &fFirst;
        size_t left = 1;
        if (Inflate(first, left, room)) return true;
      }
    }
    return Inflate(fIn, fInLeft, room);
  }

  bool Inflate(const uint8_t*& in, size_t& inLeft, Room& room) {
    fStream.next_in = const_cast<Bytef*>(in);
    fStream.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
    fStream.next_out = room.at;
    fStream.avail_out = static_cast<uInt>(std::min<size_t>(room.left, UINT_MAX));
    const uInt inBefore = fStream.avail_in;
    const uInt outBefore = fStream.avail_out;
    const int status = ::inflate(&fStream, Z_NO_FLUSH);
    in += inBefore - fStream.avail_in;
    inLeft -= inBefore - fStream.avail_in;
    room.at += outBefore - fStream.avail_out;
    room.left -= outBefore - fStream.avail_out;
    if (status == Z_STREAM_END) return true;
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status != Z_OK && status != Z_BUF_ERROR)
      Corrupt(fStream.msg ? fStream.msg : "undecodable data");
    return false;
  }

  void Start() {
    int bits = 16 + MAX_WBITS;
    if (!fGzip) {
      const int first = fHeld ? fFirst : fInLeft >= 1 ? fIn[0] : -1;
      const int second = fHeld ? (fInLeft >= 1 ? fIn[0] : -1) : fInLeft >= 2 ? fIn[1] : -1;
      const bool zlibHeader =
          second >= 0 && (first & 0x0f) == Z_DEFLATED && ((first << 8) | second) % 31 == 0;
      bits = zlibHeader ? MAX_WBITS : -MAX_WBITS;
    }
    if (::inflateInit2(&fStream, bits) != Z_OK) throw std::bad_alloc();
    fStarted = true;
  }

  bool fGzip;
  bool fStarted = false;
  bool fHeld = false;  // fFirst was read, not yet inflated
  uint8_t fFirst = 0;
  z_stream fStream{};
};

class TBrotliSource : public TCodecSource {
 public:
  explicit TBrotliSource(IByteSource& below)
      : TCodecSource(below, "br"), fState(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!fState) throw std::bad_alloc();
  }
  ~TBrotliSource() override { BrotliDecoderDestroyInstance(fState); }

 private:
  bool Step(Room& room) override {
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(fState, &fInLeft, &fIn, &room.left, &room.at, nullptr);
    if (result == BROTLI_DECODER_RESULT_ERROR)
      Corrupt(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(fState)));
    return result == BROTLI_DECODER_RESULT_SUCCESS;
  }

  BrotliDecoderState* fState;
};

class TZstdSource : public TCodecSource {
 public:
  explicit TZstdSource(IByteSource& below)
      : TCodecSource(below, "zstd"), fStream(ZSTD_createDStream()) {
    if (!fStream) throw std::bad_alloc();
  }
  ~TZstdSource() override { ZSTD_freeDStream(fStream); }

 private:
  // A body may hold several frames; it ends well only at the end of one.
  bool Step(Room& room) override {
    if (fInLeft == 0 && fBelowEnded && fFrameEnded) return true;
    ZSTD_inBuffer in{fIn, fInLeft, 0};
    ZSTD_outBuffer out{room.at, room.left, 0};
    const size_t status = ZSTD_decompressStream(fStream, &out, &in);
    fIn += in.pos;
    fInLeft -= in.pos;
    room.at += out.pos;
    room.left -= out.pos;
    // What the call gave is read before the fault: a frame's checksum fails only after its last
    // block was given, at once or in an earlier call.
    if (ZSTD_isError(status)) Corrupt(ZSTD_getErrorName(status));
    if (in.pos != 0 || out.pos != 0) fFrameEnded = status == 0;
    return fFrameEnded && fInLeft == 0 && fBelowEnded;
  }

  ZSTD_DStream* fStream;
  bool fFrameEnded = false;
};

// A coding this reader does not know: the body cannot be read.
class TUndecodableSource : public IByteSource {
 public:
  explicit TUndecodableSource(std::string coding) : fCoding(std::move(coding)) {}
  size_t Read(char*, size_t) override {
    throw EInputError("body in content coding \"" + fCoding + "\", not decoded");
  }

 private:
  std::string fCoding;
};

// The layers of a body, the top one read; it stops a body that expands without bound.
class THttpBodySource : public IByteSource {
 public:
  THttpBodySource(IByteSource& stored, uint64_t storedSize, const THttpHead& head)
      : fLimit(storedSize * kMaxExpansion + kPieceSize * 16) {
    IByteSource* top = &stored;
    if (head.chunked) top = Push(std::make_unique<TChunkedSource>(*top));
    for (auto coding = head.encodings.rbegin(); coding != head.encodings.rend(); ++coding)
      top = Push(MakeDecoder(*coding, *top));
    fTop = top;
  }

  size_t Read(char* into, size_t size) override {
    const size_t got = fTop->Read(into, size);
    fDecoded += got;
    if (fDecoded > fLimit)
      throw EInputError("body expands to more than " + std::to_string(kMaxExpansion) +
                        " times its stored size");
    return got;
  }

 private:
  static std::unique_ptr<IByteSource> MakeDecoder(const std::string& coding, IByteSource& below) {
    if (coding == "gzip" || coding == "x-gzip") return std::make_unique<TZlibSource>(below, true);
    if (coding == "deflate") return std::make_unique<TZlibSource>(below, false);
    if (coding == "br") return std::make_unique<TBrotliSource>(below);
    if (coding == "zstd") return std::make_unique<TZstdSource>(below);
    return std::make_unique<TUndecodableSource>(coding);
  }

  IByteSource* Push(std::unique_ptr<IByteSource> layer) {
    fLayers.push_back(std::move(layer));
    return fLayers.back().get();
  }

  std::vector<std::unique_ptr<IByteSource>> fLayers;
  IByteSource* fTop = nullptr;
  uint64_t fLimit;
  uint64_t fDecoded = 0;
};

}  // namespace

size_t HttpHeadSize(std::string_view bytes) {
  for (size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
    if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
  }
  return 0;
}

bool ParseHttpHead(std::string_view head, THttpHead& parsed) {
  parsed = {};
  const size_t lineEnd = head.find('\n');
  if (lineEnd == std::string_view::npos) return false;
  const std::string_view start = head.substr(0, lineEnd);
  if (!start.starts_with("HTTP/") && start.find(" HTTP/") == std::string_view::npos) return false;
  std::vector<std::string> transfer;
  for (size_t at = lineEnd + 1; at < head.size();) {
    const size_t end = std::min(head.find('\n', at), head.size());
    const std::string_view line = head.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (name == "content-type") {
      parsed.contentType = Lower(Trim(value.substr(0, std::min(value.find(';'), value.size()))));
    } else if (name == "content-encoding") {
      AppendTokens(value, parsed.encodings);
    } else if (name == "transfer-encoding") {
      AppendTokens(value, transfer);
    }
  }
  // Transfer codings are applied after the content codings, chunked last of all.
  if (!transfer.empty() && transfer.back() == "chunked") {
    parsed.chunked = true;
    transfer.pop_back();
  }
  parsed.encodings.insert(parsed.encodings.end(), transfer.begin(), transfer.end());
  return true;
}

bool IsMediaType(std::string_view contentType) {
  const std::string type = Lower(Trim(contentType));
  for (const char* prefix : {"image/", "audio/", "video/", "font/", "application/font",
                             "application/x-font", "application/vnd.ms-fontobject"}) {
    if (type.starts_with(prefix)) return true;
  }
  return false;
}

std::unique_ptr<IByteSource> DecodeHttpBody(IByteSource& stored, uint64_t storedSize,
                                            const THttpHead& head) {
  return std::make_unique<THttpBodySource>(stored, storedSize, head);
}
