// The output channel and the line formats of velloran-harvest (see HarvestOutput.h).
#include "HarvestOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

std::string SystemReason(int error) {
  return std::strerror(error);
}

// The file a name stands for: a symbolic link is followed, so the file it names is replaced and
// the link stays.
std::string ResolveTarget(const std::string& fileName) {
  struct stat status {};
  if (::lstat(fileName.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return fileName;
  char resolved[PATH_MAX];
  return ::realpath(fileName.c_str(), resolved) ? std::string(resolved) : fileName;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The permission bits the new file gets: the old file's, or what a newly created file would get.
mode_t PermissionsFor(const std::string& target) {
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0) return status.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputChannel::OutputChannel() {
  fBuffer.reserve(kFlushSize + 4096);
}

OutputChannel::OutputChannel(const std::string& fileName) : fTarget(ResolveTarget(fileName)) {
  fBuffer.reserve(kFlushSize + 4096);
  std::string name = FolderOf(fTarget) + "/." + BaseNameOf(fTarget) + ".XXXXXX";
  fFd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fFd < 0) throw EOutputError(fileName + ": " + SystemReason(errno));
  fTempName = name;
  if (::fchmod(fFd, PermissionsFor(fTarget)) != 0) {
    const int error = errno;
    ::close(fFd);
    ::unlink(fTempName.c_str());
    fTempName.clear();
    throw EOutputError(fileName + ": " + SystemReason(error));
  }
}

OutputChannel::~OutputChannel() {
  if (fTempName.empty()) return;
  ::close(fFd);
  ::unlink(fTempName.c_str());
}

bool OutputChannel::IsTerminal() const {
  return fTempName.empty() && fTarget.empty() && ::isatty(fFd);
}

void OutputChannel::Flush() {
  const char* data = fBuffer.data();
  size_t left = fBuffer.size();
  while (left > 0) {
    const ssize_t written = ::write(fFd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && fTarget.empty()) throw EOutputClosed();
      const std::string name = fTarget.empty() ? "standard output" : fTarget;
      throw EOutputError(name + ": " + SystemReason(errno));
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  fBuffer.clear();
}

void OutputChannel::Commit() {
  Flush();
  if (fTarget.empty()) return;
  // The data reaches the disk before the name moves, so a crash leaves the old file or the new.
  if (::fsync(fFd) != 0 || ::close(fFd) != 0) {
    const int error = errno;
    fFd = -1;
    throw EOutputError(fTarget + ": " + SystemReason(error));
  }
  fFd = -1;
  if (::rename(fTempName.c_str(), fTarget.c_str()) != 0)
    throw EOutputError(fTarget + ": " + SystemReason(errno));
  fTempName.clear();
}

void AppendDecimal(std::string& out, unsigned long long value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}
