// TArchiveInput: a file that may be compressed or an archive, read as the text it holds (-z).
//
// libarchive recognises the stream by its first bytes: gzip (every member of a multi-member file,
// as .warc.gz has one per record), bzip2, xz and zstd are decompressed as they are read, and tar
// (plain or compressed) and zip archives give their members one by one, in archive order. Anything
// else is read as it is. Members are read as bytes: an archive inside an archive is not opened.
// A member that is not a regular file is passed over; an encrypted one is reported and skipped.
// A truncated or corrupt stream surfaces as EInputError from the member's Read, after the bytes
// that came before the fault, and ends the archive.
#pragma once

#include <memory>
#include <string>

#include "BlockReader.h"

struct archive;

class TArchiveInput {
 public:
  // Reads from `fd`, which stays open and must outlive this object.
  explicit TArchiveInput(int fd);
  ~TArchiveInput();
  TArchiveInput(const TArchiveInput&) = delete;
  TArchiveInput& operator=(const TArchiveInput&) = delete;

  struct Member {
    std::string name;        // in the archive; empty for a compressed or plain file's one stream
    bool encrypted = false;  // its data cannot be read
  };
  // Moves to the next member whose data can be asked for. Returns false after the last one.
  // Throws EInputError when the archive itself cannot be read on.
  bool NextMember(Member& member);
  // The bytes of the member NextMember moved to.
  IByteSource& Data();

 private:
  static long ReadCallback(archive*, void* self, const void** buffer);
  bool EmptyOrFail(Member& member);
  [[noreturn]] bool Fail();

  class DataSource;
  int fFd;
  archive* fArchive;
  std::unique_ptr<char[]> fBuffer;
  unsigned long long fBytesRead = 0;
  bool fOpened = false;
  bool fEnded = false;
  bool fFailed = false;  // nothing more can be read: a fault, or an input that was empty
  std::unique_ptr<DataSource> fData;
};
