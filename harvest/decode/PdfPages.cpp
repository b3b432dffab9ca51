// PDF pages from velloran-pdf-reader, a program of its own that runs poppler (see PdfPages.h).
#include "PdfPages.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ByteSources.h"
#include "PdfRecords.h"

extern char** environ;

namespace {

// A reader is stopped once it has spent kPageCpuSeconds of processor time without finishing a
// page (forms that draw each other twice over, to a depth of sixty, are 2^60 drawings), or once it
// has sent nothing and spent no processor time for kStuckSeconds (blocked for good: a page
// needs processor time to come out).
constexpr int kPageCpuSeconds = 10;
constexpr int kStuckSeconds = 20;
// No page text comes near this: the reader cannot map more than 2 GiB.
constexpr uint64_t kMostRecordBytes = uint64_t{4} << 30;

// The document as a file poppler can seek in: the regular file itself when the document starts at
// its beginning, else a copy.
std::unique_ptr<TFileDescriptor> DocumentFile(IByteSource& source, int fd, size_t consumed) {
  struct stat status {};
  if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      ::lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(consumed)) {
    auto own = std::make_unique<TFileDescriptor>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (own->Get() >= 0) return own;
  }
  return SpoolToTemporaryFile(source);
}

// The folder of the program or shared library that holds this code: the tools' folder, or the
// Python package's.
std::filesystem::path FolderOfThisCode() {
  Dl_info info{};
  link_map* object = nullptr;
  std::error_code error;
  if (::dladdr1(reinterpret_cast<void*>(&FolderOfThisCode), &info,
                reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) != 0 &&
      object && object->l_name && object->l_name[0] != '\0')
    return std::filesystem::canonical(object->l_name, error).parent_path();
  return std::filesystem::canonical("/proc/self/exe", error).parent_path();  // the program
}

// The reader to start: the one VELLORAN_PDF_READER names, else the first found beside this code,
// in the libexec folder beside the tools' bin folder, then in the libexec folder of the install
// this was built for. Empty when there is none.
std::string FindReader() {
  if (const char* named = std::getenv(kPdfReaderVariable); named && *named) return named;
  std::vector<std::filesystem::path> candidates;
  if (const std::filesystem::path here = FolderOfThisCode(); !here.empty()) {
    candidates.push_back(here / kPdfReaderName);
    candidates.push_back(here.parent_path() / "libexec" / "velloran" / kPdfReaderName);
  }
  candidates.push_back(std::filesystem::path(VELLORAN_LIBEXEC_DIR) / kPdfReaderName);
  for (const auto& candidate : candidates)
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  return {};
}

const std::string& Reader() {
  static const std::string reader = FindReader();
  return reader;
}

// Starts the reader on `document`, its records coming out of `records`; its id. Throws
// EInputError when it cannot be started.
pid_t SpawnReader(int document, int records) {
  const std::string& reader = Reader();
  if (reader.empty())
    throw EInputError(std::string("PDF not read: its reader, ") + kPdfReaderName +
                      ", is not installed");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, document, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, records, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The calling thread's blocked signals are its own, not the reader's.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const std::string parent = std::to_string(::getpid());
  char* arguments[] = {const_cast<char*>(kPdfReaderName), const_cast<char*>(parent.c_str()),
                       nullptr};
  pid_t id = -1;
  const int failed = ::posix_spawn(&id, reader.c_str(), &actions, &attributes, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0)
    throw EInputError("PDF not read: its reader " + reader +
                      " could not be started: " + std::system_category().message(failed));
  return id;
}

class TPdfPages : public IDocumentParts {
 public:
  TPdfPages(IByteSource& source, int fd, size_t consumed) {
    const std::unique_ptr<TFileDescriptor> file = DocumentFile(source, fd, consumed);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category());
    TFileDescriptor in(ends[0]), out(ends[1]);
    fReader = SpawnReader(file->Get(), out.Get());
    fIn = in.Release();
    fLastProgress = std::chrono::steady_clock::now();
  }
  ~TPdfPages() override {
    if (fIn >= 0) ::close(fIn);
    if (fReader > 0) {
      ::kill(fReader, SIGKILL);  // still reading when the harvest stopped early
      Reap();
    }
  }
  TPdfPages(const TPdfPages&) = delete;
  TPdfPages& operator=(const TPdfPages&) = delete;

  bool Next(TDocumentText& text) override {
    for (;;) {
      TRecordHead head{};
      if (!Receive(&head, sizeof head)) return Ended();
      if (head.size > kMostRecordBytes) {
        Stop();
        throw EInputError(NotReadFrom(fPages + 1) + "its reader sent a record of " +
                          std::to_string(head.size) + " bytes");
      }
      std::string bytes(head.size, '\0');
      if (!Receive(bytes.data(), bytes.size())) return Ended();
      fPages = head.page + 1;
      switch (head.kind) {
        case TRecord::kPage:
          // Held whole: the pipeline's workers search pages side by side.
          text = {"page " + std::to_string(fPages), true};
          text.sizeHint = bytes.size();
          text.open = [page = std::make_shared<const std::string>(std::move(bytes))] {
            return std::make_unique<TStringSource>(*page);
          };
          fOpen = text.open;
          fData.reset();
          return true;
        case TRecord::kMissing:
          ++fMissing;
          continue;
        case TRecord::kFailure:
          fEnded = true;
          throw EInputError(bytes);
      }
      Stop();
      throw EInputError(NotReadFrom(fPages) + "its reader sent a record of no known kind");
    }
  }
  IByteSource& Data() override {
    if (!fData) fData = fOpen();
    return *fData;
  }

 private:
  // Reads exactly `size` bytes from the reader; false at the end of its output. Throws
  // EInputError once the reader has spent too long on one page.
  bool Receive(void* into, size_t size) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
      pollfd ready{fIn, POLLIN, 0};
      const int polled = ::poll(&ready, 1, 1000);
      if (polled < 0 && errno != EINTR) throw std::system_error(errno, std::system_category());
      if (polled <= 0) {
        CheckTheReadersTime();
        continue;
      }
      const ssize_t got = ::read(fIn, bytes, size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::system_category());
      if (got == 0) return false;
      bytes += got;
      size -= static_cast<size_t>(got);
      fCpuAtLastRecord = -1;
      fLastProgress = std::chrono::steady_clock::now();
    }
    return true;
  }

  void CheckTheReadersTime() {
    clockid_t clock;
    timespec spent{};
    if (::clock_getcpuclockid(fReader, &clock) != 0 || ::clock_gettime(clock, &spent) != 0) return;
    const double seconds = static_cast<double>(spent.tv_sec) + spent.tv_nsec / 1e9;
    const auto now = std::chrono::steady_clock::now();
    if (seconds != fCpuSeen) {
      fCpuSeen = seconds;
      fLastProgress = now;
    } else if (now - fLastProgress >= std::chrono::seconds(kStuckSeconds)) {
      Stop();
      throw EInputError(NotReadFrom(fPages + 1) + "its reader did nothing for " +
                        std::to_string(kStuckSeconds) + " s");
    }
    if (fCpuAtLastRecord < 0) fCpuAtLastRecord = seconds;
    if (seconds - fCpuAtLastRecord < kPageCpuSeconds) return;
    Stop();
    throw EInputError(NotReadFrom(fPages + 1) + "poppler spent more than " +
                      std::to_string(kPageCpuSeconds) + " s of processor time on it");
  }

  static std::string NotReadFrom(int page) {
    return "PDF not read from page " + std::to_string(page) + " on: ";
  }

  // Ends the reader, which is given up on.
  void Stop() {
    ::kill(fReader, SIGKILL);
    Reap();
    fEnded = true;
  }

  // Waits for the reader to end; its status, or -1.
  int Reap() {
    int status = -1;
    while (::waitpid(fReader, &status, 0) < 0 && errno == EINTR) {
    }
    fReader = -1;
    return status;
  }

  // The reader's output ended: after its last page, or early.
  bool Ended() {
    if (fEnded) return false;
    fEnded = true;
    const int status = Reap();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      const bool memory = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
      throw EInputError(NotReadFrom(fPages + 1) +
                        (memory ? "poppler ran out of memory" : "poppler failed"));
    }
    if (fPages == 0) throw EInputError("damaged PDF: no page of it could be found");
    if (fMissing > 0)
      throw EInputError("damaged PDF: " + std::to_string(fMissing) + " of its " +
                        std::to_string(fPages) + " pages could not be read");
    return false;
  }

  pid_t fReader = -1;
  int fIn = -1;  // the reader's records
  double fCpuAtLastRecord = -1;
  double fCpuSeen = -1;  // the reader's processor time when last looked at
  std::chrono::steady_clock::time_point fLastProgress;  // when it last sent or spent anything
  int fPages = 0;                                       // pages received, given or missing
  int fMissing = 0;
  bool fEnded = false;
  TTextOpener fOpen;  // the current page's
  std::unique_ptr<IByteSource> fData;
};

}  // namespace

std::unique_ptr<IDocumentParts> MakePdfPages(IByteSource& source, int fd, size_t consumed) {
  return std::make_unique<TPdfPages>(source, fd, consumed);
}
