// Byte sources the decoders share: the bytes of a string, bytes already read given back before
// the rest of their source, and a copy of an input in an unnamed temporary file, for the readers
// that must seek in what they read (an archive attached to a mail, a PDF), when the input is a
// pipe, an archive's member or a part of a message.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "BlockReader.h"
#include "FileDescriptor.h"

class TStringSource : public IByteSource {
 public:
  explicit TStringSource(std::string text) : fText(std::move(text)) {}
  size_t Read(char* into, size_t size) override;

 private:
  std::string fText;
  size_t fAt = 0;
};

// Bytes that lie in memory another object owns, kept alive as long as the source is.
class TBorrowedSource : public IByteSource {
 public:
  TBorrowedSource(std::shared_ptr<const void> owner, std::string_view bytes)
      : fOwner(std::move(owner)), fBytes(bytes) {}
  size_t Read(char* into, size_t size) override;

 private:
  std::shared_ptr<const void> fOwner;
  std::string_view fBytes;
};

// A source whose reading failed: it throws that failure again when read.
class TFailedSource : public IByteSource {
 public:
  explicit TFailedSource(std::exception_ptr fault) : fFault(std::move(fault)) {}
  size_t Read(char*, size_t) override { std::rethrow_exception(fFault); }

 private:
  std::exception_ptr fFault;
};

// `prefix` (bytes already read, to look at them), then the bytes of `rest`.
class TPrefixedSource : public IByteSource {
 public:
  TPrefixedSource(std::string prefix, IByteSource& rest)
      : fPrefix(std::move(prefix)), fRest(rest) {}
  size_t Read(char* into, size_t size) override;
  bool ReadyWithin(int milliseconds) const override;

 private:
  std::string fPrefix;
  size_t fAt = 0;
  IByteSource& fRest;
};

// Copies the rest of `bytes` to a new temporary file (in $TMPDIR, else /tmp) that has no name, so
// it is gone once closed, however the run ends; the file is given back at its start. Throws
// std::system_error, or what `bytes` throws.
std::unique_ptr<TFileDescriptor> SpoolToTemporaryFile(IByteSource& bytes);
