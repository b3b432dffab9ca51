// Compressed files and archives through libarchive (see ArchiveInput.h).
#include "ArchiveInput.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

constexpr size_t kReadSize = size_t{1} << 18;

std::string ErrorOf(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unreadable archive";
}

}  // namespace

class TArchiveInput::DataSource : public IByteSource {
 public:
  DataSource(archive* a, bool& failed) : fArchive(a), fFailed(failed) {}
  size_t Read(char* into, size_t size) override {
    if (fFailed) return 0;
    const la_ssize_t got = archive_read_data(fArchive, into, size);
    if (got >= 0) return static_cast<size_t>(got);
    fFailed = true;  // the archive cannot be read on: this fault is its only report
    throw EInputError(ErrorOf(fArchive));
  }

 private:
  archive* fArchive;
  bool& fFailed;
};

TArchiveInput::TArchiveInput(int fd)
    : fFd(fd), fArchive(archive_read_new()), fBuffer(new char[kReadSize]) {
  // The compressions with a signature that plain text cannot carry by chance: with every filter
  // libarchive knows, bytes that merely look like a legacy LZMA header (a 0, then four bytes of a
  // dictionary size) turned a plain file into an error.
  for (auto* support : {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                        archive_read_support_filter_xz, archive_read_support_filter_zstd}) {
    support(fArchive);
  }
  archive_read_support_format_tar(fArchive);
  archive_read_support_format_zip(fArchive);
  archive_read_support_format_raw(fArchive);  // last: whatever is no archive is one stream
  fData = std::make_unique<DataSource>(fArchive, fFailed);
}

TArchiveInput::~TArchiveInput() {
  archive_read_free(fArchive);
}

long TArchiveInput::ReadCallback(archive* a, void* self, const void** buffer) {
  auto& input = *static_cast<TArchiveInput*>(self);
  for (;;) {
    const ssize_t got = ::read(input.fFd, input.fBuffer.get(), kReadSize);
    if (got >= 0) {
      input.fBytesRead += static_cast<unsigned long long>(got);
      *buffer = input.fBuffer.get();
      return static_cast<long>(got);
    }
    if (errno == EINTR) continue;
    archive_set_error(a, errno, "%s", std::system_category().message(errno).c_str());
    return -1;
  }
}

bool TArchiveInput::NextMember(Member& member) {
  if (fEnded || fFailed) return false;
  const bool first = !fOpened;
  fOpened = true;
  if (first && archive_read_open(fArchive, this, nullptr, ReadCallback, nullptr) != ARCHIVE_OK)
    return EmptyOrFail(member);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(fArchive, &entry);
    if (status == ARCHIVE_EOF) {
      fEnded = true;
      return false;
    }
    if (status < ARCHIVE_WARN) return first ? EmptyOrFail(member) : Fail();
    const bool single = archive_format(fArchive) == ARCHIVE_FORMAT_RAW;
    if (!single && archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* name = archive_entry_pathname(entry);
    member.name = single || !name ? std::string() : std::string(name);
    member.encrypted = archive_entry_is_encrypted(entry) != 0;
    return true;
  }
}

// An empty input has no format to recognise, nor has a compressed stream that holds nothing: it
// is one empty text.
bool TArchiveInput::EmptyOrFail(Member& member) {
  const bool emptyStream =
      archive_filter_code(fArchive, 0) != ARCHIVE_FILTER_NONE &&
      archive_errno(fArchive) == EILSEQ;  // libarchive's "unrecognized format" on Linux
  if (fBytesRead != 0 && !emptyStream) Fail();
  fEnded = true;
  fFailed = true;  // nothing to read: the data source gives no bytes
  member = {};
  return true;
}

bool TArchiveInput::Fail() {
  throw EInputError(ErrorOf(fArchive));
}

IByteSource& TArchiveInput::Data() {
  return *fData;
}
