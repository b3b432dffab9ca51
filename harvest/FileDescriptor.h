// TFileDescriptor: an open file descriptor closed when it goes out of scope, also by an exception.
#pragma once

#include <unistd.h>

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
