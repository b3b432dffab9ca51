// The one writer of list files (see ListFile.h): in place for what is not a regular file, else a
// temporary file in the target's folder, synced, given the target's permissions and owner, then
// renamed over it.
#include "ListFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 1 << 16;
// How much of the target's name the temporary file's name repeats. A name may be as long as the
// folder allows, and the temporary one has seven more bytes, so it takes no more than this.
constexpr size_t kTemporaryStem = 64;
// Linux gives up on a path after this many links; so does the writer.
constexpr int kMaxLinks = 40;

// The temporary files of writes in progress, for the signal handler: plain pointers in atomics are
// all a handler may safely read.
std::atomic<const char*> gTemporaries[8];

void RememberTemporary(const char* name) {
  for (auto& slot : gTemporaries) {
    const char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, name)) return;
  }
}

void ForgetTemporary(const char* name) {
  for (auto& slot : gTemporaries) {
    const char* held = name;
    if (slot.compare_exchange_strong(held, nullptr)) return;
  }
}

extern "C" void RemoveTemporariesAndStop(int signal) {
  for (auto& slot : gTemporaries)
    if (const char* name = slot.load()) ::unlink(name);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The file a write replaces: where the chain of symbolic links that starts at `fileName` ends,
// whether a file is there yet or not. A relative link counts from its own folder. Throws
// EFCreateError for a chain that does not end.
std::string ResolvedTarget(const std::string& fileName) {
  fs::path target = fileName;
  for (int links = 0;; ++links) {
    struct stat status {};
    if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return target;
    if (links == kMaxLinks) throw EFCreateError(fileName, {ELOOP, std::system_category()});
    std::error_code error;
    const fs::path next = fs::read_symlink(target, error);
    if (error) throw EFCreateError(fileName, error);
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
}

// The temporary file's name before mkstemp: in the target's folder, after the target's name.
std::string TemporaryTemplate(const std::string& target) {
  const size_t slash = target.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, nameStart + std::min(target.size() - nameStart, kTemporaryStem)) +
         ".XXXXXX";
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool MayWrite(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

TListFileWriter::TListFileWriter(const std::string& fileName) : fName(fileName) {
  struct stat named {};
  const bool exists = ::stat(fileName.c_str(), &named) == 0;
  if (exists && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
    // Opened by its own name, so /proc/self/fd links reach the open file they stand for.
    fTarget = fileName;
    OpenInPlace();
    return;
  }
  fTarget = ResolvedTarget(fileName);
  fTargetExists = ::stat(fTarget.c_str(), &fTargetStatus) == 0;
  // An old file the user may not write keeps its contents, as it would if it were opened for
  // writing; the rename alone would only ask the folder.
  if (fTargetExists && !S_ISDIR(fTargetStatus.st_mode) && !MayWrite(fTarget)) Fail(errno);
  OpenTemporary();
}

TListFileWriter::~TListFileWriter() {
  if (fFd >= 0) ::close(fFd);
  if (fTemporary.empty()) return;
  ::unlink(fTemporary.c_str());
  ForgetTemporary(fTemporary.c_str());
}

void TListFileWriter::Fail(int error) {
  throw EFCreateError(fName, {error, std::system_category()});
}

void TListFileWriter::OpenInPlace() {
  fInPlace = true;
  if (!MayWrite(fTarget)) Fail(errno);
  // Without a reader a pipe is refused at once (ENXIO); once open, writes block as usual.
  fFd = ::open(fTarget.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
  if (fFd < 0 || ::fcntl(fFd, F_SETFL, 0) != 0 || ::fstat(fFd, &fWrittenStatus) != 0) Fail(errno);
}

void TListFileWriter::OpenTemporary() {
  std::string name = TemporaryTemplate(fTarget);
  fFd = ::mkostemp(name.data(), O_CLOEXEC);
  // A failed mkstemp leaves the last name it tried, which may be someone else's file.
  if (fFd < 0) Fail(errno);
  fTemporary = std::move(name);
  RememberTemporary(fTemporary.c_str());
  const bool replacing = fTargetExists && S_ISREG(fTargetStatus.st_mode);
  if (::fchmod(fFd, replacing ? fTargetStatus.st_mode & 07777 : NewFileMode()) != 0) Fail(errno);
  // Keeping the owner needs the privilege to give files away; without it the file is the user's.
  if (replacing && ::fchown(fFd, fTargetStatus.st_uid, fTargetStatus.st_gid) == 0)
    ::fchmod(fFd, fTargetStatus.st_mode & 07777);  // chown may clear set-id bits
  if (::fstat(fFd, &fWrittenStatus) != 0) Fail(errno);
}

void TListFileWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fFd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) Fail(errno);
    if (written == 0) Fail(ENOSPC);
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void TListFileWriter::Close() {
  const int fd = fFd;
  fFd = -1;
  if (::close(fd) != 0) Fail(errno);
}

void TListFileWriter::Commit() {
  if (fInPlace) return Close();
  // The data reaches the disk before the name moves, so a crash leaves the old file or the new.
  if (::fsync(fFd) != 0) Fail(errno);
  Close();
  if (::rename(fTemporary.c_str(), fTarget.c_str()) != 0) Fail(errno);
  ForgetTemporary(fTemporary.c_str());
  fTemporary.clear();
}

bool TListFileWriter::IsBeingWritten(dev_t device, ino_t inode) const {
  return IsWrittenTo(device, inode) ||
         (fTargetExists && fTargetStatus.st_dev == device && fTargetStatus.st_ino == inode);
}

bool TListFileWriter::IsWrittenTo(dev_t device, ino_t inode) const {
  return fWrittenStatus.st_dev == device && fWrittenStatus.st_ino == inode;
}

void SaveListFile(const TStrings& entries, const std::string& fileName) {
  TListFileWriter writer(fileName);
  std::string block;
  block.reserve(kBlock + 256);
  const int count = entries.Count();
  for (int i = 0; i < count; ++i) {
    block += entries.Get(i);
    block += "\r\n";
    if (block.size() >= kBlock) {
      writer.Write(block);
      block.clear();
    }
  }
  writer.Write(block);
  writer.Commit();
}

void InstallListFileCleanup() {
  struct sigaction action {};
  action.sa_handler = RemoveTemporariesAndStop;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the caller's parent ignores (nohup) stays ignored.
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}
