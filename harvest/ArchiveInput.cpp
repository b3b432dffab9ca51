// Compressed files and archives: gzip through zlib, the rest through libarchive, a text as it is
// (see ArchiveInput.h).
#include "ArchiveInput.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>
#include <system_error>

namespace {

using namespace std::string_view_literals;

constexpr size_t kReadSize = size_t{1} << 18;
// As many bytes as libarchive needs to tell a tar header from any other bytes.
constexpr size_t kTarHeaderSize = 512;

constexpr std::string_view kGzipSignature = "\x1f\x8b"sv;
// The streams and archives that libarchive opens: bzip2, xz, zstd, and a zip's first record (a
// member, an empty archive's end, a split archive's marker).
constexpr std::string_view kLibarchiveSignatures[] = {"BZh"sv,
                                                      "\xfd"
                                                      "7zXZ\0"sv,
                                                      "\x28\xb5\x2f\xfd"sv,
                                                      "PK\x03\x04"sv,
                                                      "PK\x05\x06"sv,
                                                      "PK\x07\x08"sv};

enum class TMatch { kNo, kMaybe, kYes };

// Whether `head` starts with one of the signatures, or might once more bytes come.
template <typename Signatures>
TMatch MatchSignature(std::string_view head, const Signatures& signatures) {
  TMatch match = TMatch::kNo;
  for (const std::string_view signature : signatures) {
    const size_t size = std::min(head.size(), signature.size());
    if (head.substr(0, size) != signature.substr(0, size)) continue;
    if (size == signature.size()) return TMatch::kYes;
    match = TMatch::kMaybe;
  }
  return match;
}

enum class TReading { kUndecided, kText, kLibarchive };

// How a stream that starts with `head` is read. A tar header holds 0 bytes (the end of its name,
// of its fields, its padding): a stream with no signature is a text once a line ends before any 0
// byte, once a tar header's worth of it holds none, or when it ended too short to hold a header.
TReading HowToRead(std::string_view head, bool ended) {
  const TMatch signature = MatchSignature(head, kLibarchiveSignatures);
  if (signature == TMatch::kYes) return TReading::kLibarchive;
  const bool headerRead = ended || head.size() >= kTarHeaderSize;
  if (signature == TMatch::kNo || ended) {
    const size_t zero = head.find('\0');
    const size_t lineEnd = head.find_first_of("\r\n");
    if (lineEnd != std::string_view::npos && lineEnd < zero) return TReading::kText;
    if (headerRead && (zero == std::string_view::npos || head.size() < kTarHeaderSize))
      return TReading::kText;
  }
  return headerRead ? TReading::kLibarchive : TReading::kUndecided;
}

std::string ErrorOf(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unreadable archive";
}

// The text of a gzip stream, decompressed member by member through zlib, which checks each
// member's header, CRC and length. Zero bytes between and after members (padding to a tape block)
// are passed over, as gzip passes them; any other byte there must start another member.
class TGzipSource : public IByteSource {
 public:
  explicit TGzipSource(IByteSource& compressed)
      : fCompressed(compressed), fInput(new char[kReadSize]) {
    if (::inflateInit2(&fStream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~TGzipSource() override { ::inflateEnd(&fStream); }
  TGzipSource(const TGzipSource&) = delete;
  TGzipSource& operator=(const TGzipSource&) = delete;

  size_t Read(char* into, size_t size) override {
    if (fFault) std::rethrow_exception(fFault);
    if (fEnded || size == 0) return 0;
    fStream.next_out = reinterpret_cast<Bytef*>(into);
    fStream.avail_out = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
    const uInt room = fStream.avail_out;
    // Until some text comes out: a member's header and trailer give none.
    try {
      while (fStream.avail_out == room && !fEnded) {
        if (fStream.avail_in == 0 && !FillInput()) {
          if (fInMember) throw EInputError("truncated gzip input");
          fEnded = true;
        } else if (fInMember || StartNextMember()) {
          Inflate();
        }
      }
    } catch (...) {
      // The text decoded before the fault (in the call that found it) is read first.
      if (fStream.avail_out == room) throw;
      fFault = std::current_exception();
    }
    return room - fStream.avail_out;
  }

  bool ReadyWithin(int milliseconds) const override {
    return fStream.avail_in > 0 || fCompressed.ReadyWithin(milliseconds);
  }
  bool ChecksAtEnd() const override { return true; }

 private:
  bool FillInput() {
    const size_t got = fCompressed.Read(fInput.get(), kReadSize);
    fStream.next_in = reinterpret_cast<Bytef*>(fInput.get());
    fStream.avail_in = static_cast<uInt>(got);
    return got != 0;
  }

  // Passes over zero padding; true when a byte follows that starts another member.
  bool StartNextMember() {
    while (fStream.avail_in > 0 && *fStream.next_in == 0) {
      ++fStream.next_in;
      --fStream.avail_in;
    }
    if (fStream.avail_in == 0) return false;
    ::inflateReset(&fStream);
    fInMember = true;
    return true;
  }

  void Inflate() {
    const int status = ::inflate(&fStream, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      fInMember = false;
    } else if (status == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      throw EInputError(std::string("corrupt gzip input: ") +
                        (fStream.msg ? fStream.msg : "undecodable data"));
    }
  }

  IByteSource& fCompressed;
  std::unique_ptr<char[]> fInput;
  z_stream fStream{};
  bool fInMember = true;  // the stream starts with a member
  bool fEnded = false;
  std::exception_ptr fFault;  // thrown by the next Read
};

}  // namespace

// A source whose first bytes can be looked at before they are read.
class TArchiveInput::SniffedSource : public IByteSource {
 public:
  explicit SniffedSource(IByteSource& source) : fSource(source) {}

  std::string_view Head() const { return fHead; }
  // At the end of the source, or at a fault, which Read throws once the head is read.
  bool Ended() const { return fEnded; }
  // Reads once more into the head, up to `size` bytes in all.
  void ReadMore(size_t size) {
    const size_t old = fHead.size();
    fHead.resize(std::max(size, old + 1));
    size_t got = 0;
    try {
      got = fSource.Read(fHead.data() + old, fHead.size() - old);
    } catch (...) {
      fFault = std::current_exception();  // the bytes before it are harvested first
    }
    fHead.resize(old + got);
    fEnded = got == 0;
  }

  size_t Read(char* into, size_t size) override {
    if (fHeadRead == fHead.size()) {
      if (fFault) std::rethrow_exception(fFault);
      return fEnded ? 0 : fSource.Read(into, size);
    }
    const size_t part = std::min(size, fHead.size() - fHeadRead);
    std::memcpy(into, fHead.data() + fHeadRead, part);
    fHeadRead += part;
    return part;
  }
  bool ReadyWithin(int milliseconds) const override {
    return fHeadRead < fHead.size() || fEnded || fSource.ReadyWithin(milliseconds);
  }
  bool ChecksAtEnd() const override { return fSource.ChecksAtEnd(); }

 private:
  IByteSource& fSource;
  std::string fHead;
  size_t fHeadRead = 0;
  bool fEnded = false;
  std::exception_ptr fFault;
};

// The data of the member libarchive moved to.
class TArchiveInput::MemberSource : public IByteSource {
 public:
  explicit MemberSource(TArchiveInput& input) : fInput(input) {}
  size_t Read(char* into, size_t size) override {
    if (fInput.fFailed) return 0;
    const la_ssize_t got = archive_read_data(fInput.fArchive, into, size);
    if (got >= 0) return static_cast<size_t>(got);
    fInput.Fail();  // the archive cannot be read on: this fault is its only report
  }
  // A compressed stream, or an archive whose members carry checksums.
  bool ChecksAtEnd() const override {
    return fInput.fGzip || archive_filter_code(fInput.fArchive, 0) != ARCHIVE_FILTER_NONE ||
           archive_format(fInput.fArchive) != ARCHIVE_FORMAT_RAW;
  }

 private:
  TArchiveInput& fInput;
};

TArchiveInput::TArchiveInput(int fd)
    : fOwnFile(std::make_unique<TDescriptorSource>(fd)), fFile(*fOwnFile) {}

TArchiveInput::TArchiveInput(IByteSource& source) : fFile(source) {}

TArchiveInput::~TArchiveInput() {
  if (fArchive) archive_read_free(fArchive);
}

void TArchiveInput::Open() {
  fRaw = std::make_unique<SniffedSource>(fFile);
  const std::array<std::string_view, 1> gzip = {kGzipSignature};
  while (MatchSignature(fRaw->Head(), gzip) == TMatch::kMaybe && !fRaw->Ended())
    fRaw->ReadMore(kTarHeaderSize);
  if (MatchSignature(fRaw->Head(), gzip) == TMatch::kYes)
    fGzip = std::make_unique<TGzipSource>(*fRaw);
  fStream = std::make_unique<SniffedSource>(fGzip ? *fGzip : static_cast<IByteSource&>(*fRaw));
  TReading reading;
  while ((reading = HowToRead(fStream->Head(), fStream->Ended())) == TReading::kUndecided)
    fStream->ReadMore(kTarHeaderSize);
  fText = reading == TReading::kText;
  if (!fText) OpenArchive();
}

void TArchiveInput::OpenArchive() {
  fArchive = archive_read_new();
  if (!fArchive) throw std::bad_alloc();
  fBuffer.reset(new char[kReadSize]);
  // The compressions with a signature that plain text cannot carry by chance: with every filter
  // libarchive knows, bytes that merely look like a legacy LZMA header (a 0, then four bytes of a
  // dictionary size) turned a plain file into an error. gzip inside another of them is
  // libarchive's to open.
  for (auto* support : {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                        archive_read_support_filter_xz, archive_read_support_filter_zstd}) {
    support(fArchive);
  }
  archive_read_support_format_tar(fArchive);
  archive_read_support_format_zip(fArchive);
  archive_read_support_format_raw(fArchive);  // last: whatever is no archive is one stream
  fData = std::make_unique<MemberSource>(*this);
}

long TArchiveInput::ReadCallback(archive* a, void* self, const void** buffer) {
  auto& input = *static_cast<TArchiveInput*>(self);
  try {
    const size_t got = input.fStream->Read(input.fBuffer.get(), kReadSize);
    input.fBytesRead += got;
    *buffer = input.fBuffer.get();
    return static_cast<long>(got);
  } catch (...) {
    // Nothing may be thrown through libarchive: the fault is thrown again once it returns.
    input.fStreamFault = std::current_exception();
    archive_set_error(a, EIO, "read fault");
    return -1;
  }
}

bool TArchiveInput::NextMember(Member& member) {
  if (fEnded || fFailed) return false;
  const bool first = !fOpened;
  fOpened = true;
  try {
    if (first) Open();
    if (!fText) return NextArchiveMember(member, first);
    fEnded = !first;
    member = {};
    return first;
  } catch (const std::system_error& error) {
    fFailed = true;
    throw EInputError(error.code().message());
  } catch (const EInputError&) {
    fFailed = true;
    throw;
  }
}

bool TArchiveInput::NextArchiveMember(Member& member, bool first) {
  if (first && archive_read_open(fArchive, this, nullptr, ReadCallback, nullptr) != ARCHIVE_OK)
    return EmptyOrFail(member);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(fArchive, &entry);
    if (status == ARCHIVE_EOF) {
      fEnded = true;
      ReadStreamToItsEnd();
      return false;
    }
    if (status < ARCHIVE_WARN) return first ? EmptyOrFail(member) : (Fail(), false);
    const bool single = archive_format(fArchive) == ARCHIVE_FORMAT_RAW;
    if (!single && archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* name = archive_entry_pathname(entry);
    member.name = single || !name ? std::string() : std::string(name);
    member.encrypted = archive_entry_is_encrypted(entry) != 0;
    return true;
  }
}

// A gzipped archive ends where its last member's end marker is; the stream goes on to its
// trailer, which holds the checksum.
void TArchiveInput::ReadStreamToItsEnd() {
  if (!fGzip) return;
  while (fStream->Read(fBuffer.get(), kReadSize) != 0) {
  }
}

// An empty input has no format to recognise, nor has a compressed stream that holds nothing: it
// is one empty text.
bool TArchiveInput::EmptyOrFail(Member& member) {
  const bool emptyStream =
      archive_filter_code(fArchive, 0) != ARCHIVE_FILTER_NONE &&
      archive_errno(fArchive) == EILSEQ;  // libarchive's "unrecognized format" on Linux
  if (fStreamFault || (fBytesRead != 0 && !emptyStream)) Fail();
  fEnded = true;
  fFailed = true;  // nothing to read: the data source gives no bytes
  member = {};
  return true;
}

void TArchiveInput::Fail() {
  fFailed = true;
  if (fStreamFault) std::rethrow_exception(fStreamFault);
  throw EInputError(ErrorOf(fArchive));
}

bool TArchiveInput::Plain() const {
  if (fGzip) return false;
  if (!fArchive) return true;  // read as text, or empty
  return archive_format(fArchive) == ARCHIVE_FORMAT_RAW &&
         archive_filter_code(fArchive, 0) == ARCHIVE_FILTER_NONE;
}

IByteSource& TArchiveInput::Data() {
  return fText ? *fStream : *fData;
}
