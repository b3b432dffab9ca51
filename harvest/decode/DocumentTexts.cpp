// The decoding stage: recognition, then the texts of a document (see DocumentTexts.h).
#include "DocumentTexts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ByteSources.h"
#include "HarvestPipeline.h"
#include "MailParts.h"
#include "MarkupReferences.h"
#include "PdfPages.h"
#include "StringEscapes.h"
#include "TextFilter.h"
#include "WarcRecords.h"

namespace {

std::unique_ptr<ITextFilter> FilterFor(TDocumentKind kind) {
  switch (kind) {
    case TDocumentKind::kHtml:
      return std::make_unique<TMarkupReferences>(TMarkupReferences::TDialect::kHtml);
    case TDocumentKind::kXml:
      return std::make_unique<TMarkupReferences>(TMarkupReferences::TDialect::kXml);
    case TDocumentKind::kJson:
      return std::make_unique<TStringEscapes>(TStringEscapes::TSyntax::kJson);
    default:
      return nullptr;
  }
}

// The filters of a document that is one text (none for plain text).
std::vector<std::unique_ptr<ITextFilter>> FiltersFor(TDocumentKind kind) {
  std::vector<std::unique_ptr<ITextFilter>> filters;
  if (auto filter = FilterFor(kind)) filters.push_back(std::move(filter));
  return filters;
}

}  // namespace

TDocumentTexts::TDocumentTexts(IByteSource& source, int fd, bool openArchives,
                               IWorkAhead* workAhead)
    : fSource(source), fFd(fd), fOpenArchives(openArchives), fWorkAhead(workAhead) {}

TDocumentTexts::~TDocumentTexts() = default;

// Reads until the first bytes tell the kind; a pipe's writer may be slow, so no more is asked for
// than the decision needs.
void TDocumentTexts::Recognise() {
  constexpr size_t kPiece = 4096;
  bool ended = false;
  for (;;) {
    fKind = RecogniseDocument(fHead, ended);
    if (fKind != TDocumentKind::kUndecided) break;
    const size_t had = fHead.size();
    fHead.resize(had + kPiece);
    const size_t got = fSource.Read(fHead.data() + had, kPiece);
    fHead.resize(had + got);
    ended = got == 0;
  }
  fHeadThenRest = std::make_unique<TPrefixedSource>(fHead, fSource);
}

bool TDocumentTexts::Next(TDocumentText& text) {
  if (fKind == TDocumentKind::kUndecided) {
    Recognise();
    if (fKind == TDocumentKind::kMail || fKind == TDocumentKind::kMbox)
      fParts = MakeMailParts(*fHeadThenRest, fFd, fHead.size(), fKind == TDocumentKind::kMbox,
                             fOpenArchives, fWorkAhead);
    if (fKind == TDocumentKind::kPdf) fParts = MakePdfPages(*fHeadThenRest, fFd, fHead.size());
    if (fKind == TDocumentKind::kWarc) fParts = MakeWarcRecords(*fHeadThenRest, true);
  }
  if (fParts) return fParts->Next(text);
  if (fGiven) return false;
  fGiven = true;
  text = {std::string(), FilterFor(fKind) != nullptr};
  text.open = FileOpener(text.sizeHint);
  if (!text.open && text.decoded) text.open = HeldOpener(text.sizeHint);
  fOpen = text.open;
  if (!fOpen && text.decoded) {
    text.wrap = [kind = fKind](std::unique_ptr<IByteSource> raw) -> std::unique_ptr<IByteSource> {
      return std::make_unique<TFilteredSource>(std::move(raw), FiltersFor(kind));
    };
  }
  if (!fOpen) fText = std::make_unique<TFilteredSource>(RawData(), FiltersFor(fKind));
  return true;
}

IByteSource& TDocumentTexts::RawData() {
  if (fParts) throw std::logic_error("the raw bytes of a document's part");
  return fHeldThenRest ? *fHeldThenRest : *fHeadThenRest;
}

// A text of a pipe or an archive member is read on here, while its bytes come without waiting,
// up to kHeldTextLimit: a text that ends within that is held and decoded on a worker like a
// file's. A longer one (or one whose producer is slow, or whose reading fails) is read on by the
// calling thread, the bytes held so far first, and decoded as it comes (on a worker, through the
// text's wrapper, where the pipeline has one), so memory stays bounded either way.
TTextOpener TDocumentTexts::HeldOpener(uint64_t& size) {
  constexpr size_t kHeldTextLimit = size_t{1} << 20;
  constexpr size_t kPiece = size_t{1} << 16;
  constexpr int kWaitMilliseconds = 10;
  auto held = std::make_shared<std::string>();
  std::exception_ptr fault;
  bool ended = false;
  try {
    while (held->size() < kHeldTextLimit && fHeadThenRest->ReadyWithin(kWaitMilliseconds)) {
      const size_t had = held->size();
      held->resize(had + kPiece);
      const size_t got = fHeadThenRest->Read(held->data() + had, kPiece);
      held->resize(had + got);
      if ((ended = got == 0)) break;
    }
  } catch (...) {
    fault = std::current_exception();
  }
  if (ended) {
    size = held->size();
    return [held, kind = fKind]() -> std::unique_ptr<IByteSource> {
      return std::make_unique<TFilteredSource>(std::make_unique<TBorrowedSource>(held, *held),
                                               FiltersFor(kind));
    };
  }
  if (fault) fFailed = std::make_unique<TFailedSource>(fault);
  fHeldThenRest =
      std::make_unique<TPrefixedSource>(std::move(*held), fFailed ? *fFailed : *fHeadThenRest);
  return nullptr;
}

TTextOpener TDocumentTexts::FileOpener(uint64_t& size) const {
  struct stat status {};
  if (fFd < 0 || ::fstat(fFd, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  const off_t place = ::lseek(fFd, 0, SEEK_CUR);
  if (place < static_cast<off_t>(fHead.size())) return nullptr;
  auto file = std::make_shared<const TFileDescriptor>(::fcntl(fFd, F_DUPFD_CLOEXEC, 0));
  if (file->Get() < 0) return nullptr;
  const auto start = static_cast<uint64_t>(place) - fHead.size();
  size = static_cast<uint64_t>(std::max(status.st_size, place)) - start;
  return [file, start, kind = fKind]() -> std::unique_ptr<IByteSource> {
    return std::make_unique<TFilteredSource>(
        std::make_unique<TFileRangeSource>(file, start, UINT64_MAX), FiltersFor(kind));
  };
}

IByteSource& TDocumentTexts::Data() {
  if (fParts) return fParts->Data();
  if (!fText) fText = fOpen();
  return *fText;
}

std::unique_ptr<ITextFilter> MakeDecoderFor(TDocumentKind kind) {
  return FilterFor(kind);
}

namespace {

// The pipeline's workers, for the work a document does ahead of its texts.
class TPipelineWorkAhead : public IWorkAhead {
 public:
  explicit TPipelineWorkAhead(THarvestPipeline& pipeline) : fPipeline(pipeline) {}
  unsigned Workers() const override { return fPipeline.Workers(); }
  void Run(std::function<void()> task) override { fPipeline.RunAside(std::move(task)); }
  void WaitUntil(const std::function<bool()>& done) override { fPipeline.WaitFor(done); }

 private:
  THarvestPipeline& fPipeline;
};

}  // namespace

void HarvestDocument(THarvestPipeline& pipeline, IByteSource& source, int fd,
                     const std::function<size_t(const TDocumentText&)>& inputFor,
                     bool openArchives) {
  TPipelineWorkAhead workAhead(pipeline);
  TDocumentTexts texts(source, fd, openArchives, &workAhead);
  TDocumentText text;
  try {
    while (texts.Next(text)) {
      const size_t input = inputFor(text);
      if (text.open) {
        pipeline.HarvestText(input, std::move(text.open), text.sizeHint);
      } else if (text.wrap) {
        pipeline.HarvestRelayed(input, texts.RawData(), text.wrap);
      } else {
        pipeline.HarvestSource(input, texts.Data());
      }
    }
  } catch (const EInputError&) {
    pipeline.Fail(inputFor({}), std::current_exception());
  } catch (const std::system_error&) {
    pipeline.Fail(inputFor({}), std::current_exception());
  }
}
