// velloran-pdf-reader: poppler reads one PDF and sends its pages' texts back, in page order.
//
// TPdfPages starts it as `velloran-pdf-reader PARENT`, with the document (a regular file, read from
// its start) as standard input and a pipe to the parent as standard output; standard error is
// /dev/null. Each page goes out as a record (PdfRecords.h): its text as poppler extracts it for a
// reader, in reading order, then the URI of each link annotation on the page whose address the
// text does not already show, one per line. Several pages are extracted side by side on helper
// threads. A document that cannot be opened is one failure record with the reason. The parent
// watches the time this process spends; its address space is limited here, so a document that
// would take all memory ends only this process.
#include <fcntl.h>
#include <poppler.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "PdfRecords.h"

namespace {

constexpr int kDocument = STDIN_FILENO;
constexpr int kRecords = STDOUT_FILENO;
// What the reader may map beyond what it held when it started: poppler's copy of a page's
// objects and text, several pages at once.
constexpr uint64_t kReaderMemory = uint64_t{2} << 30;

// The reason a document cannot be read, named to the parent.
class EUnreadable : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// poppler reports what it finds wrong in a document (and mostly repairs) through GLib's log, in
// its own domain; the reason a document cannot be read is named by the parent instead.
void QuietenPoppler() {
  g_log_set_handler(
      "Poppler",
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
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
// gets a copy of the file's (poppler reads a regular file by offsets, so the copies may share
// one). Throws EUnreadable with the reason when no document can be made.
PopplerDocument* OpenDocument() {
  const int own = ::fcntl(kDocument, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw std::system_error(errno, std::system_category());
  GError* error = nullptr;
  PopplerDocument* document = poppler_document_new_from_fd(own, nullptr, &error);
  if (document) return document;
  const std::string reason = OpenFailure(error);
  if (error) g_error_free(error);
  throw EUnreadable(reason);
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
  TPageTexts(PopplerDocument* document, int pages) : fDocument(document), fPages(pages) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int helpers = std::min({static_cast<int>(cores) - 1, kMostHelpers, pages - 1});
    for (int i = 0; i < helpers; ++i) {
      try {
        fHelpers.emplace_back([this] { Help(); });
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

  void Help() {
    PopplerDocument* document = nullptr;
    try {
      document = OpenDocument();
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

bool Send(TRecord kind, int page, std::string_view bytes) {
  const TRecordHead head{kind, static_cast<uint32_t>(page), bytes.size()};
  return WriteAll(kRecords, &head, sizeof head) && WriteAll(kRecords, bytes.data(), bytes.size());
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

void LimitMemory() {
  const uint64_t most = MappedBytes() + kReaderMemory;
  const rlimit memory{most, most};
  ::setrlimit(RLIMIT_AS, &memory);
}

// Sends every page; false when the parent stopped reading.
bool SendPages(PopplerDocument* document) {
  const int pages = poppler_document_get_n_pages(document);
  TPageTexts texts(document, pages);
  for (int page = 0; page < pages; ++page) {
    const std::optional<std::string> text = texts.Take(page);
    if (!(text ? Send(TRecord::kPage, page, *text) : Send(TRecord::kMissing, page, {})))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PARENT-PID < FILE.pdf (started by velloran-harvest)\n",
                 argv[0]);
    return 2;
  }
  // The reader ends with the process that started it, however that ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(std::strtol(argv[1], nullptr, 10))) return 1;
  try {
    LimitMemory();
    QuietenPoppler();
    PopplerDocument* document = nullptr;
    try {
      document = OpenDocument();
    } catch (const EUnreadable& error) {
      return Send(TRecord::kFailure, 0, error.what()) ? 0 : 1;
    }
    const bool sent = SendPages(document);
    g_object_unref(document);
    return sent ? 0 : 1;
  } catch (...) {
    return 1;
  }
}
