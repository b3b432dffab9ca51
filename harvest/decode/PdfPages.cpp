// PDF pages through poppler's GLib interface (see PdfPages.h).
#include "PdfPages.h"

#include <fcntl.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The pages' texts, extracted ahead of the harvest by helper threads side by side, each with a
// document of its own (one poppler document is not for several threads), at most kAhead pages
// beyond the one being harvested; the harvesting thread extracts a page itself when no helper has
// taken it yet. So the pages come out in order, and memory follows kAhead pages' texts.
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

  // The text of page `index` (pages are taken in order), or nothing: see PageText.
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
      if (fNextClaim <= index) {
        fNextClaim = index + 1;
        lock.unlock();
        return PageText(fDocument, index);
      }
      fChanged.wait(lock);
    }
  }

 private:
  static constexpr int kMostHelpers = 3;
  static constexpr int kAhead = 64;

  struct Slot {
    std::optional<std::string> text;
    std::exception_ptr error;
  };

  void Help(const TFileDescriptor& file) {
    PopplerDocument* document = nullptr;
    try {
      document = OpenDocument(file);
    } catch (...) {
      return;  // the harvesting thread's document opened: it reads every page itself
    }
    std::unique_lock lock(fMutex);
    for (;;) {
      fChanged.wait(
          lock, [&] { return fStopped || fNextClaim >= fPages || fNextClaim < fTaking + kAhead; });
      if (fStopped || fNextClaim >= fPages) break;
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
    lock.unlock();
    g_object_unref(document);
  }

  PopplerDocument* fDocument;
  const int fPages;
  std::vector<std::thread> fHelpers;
  std::mutex fMutex;
  std::condition_variable fChanged;
  int fNextClaim = 0;  // the first page no thread has taken yet
  int fTaking = 0;     // the page being harvested
  std::map<int, Slot> fDone;
  bool fStopped = false;
};

class TPdfPages : public IDocumentParts {
 public:
  TPdfPages(IByteSource& source, int fd, size_t consumed)
      : fFile(DocumentFile(source, fd, consumed)) {
    QuietenPoppler();
    fDocument = OpenDocument(*fFile);
    fPages = poppler_document_get_n_pages(fDocument);
    fTexts = std::make_unique<TPageTexts>(*fFile, fDocument, fPages);
  }
  ~TPdfPages() override {
    fTexts.reset();
    g_object_unref(fDocument);
  }
  TPdfPages(const TPdfPages&) = delete;
  TPdfPages& operator=(const TPdfPages&) = delete;

  bool Next(TDocumentText& text) override {
    for (; fPage < fPages; ++fPage) {
      std::optional<std::string> page = fTexts->Take(fPage);
      if (!page) {
        ++fMissing;
        continue;
      }
      fData = std::make_unique<TStringSource>(std::move(*page));
      text = {"page " + std::to_string(++fPage), true};
      return true;
    }
    if (fPages == 0 && !std::exchange(fNamed, true))
      throw EInputError("damaged PDF: no page of it could be found");
    if (fMissing > 0 && !std::exchange(fNamed, true))
      throw EInputError("damaged PDF: " + std::to_string(fMissing) + " of its " +
                        std::to_string(fPages) + " pages could not be read");
    return false;
  }
  IByteSource& Data() override { return *fData; }

 private:
  std::unique_ptr<TFileDescriptor> fFile;
  PopplerDocument* fDocument = nullptr;
  std::unique_ptr<TPageTexts> fTexts;
  int fPages = 0;
  int fPage = 0;
  int fMissing = 0;
  bool fNamed = false;  // the damage was reported
  std::unique_ptr<IByteSource> fData;
};

}  // namespace

std::unique_ptr<IDocumentParts> MakePdfPages(IByteSource& source, int fd, size_t consumed) {
  return std::make_unique<TPdfPages>(source, fd, consumed);
}
