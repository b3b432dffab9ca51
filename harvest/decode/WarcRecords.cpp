// Web archives record by record (see WarcRecords.h).
#include "WarcRecords.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "ByteSources.h"
#include "HttpBody.h"
#include "TextFilter.h"

namespace {

constexpr size_t kPieceSize = size_t{1} << 16;
constexpr size_t kMaxHeader = size_t{1} << 20;  // a record's header, or an HTTP message's head
constexpr std::string_view kRecordStart = "WARC/1.";
constexpr uint64_t kMaxLength = uint64_t{1} << 62;
// A line inside a block that starts a record, after an empty line: where the next record starts
// when the block's Content-Length is too long. How far past such a line the reader looks to tell
// which of the two is right, and how many line ends it passes over after a block.
constexpr std::string_view kRecordLine = "\nWARC/1.";
constexpr size_t kLookAhead = size_t{1} << 20;
constexpr size_t kMostLineEnds = 64;

// Whether `tail`, the bytes after a block, starts the next record after its line ends; at the end
// of the input (`ended`) no record needs to follow.
bool RecordStartsAt(std::string_view tail, bool ended) {
  const size_t text = tail.find_first_not_of("\r\n");
  if (text == std::string_view::npos) return ended;
  return tail.substr(text).starts_with(kRecordStart);
}

// The archive's bytes, buffered so that a header can be looked at before it is taken and the
// bytes between records scanned. A fault of the source (a corrupt gzip member) breaks it: the
// bytes it gave before the fault are all read, then it ends, and nothing more is asked of the
// source. So where reading stops depends on the bytes alone, not on how far ahead they were
// read: a range of the file read on its own stops at the same place.
class TWarcStream : public IByteSource {
 public:
  explicit TWarcStream(IByteSource& source) : fSource(source) {}

  // At least `size` bytes ahead, fewer only at the end of the stream.
  std::string_view Peek(size_t size) {
    while (fEnd - fAt < size && !fEnded) Fill(size);
    return std::string_view(fBuffer.data() + fAt, fEnd - fAt);
  }
  void Consume(size_t size) { fAt += size; }
  // Passes over up to `size` bytes; returns how many there were.
  uint64_t Skip(uint64_t size) {
    uint64_t skipped = 0;
    while (skipped < size) {
      if (fAt == fEnd) {
        if (fEnded) break;
        Fill(1);
        continue;
      }
      const size_t step = static_cast<size_t>(std::min<uint64_t>(size - skipped, fEnd - fAt));
      fAt += step;
      skipped += step;
    }
    return skipped;
  }
  bool Broken() const { return fFault != nullptr; }
  const std::exception_ptr& Fault() const { return fFault; }

  // Reads on; 0 at the end, also at a fault.
  size_t Take(char* into, size_t size) {
    if (fAt < fEnd) {
      const size_t given = std::min(size, fEnd - fAt);
      std::memcpy(into, fBuffer.data() + fAt, given);
      fAt += given;
      return given;
    }
    if (fEnded || size == 0) return 0;
    const size_t got = Guarded(into, size);
    fEnded = got == 0;
    return got;
  }
  // As one text (a stream that is no web archive): the fault is thrown at its end.
  size_t Read(char* into, size_t size) override {
    const size_t got = Take(into, size);
    if (got == 0 && size > 0 && fFault) std::rethrow_exception(fFault);
    return got;
  }
  bool ReadyWithin(int milliseconds) const override {
    return fAt < fEnd || fEnded || fSource.ReadyWithin(milliseconds);
  }
  bool ChecksAtEnd() const override { return fSource.ChecksAtEnd(); }

 private:
  void Fill(size_t want) {
    if (fAt == fEnd) {
      fAt = fEnd = 0;
    } else if (fAt > 0) {
      std::memmove(fBuffer.data(), fBuffer.data() + fAt, fEnd - fAt);
      fEnd -= fAt;
      fAt = 0;
    }
    const size_t room = std::max(kPieceSize, want - fEnd);
    if (fBuffer.size() < fEnd + room) fBuffer.resize(fEnd + room);
    const size_t got = Guarded(fBuffer.data() + fEnd, room);
    fEnd += got;
    fEnded = got == 0;
  }

  size_t Guarded(char* into, size_t size) {
    try {
      return fSource.Read(into, size);
    } catch (...) {
      fFault = std::current_exception();
      fEnded = true;
      return 0;
    }
  }

  IByteSource& fSource;
  std::string fBuffer;
  size_t fAt = 0;
  size_t fEnd = 0;
  bool fEnded = false;
  std::exception_ptr fFault;
};

// A payload, through the decoder its first bytes call for. Recognised at the first Read, so that
// a fault on the way belongs to the record's text.
class TPayloadSource : public IByteSource {
 public:
  explicit TPayloadSource(IByteSource& body) : fBody(body) {}
  size_t Read(char* into, size_t size) override {
    if (!fDecoded) Recognise();
    return fDecoded->Read(into, size);
  }

 private:
  void Recognise() {
    std::string head;
    bool ended = false;
    TDocumentKind kind;
    while ((kind = RecogniseDocument(head, ended)) == TDocumentKind::kUndecided) {
      const size_t had = head.size();
      head.resize(had + 4096);
      const size_t got = fBody.Read(head.data() + had, 4096);
      head.resize(had + got);
      ended = got == 0;
    }
    fHeadThenBody = std::make_unique<TPrefixedSource>(std::move(head), fBody);
    std::vector<std::unique_ptr<ITextFilter>> filters;
    if (auto decoder = MakeDecoderFor(kind)) filters.push_back(std::move(decoder));
    if (filters.empty()) {
      fDecoded = fHeadThenBody.get();
      return;
    }
    fFiltered = std::make_unique<TFilteredSource>(*fHeadThenBody, std::move(filters));
    fDecoded = fFiltered.get();
  }

  IByteSource& fBody;
  std::unique_ptr<IByteSource> fHeadThenBody;
  std::unique_ptr<IByteSource> fFiltered;
  IByteSource* fDecoded = nullptr;
};

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The value of the first header field called `name` (any case), without surrounding blanks.
std::string_view FieldValue(std::string_view header, std::string_view name) {
  for (size_t at = header.find('\n'); at != std::string_view::npos;
       at = header.find('\n', at + 1)) {
    const std::string_view line = header.substr(at + 1, header.find('\n', at + 1) - at - 1);
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        Lower(line.substr(0, name.size())) != Lower(name))
      continue;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
      value.remove_suffix(1);
    return value;
  }
  return {};
}

bool ParseLength(std::string_view text, uint64_t& length) {
  if (text.empty() || text.size() > 19) return false;
  length = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  return length <= kMaxLength;
}

class TWarcRecords : public IDocumentParts {
 public:
  TWarcRecords(IByteSource& source, bool decode, bool maybePlain)
      : fStream(source), fDecode(decode), fMaybePlain(maybePlain), fBlock(*this), fRecord(*this) {}

  bool Next(TDocumentText& text) override {
    if (!fStarted) {
      fStarted = true;
      fPlain = fMaybePlain && !LooksLikeWarc(fStream.Peek(kRecordStart.size()));
      if (fPlain) {
        text = {};
        return true;
      }
    }
    if (fPlain) return false;
    if (!fRecord.fFinished) EndRecord(false);
    if (fResync) SkipToRecordStart();
    // After a fault of the archive, a record whose header it cut is not begun.
    if (fStream.Peek(1).empty() || (HeaderSizeAhead() == 0 && fStream.Broken()))
      return ArchiveEnded();
    text = {std::to_string(++fNumber), fDecode};
    StartRecord();
    return true;
  }

  IByteSource& Data() override { return fPlain ? static_cast<IByteSource&>(fStream) : fRecord; }

 private:
  // No record is left: a fault of the archive is named now, as the file's, once.
  bool ArchiveEnded() {
    if (fStream.Broken() && !fFaultNamed) {
      fFaultNamed = true;
      std::rethrow_exception(fStream.Fault());
    }
    return false;
  }

  // The content block of the record being read. A line inside it that starts a record after an
  // empty line is a place where the block may end instead, when its Content-Length is too long:
  // the bytes from there on are held back until the reader knows. It looks at most kLookAhead
  // bytes ahead: when the declared end lies within them, the bytes there decide (the next record
  // or the end of the input must follow); when it lies further, the line is believed when what
  // follows it is a whole record (its header, its block and the next record's start, within
  // kLookAhead). Else the block goes on as declared.
  class TBlockSource : public IByteSource {
   public:
    explicit TBlockSource(TWarcRecords& records) : fRecords(records) {}
    void Reset(uint64_t length) {
      fLeft = fLength = length;
      fClear = 0;
      fAtRecordLine = fCut = false;
      fEndChecked = false;
    }
    size_t Read(char* into, size_t size) override {
      const uint64_t clear = Clear();
      if (fCut) throw Cut();
      if (clear == 0) return 0;
      const size_t got =
          fRecords.fStream.Take(into, static_cast<size_t>(std::min<uint64_t>(size, clear)));
      if (got == 0 && fRecords.fStream.Broken()) return 0;  // the archive's fault, named after
      if (got == 0) throw Truncated();
      Passed(got);
      return got;
    }
    bool ReadyWithin(int milliseconds) const override {
      return fRecords.fStream.ReadyWithin(milliseconds);
    }
    // The bytes ahead known to be the block's: 0 at its end or where it is cut.
    uint64_t Clear() {
      while (fClear == 0 && fLeft > 0 && !fCut) {
        if (fAtRecordLine) {
          fAtRecordLine = false;
          if (EndsAtThisLine()) {
            fCut = true;
            break;
          }
        }
        Scan();
      }
      return fCut ? 0 : fClear;
    }
    void Passed(uint64_t bytes) {
      fLeft -= bytes;
      fClear -= bytes;
    }
    // The HTTP head at the start of the block was taken: the payload starts after its empty line.
    void TakeHead(uint64_t bytes) { fLeft = fLength = fLeft - bytes; }
    EInputError Truncated() const {
      return EInputError("truncated record: the input ends " + std::to_string(fLeft) +
                         " bytes before its Content-Length");
    }
    EInputError Cut() const {
      return EInputError("its Content-Length runs " + std::to_string(fLeft) +
                         " bytes past the start of the next record");
    }

    TWarcRecords& fRecords;
    uint64_t fLeft = 0;
    bool fCut = false;  // the block ended early, where the next record starts

   private:
    // Clears the bytes ahead up to the next line that starts a record, or a piece of them.
    void Scan() {
      const size_t span = static_cast<size_t>(std::min<uint64_t>(fLeft, kPieceSize));
      const std::string_view view = fRecords.fStream.Peek(span + kRecordLine.size());
      for (size_t at = view.find(kRecordLine); at != std::string_view::npos && at + 1 < span;
           at = view.find(kRecordLine, at + 1)) {
        if (!AfterEmptyLine(view, at)) continue;
        fClear = at + 1;
        fAtRecordLine = true;
        return;
      }
      // Three bytes seen again next time, for the empty line before a record's line.
      fClear = span > 3 && span < fLeft ? span - 3 : span;
    }
    bool AfterEmptyLine(std::string_view view, size_t at) const {
      if (at == 0) return fLeft == fLength;  // the header's empty line
      if (view[at - 1] == '\n') return true;
      return at >= 2 && view[at - 1] == '\r' && view[at - 2] == '\n';
    }
    // At a line inside the block that starts a record: whether the block ends here.
    bool EndsAtThisLine() {
      if (fLeft <= kLookAhead) {
        if (!fEndChecked) {
          const std::string_view view = fRecords.fStream.Peek(fLeft + kMostLineEnds);
          fEndHolds = view.size() >= fLeft &&
                      RecordStartsAt(view.substr(fLeft), view.size() < fLeft + kMostLineEnds);
          fEndChecked = true;
        }
        if (fEndHolds) return false;
      }
      const std::string_view view = fRecords.fStream.Peek(kLookAhead);
      const size_t headerSize = HttpHeadSize(view.substr(0, kMaxHeader));
      uint64_t length = 0;
      if (headerSize == 0 ||
          !ParseLength(FieldValue(view.substr(0, headerSize), "Content-Length"), length))
        return false;
      const bool ended = view.size() < kLookAhead;
      // Near the declared end, what is there said the length lies; far from it, an input that
      // ends before it says so.
      if (fLeft <= kLookAhead || ended) return true;
      if (length > view.size() - headerSize) return false;  // too far to tell: as declared
      return RecordStartsAt(view.substr(headerSize + length), false);
    }

    uint64_t fLength = 0;
    uint64_t fClear = 0;         // bytes ahead known to be the block's
    bool fAtRecordLine = false;  // the bytes ahead start a record's line
    bool fEndChecked = false;
    bool fEndHolds = false;  // what is at the declared end starts a record, or ends the input
  };

  // The text of the record being read: its header, then its block or payload; at its end the
  // place where the next record must start is checked.
  class TRecordSource : public IByteSource {
   public:
    explicit TRecordSource(TWarcRecords& records) : fRecords(records) {}
    void Reset(std::string header, IByteSource* body, std::exception_ptr fault) {
      fHeader = std::move(header);
      fAt = 0;
      fBody = body;
      fFault = std::move(fault);
      fFinished = fFault != nullptr;
    }
    size_t Read(char* into, size_t size) override {
      if (fAt < fHeader.size()) {
        const size_t given = std::min(size, fHeader.size() - fAt);
        std::memcpy(into, fHeader.data() + fAt, given);
        fAt += given;
        return given;
      }
      if (fFault) std::rethrow_exception(std::exchange(fFault, nullptr));
      if (fBody) {
        try {
          if (const size_t got = fBody->Read(into, size)) return got;
        } catch (const EInputError&) {
          // A body cut short by a fault of the archive: that fault is named, as the file's.
          if (!fRecords.fStream.Broken() || fRecords.fBlock.fLeft == 0 ||
              !fRecords.fStream.Peek(1).empty())
            throw;
        }
        fBody = nullptr;
      }
      if (!fFinished) fRecords.EndRecord(true);
      return 0;
    }
    bool ReadyWithin(int milliseconds) const override {
      return fAt < fHeader.size() || fRecords.fStream.ReadyWithin(milliseconds);
    }
    // Read to its end, so that the end is checked and a fault there named.
    bool ChecksAtEnd() const override { return true; }

    TWarcRecords& fRecords;
    std::string fHeader;
    size_t fAt = 0;
    IByteSource* fBody = nullptr;
    std::exception_ptr fFault;
    bool fFinished = true;  // the block was passed and the record's end checked
  };

  void Fault(std::string header, const std::string& reason) {
    fResync = true;
    fRecord.Reset(std::move(header), nullptr, std::make_exception_ptr(EInputError(reason)));
  }

  // The size of the record header ahead, up to its empty line; 0 when there is none within
  // kMaxHeader bytes or before the end.
  size_t HeaderSizeAhead() {
    for (size_t want = kPieceSize;; want *= 2) {
      const std::string_view view = fStream.Peek(want);
      const size_t headerSize = HttpHeadSize(view.substr(0, kMaxHeader));
      if (headerSize != 0 || view.size() < want || want >= kMaxHeader) return headerSize;
    }
  }

  void StartRecord() {
    std::string_view view = fStream.Peek(kRecordStart.size());
    if (!view.starts_with(kRecordStart)) return Fault({}, "no WARC record starts here");
    const size_t headerSize = HeaderSizeAhead();
    if (headerSize == 0)
      return Fault({}, fStream.Peek(kMaxHeader).size() < kMaxHeader
                           ? "truncated record header"
                           : "record header longer than 1 MiB");
    view = fStream.Peek(headerSize);
    std::string header(view.substr(0, headerSize));
    fStream.Consume(headerSize);
    uint64_t length = 0;
    if (!ParseLength(FieldValue(header, "Content-Length"), length))
      return Fault(std::move(header), "record without a valid Content-Length");
    fBlock.Reset(length);
    IByteSource* body = &fBlock;
    if (fDecode) body = DecodedPayload(header, length);
    fRecord.Reset(std::move(header), body, nullptr);
    fRecord.fFinished = false;
  }

  // The payload of the block, decoded; its HTTP head, if any, is appended to `header`. Null when
  // the payload is of a type that holds no text.
  IByteSource* DecodedPayload(std::string& header, uint64_t length) {
    fBody.reset();
    const std::string type = Lower(FieldValue(header, "Content-Type"));
    IByteSource* payload = &fBlock;
    if (type.starts_with("application/http")) {
      std::string_view view =
          fStream.Peek(static_cast<size_t>(std::min<uint64_t>(length, kMaxHeader)));
      view = view.substr(0, static_cast<size_t>(std::min<uint64_t>(length, kMaxHeader)));
      const size_t headSize = HttpHeadSize(view);
      THttpHead http;
      if (headSize != 0 && ParseHttpHead(view.substr(0, headSize), http)) {
        header.append(view.substr(0, headSize));
        fStream.Consume(headSize);
        fBlock.TakeHead(headSize);
        if (IsMediaType(http.contentType)) return nullptr;
        fBody = DecodeHttpBody(fBlock, fBlock.fLeft, http);
        payload = fBody.get();
      }
    } else if (IsMediaType(type)) {
      return nullptr;
    }
    fPayload = std::make_unique<TPayloadSource>(*payload);
    return fPayload.get();
  }

  // Passes over what is left of the record's block and the line ends after it. With `report`,
  // a record that ends early, or is not followed by another record or the end, is a fault;
  // the next record is then looked for.
  void EndRecord(bool report) {
    fRecord.fFinished = true;
    for (uint64_t clear = fBlock.Clear(); clear > 0; clear = fBlock.Clear()) {
      const uint64_t skipped = fStream.Skip(clear);
      fBlock.Passed(skipped);
      if (skipped < clear) {
        if (report && !fStream.Broken()) throw fBlock.Truncated();
        return;
      }
    }
    if (fBlock.fCut) {
      if (report) throw fBlock.Cut();
      return;  // the next record starts here
    }
    for (std::string_view next = fStream.Peek(1);
         !next.empty() && (next[0] == '\r' || next[0] == '\n'); next = fStream.Peek(1))
      fStream.Consume(1);
    const std::string_view next = fStream.Peek(kRecordStart.size());
    if (next.empty() || next.starts_with(kRecordStart)) return;
    fResync = true;
    if (report) throw EInputError("the record does not end where its Content-Length says");
  }

  // Passes over bytes up to the next line that starts a record.
  void SkipToRecordStart() {
    fResync = false;
    for (;;) {
      const std::string_view view = fStream.Peek(kPieceSize);
      const size_t found = view.find("\nWARC/1.");
      if (found != std::string_view::npos) return fStream.Consume(found + 1);
      if (view.size() < kPieceSize) return fStream.Consume(view.size());
      fStream.Consume(view.size() - kRecordStart.size());
    }
  }

  TWarcStream fStream;
  bool fDecode;
  bool fMaybePlain;
  bool fStarted = false;
  bool fPlain = false;
  bool fResync = false;      // the bytes ahead are not known to start a record
  bool fFaultNamed = false;  // the archive's fault was thrown
  uint64_t fNumber = 0;
  TBlockSource fBlock;
  std::unique_ptr<IByteSource> fBody;  // the HTTP body decoded, over fBlock
  std::unique_ptr<IByteSource> fPayload;
  TRecordSource fRecord;
};

}  // namespace

bool LooksLikeWarc(std::string_view head) {
  return head.starts_with(kRecordStart);
}

std::unique_ptr<IDocumentParts> MakeWarcRecords(IByteSource& source, bool decode) {
  return std::make_unique<TWarcRecords>(source, decode, false);
}

std::unique_ptr<IDocumentParts> MakeStreamTexts(IByteSource& source) {
  return std::make_unique<TWarcRecords>(source, false, true);
}
