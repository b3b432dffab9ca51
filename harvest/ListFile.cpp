// The atomic save of a list (see ListFile.h): a temporary file in the target's folder, written in
// large blocks, synced, given the target's permissions, then renamed over it.
#include "ListFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

constexpr size_t kBlock = 1 << 16;
// How much of the target's name the temporary file's name repeats. A name may be as long as the
// folder allows, and the temporary one has seven more bytes, so it takes no more than this.
constexpr size_t kTemporaryStem = 64;

// Linux gives up on a path after this many links; so does the save.
constexpr int kMaxLinks = 40;

// The file a save replaces: where the chain of symbolic links that starts at `fileName` ends,
// whether a file is there yet or not; else the name as given. A relative link counts from its own
// folder. Throws EFCreateError for a chain that does not end.
std::string ResolvedTarget(const std::string& fileName) {
  std::string target = fileName;
  std::string link(PATH_MAX, '\0');
  for (int links = 0;; ++links) {
    struct stat status {};
    if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return target;
    if (links == kMaxLinks) throw EFCreateError(fileName, {ELOOP, std::system_category()});
    const ssize_t size = ::readlink(target.c_str(), link.data(), link.size());
    if (size <= 0) throw EFCreateError(fileName, LastSystemError());
    const std::string next(link.data(), static_cast<size_t>(size));
    const size_t slash = target.find_last_of('/');
    target = next.front() == '/' || slash == std::string::npos ? next
                                                               : target.substr(0, slash + 1) + next;
  }
}

// The permission bits the saved file gets: the old file's, or what a new file would get.
mode_t TargetMode(const std::string& target) {
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0) return status.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The entries, each followed by CR LF, in blocks of about kBlock bytes.
bool WriteEntries(int fd, const TStrings& entries) {
  std::string block;
  block.reserve(kBlock + 256);
  const int count = entries.Count();
  for (int i = 0; i < count; ++i) {
    block += entries.Get(i);
    block += "\r\n";
    if (block.size() >= kBlock) {
      if (!WriteAll(fd, block.data(), block.size())) return false;
      block.clear();
    }
  }
  return WriteAll(fd, block.data(), block.size());
}

// The temporary file's name before mkstemp: in the target's folder, after the target's name.
std::string TemporaryTemplate(const std::string& target) {
  const size_t slash = target.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, nameStart + std::min(target.size() - nameStart, kTemporaryStem)) +
         ".XXXXXX";
}

// The temporary file: created, and removed again unless Commit renamed it.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) : fName(TemporaryTemplate(target)) {
    fFd = ::mkstemp(fName.data());
    fCreated = fFd >= 0;
  }
  // A failed mkstemp leaves the last name it tried in fName, which may be someone else's file.
  ~TemporaryFile() {
    if (fFd >= 0) ::close(fFd);
    if (fCreated && !fCommitted) ::unlink(fName.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int Fd() const { return fFd; }
  bool Close() {
    const int fd = fFd;
    fFd = -1;
    return ::close(fd) == 0;
  }
  bool Commit(const std::string& target) {
    fCommitted = ::rename(fName.c_str(), target.c_str()) == 0;
    return fCommitted;
  }

 private:
  std::string fName;
  int fFd = -1;
  bool fCreated = false;
  bool fCommitted = false;
};

// A pipe or a device is written into: replacing it with a plain file would break whatever it
// connects to (and, for root, the device node itself). A pipe that nobody reads is refused at
// once rather than waited for; the writing itself blocks as usual.
void WriteInPlace(const TStrings& entries, const std::string& target, const std::string& fileName) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
    const std::error_code reason = LastSystemError();
    if (fd >= 0) ::close(fd);
    throw EFCreateError(fileName, reason);
  }
  const bool written = WriteEntries(fd, entries);
  const std::error_code reason = LastSystemError();
  if (::close(fd) != 0 && written) throw EFCreateError(fileName, LastSystemError());
  if (!written) throw EFCreateError(fileName, reason);
}

}  // namespace

void SaveListFile(const TStrings& entries, const std::string& fileName) {
  const std::string target = ResolvedTarget(fileName);
  const auto fail = [&] { throw EFCreateError(fileName, LastSystemError()); };
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
    // An old file the user may not write keeps its contents, as it would if it were opened for
    // writing; the rename alone would only ask the folder.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail();
    if (!S_ISREG(status.st_mode)) return WriteInPlace(entries, target, fileName);
  }
  TemporaryFile file(target);
  if (file.Fd() < 0) fail();
  if (!WriteEntries(file.Fd(), entries)) fail();
  if (::fchmod(file.Fd(), TargetMode(target)) != 0) fail();
  if (::fsync(file.Fd()) != 0) fail();
  if (!file.Close()) fail();
  if (!file.Commit(target)) fail();
}
