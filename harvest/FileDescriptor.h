// TFileDescriptor: an open file descriptor closed when it goes out of scope, also by an exception;
// DescriptorLimit: how many the process may hold.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

class TFileDescriptor {
 public:
  explicit TFileDescriptor(int fd) : fFd(fd) {}
  ~TFileDescriptor() {
    if (fFd >= 0) ::close(fFd);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const { return fFd; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fFd, -1); }

 private:
  int fFd;
};

// The descriptors the process may have open at once (1024 when the system does not say).
inline size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<size_t>(limit.rlim_cur);
}
