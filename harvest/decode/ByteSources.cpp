// The decoders' shared byte sources (see ByteSources.h).
#include "ByteSources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

// A negative result leaves errno for SpoolToTemporaryFile to report. An empty TMPDIR counts as
// unset.
int TemporaryFile() {
  const char* folder = std::getenv("TMPDIR");
  const std::string path = folder && *folder ? folder : "/tmp";
  const int fd = ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without unnamed files: a named one, unlinked at once.
  std::string name = path + "/velloran-XXXXXX";
  // mkostemp writes the chosen name over the X's, so name must be writable and unlink gets the
  // real one.
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace

size_t TStringSource::Read(char* into, size_t size) {
  // fAt never passes the text's size, so the subtraction cannot wrap.
  const size_t given = std::min(size, fText.size() - fAt);
  std::memcpy(into, fText.data() + fAt, given);
  fAt += given;
  return given;
}

size_t TBorrowedSource::Read(char* into, size_t size) {
  const size_t given = std::min(size, fBytes.size());
  if (given == 0) return 0;  // an empty part's bytes may lie nowhere (a null pointer)
  std::memcpy(into, fBytes.data(), given);
  fBytes.remove_prefix(given);
  return given;
}

size_t TPrefixedSource::Read(char* into, size_t size) {
  // One call never spans both parts: with 3 prefix bytes left and room for 10 it gives 3, and the
  // next call reads fRest.
  if (fAt == fPrefix.size()) return fRest.Read(into, size);
  const size_t given = std::min(size, fPrefix.size() - fAt);
  std::memcpy(into, fPrefix.data() + fAt, given);
  fAt += given;
  return given;
}

bool TPrefixedSource::ReadyWithin(int milliseconds) const {
  return fAt < fPrefix.size() || fRest.ReadyWithin(milliseconds);
}

std::unique_ptr<TFileDescriptor> SpoolToTemporaryFile(IByteSource& bytes) {
  auto file = std::make_unique<TFileDescriptor>(TemporaryFile());
  if (file->Get() < 0) throw std::system_error(errno, std::system_category());
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  while (const size_t got = bytes.Read(buffer.get(), 1 << 16)) {
    // write may take only part: of 65536 bytes, 40000 taken leave 25536 for the next turn. After
    // EINTR done is unchanged, so the same bytes are tried again.
    for (size_t done = 0; done < got;) {
      const ssize_t written = ::write(file->Get(), buffer.get() + done, got - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throw std::system_error(errno, std::system_category());
      done += static_cast<size_t>(written);
    }
  }
  // Writing left the file offset at the end, where a reader would find nothing.
  if (::lseek(file->Get(), 0, SEEK_SET) < 0) throw std::system_error(errno, std::system_category());
  return file;
}
