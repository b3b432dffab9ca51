// TDocumentTexts: the decoding stage of --decode, between reading an input and the harvest.
//
// An input (a file, standard input, a member of an archive) comes in as a byte source. Its first
// bytes tell what it is (RecogniseDocument); it then goes out as one or more texts, each a byte
// source of its own that the harvest reads like a file: HTML and XML through TMarkupReferences,
// JSON through TStringEscapes, plain text untouched, all three as one text; mail as a text per
// header block and per part (TMailParts), an mbox message by message. Every text is decoded as it
// is read, so memory follows the pieces in flight, not the document. A PDF is a text per page
// (TPdfPages), a web archive a text per record (WarcRecords.h). A text that lies in a regular file
// (the document itself, a part of a mail) or is held whole (a header block, a part of a message
// read from a stream, a short document of a pipe or an archive member) comes with an opener that
// reads it afresh on any thread: the pipeline's workers then decode such texts side by side, each
// from its own place. A format with parts of its own is one more IDocumentParts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "BlockReader.h"
#include "HarvestPipeline.h"
#include "Recognise.h"

class ITextFilter;

struct TDocumentText {
  TDocumentText(std::string part = {}, bool decoded = false)
      : part(std::move(part)), decoded(decoded) {}

  // Where the text lies in its input: empty for the input as a whole, else the name that follows
  // "FILE:" (a mail's "HEADER", "1", "2.1", an mbox message's "3.HEADER", "3.1"...).
  std::string part;
  bool decoded = false;  // false when the bytes pass through as they are
  // When set, reads the text from its start, on any thread and whatever the document does next.
  TTextOpener open;
  uint64_t sizeHint = UINT64_MAX;  // the bytes the opened text is expected to hold, if known
  // Else, for a decoded text that only this thread can read (a long one of a pipe or an archive's
  // member): makes the text of its raw bytes (RawData) on any thread, so that a worker decodes it.
  TTextWrapper wrap;
};

// Where work that may run ahead of a document's texts is done (the parse of an mbox's next
// messages): on the pipeline's workers.
class IWorkAhead {
 public:
  virtual ~IWorkAhead() = default;
  // The workers that run tasks (0: Run runs a task at once, here).
  virtual unsigned Workers() const = 0;
  // Runs `task`, which must not throw, on a worker before the texts queued.
  virtual void Run(std::function<void()> task) = 0;
  // Returns once `done` says true, having delivered meanwhile what the pipeline found. `done` is
  // asked on any thread, under the pipeline's lock: it may only read an atomic flag.
  virtual void WaitUntil(const std::function<bool()>& done) = 0;
};

// The texts of a document with parts, one after another.
class IDocumentParts {
 public:
  virtual ~IDocumentParts() = default;
  // Moves to the next text; false after the last. Throws EInputError when the document cannot be
  // read on.
  virtual bool Next(TDocumentText& text) = 0;
  // The bytes of the text Next moved to.
  virtual IByteSource& Data() = 0;
};

class TDocumentTexts {
 public:
  // Reads `source`. `fd` is the regular file it reads from its current place, or -1: mail in a
  // regular file is then read by offsets, without holding any part in memory.
  // With `openArchives` (-z), attachments of mail that are archives or compressed are read as
  // their members are. With `workAhead`, the messages of mail are parsed there, ahead of their
  // texts; without, each when its turn comes.
  TDocumentTexts(IByteSource& source, int fd, bool openArchives = false,
                 IWorkAhead* workAhead = nullptr);
  ~TDocumentTexts();
  TDocumentTexts(const TDocumentTexts&) = delete;
  TDocumentTexts& operator=(const TDocumentTexts&) = delete;

  bool Next(TDocumentText& text);
  IByteSource& Data();
  // The raw bytes of a text given a wrapper, for it to read instead of Data.
  IByteSource& RawData();
  // What the first bytes said (kUndecided before the first Next).
  TDocumentKind Kind() const { return fKind; }

 private:
  void Recognise();
  // The opener of the whole document when it is a regular file, or null.
  TTextOpener FileOpener(uint64_t& size) const;
  // The opener of the whole document held in memory when it is short, or null (see there).
  TTextOpener HeldOpener(uint64_t& size);

  IByteSource& fSource;
  int fFd;
  bool fOpenArchives;
  IWorkAhead* fWorkAhead;
  std::string fHead;  // the bytes read to recognise the document, given again first
  TDocumentKind fKind = TDocumentKind::kUndecided;
  std::unique_ptr<IByteSource> fHeadThenRest;
  std::unique_ptr<IByteSource> fFailed;        // what HeldOpener's reading threw, thrown again
  std::unique_ptr<IByteSource> fHeldThenRest;  // HeldOpener's bytes, then the rest, when too long
  std::unique_ptr<IByteSource> fText;
  TTextOpener fOpen;  // fText's, when it has one
  std::unique_ptr<IDocumentParts> fParts;
  bool fGiven = false;
};

// The decoder of a text of that kind (HTML, XML, JSON), or null for one that passes as it is.
std::unique_ptr<ITextFilter> MakeDecoderFor(TDocumentKind kind);

// Harvests every text of the document `source` reads (see TDocumentTexts) as an input of its own
// in `pipeline`, those with an opener on the workers; `inputFor` names it and gives its input
// number. A document that cannot be read on is reported in the place of its next text.
void HarvestDocument(THarvestPipeline& pipeline, IByteSource& source, int fd,
                     const std::function<size_t(const TDocumentText&)>& inputFor,
                     bool openArchives = false);
