// The output channel of velloran-harvest (see HarvestOutput.h).
#include "HarvestOutput.h"

// Bytes gather in fBuffer until a flush passes them to Write, where a null fFile means standard
// output and a set one the file writer, whose EFileError becomes an EOutputError naming the file.
OutputChannel::OutputChannel() : fName("standard output") {
  // An append may carry the buffer past kFlushSize before MaybeFlush looks; the slack absorbs a
  // short line without reallocating.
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

bool OutputChannel::IsWrittenTo(dev_t device, ino_t inode) const {
  return fFile && fFile->IsWrittenTo(device, inode);
}

void OutputChannel::Flush() {
  if (fBuffer.empty()) return;
  Write(fBuffer);
  fBuffer.clear();
}

void OutputChannel::WriteApart(std::string_view bytes) {
  // Earlier output must leave first, or `bytes` would overtake it.
  Flush();
  Write(bytes);
}

void OutputChannel::Write(std::string_view bytes) {
  if (fFile) {
    try {
      fFile->Write(bytes);
    } catch (const EFileError& error) {
      throw EOutputError(fName + ": " + error.Reason().message());
    }
  } else {
    WriteStandardOutput(bytes);
  }
}

void OutputChannel::Commit() {
  // The buffered tail must reach the file before it replaces the old one.
  Flush();
  if (!fFile) return;
  try {
    fFile->Commit();
  } catch (const EFileError& error) {
    throw EOutputError(fName + ": " + error.Reason().message());
  }
}
