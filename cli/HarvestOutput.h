// Where velloran-harvest's output goes, and how one address becomes one line.
//
// OutputChannel collects the printed bytes in one large buffer and hands them to the system in big
// writes: a corpus can give a million addresses, and a system call per line would cost more than
// finding them. It writes to standard output, or to a temporary file beside the chosen output file
// that replaces it by a rename only once everything is written and flushed to the disk, so a run
// that fails leaves the old file as it was. A reader that goes away (a closed pipe, `| head`) ends
// the run quietly, as grep and ripgrep do.
//
// The line formats: the address alone (the entry's bytes unchanged), with FILE: and LINE: prefixes,
// or one JSON object. JSON needs Unicode text, and entries are bytes: an entry or a file name that
// is valid UTF-8 goes out as it is, any other is read as Windows-1252, as the window shows it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// Raised when the output cannot be created or written; the message names the file and the reason.
class EOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when the reader of standard output has gone: the run stops without a message.
class EOutputClosed : public std::exception {};

class OutputChannel {
 public:
  // Standard output.
  OutputChannel();
  // A temporary file beside `fileName`, made now so a folder that refuses it fails the run before
  // any input is read. Throws EOutputError.
  explicit OutputChannel(const std::string& fileName);
  // A channel that was not committed removes its temporary file.
  ~OutputChannel();
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  std::string& Buffer() { return fBuffer; }
  // Writes the buffer out once it holds enough to make a big write.
  void MaybeFlush() {
    if (fBuffer.size() >= kFlushSize) Flush();
  }
  // Throws EOutputError, or EOutputClosed for a closed pipe.
  void Flush();
  // Writes the rest and, for a file, puts it in place of the old one. Throws EOutputError.
  void Commit();

  // True when the output is a terminal (then no progress line is drawn on it).
  bool IsTerminal() const;

 private:
  static constexpr size_t kFlushSize = size_t{1} << 20;

  int fFd = 1;
  std::string fTarget;    // the output file; empty for standard output
  std::string fTempName;  // the temporary file while it exists
  std::string fBuffer;
};

// Appends `value` in decimal.
void AppendDecimal(std::string& out, unsigned long long value);
