// Writing a list file without ever leaving the user's file half written: the window's save and the
// command line's -o go through the one TListFileWriter.
//
// A regular file is replaced atomically: the bytes go into a new file beside it, which is flushed
// to the disk, given the old file's permission bits (and, where the process may, its owner and
// group) and then renamed over it in one step. A write that fails at any point (the folder refuses
// a new file, the disk fills, the size limit is reached) removes that new file and leaves the old
// one as it was; an old file the user may not write is refused. Symbolic links are followed with
// std::filesystem, so the file at the end of their chain is the one replaced, or made if it is not
// there yet, and the links stay. What is not a regular file (a pipe, a device, a socket, a
// /proc/self/fd link to one) is written in place, never replaced; a pipe that nobody reads is
// refused at once rather than waited for. A hard-linked file is replaced like any other: its other
// names keep the old contents.
//
// InstallListFileCleanup makes SIGINT, SIGTERM and SIGHUP remove the temporary file of a write in
// progress before the process ends, as the default action would have ended it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "StringList.h"

class TListFileWriter {
 public:
  // Opens the way to `fileName`: a temporary file beside the target, or the target itself when it
  // is written in place. Throws EFCreateError, naming the file and giving the system's reason.
  explicit TListFileWriter(const std::string& fileName);
  // A writer that was not committed removes its temporary file.
  ~TListFileWriter();
  TListFileWriter(const TListFileWriter&) = delete;
  TListFileWriter& operator=(const TListFileWriter&) = delete;

  // Throws EFCreateError.
  void Write(std::string_view bytes);
  // Puts the written bytes in place of the old file. Throws EFCreateError.
  void Commit();

  // True for the file being replaced and for the temporary file: a walk through folders must not
  // read what is being written.
  bool IsBeingWritten(dev_t device, ino_t inode) const;
  // True for the file the bytes go into now: the temporary file, or the target written in place.
  // The file being replaced still holds its old bytes until Commit, and may be read before.
  bool IsWrittenTo(dev_t device, ino_t inode) const;

 private:
  [[noreturn]] void Fail(int error);
  void OpenInPlace();
  void OpenTemporary();
  void Close();

  std::string fName;  // as the user gave it, for messages
  std::string fTarget;
  std::string fTemporary;  // while it exists
  int fFd = -1;
  bool fInPlace = false;
  bool fTargetExists = false;
  struct stat fTargetStatus {};
  struct stat fWrittenStatus {};
};

// Writes `entries`, each followed by CR LF, to `fileName` as above. Throws EFCreateError.
void SaveListFile(const TStrings& entries, const std::string& fileName);

// See the header comment; for programs that may be stopped while writing a list file.
void InstallListFileCleanup();
