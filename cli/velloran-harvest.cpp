// velloran-harvest: the addresses "Load URL List Files" would append, for scripts and servers.
//
// The operands are walked in order (folders, with -r, in sorted order); each file becomes its
// subject text in one buffer, read by the window's own ReadSubjectText (standard input by
// HarvestInput, with the same MakeSubjectText). HarvestSubject, the window's own loop, finds,
// cleans and checks every address against the saved list of --list, and hands the accepted ones to
// a sink here, which applies --unique and formats them into the output channel's buffer. A small
// subject moves into the engine without a copy; a big one is searched in line-aligned pieces on
// several threads (ChunkedHarvest), whose addresses arrive here in the same order. Line numbers
// come from the subject: every line of it ends with CR LF, so a match's line is one more than the
// line feeds before it. A file that cannot be read is named on standard error and the walk goes on;
// the exit status follows grep.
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
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ChunkedHarvest.h"
#include "Escapes.h"
#include "Harvest.h"
#include "HarvestInput.h"
#include "HarvestOptions.h"
#include "HarvestOutput.h"
#include "PatternEngine.h"
#include "StringList.h"

namespace {

constexpr int kExitFound = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitError = 2;

// A big text with fewer matches than one per this many bytes is searched on one thread.
constexpr unsigned long long kBytesPerMatchForThreads = 1024;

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

class Harvester;

// Takes the addresses of one file from the harvest loop and prints them.
class FileSink : public IHarvestSink {
 public:
  FileSink(Harvester& harvester, const std::string& name) : fHarvester(harvester), fName(name) {}
  void BeforeMatch() override;
  void Accept(std::string address, size_t offset) override;
  // Addresses found before `offset` are passed over: they were taken already.
  void SkipBefore(size_t offset) { fSkipBefore = offset; }

  const std::string& Name() const { return fName; }

  // 1-based line of `offset` in `subject`; the offsets asked for only grow.
  size_t LineAt(std::string_view subject, size_t offset) {
    fLineFeeds +=
        static_cast<size_t>(std::count(subject.begin() + fCounted, subject.begin() + offset, '\n'));
    fCounted = offset;
    return fLineFeeds + 1;
  }

 private:
  Harvester& fHarvester;
  const std::string& fName;
  size_t fSkipBefore = 0;
  size_t fCounted = 0;
  size_t fLineFeeds = 0;
};

class Harvester {
 public:
  Harvester(const HarvestOptions& options, OutputChannel& output, TFoldedList snapshot,
            bool showProgress)
      : fOptions(options),
        fOutput(output),
        fSnapshot(std::move(snapshot)),
        fProgress(showProgress),
        fLineEnd(options.crlf ? "\r\n" : "\n") {
    ConfigureUrlEngine(fEngine);
    if (options.havePattern) fEngine.SetExpression(options.pattern);
    fEngine.Compile();  // a pattern error ends the run before anything is read
    fChunkSettings.threads = options.threads;
    fChunkSettings.chunkSize = options.chunkSize;
    fChunkSettings.configure = ConfigureUrlEngine;
  }

  void HarvestOperand(const std::string& operand) {
    if (operand == "-") return HarvestStandardInput();
    struct stat status {};
    if (::stat(operand.c_str(), &status) != 0) return Fail(operand, std::strerror(errno));
    if (!S_ISDIR(status.st_mode)) return HarvestFile(operand);
    if (!fOptions.recursive) return Fail(operand, std::strerror(EISDIR));
    WalkFolder(operand);
  }

  void Finish() {
    fProgress.Clear();
    if (fOptions.countOnly) {
      AppendDecimal(fOutput.Buffer(), fFound);
      fOutput.Buffer() += fLineEnd;
    }
    fOutput.Commit();
  }

  int ExitStatus() const {
    if (fFailed) return kExitError;
    return fFound > 0 ? kExitFound : kExitNotFound;
  }

 private:
  friend class FileSink;

  void Fail(const std::string& name, const std::string& reason) {
    fProgress.Clear();
    ReportFailure(name, reason);
    fFailed = true;
  }

  // Folder entries in bytewise name order, depth first. Links met on the way are not followed
  // (a link to a parent would never end); files other than regular ones are passed over.
  void WalkFolder(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return Fail(folder, std::strerror(errno));
    std::vector<std::pair<std::string, unsigned char>> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") entries.emplace_back(std::string(name), entry->d_type);
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) Fail(folder, std::strerror(readError));
    std::sort(entries.begin(), entries.end());
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    for (auto& [name, type] : entries) {
      const std::string path = prefix + name;
      if (type == DT_UNKNOWN) {  // file systems that do not say: ask
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
          Fail(path, std::strerror(errno));
          continue;
        }
        if (S_ISDIR(status.st_mode)) type = DT_DIR;
        if (S_ISREG(status.st_mode)) type = DT_REG;
      }
      if (type == DT_DIR) WalkFolder(path);
      if (type == DT_REG) HarvestFile(path);
    }
  }

  void HarvestFile(const std::string& fileName) {
    std::string subject;
    try {
      subject = ReadSubjectText(fileName);
    } catch (const EFileError& error) {
      return Fail(fileName, error.Reason().message());
    } catch (const std::bad_alloc&) {
      return Fail(fileName, "out of memory");
    }
    HarvestText(fileName, std::move(subject));
  }

  void HarvestStandardInput() {
    std::string subject;
    try {
      subject = ReadSubjectOfStandardInput();
    } catch (const std::system_error& error) {
      return Fail(kStandardInputName, error.code().message());
    } catch (const std::bad_alloc&) {
      return Fail(kStandardInputName, "out of memory");
    }
    HarvestText(kStandardInputName, std::move(subject));
  }

  void HarvestText(const std::string& name, std::string&& subject) {
    fBytes += subject.size();
    ++fFiles;
    FileSink sink(*this, name);
    try {
      if (MayUseThreads(subject)) {
        HarvestBigText(sink, std::move(subject));
      } else {
        HarvestSubject(fEngine, std::move(subject), fSnapshot, sink);
      }
    } catch (const EPatternError& error) {
      fEngine.SetInputString(std::string());
      Fail(name, "error " + std::to_string(error.Code) + ": " + error.Message());
    } catch (const std::bad_alloc&) {
      fEngine.SetInputString(std::string());
      Fail(name, "out of memory");
    }
    fProgress.Poll(fFiles, fBytes, fFound);
  }

  // The fixed pattern takes neither CR nor LF, so a big subject can be cut after line ends and
  // its chunks harvested side by side (ChunkedHarvest.h); -e patterns might span lines.
  bool MayUseThreads(const std::string& subject) const {
    return !fOptions.havePattern && fChunkSettings.threads > 1 &&
           subject.size() >= 4 * fChunkSettings.chunkSize;
  }

  // Threads pay only where the search is slow: each chunk is copied for its engine, and a text
  // with few matches (HTML: about one in 13 KB) is searched at about the speed of that copy, while
  // a match costs as much as a kilobyte of search. So the first chunk is harvested here; from a
  // text with fewer than one match per KiB in it the rest goes on in one pass over the whole text
  // (its first chunk searched again, its addresses not printed twice), from a denser one in
  // chunks. Counting, not timing, keeps the choice the same from run to run.
  void HarvestBigText(FileSink& sink, std::string&& subject) {
    const size_t probeEnd = LineAlignedEnd(subject, 0, fChunkSettings.chunkSize);
    if (probeEnd > 2 * fChunkSettings.chunkSize) {
      // A first line of megabytes (the 10,000,000 slashes): no text of dense addresses, and
      // searching it twice would cost more than any thread could win.
      HarvestSubject(fEngine, std::move(subject), fSnapshot, sink);
      return;
    }
    const unsigned long long matchesBefore = fMatches;
    HarvestSubject(fEngine, subject.substr(0, probeEnd), fSnapshot, sink);
    if ((fMatches - matchesBefore) * kBytesPerMatchForThreads < probeEnd) {
      sink.SkipBefore(probeEnd);
      HarvestSubject(fEngine, std::move(subject), fSnapshot, sink);
      return;
    }
    HarvestInChunks(
        subject, probeEnd, fSnapshot, fChunkSettings,
        [&](std::string_view address, size_t offset) { Accept(sink, subject, address, offset); },
        [&] { fProgress.Poll(fFiles, fBytes, fFound); });
  }

  void BeforeMatch() {
    if ((++fMatches & 1023) == 0) fProgress.Poll(fFiles, fBytes, fFound);
  }

  // `subject` is the whole subject text the address was found in.
  void Accept(FileSink& sink, std::string_view subject, std::string_view address, size_t offset) {
    if (fOptions.unique && fSeen.Contains(address)) return;
    ++fFound;
    if (!fOptions.countOnly) Print(sink, subject, address, offset);
    if (fOptions.unique) fSeen.Add(std::string(address));
  }

  void Print(FileSink& sink, std::string_view subject, std::string_view address, size_t offset) {
    std::string& out = fOutput.Buffer();
    const bool needLine = fOptions.json || fOptions.lineNumbers;
    const size_t line = needLine ? sink.LineAt(subject, offset) : 0;
    const std::string& name = sink.Name();
    if (fOptions.json) {
      out += "{\"file\":";
      text::AppendJsonString(out, name);
      out += ",\"line\":";
      AppendDecimal(out, line);
      out += ",\"offset\":";
      AppendDecimal(out, offset);
      out += ",\"address\":";
      text::AppendJsonString(out, address);
      out += '}';
    } else {
      if (fOptions.fileNames) {
        out += name;
        out += ':';
      }
      if (fOptions.lineNumbers) {
        AppendDecimal(out, line);
        out += ':';
      }
      out += address;
    }
    out += fLineEnd;
    fOutput.MaybeFlush();
  }

  const HarvestOptions& fOptions;
  OutputChannel& fOutput;
  TPatternEngine fEngine;
  TFoldedList fSnapshot;
  TFoldedList fSeen;  // what --unique has printed
  ProgressLine fProgress;
  ChunkedHarvestSettings fChunkSettings;
  const char* fLineEnd;
  size_t fFiles = 0;
  unsigned long long fBytes = 0;
  unsigned long long fFound = 0;
  unsigned long long fMatches = 0;  // every match the engine found, kept or not
  bool fFailed = false;
};

void FileSink::BeforeMatch() {
  fHarvester.BeforeMatch();
}

void FileSink::Accept(std::string address, size_t offset) {
  if (offset < fSkipBefore) return;
  fHarvester.Accept(*this, fHarvester.fEngine.InputString(), address, offset);
}

// The saved list of --list, read as the window reads a list file. Throws EFileError.
TFoldedList LoadSnapshot(const std::string& fileName) {
  if (fileName.empty()) return TFoldedList();
  TStringList list;
  list.LoadFromFile(fileName);
  return TFoldedList(list);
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
  const bool showProgress = ::isatty(2) && (options.countOnly || !output->IsTerminal());
  Harvester harvester(options, *output, std::move(snapshot), showProgress);
  try {
    for (const std::string& operand : options.operands) harvester.HarvestOperand(operand);
    harvester.Finish();
  } catch (const EOutputClosed&) {
    return harvester.ExitStatus();
  }
  return harvester.ExitStatus();
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe then shows as EPIPE on write, which ends the run quietly.
  std::signal(SIGPIPE, SIG_IGN);
  // Buffers of a few MiB (a file, a piece of one) come and go many times in a run: kept in the
  // heap, they are reused instead of being mapped and faulted in afresh each time.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const HarvestOptions options = ParseHarvestOptions(argc, argv);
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
