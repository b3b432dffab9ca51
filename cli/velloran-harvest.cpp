// velloran-harvest: the addresses "Load URL List Files" would append, for scripts and servers.
//
// The operands are walked in order (folders, with -r, in sorted order). Every file is opened here
// and handed to the harvest pipeline, which reads it in line-aligned blocks, searches the blocks on
// every core with the window's rules (subject text, fixed pattern, cleaning, the saved list of
// --list) and gives the accepted addresses back in input order, with their offsets in the file's
// subject text and their lines. The Printer here hands each address to the shared TAddressPrinter
// (--unique, --count and the line formats), which appends it to the output channel's buffer; that
// is written out in big pieces, and whenever the pipeline is about to wait for input: so a pipe's
// lines come out as they are completed. A file that cannot be read is named on standard error in
// its place and the walk goes on; the exit status follows grep.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "AddressPrinter.h"
#include "ArchiveMembers.h"
#include "DocumentTexts.h"
#include "FileDescriptor.h"
#include "Harvest.h"
#include "HarvestOptions.h"
#include "HarvestOutput.h"
#include "HarvestPipeline.h"
#include "PatternEngine.h"
#include "StringList.h"

namespace {

constexpr int kExitFound = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitError = 2;

const std::string kStandardInputName = "(standard input)";

void ReportFailure(const std::string& name, const std::string& reason) {
  std::fprintf(stderr, "velloran-harvest: %s: %s\n", name.c_str(), reason.c_str());
}

// The progress line on standard error: files, bytes and addresses so far, and the rate. It
// appears only once the run has taken half a second, so short runs never show it, and is redrawn
// at most four times a second.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : fEnabled(enabled), fStart(Clock::now()) {
    fNextDraw = fStart + std::chrono::milliseconds(500);
  }

  void Poll(size_t files, unsigned long long bytes, unsigned long long addresses) {
    if (!fEnabled) return;
    const auto now = Clock::now();
    if (now < fNextDraw) return;
    fNextDraw = now + std::chrono::milliseconds(250);
    const double seconds = std::chrono::duration<double>(now - fStart).count();
    std::fprintf(stderr, "\r\033[Kfiles %zu, %.1f MB, addresses %llu, %.1f MB/s", files,
                 static_cast<double>(bytes) / 1e6, addresses,
                 static_cast<double>(bytes) / 1e6 / seconds);
    fDrawn = true;
  }

  void Clear() {
    if (fDrawn) std::fputs("\r\033[K", stderr);
    fDrawn = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool fEnabled;
  bool fDrawn = false;
  Clock::time_point fStart;
  Clock::time_point fNextDraw;
};

std::exception_ptr SystemError(int error) {
  return std::make_exception_ptr(std::system_error(error, std::system_category()));
}

// Takes the addresses from the pipeline in input order and prints them.
class Printer : public IHarvestReceiver {
 public:
  Printer(const TAddressFormat& format, OutputChannel& output, bool showProgress)
      : fOutput(output), fProgress(showProgress), fLines(format) {}

  // Input numbers grow with every operand and file of a walk; names are kept until their input's
  // addresses are printed.
  size_t NameInput(std::string name, bool decoded = false) {
    fNames.emplace(fNextInput, Input{std::move(name), decoded});
    return fNextInput++;
  }
  void CountBytes(unsigned long long bytes) { fBytes += bytes; }

  void Address(size_t input, std::string_view address, uint64_t offset, uint64_t line) override {
    ForgetBefore(input);
    if ((++fMatches & 1023) == 0) fProgress.Poll(fFiles(), fBytes, fLines.Found());
    const Input& named = fNames[input];
    if (address.size() >= OutputChannel::kApartSize && fLines.PrintsAddressAsIs()) {
      // A long address goes out from its block's memory, not through the buffer.
      const auto write = [this](std::string_view bytes) { fOutput.WriteApart(bytes); };
      fLines.AddWrittenApart(fOutput.Buffer(), named.name, address, line, write);
      return;
    }
    if (fLines.Add(fOutput.Buffer(), named.name, address, offset, line, named.decoded))
      fOutput.MaybeFlush();
  }

  void Failed(size_t input, const std::exception_ptr& error) override {
    ForgetBefore(input);
    Fail(fNames[input].name, FailureReason(error));
  }

  // Before any wait: what is printed so far goes out, so a slow producer's addresses appear as its
  // lines are completed.
  void Idle() override {
    fOutput.Flush();
    fProgress.Poll(fFiles(), fBytes, fLines.Found());
  }

  void Fail(const std::string& name, const std::string& reason) {
    fProgress.Clear();
    ReportFailure(name, reason);
    fFailed = true;
  }

  void Finish() {
    fProgress.Clear();
    fLines.Finish(fOutput.Buffer());
    fOutput.Commit();
  }

  int ExitStatus() const {
    if (fFailed) return kExitError;
    return fLines.Found() > 0 ? kExitFound : kExitNotFound;
  }

 private:
  size_t fFiles() const { return fNextInput; }

  void ForgetBefore(size_t input) { fNames.erase(fNames.begin(), fNames.lower_bound(input)); }

  OutputChannel& fOutput;
  ProgressLine fProgress;
  TAddressPrinter fLines;
  struct Input {
    std::string name;
    bool decoded = false;
  };
  std::map<size_t, Input> fNames;
  size_t fNextInput = 0;
  unsigned long long fBytes = 0;
  unsigned long long fMatches = 0;
  bool fFailed = false;
};

// Walks the operands and feeds every file to the pipeline.
//
// Folders are read through descriptors, each entry opened relative to its folder's, so the depth
// of a tree is limited by the file system only, never by the length of a path. Only one folder is
// open at a time: a folder's descriptor is closed while its subfolders are walked, and opened again
// from the subfolder through "..".
class Walker {
 public:
  Walker(const HarvestOptions& options, THarvestPipeline& pipeline, Printer& printer,
         const OutputChannel& output)
      : fOptions(options), fPipeline(pipeline), fPrinter(printer), fOutput(output) {}

  void HarvestOperand(const std::string& operand) {
    if (operand == "-") return HarvestInput(kStandardInputName, 0);
    TFileDescriptor file(::open(operand.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) return Fail(operand, errno);
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) return Fail(operand, errno);
    if (!S_ISDIR(status.st_mode)) {
      if (fOutput.IsWrittenTo(status.st_dev, status.st_ino)) return;
      return HarvestInput(operand, file.Get());
    }
    if (!fOptions.recursive) return Fail(operand, EISDIR);
    ::close(WalkFolder(file.Release(), operand.ends_with('/') ? operand : operand + "/"));
  }

 private:
  struct Entry {
    std::string name;
    unsigned char type;
    bool operator<(const Entry& other) const { return name < other.name; }
  };

  void Fail(const std::string& name, int error) {
    fPipeline.Fail(fPrinter.NameInput(name), SystemError(error));
  }

  // The entries of the folder open as `folder`, without . and .., in bytewise name order.
  std::vector<Entry> ReadEntries(int folder, const std::string& path) {
    std::vector<Entry> entries;
    const int reading = ::dup(folder);  // closedir closes the descriptor it reads
    DIR* dir = reading < 0 ? nullptr : ::fdopendir(reading);
    if (!dir) {
      if (reading >= 0) ::close(reading);
      Fail(path, errno);
      return entries;
    }
    ::rewinddir(dir);
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
      errno = 0;
    }
    if (errno != 0) Fail(path, errno);
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // Folder entries depth first. Links met on the way are not followed (a link to a parent would
  // never end); files other than regular ones are passed over. Takes `folder` and gives back a
  // descriptor of its parent (or -1), so the caller need not hold its own open meanwhile.
  int WalkFolder(int folder, const std::string& path) {
    for (Entry& entry : ReadEntries(folder, path)) {
      const std::string entryPath = path + entry.name;
      if (entry.type == DT_UNKNOWN) entry.type = TypeOf(folder, entry.name, entryPath);
      if (entry.type == DT_REG) HarvestEntry(folder, entry.name, entryPath);
      if (entry.type != DT_DIR) continue;
      const int sub =
          ::openat(folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        Fail(entryPath, errno);
        continue;
      }
      ::close(folder);
      folder = WalkFolder(sub, entryPath + "/");
      if (folder < 0) {  // the way back is gone: this folder's walk ends here
        Fail(path, errno);
        return -1;
      }
    }
    const int parent = ::openat(folder, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    ::close(folder);
    errno = error;
    return parent;
  }

  // File systems that do not say an entry's type in the folder: ask, without following links.
  unsigned char TypeOf(int folder, const std::string& name, const std::string& path) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      Fail(path, errno);
      return DT_UNKNOWN;
    }
    if (S_ISDIR(status.st_mode)) return DT_DIR;
    return S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
  }

  void HarvestEntry(int folder, const std::string& name, const std::string& path) {
    TFileDescriptor file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.Get() < 0) return Fail(path, errno);
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) return Fail(path, errno);
    // The file -o is writing (or about to replace) is never read back in by a walk.
    if (fOutput.IsOutputFile(status.st_dev, status.st_ino)) return;
    HarvestInput(path, file.Get());
  }

  void HarvestInput(const std::string& name, int fd) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) fPrinter.CountBytes(status.st_size);
    if (fOptions.decompress) return HarvestArchive(name, fd);
    if (fOptions.decode) {
      TDescriptorSource source(fd);
      return HarvestDecoded(name, source, fd);
    }
    fPipeline.HarvestDescriptor(fPrinter.NameInput(name), fd);
  }

  // --decode: every text of the document, named NAME or NAME:PART.
  void HarvestDecoded(const std::string& name, IByteSource& source, int fd) {
    HarvestDocument(
        fPipeline, source, fd,
        [&](const TDocumentText& text) {
          return fPrinter.NameInput(text.part.empty() ? name : name + ":" + text.part,
                                    text.decoded);
        },
        fOptions.decompress);
  }

  // -z: the decompressed text, or every member of an archive as a file named ARCHIVE:MEMBER, a
  // web archive's records as ARCHIVE:RECORD (or ARCHIVE:MEMBER:RECORD).
  void HarvestArchive(const std::string& name, int fd) {
    HarvestArchiveMembers(fPipeline, fd, fOptions.decode,
                          [&](const std::string& member, const TDocumentText& text) {
                            std::string textName = member.empty() ? name : name + ":" + member;
                            if (!text.part.empty()) textName += ":" + text.part;
                            return fPrinter.NameInput(std::move(textName), text.decoded);
                          });
  }

  const HarvestOptions& fOptions;
  THarvestPipeline& fPipeline;
  Printer& fPrinter;
  const OutputChannel& fOutput;
};

// The saved list of --list, read as the window reads a list file. Throws EFileError.
TFoldedList LoadSnapshot(const std::string& fileName) {
  if (fileName.empty()) return TFoldedList();
  return LoadFoldedList(fileName);
}

// The engine set-up of this run: the fixed pattern (with https:// under --https), or -e's.
void ConfigureEngine(const HarvestOptions& options, TPatternEngine& engine) {
  ConfigureHarvestEngine(engine, options.https, options.havePattern ? &options.pattern : nullptr);
}

int Run(const HarvestOptions& options) {
  TFoldedList snapshot;
  try {
    snapshot = LoadSnapshot(options.listFile);
  } catch (const EFileError& error) {
    ReportFailure(options.listFile, error.Reason().message());
    return kExitError;
  }
  std::unique_ptr<OutputChannel> output = options.outputFile.empty()
                                              ? std::make_unique<OutputChannel>()
                                              : std::make_unique<OutputChannel>(options.outputFile);
  // Progress would mix with addresses printed to the same terminal.
  const bool showProgress = ::isatty(2) && (options.format.countOnly || !output->IsTerminal());
  Printer printer(options.format, *output, showProgress);
  THarvestSettings settings;
  settings.threads = options.threads;
  settings.needOffsets = options.format.NeedsOffsets();
  settings.needLines = options.format.NeedsLines();
  settings.configure = [&options](TPatternEngine& engine) { ConfigureEngine(options, engine); };
  // A pattern error ends the run here, before anything is read.
  THarvestPipeline pipeline(settings, snapshot, printer);
  Walker walker(options, pipeline, printer, *output);
  try {
    for (const std::string& operand : options.operands) walker.HarvestOperand(operand);
    pipeline.Finish();
    printer.Finish();
  } catch (const EOutputClosed&) {
    return printer.ExitStatus();
  }
  return printer.ExitStatus();
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe then shows as EPIPE on write, which ends the run quietly.
  std::signal(SIGPIPE, SIG_IGN);
  // Buffers of a few MiB (a file, a piece of one) come and go many times in a run: kept in the
  // heap, they are reused instead of being mapped and faulted in afresh each time.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Workers allocate little (a block's addresses), so a few shared heaps serve them; one heap per
  // thread would reserve 64 MiB of address space each.
  ::mallopt(M_ARENA_MAX, 2);
  const HarvestOptions options = ParseHarvestOptions(argc, argv);
  InstallListFileCleanup();  // an interrupted -o leaves no temporary file behind
  try {
    return Run(options);
  } catch (const EPatternError& error) {
    std::fprintf(stderr, "error %d: %s\n", error.Code, error.Message().c_str());
  } catch (const EOutputError& error) {
    std::fprintf(stderr, "velloran-harvest: %s\n", error.what());
  } catch (const std::bad_alloc&) {
    std::fputs("velloran-harvest: out of memory\n", stderr);
  }
  return kExitError;
}
