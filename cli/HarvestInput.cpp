// Reading standard input into a subject text (see HarvestInput.h).
#include "HarvestInput.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "Harvest.h"

namespace {

[[noreturn]] void ThrowSystemError() {
  throw std::system_error(errno, std::system_category());
}

// Huge pages for the whole 2 MiB blocks inside the buffer's capacity: a 50 MB file then takes
// about 25 page faults instead of 12,800. Only advice; a kernel without them ignores it.
void AdviseHugePages(std::string& text) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(text.data());
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + text.capacity()) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Reads `fd` to its end into `text` from `used` on. The buffer grows only when the input turns out
// longer than `text` (a pipe, or a file that grew since its size was taken).
void ReadToEnd(int fd, std::string& text, size_t used) {
  char probe[65536];
  for (;;) {
    if (used < text.size()) {
      const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) ThrowSystemError();
      if (got == 0) break;
      used += static_cast<size_t>(got);
      continue;
    }
    // Full: a small read says whether anything is left, without growing the buffer first.
    const ssize_t got = ::read(fd, probe, sizeof probe);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowSystemError();
    if (got == 0) break;
    text.resize(std::max(text.capacity(), used * 2 + sizeof probe));
    std::copy(probe, probe + got, text.data() + used);
    used += static_cast<size_t>(got);
  }
  text.resize(used);
}

std::string ReadSubject(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) ThrowSystemError();
  std::string text;
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    const auto size = static_cast<size_t>(status.st_size);
    // The rewrite adds at most one byte per byte (every byte a lone line end) and two at the end;
    // the part of that room it does not use is never touched and costs address space only.
    text.reserve(size * 2 + 2);
    AdviseHugePages(text);
    text.resize(size);
  }
  ReadToEnd(fd, text, 0);
  MakeSubjectText(text);
  return text;
}

}  // namespace

std::string ReadSubjectOfStandardInput() {
  return ReadSubject(0);
}
