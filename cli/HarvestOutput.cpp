// The output channel of velloran-harvest (see HarvestOutput.h).
#include "HarvestOutput.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

OutputChannel::OutputChannel() : fName("standard output") {
  fBuffer.reserve(kFlushSize + 4096);
}

OutputChannel::OutputChannel(const std::string& fileName) : fName(fileName) {
  fBuffer.reserve(kFlushSize + 4096);
  try {
    fFile = std::make_unique<TListFileWriter>(fileName);
  } catch (const EFileError& error) {
    throw EOutputError(fileName + ": " + error.Reason().message());
  }
}

bool OutputChannel::IsTerminal() const {
  return !fFile && ::isatty(1);
}

bool OutputChannel::IsOutputFile(dev_t device, ino_t inode) const {
  return fFile && fFile->IsBeingWritten(device, inode);
}

void OutputChannel::Flush() {
  if (fBuffer.empty()) return;
  if (fFile) {
    try {
      fFile->Write(fBuffer);
    } catch (const EFileError& error) {
      throw EOutputError(fName + ": " + error.Reason().message());
    }
  } else {
    WriteStandardOutput(fBuffer);
  }
  fBuffer.clear();
}

void OutputChannel::Commit() {
  Flush();
  if (!fFile) return;
  try {
    fFile->Commit();
  } catch (const EFileError& error) {
    throw EOutputError(fName + ": " + error.Reason().message());
  }
}

void WriteStandardOutput(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(1, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EPIPE) throw EOutputClosed();
    if (written <= 0)
      throw EOutputError(std::string("standard output: ") +
                         std::strerror(written < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void AppendDecimal(std::string& out, unsigned long long value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}
