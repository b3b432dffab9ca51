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
#include <future>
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
  void Opened(size_t /*input*/, uint64_t size) override { CountBytes(size); }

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
// of a tree is limited by the file system only, never by the length of a path. The walk lets go of
// a folder's descriptor while its subfolders are walked, and opens it again from the subfolder
// through "..": only the folders of files still queued stay open meanwhile. The files themselves
// are opened, read and searched on the pipeline's workers (under -z and --decode, here).
class Walker {
 public:
  Walker(const HarvestOptions& options, THarvestPipeline& pipeline, Printer& printer,
         const OutputChannel& output)
      : fOptions(options), fPipeline(pipeline), fPrinter(printer), fOutput(output) {
    // Folders kept open and listings read ahead each take at most a sixteenth of the descriptors
    // the process may open; the pipeline's files in flight take an eighth.
    const size_t descriptors = DescriptorLimit();
    fFoldersKeptOpen = static_cast<int>(std::min<size_t>(descriptors / 16, 32));
    // Under -z and --decode a worker may wait for the delivery of its text, which a walk waiting
    // for a listing would hold up: listings are then read here.
    const bool workersWait = options.decompress || options.decode;
    fListingsAheadMax = workersWait ? 0 : std::min<size_t>(descriptors / 16, 16);
  }

  void HarvestOperand(const std::string& operand) {
    if (operand == "-") {
      struct stat status {};
      return HarvestInput(kStandardInputName, 0, ::fstat(0, &status) == 0 ? &status : nullptr);
    }
    TFileDescriptor file(::open(operand.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) return Fail(operand, errno);
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) return Fail(operand, errno);
    if (!S_ISDIR(status.st_mode)) {
      if (fOutput.IsWrittenTo(status.st_dev, status.st_ino)) return;
      return HarvestInput(operand, file.Get(), &status);
    }
    if (!fOptions.recursive) return Fail(operand, EISDIR);
    Listing listing;
    listing.folder = std::make_shared<const TFileDescriptor>(file.Release());
    ReadEntries(listing);
    WalkFolder(std::move(listing), operand.ends_with('/') ? operand : operand + "/", 0, false);
  }

 private:
  using Folder = std::shared_ptr<const TFileDescriptor>;

  static constexpr size_t kListingSize = size_t{1} << 15;

  struct Entry {
    std::string name;
    unsigned char type;
    bool operator<(const Entry& other) const { return name < other.name; }
  };

  void Fail(const std::string& name, int error) {
    fPipeline.Fail(fPrinter.NameInput(name), SystemError(error));
  }

  // A folder opened and read: its descriptor (null when it could not be opened, with the reason
  // in `openError`), its entries without . and .. in bytewise name order, and the reason its
  // reading stopped early, if it did (the entries before it are kept).
  struct Listing {
    Folder folder;
    int openError = 0;
    int readError = 0;
    std::vector<Entry> entries;
  };

  // Reads the folder freshly opened in `listing` straight from the system, into a buffer each
  // thread reuses for every folder.
  static void ReadEntries(Listing& listing) {
    thread_local std::vector<char> buffer(kListingSize);
    for (;;) {
      const ssize_t got = ::getdents64(listing.folder->Get(), buffer.data(), buffer.size());
      if (got <= 0) {
        if (got < 0) listing.readError = errno;
        break;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
          listing.entries.push_back({std::string(name), entry->d_type});
      }
    }
    std::sort(listing.entries.begin(), listing.entries.end());
  }

  // The subfolder `name` of `parent`, opened (without following a link) and read: on any thread.
  static Listing ListFolder(const Folder& parent, const std::string& name) {
    Listing listing;
    const int fd =
        ::openat(parent->Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      listing.openError = errno;
      return listing;
    }
    listing.folder = std::make_shared<const TFileDescriptor>(fd);
    ReadEntries(listing);
    return listing;
  }

  // The subfolders of a folder being walked whose listings are being read ahead on the workers,
  // by their place among its entries. Every listing read ahead holds a descriptor: at most
  // fListingsAheadMax are in flight or waiting, whatever the depth of the tree. `folder` is the
  // walk's own, which it may let go of and open again meanwhile.
  class ListingsAhead {
   public:
    ListingsAhead(Walker& walker, const Folder& folder, const std::vector<Entry>& entries)
        : fWalker(walker), fFolder(folder), fEntries(entries) {}
    ~ListingsAhead() { fWalker.fListingsAhead -= fPending.size(); }
    ListingsAhead(const ListingsAhead&) = delete;
    ListingsAhead& operator=(const ListingsAhead&) = delete;

    // Asks for the listings of the subfolders from entry `from` on, as far as the bound allows.
    void ReadAheadFrom(size_t from) {
      fNext = std::max(fNext, from);
      for (; fNext < fEntries.size() && fWalker.fListingsAhead < fWalker.fListingsAheadMax;
           ++fNext) {
        if (fEntries[fNext].type != DT_DIR) continue;
        auto task = std::make_shared<std::packaged_task<Listing()>>(
            [folder = fFolder, name = fEntries[fNext].name] { return ListFolder(folder, name); });
        fPending.emplace(fNext, task->get_future());
        ++fWalker.fListingsAhead;
        fWalker.fPipeline.RunAside([task] { (*task)(); });
      }
    }

    // The listing of the subfolder at entry `index`: read ahead, or read now.
    Listing Take(size_t index) {
      const auto pending = fPending.find(index);
      if (pending == fPending.end()) return ListFolder(fFolder, fEntries[index].name);
      Listing listing = pending->second.get();
      fPending.erase(pending);
      --fWalker.fListingsAhead;
      return listing;
    }

   private:
    Walker& fWalker;
    const Folder& fFolder;
    const std::vector<Entry>& fEntries;
    std::map<size_t, std::future<Listing>> fPending;
    size_t fNext = 0;
  };

  // Folder entries depth first. Links met on the way are not followed (a link to a parent would
  // never end); files other than regular ones are passed over. The listings of subfolders are read
  // ahead on the workers. Near the top of the tree a folder stays open while its subfolders are
  // walked; deeper down the walk lets go of it meanwhile, and a subfolder's walk (`wayBack`) gives
  // its parent back, opened through ".." (null, with errno set, when it cannot be opened): so the
  // depth of a tree costs no descriptors.
  Folder WalkFolder(Listing listing, const std::string& path, int depth, bool wayBack) {
    if (listing.readError != 0) Fail(path, listing.readError);
    Folder folder = std::move(listing.folder);
    const std::vector<Entry> entries = std::move(listing.entries);
    ListingsAhead ahead(*this, folder, entries);
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string& name = entries[i].name;
      const std::string entryPath = path + name;
      unsigned char type = entries[i].type;
      if (type == DT_UNKNOWN) type = TypeOf(folder->Get(), name, entryPath);
      const bool fileFollows = i + 1 < entries.size() && entries[i + 1].type == DT_REG;
      if (type == DT_REG) HarvestEntry(folder, name, entryPath, fileFollows);
      if (type != DT_DIR) continue;
      ahead.ReadAheadFrom(i);
      Listing sub = ahead.Take(i);
      if (!sub.folder) {
        Fail(entryPath, sub.openError);
        continue;
      }
      ahead.ReadAheadFrom(i + 1);
      const bool keepOpen = depth < fFoldersKeptOpen;
      if (!keepOpen) folder.reset();  // files still queued, and listings read ahead, hold it
      Folder back = WalkFolder(std::move(sub), entryPath + "/", depth + 1, !keepOpen);
      if (keepOpen) continue;
      folder = std::move(back);
      if (!folder) {  // the way back is gone: this folder's walk ends here
        Fail(path, errno);
        return nullptr;
      }
    }
    if (!wayBack) return nullptr;
    const int parent = ::openat(folder->Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return nullptr;
    return std::make_shared<const TFileDescriptor>(parent);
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

  // `fileFollows`: the next entry is a file too, queued at once.
  void HarvestEntry(const Folder& folder, const std::string& name, const std::string& path,
                    bool fileFollows) {
    if (!fOptions.decompress && !fOptions.decode)
      return fPipeline.HarvestFileAt(fPrinter.NameInput(path), folder, name, fileFollows);
    TFileDescriptor file(::openat(folder->Get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.Get() < 0) return Fail(path, errno);
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) return Fail(path, errno);
    // The file -o is writing (or about to replace) is never read back in by a walk.
    if (fOutput.IsOutputFile(status.st_dev, status.st_ino)) return;
    HarvestInput(path, file.Get(), &status);
  }

  // `status`: what fstat said of `fd` (null: nothing).
  void HarvestInput(const std::string& name, int fd, const struct stat* status) {
    if (status && S_ISREG(status->st_mode)) fPrinter.CountBytes(status->st_size);
    if (fOptions.decompress) return HarvestArchive(name, fd);
    if (fOptions.decode) {
      TDescriptorSource source(fd);
      return HarvestDecoded(name, source, fd);
    }
    fPipeline.HarvestDescriptor(fPrinter.NameInput(name), fd, status);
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
  int fFoldersKeptOpen =
      0;  // folders this near the top stay open while their subfolders are walked
  size_t fListingsAheadMax = 0;
  size_t fListingsAhead = 0;  // see ListingsAhead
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
  // The file -o is writing (or about to replace) is never read back in by a walk.
  settings.skipFile = [&output](const struct stat& status) {
    return output->IsOutputFile(status.st_dev, status.st_ino);
  };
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
