// The harvest of "Load URL List Files" on arbitrary file bytes. Each input is checked three ways:
// the subject text against a plain split-and-join of its lines; the harvest with an empty list
// against the harvest with half of what it found already listed (case ignored, compared by a plain
// scan); and the harvest of the whole subject text against the streamed, parallel pipeline of the
// command line reading the bytes in blocks of a size the input's first byte picks, from a file and
// from a stream, as they are or made one long line (line ends turned into blanks, or line ends and
// blanks into markup), so that blocks are cut inside lines too, also where a cut waits for the
// matches begun to end, with the URL pattern or with patterns whose anchors and word boundaries
// look past a block's edges; and the decompressing reader of -z, on the bytes wrapped in gzip
// (which must give the plain harvest when the reader takes the bytes for a text) and on the raw
// bytes taken for a compressed stream or an archive (which must only not crash). The decoding stage
// of --decode is checked too: every decoder fed the bytes in small pieces against the same decoder
// fed them whole, the quoted-printable and base64 decoders against GMime's; the recognition of a
// document from its first bytes against its recognition from all of them; and the texts of a
// document read from a regular file (mail by offsets) against the texts of the same bytes read from
// a stream that cannot seek (mail held by the parser). Any difference stops the run.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gmime/gmime.h>
#include <zlib.h>

#include "ArchiveInput.h"
#include "DocumentTexts.h"
#include "Harvest.h"
#include "HarvestPipeline.h"
#include "MarkupReferences.h"
#include "Recognise.h"
#include "StringEscapes.h"
#include "StringList.h"
#include "TextFilter.h"
#include "TransferCodings.h"
#include "Windows1252.h"

namespace {

using Found = std::vector<std::pair<std::string, size_t>>;

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_harvest: %s\n", what);
  std::abort();
}

// The subject text the slow way: up to the first 0, each line (cut at CR LF, CR or LF) plus CR LF.
std::string PlainSubjectText(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string text;
  size_t lineStart = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    text.append(bytes.substr(lineStart, i - lineStart)).append("\r\n");
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    lineStart = i + 1;
  }
  if (lineStart < bytes.size()) text.append(bytes.substr(lineStart)).append("\r\n");
  return text;
}

class Collector : public IHarvestSink {
 public:
  Found found;
  void Accept(std::string address, size_t offset) override {
    found.emplace_back(std::move(address), offset);
  }
};

// Patterns the streamed harvest is checked with: the URL pattern, and ones whose answers depend on
// what lies around a block (text start, line anchors, word boundaries, empty matches, matches of
// one character that look past it).
constexpr std::array<std::string_view, 4> kStreamPatterns = {
    kUrlPattern, R"((?m)^\w+|\w+$|\bwww\b)", R"(\A\w|\B[a-z]+\b|x*|\d+\Z)", R"(\w\b|a\B)"};

void ConfigureFor(TPatternEngine& engine, std::string_view pattern) {
  ConfigureUrlEngine(engine);
  engine.SetExpression(pattern);
}

Found Harvest(const std::string& subject, const TFoldedList& snapshot, size_t pattern = 0) {
  // One engine per pattern for the whole run, as the window keeps one for all the files of a
  // command.
  static std::array<TPatternEngine, kStreamPatterns.size()> engines;
  static const bool configured = [] {
    for (size_t i = 0; i < engines.size(); ++i) ConfigureFor(engines[i], kStreamPatterns[i]);
    return true;
  }();
  (void)configured;
  Collector collector;
  HarvestSubject(engines[pattern], std::string(subject), snapshot, collector);
  return collector.found;
}

bool ListedIgnoringCase(const std::vector<std::string>& listed, std::string_view text) {
  for (const auto& entry : listed)
    if (text::SameTextIgnoringCase(entry, text)) return true;
  return false;
}

void CheckAddress(std::string_view address) {
  if (address.empty()) Fail("an empty address");
  // Only the front is sure to be clean: the cut at markup comes after the trim, so a query value
  // that swallowed a control character before a '<' ends in it.
  if (static_cast<uint8_t>(address.front()) < 33) Fail("an address that begins with a control");
  if (address.find_first_of("\"<>") != std::string_view::npos) Fail("markup left in an address");
}

void CheckSnapshotSkipping(const std::string& subject, const Found& all) {
  std::vector<std::string> listed;
  TFoldedList snapshot;
  for (size_t i = 0; i < all.size(); i += 2) {
    listed.push_back(all[i].first);
    snapshot.Add(all[i].first);
  }
  Found expected;
  for (const auto& item : all)
    if (!ListedIgnoringCase(listed, item.first)) expected.push_back(item);
  if (Harvest(subject, snapshot) != expected) Fail("the listed addresses were not skipped exactly");
}

class StreamCollector : public IHarvestReceiver {
 public:
  Found found;
  std::vector<size_t> inputs;  // of each address found, and of each failure after a 0
  void Address(size_t input, std::string_view address, uint64_t offset, uint64_t) override {
    found.emplace_back(address, offset);
    inputs.push_back(input);
  }
  bool failed = false;
  void Failed(size_t input, const std::exception_ptr&) override {
    failed = true;
    inputs.push_back(0);
    inputs.push_back(input);
  }
};

// A memory file holding `bytes`, read from its start.
int MemoryFile(std::string_view bytes) {
  const int fd = ::memfd_create("fuzz_harvest", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0)
    Fail("no memory file for the input");
  return fd;
}

THarvestSettings StreamSettings(size_t blockSize, size_t pattern) {
  THarvestSettings settings;
  settings.threads = 2;
  settings.blockSize = blockSize;
  settings.streamBlockSize = blockSize;
  // A file's line longer than a few blocks is read in pieces cut inside it.
  settings.longestFileBlock = 4 * blockSize;
  settings.configure = [pattern](TPatternEngine& e) { ConfigureFor(e, kStreamPatterns[pattern]); };
  return settings;
}

// `bytes` in pieces of at most `pieceSize`, from a source that cannot seek.
class TPieceSource : public IByteSource {
 public:
  TPieceSource(std::string_view bytes, size_t pieceSize) : fBytes(bytes), fPieceSize(pieceSize) {}
  size_t Read(char* into, size_t size) override {
    const size_t given = std::min({size, fPieceSize, fBytes.size()});
    std::memcpy(into, fBytes.data(), given);
    fBytes.remove_prefix(given);
    return given;
  }

 private:
  std::string_view fBytes;
  size_t fPieceSize;
};

// The pipeline's harvest of `bytes` from a file (blocks read by the workers where they lie) and
// from a stream (blocks cut as they come) against the harvest of the whole text.
void CheckStreamed(std::string_view bytes, size_t blockSize, size_t pattern, const Found& whole) {
  const TFoldedList none;
  for (const bool fromFile : {true, false}) {
    StreamCollector streamed;
    const int fd = fromFile ? MemoryFile(bytes) : -1;
    TPieceSource stream(bytes, blockSize);
    {
      THarvestPipeline pipeline(StreamSettings(blockSize, pattern), none, streamed);
      if (fromFile) {
        pipeline.HarvestDescriptor(0, fd);
      } else {
        pipeline.HarvestSource(0, stream);
      }
      pipeline.Finish();
    }
    if (fd >= 0) ::close(fd);
    if (streamed.failed) Fail("the streamed harvest failed");
    if (streamed.found != whole) Fail("the streamed harvest differs from the whole text's");
  }
}

std::string Gzipped(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    Fail("no deflate");
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) Fail("deflate did not finish");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The addresses of every member of what `bytes` holds, through -z's reader; a fault ends them
// (and stops the run when `mustRead`).
Found Decompressed(std::string_view bytes, size_t blockSize, bool mustRead) {
  const int fd = MemoryFile(bytes);
  StreamCollector collected;
  const TFoldedList none;
  try {
    THarvestPipeline pipeline(StreamSettings(blockSize, 0), none, collected);
    TArchiveInput archive(fd);
    TArchiveInput::Member member;
    for (size_t input = 0; archive.NextMember(member); ++input)
      if (!member.encrypted) pipeline.HarvestSource(input, archive.Data());
    pipeline.Finish();
  } catch (const EInputError&) {
    collected.failed = true;
  }
  ::close(fd);
  if (mustRead && collected.failed) Fail("the gzipped text could not be read");
  return collected.found;
}

// Whether -z's reader takes `bytes` for a text: bytes that start like a compressed stream or an
// archive are opened as one, inside gzip too, and need not be readable.
bool ReadAsText(std::string_view bytes) {
  const int fd = MemoryFile(bytes);
  bool text = false;
  try {
    TArchiveInput archive(fd);
    TArchiveInput::Member member;
    text = archive.NextMember(member) && archive.Plain();
  } catch (const EInputError&) {
  }
  ::close(fd);
  return text;
}

// --- The decoding stage

constexpr size_t kDecoders = 6;

std::unique_ptr<ITextFilter> DecoderNumber(size_t number) {
  switch (number % kDecoders) {
    case 0:
      return std::make_unique<TMarkupReferences>(TMarkupReferences::TDialect::kHtml);
    case 1:
      return std::make_unique<TMarkupReferences>(TMarkupReferences::TDialect::kXml);
    case 2:
      return std::make_unique<TStringEscapes>(TStringEscapes::TSyntax::kJson);
    case 3:
      return std::make_unique<TStringEscapes>(TStringEscapes::TSyntax::kScript);
    case 4:
      return std::make_unique<TQuotedPrintable>();
    default:
      return std::make_unique<TBase64>();
  }
}

// Our quoted-printable and base64 decoders, fed in pieces, give what GMime's give (the mail parser
// reads with GMime, so a part must read the same whoever decodes it).
void CheckTransferCodings(std::string_view bytes, size_t pieceSize) {
  static const bool initialised = (g_mime_init(), true);
  (void)initialised;
  for (const auto encoding :
       {GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, GMIME_CONTENT_ENCODING_BASE64}) {
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, encoding);
    std::string theirs(g_mime_encoding_outlen(&state, bytes.size()) + 16, '\0');
    size_t size = g_mime_encoding_step(&state, bytes.data(), bytes.size(), theirs.data());
    size += g_mime_encoding_flush(&state, nullptr, 0, theirs.data() + size);
    theirs.resize(size);
    const auto ours = DecoderNumber(encoding == GMIME_CONTENT_ENCODING_BASE64 ? 5 : 4);
    std::string pieces;
    for (size_t at = 0; at < bytes.size(); at += pieceSize)
      ours->Feed(bytes.substr(at, pieceSize), pieces);
    ours->Finish(pieces);
    if (pieces != theirs) Fail("a transfer decoding differs from GMime's");
  }
}

// Each decoder, fed `bytes` in pieces of `pieceSize`, gives what it gives fed them whole; and a
// decoder used for a second text starts afresh.
void CheckDecodersStream(std::string_view bytes, size_t pieceSize) {
  for (size_t number = 0; number < kDecoders; ++number) {
    const auto whole = DecoderNumber(number);
    std::string expected;
    whole->Feed(bytes, expected);
    whole->Finish(expected);
    const auto streamed = DecoderNumber(number);
    std::string pieces;
    for (size_t at = 0; at < bytes.size(); at += pieceSize)
      streamed->Feed(bytes.substr(at, pieceSize), pieces);
    streamed->Finish(pieces);
    if (pieces != expected) Fail("a decoder fed in pieces differs from the same fed whole");
    std::string again;
    streamed->Feed(bytes, again);
    streamed->Finish(again);
    if (again != expected) Fail("a decoder's second text differs from its first");
  }
}

// The kind told from growing prefixes is the kind told from the whole text.
void CheckRecognition(std::string_view bytes, size_t step) {
  const TDocumentKind whole = RecogniseDocument(bytes, true);
  for (size_t length = 0;; length = std::min(length + step, bytes.size())) {
    const bool complete = length == bytes.size();
    const TDocumentKind kind = RecogniseDocument(bytes.substr(0, length), complete);
    if (kind == TDocumentKind::kUndecided) {
      if (complete) Fail("a whole text left undecided");
      continue;
    }
    if (kind != whole) Fail("the kind told from the first bytes differs from the whole text's");
    return;
  }
}

using Texts = std::vector<std::pair<std::string, std::string>>;

Texts ReadTexts(IByteSource& source, int fd) {
  Texts texts;
  TDocumentTexts document(source, fd, true);  // mail attachments opened as archives too
  TDocumentText text;
  try {
    while (document.Next(text)) {
      std::string bytes;
      char buffer[4096];
      while (const size_t got = document.Data().Read(buffer, sizeof buffer))
        bytes.append(buffer, got);
      texts.emplace_back(text.part, std::move(bytes));
    }
  } catch (const EInputError&) {
    texts.emplace_back("(failed)", "");
  }
  return texts;
}

void CheckDocumentTexts(std::string_view bytes, size_t pieceSize) {
  const int fd = MemoryFile(bytes);
  TDescriptorSource file(fd);
  const Texts fromFile = ReadTexts(file, fd);
  ::close(fd);
  TPieceSource stream(bytes, pieceSize);
  if (ReadTexts(stream, -1) != fromFile)
    Fail("a document read from a file differs from the same read from a stream");
}

// A document in a file, its texts read, decoded and searched on two workers (each text by its
// opener, its blocks handed to an idle worker), gives what it gives on the calling thread alone.
void CheckDocumentOnWorkers(std::string_view bytes) {
  const int fd = MemoryFile(bytes);
  const TFoldedList none;
  const auto harvest = [&](unsigned threads) {
    ::lseek(fd, 0, SEEK_SET);
    StreamCollector collected;
    THarvestSettings settings = StreamSettings(4096, 0);
    settings.threads = threads;
    THarvestPipeline pipeline(settings, none, collected);
    TDescriptorSource source(fd);
    size_t next = 0;
    HarvestDocument(
        pipeline, source, fd, [&](const TDocumentText&) { return next++; }, true);
    pipeline.Finish();
    return collected;
  };
  const StreamCollector alone = harvest(1);
  const StreamCollector workers = harvest(2);
  ::close(fd);
  if (alone.found != workers.found || alone.inputs != workers.inputs)
    Fail("a document's texts harvested on the workers differ from the same on one thread");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const size_t chunkSize = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string subject(bytes);
  MakeSubjectText(subject);
  if (subject != PlainSubjectText(bytes)) Fail("the subject text differs from the plain split");

  const Found all = Harvest(subject, TFoldedList());
  for (const auto& [address, offset] : all) CheckAddress(address);
  CheckSnapshotSkipping(subject, all);
  CheckDecodersStream(bytes, chunkSize);
  CheckTransferCodings(bytes, chunkSize);
  CheckRecognition(bytes, chunkSize);
  CheckDocumentTexts(bytes, chunkSize);
  // Starting the workers and their engines costs a hundred times the rest under the sanitizers:
  // each of the slower checks runs on a quarter of the inputs, which the first byte picks.
  switch (data[0] & 0xC0) {
    case 0xC0: {
      const size_t pattern = data[0] % kStreamPatterns.size();
      if (data[0] & 0x20) {
        // One long line: every block but the last is cut inside it; without a blank too (markup
        // in their place), where a cut waits for every match begun to end.
        std::string line(bytes);
        const bool blanks = (data[0] & 0x10) != 0;
        std::replace_if(
            line.begin(), line.end(),
            [&](char c) {
              return c == '\r' || c == '\n' ||
                     (!blanks && std::string_view(" \t\v\f").find(c) != std::string_view::npos);
            },
            blanks ? ' ' : '<');
        std::string lineSubject = line;
        MakeSubjectText(lineSubject);
        CheckStreamed(line, chunkSize, pattern, Harvest(lineSubject, {}, pattern));
      } else {
        CheckStreamed(bytes, chunkSize, pattern,
                      pattern == 0 ? all : Harvest(subject, {}, pattern));
      }
      break;
    }
    case 0x80:
      CheckDocumentOnWorkers(bytes);
      if (!ReadAsText(bytes))
        Decompressed(Gzipped(bytes), chunkSize, false);
      else if (Decompressed(Gzipped(bytes), chunkSize, true) != all)
        Fail("the gzipped text's harvest differs from the plain one");
      break;
    case 0x40:
      // Hostile bytes taken for a compressed stream or an archive.
      Decompressed(bytes, chunkSize, false);
      break;
  }
  return 0;
}
