// The decoding stage: recognition, then the texts of a document (see DocumentTexts.h).
#include "DocumentTexts.h"

#include <algorithm>
#include <cstring>

#include "HarvestPipeline.h"
#include "MailParts.h"
#include "MarkupReferences.h"
#include "PdfPages.h"
#include "StringEscapes.h"
#include "TextFilter.h"
#include "WarcRecords.h"

namespace {

// `head`, then the rest of `source`.
class THeadThenRest : public IByteSource {
 public:
  THeadThenRest(std::string_view head, IByteSource& source) : fHead(head), fSource(source) {}
  size_t Read(char* into, size_t size) override {
    if (fAt < fHead.size()) {
      const size_t given = std::min(size, fHead.size() - fAt);
      std::memcpy(into, fHead.data() + fAt, given);
      fAt += given;
      return given;
    }
    return fSource.Read(into, size);
  }
  bool ReadyWithin(int milliseconds) const override {
    return fAt < fHead.size() || fSource.ReadyWithin(milliseconds);
  }

 private:
  std::string_view fHead;
  size_t fAt = 0;
  IByteSource& fSource;
};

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

}  // namespace

TDocumentTexts::TDocumentTexts(IByteSource& source, int fd, bool openArchives)
    : fSource(source), fFd(fd), fOpenArchives(openArchives) {}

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
  fHeadThenRest = std::make_unique<THeadThenRest>(fHead, fSource);
}

bool TDocumentTexts::Next(TDocumentText& text) {
  if (fKind == TDocumentKind::kUndecided) {
    Recognise();
    if (fKind == TDocumentKind::kMail || fKind == TDocumentKind::kMbox)
      fParts = MakeMailParts(*fHeadThenRest, fFd, fHead.size(), fKind == TDocumentKind::kMbox,
                             fOpenArchives);
    if (fKind == TDocumentKind::kPdf) fParts = MakePdfPages(*fHeadThenRest, fFd, fHead.size());
    if (fKind == TDocumentKind::kWarc) fParts = MakeWarcRecords(*fHeadThenRest, true);
  }
  if (fParts) return fParts->Next(text);
  if (fGiven) return false;
  fGiven = true;
  std::vector<std::unique_ptr<ITextFilter>> filters;
  if (auto filter = FilterFor(fKind)) filters.push_back(std::move(filter));
  text = {std::string(), !filters.empty()};
  fText = std::make_unique<TFilteredSource>(*fHeadThenRest, std::move(filters));
  return true;
}

IByteSource& TDocumentTexts::Data() {
  return fParts ? fParts->Data() : *fText;
}

std::unique_ptr<ITextFilter> MakeDecoderFor(TDocumentKind kind) {
  return FilterFor(kind);
}

void HarvestDocument(THarvestPipeline& pipeline, IByteSource& source, int fd,
                     const std::function<size_t(const TDocumentText&)>& inputFor,
                     bool openArchives) {
  TDocumentTexts texts(source, fd, openArchives);
  TDocumentText text;
  try {
    while (texts.Next(text)) pipeline.HarvestSource(inputFor(text), texts.Data());
  } catch (const EInputError&) {
    pipeline.Fail(inputFor({}), std::current_exception());
  } catch (const std::system_error&) {
    pipeline.Fail(inputFor({}), std::current_exception());
  }
}
