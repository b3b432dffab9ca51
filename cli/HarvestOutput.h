// Where velloran-harvest's output goes.
//
// OutputChannel collects the printed bytes in one large buffer and hands them to the system in big
// writes: a corpus can give a million addresses, and a system call per line would cost more than
// finding them. It writes to standard output, or through the list-file writer to the file of -o
// (replaced only once everything is written, or written in place when it is a pipe or a device).
// Every write is checked: a failed or short one ends the run with the output's name and the
// system's reason. A reader that goes away (a closed pipe, `| head`) ends the run quietly, as grep
// and ripgrep do.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ListFile.h"
#include "StandardOutput.h"

class OutputChannel {
 public:
  // Standard output.
  OutputChannel();
  // The file of -o, opened now so a folder that refuses it fails the run before any input is
  // read. Throws EOutputError.
  explicit OutputChannel(const std::string& fileName);
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  std::string& Buffer() { return fBuffer; }
  // Writes the buffer out once it holds enough to make a big write.
  void MaybeFlush() {
    if (fBuffer.size() >= kFlushSize) Flush();
  }
  // Throws EOutputError, or EOutputClosed for a closed pipe.
  void Flush();
  // Writes the buffer out, then `bytes` from where they lie: for a piece as big as a write of the
  // buffer, copying it in first would cost more than the write. Throws as Flush.
  void WriteApart(std::string_view bytes);
  // Bytes worth writing from where they lie rather than copying into the buffer.
  static constexpr size_t kApartSize = size_t{1} << 20;
  // Writes the rest and, for a file, puts it in place of the old one. Throws EOutputError.
  void Commit();

  // True when the output is a terminal (then no progress line is drawn on it).
  bool IsTerminal() const;
  // True for the file of -o and its temporary file, which a walk through folders must not read.
  bool IsOutputFile(dev_t device, ino_t inode) const;
  // True for the file the output goes into now (the temporary file, or a pipe or device written
  // in place): never read, even when named. The file of -o itself is replaced only at the end, so
  // an operand naming it is read first, as sort -o FILE FILE reads it.
  bool IsWrittenTo(dev_t device, ino_t inode) const;

 private:
  static constexpr size_t kFlushSize = size_t{1} << 20;

  void Write(std::string_view bytes);

  std::string fName;
  std::unique_ptr<TListFileWriter> fFile;
  std::string fBuffer;
};
