// TArchiveInput: a file that may be compressed or an archive, read as the text it holds (-z).
//
// The input's first bytes decide how it is read. A gzip stream is decompressed here through zlib,
// member by member (a .warc.gz holds one per record), each member's CRC and length checked at its
// end as gzip -t checks them. What that gives, or the input itself, is looked at next: bzip2, xz
// and zstd streams, tar archives (plain or compressed) and zip archives go through libarchive,
// which gives an archive's members one by one, in archive order; a text (no signature, and a line
// end before any 0 byte) is read directly, as an input without -z is, so that the lines of a pipe
// are harvested as they come. Whatever libarchive recognises as none of these is one stream too.
// Members are read as bytes: an archive inside an archive is not opened. A member that is not a
// regular file is passed over; an encrypted one is reported and skipped.
//
// A compressed stream and an archive member check their data at their end: they are read to it
// even when their text ended at a 0 byte (IByteSource::ChecksAtEnd), and a compressed archive is
// read to its end after its last member. A truncated or corrupt stream surfaces as EInputError,
// from the member's Read after the bytes that came before the fault, or from NextMember; it ends
// the archive.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "BlockReader.h"

struct archive;

class TArchiveInput {
 public:
  // Reads from `fd`, which stays open and must outlive this object.
  explicit TArchiveInput(int fd);
  // Reads the bytes `source` gives (a range of a file), which must outlive this object.
  explicit TArchiveInput(IByteSource& source);
  ~TArchiveInput();
  TArchiveInput(const TArchiveInput&) = delete;
  TArchiveInput& operator=(const TArchiveInput&) = delete;

  struct Member {
    std::string name;        // in the archive; empty for a compressed or plain file's one stream
    bool encrypted = false;  // its data cannot be read
  };
  // Moves to the next member whose data can be asked for. Returns false after the last one.
  // Throws EInputError when the input itself cannot be read on.
  bool NextMember(Member& member);
  // The bytes of the member NextMember moved to.
  IByteSource& Data();
  // Whether the input turned out to be neither compressed nor an archive (known once NextMember
  // has been called).
  bool Plain() const;

 private:
  class SniffedSource;
  class MemberSource;

  void Open();
  void OpenArchive();
  bool NextArchiveMember(Member& member, bool first);
  static long ReadCallback(archive*, void* self, const void** buffer);
  bool EmptyOrFail(Member& member);
  [[noreturn]] void Fail();
  void ReadStreamToItsEnd();

  std::unique_ptr<TDescriptorSource> fOwnFile;  // when made from a descriptor
  IByteSource& fFile;
  std::unique_ptr<SniffedSource> fRaw;     // the file's bytes
  std::unique_ptr<IByteSource> fGzip;      // their text when they are gzip
  std::unique_ptr<SniffedSource> fStream;  // the text of the one or the other
  archive* fArchive = nullptr;             // when the stream is not read as text
  std::unique_ptr<char[]> fBuffer;
  std::exception_ptr fStreamFault;  // what the stream threw inside libarchive's read
  unsigned long long fBytesRead = 0;
  bool fOpened = false;
  bool fText = false;
  bool fEnded = false;
  bool fFailed = false;  // nothing more can be read: a fault, or an input that was empty
  std::unique_ptr<IByteSource> fData;  // an archive's members
};
