// PDF pages through poppler's GLib interface (see PdfPages.h).
#include "PdfPages.h"

#include <fcntl.h>
#include <poll.h>
#include <poppler.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ByteSources.h"

namespace {

// poppler reports what it finds wrong in a document (and mostly repairs) through GLib's log, in
// its own domain; the reason a document cannot be read is named by the caller instead.
void QuietenPoppler() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler(
        "Poppler",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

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

std::string OpenFailure(const GError* error) {
  if (error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED)
    return "encrypted PDF that needs a password, not read";
  if (error && error->domain == G_FILE_ERROR) return std::string("PDF not read: ") + error->message;
  return "damaged PDF, not read: no document could be made of it";
}

// Whether `text` holds `uri` as a whole address: followed by its end, a space, or punctuation
// that closes a sentence or a bracket.
bool HoldsAddress(std::string_view text, std::string_view uri) {
  constexpr std::string_view kAfterAddress = " \t\r\n.,;:!?)]}>'\"";
  for (size_t at = text.find(uri); at != std::string_view::npos; at = text.find(uri, at + 1)) {
    const size_t end = at + uri.size();
    if (end == text.size() || kAfterAddress.find(text[end]) != std::string_view::npos) return true;
  }
  return false;
}

// poppler owns the descriptor it is given, and closes it also when it fails; so each document
// gets a copy of the file's. Throws EInputError with the reason when no document can be made.
PopplerDocument* OpenDocument(const TFileDescriptor& file) {
  const int own = ::fcntl(file.Get(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw std::system_error(errno, std::system_category());
  GError* error = nullptr;
  PopplerDocument* document = poppler_document_new_from_fd(own, nullptr, &error);
  if (document) return document;
  const std::string reason = OpenFailure(error);
  if (error) g_error_free(error);
  throw EInputError(reason);
}

// The text of page `index`, then the URIs of its links that the text does not show; nothing when
// the page tree promised the page but does not hold it.
std::optional<std::string> PageText(PopplerDocument* document, int index) {
  PopplerPage* page = poppler_document_get_page(document, index);
  if (!page) return std::nullopt;
  std::string text;
  if (char* extracted = poppler_page_get_text(page)) {
    text = extracted;
    g_free(extracted);
  }
  std::string links;
  GList* mapping = poppler_page_get_link_mapping(page);
  for (GList* item = mapping; item; item = item->next) {
    const auto* link = static_cast<PopplerLinkMapping*>(item->data);
    if (!link->action || link->action->type != POPPLER_ACTION_URI || !link->action->uri.uri)
      continue;
    const std::string_view uri = link->action->uri.uri;
    if (HoldsAddress(text, uri)) continue;
    links.append(uri);
    links += '\n';
  }
  poppler_page_free_link_mapping(mapping);
  g_object_unref(page);
  if (!links.empty() && !text.empty() && !text.ends_with('\n')) text += '\n';
  return text + links;
}

// The pages' texts, extracted ahead by helper threads side by side, each with a document of its
// own (one poppler document is not for several threads), at most kAhead pages beyond the one being
// taken; the taking thread extracts a page itself when no helper has claimed it yet. So the pages
// come out in order, and memory follows kAhead pages' texts.
class TPageTexts {
 public:
  TPageTexts(const TFileDescriptor& file, PopplerDocument* document, int pages)
      : fDocument(document), fPages(pages) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int helpers = std::min({static_cast<int>(cores) - 1, kMostHelpers, pages - 1});
    for (int i = 0; i < helpers; ++i) {
      try {
        fHelpers.emplace_back([this, &file] { Help(file); });
      } catch (const std::system_error&) {
        break;  // no more threads: the pages are extracted here
      }
    }
  }
  ~TPageTexts() {
    {
      std::lock_guard lock(fMutex);
      fStopped = true;
    }
    fChanged.notify_all();
    for (std::thread& helper : fHelpers) helper.join();
  }
  TPageTexts(const TPageTexts&) = delete;
  TPageTexts& operator=(const TPageTexts&) = delete;

  // The text of page `index` (pages are taken in order), or nothing: see PageText. While it is not
  // ready, the taking thread extracts the next page no thread has claimed, as a helper does.
  std::optional<std::string> Take(int index) {
    std::unique_lock lock(fMutex);
    fTaking = index;
    fChanged.notify_all();
    for (;;) {
      if (const auto done = fDone.find(index); done != fDone.end()) {
        Slot slot = std::move(done->second);
        fDone.erase(done);
        if (slot.error) std::rethrow_exception(slot.error);
        return std::move(slot.text);
      }
      if (MayClaim()) {
        ExtractNext(fDocument, lock);
      } else {
        fChanged.wait(lock);
      }
    }
  }

 private:
  static constexpr int kMostHelpers = 3;
  static constexpr int kAhead = 64;

  struct Slot {
    std::optional<std::string> text;
    std::exception_ptr error;
  };

  // Whether a page is left to claim within the window (under the lock).
  bool MayClaim() const { return fNextClaim < fPages && fNextClaim < fTaking + kAhead; }

  // Claims the next page and extracts it with `document`, the lock let go meanwhile.
  void ExtractNext(PopplerDocument* document, std::unique_lock<std::mutex>& lock) {
    const int index = fNextClaim++;
    lock.unlock();
    Slot slot;
    try {
      slot.text = PageText(document, index);
    } catch (...) {
      slot.error = std::current_exception();
    }
    lock.lock();
    fDone.emplace(index, std::move(slot));
    fChanged.notify_all();
  }

  void Help(const TFileDescriptor& file) {
    PopplerDocument* document = nullptr;
    try {
      document = OpenDocument(file);
    } catch (...) {
      return;  // the taking thread's document opened: it reads every page itself
    }
    std::unique_lock lock(fMutex);
    for (;;) {
      fChanged.wait(lock, [&] { return fStopped || fNextClaim >= fPages || MayClaim(); });
      if (fStopped || fNextClaim >= fPages) break;
      ExtractNext(document, lock);
    }
    lock.unlock();
    g_object_unref(document);
  }

  PopplerDocument* fDocument;
  const int fPages;
  std::vector<std::thread> fHelpers;
  std::mutex fMutex;
  std::condition_variable fChanged;
  int fNextClaim = 0;  // the first page no thread has taken yet
  int fTaking = 0;     // the page being taken
  std::map<int, Slot> fDone;
  bool fStopped = false;
};

// --- The reader process
// ------------------------------------------------------------------------------------
// poppler reads the document in a child process of its own, which sends the pages' texts back in
// page order through a pipe, as records. So a document that would hold poppler forever (forms that
// draw each other twice over, to a depth of sixty: 2^60 drawings) or make it take all memory, or
// crash it, ends only itself: the child's address space is limited, and it is stopped once it has
// spent kPageCpuSeconds of processor time without finishing a page.

enum class TRecord : uint32_t {
  kPage,     // the page's text follows
  kMissing,  // the page tree promised the page but does not hold it
  kFailure,  // the document cannot be read: the reason follows
};

struct TRecordHead {
  TRecord kind;
  uint32_t page;
  uint64_t size;
};

constexpr int kPageCpuSeconds = 10;
// A reader forked while another thread held a lock it needs (the allocator's, say) waits for ever
// without spending processor time: one that has sent nothing and spent none for this long is
// started again, at most kReaderStarts times in all.
constexpr int kStuckSeconds = 5;
constexpr int kReaderStarts = 3;
// What the reader may map beyond what the process held when it started: poppler's copy of a
// page's objects and text, several pages at once.
constexpr uint64_t kReaderMemory = uint64_t{2} << 30;

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool Send(int fd, TRecord kind, int page, std::string_view bytes) {
  const TRecordHead head{kind, static_cast<uint32_t>(page), bytes.size()};
  return WriteAll(fd, &head, sizeof head) && WriteAll(fd, bytes.data(), bytes.size());
}

// The process's mapped bytes now, from /proc/self/statm (in pages).
uint64_t MappedBytes() {
  unsigned long long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What the child takes over from its parent and must not use: the standard channels (poppler
// writes there when it runs out of memory, GLib when asked to by its environment), and the
// parent's signal handlers (the removal of -o's temporary file is the parent's to do).
void LeaveTheParentsWorld(pid_t parent) {
  // The reader ends with its parent, however the parent ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int channel = 0; channel <= 2 && nothing >= 0; ++channel) ::dup2(nothing, channel);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
      std::signal(signal, SIG_DFL);
  }
}

// The child: reads the document and sends its pages, then ends without running anything of the
// parent's (no atexit handlers, no flush of its buffers).
[[noreturn]] void RunReader(const TFileDescriptor& file, int out, pid_t parent) {
  int status = 1;
  try {
    LeaveTheParentsWorld(parent);
    const rlimit memory{MappedBytes() + kReaderMemory, MappedBytes() + kReaderMemory};
    ::setrlimit(RLIMIT_AS, &memory);
    QuietenPoppler();
    PopplerDocument* document = nullptr;
    try {
      document = OpenDocument(file);
    } catch (const EInputError& error) {
      Send(out, TRecord::kFailure, 0, error.what());
      ::_exit(0);
    }
    const int pages = poppler_document_get_n_pages(document);
    {
      TPageTexts texts(file, document, pages);
      bool open = true;
      for (int page = 0; page < pages && open; ++page) {
        const std::optional<std::string> text = texts.Take(page);
        open =
            text ? Send(out, TRecord::kPage, page, *text) : Send(out, TRecord::kMissing, page, {});
      }
    }
    g_object_unref(document);
    status = 0;
  } catch (...) {
  }
  ::_exit(status);
}

class TPdfPages : public IDocumentParts {
 public:
  TPdfPages(IByteSource& source, int fd, size_t consumed)
      : fFile(DocumentFile(source, fd, consumed)) {
    StartReader();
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
    }
  }
  IByteSource& Data() override {
    if (!fData) fData = fOpen();
    return *fData;
  }

 private:
  void StartReader() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category());
    TFileDescriptor in(ends[0]), out(ends[1]);
    const pid_t parent = ::getpid();
    fReader = ::fork();
    if (fReader < 0) throw std::system_error(errno, std::system_category());
    if (fReader == 0) RunReader(*fFile, out.Get(), parent);
    fIn = in.Release();
    ++fStarts;
    fHeard = false;
    fIdleCpu = -1;
  }

  // A reader that has sent nothing and spent no processor time for kStuckSeconds is stuck on a
  // lock it inherited: it is ended and started again.
  bool RestartedAStuckReader(double cpuSeconds) {
    if (fHeard) return false;
    const auto now = std::chrono::steady_clock::now();
    if (cpuSeconds != fIdleCpu) {
      fIdleCpu = cpuSeconds;
      fIdleSince = now;
      return false;
    }
    if (now - fIdleSince < std::chrono::seconds(kStuckSeconds)) return false;
    ::kill(fReader, SIGKILL);
    Reap();
    ::close(fIn);
    fIn = -1;
    if (fStarts >= kReaderStarts) {
      fEnded = true;
      throw EInputError("poppler's reader stopped before reading the PDF");
    }
    StartReader();
    return true;
  }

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
      fHeard = true;
    }
    return true;
  }

  void CheckTheReadersTime() {
    clockid_t clock;
    timespec spent{};
    if (::clock_getcpuclockid(fReader, &clock) != 0 || ::clock_gettime(clock, &spent) != 0) return;
    const double seconds = static_cast<double>(spent.tv_sec) + spent.tv_nsec / 1e9;
    if (RestartedAStuckReader(seconds)) return;
    if (fCpuAtLastRecord < 0) fCpuAtLastRecord = seconds;
    if (seconds - fCpuAtLastRecord < kPageCpuSeconds) return;
    ::kill(fReader, SIGKILL);
    Reap();
    fEnded = true;
    throw EInputError(NotReadFrom(fPages + 1) + "poppler spent more than " +
                      std::to_string(kPageCpuSeconds) + " s of processor time on it");
  }

  static std::string NotReadFrom(int page) {
    return "PDF not read from page " + std::to_string(page) + " on: ";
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

  std::unique_ptr<TFileDescriptor> fFile;
  pid_t fReader = -1;
  int fIn = -1;  // the reader's records
  double fCpuAtLastRecord = -1;
  int fStarts = 0;      // readers started for this document
  bool fHeard = false;  // the current reader has sent something
  double fIdleCpu = -1;
  std::chrono::steady_clock::time_point fIdleSince;
  int fPages = 0;  // pages received, given or missing
  int fMissing = 0;
  bool fEnded = false;
  TTextOpener fOpen;  // the current page's
  std::unique_ptr<IByteSource> fData;
};

}  // namespace

std::unique_ptr<IDocumentParts> MakePdfPages(IByteSource& source, int fd, size_t consumed) {
  return std::make_unique<TPdfPages>(source, fd, consumed);
}
