// Mail through GMime, part by part (see MailParts.h).
#include "MailParts.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ArchiveInput.h"
#include "ByteSources.h"
#include "FileDescriptor.h"
#include "MarkupReferences.h"
#include "Recognise.h"
#include "StringEscapes.h"
#include "TextFilter.h"
#include "TransferCodings.h"

namespace {

void InitialiseGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// A GObject reference dropped at the end of a scope.
template <typename T>
class TRef {
 public:
  explicit TRef(T* object = nullptr) : fObject(object) {}
  ~TRef() { Reset(); }
  TRef(const TRef&) = delete;
  TRef& operator=(const TRef&) = delete;
  void Reset(T* object = nullptr) {
    if (fObject) g_object_unref(fObject);
    fObject = object;
  }
  T* Get() const { return fObject; }

 private:
  T* fObject;
};

// The next line start in text[from...] whose first byte is `first` (a line start: after a '\n'),
// or text.size(). Sixteen line ends and the bytes after them are compared at once: a library
// search for a two-byte word costs more per call than mail's lines are long.
size_t NextLineStart(std::string_view text, size_t from, char first) {
  size_t at = from;
#if defined(__SSE2__)
  const __m128i lineEnd = _mm_set1_epi8('\n');
  const __m128i wanted = _mm_set1_epi8(first);
  for (; at + 17 <= text.size(); at += 16) {
    const auto* p = reinterpret_cast<const __m128i*>(text.data() + at);
    const __m128i ends = _mm_cmpeq_epi8(_mm_loadu_si128(p), lineEnd);
    const __m128i firsts = _mm_cmpeq_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + 1)), wanted);
    if (const int mask = _mm_movemask_epi8(_mm_and_si128(ends, firsts)))
      return at + static_cast<size_t>(__builtin_ctz(mask)) + 1;
  }
#endif
  for (; at + 1 < text.size(); ++at)
    if (text[at] == '\n' && text[at + 1] == first) return at + 1;
  return text.size();
}

// --- Filters of a part's raw bytes
// -----------------------------------------------------------------

// mboxrd's escape undone: a line that starts with one or more '>' before "From " loses one. Only
// lines that start with '>' are looked at; the rest is copied in runs.
class TFromUnescape : public TLookAheadFilter {
 protected:
  size_t Step(std::string_view text, bool atEnd, std::string& out) override {
    constexpr size_t kLongestRun = 256;  // longer runs of '>' are left as they are
    constexpr std::string_view kFrom = "From ";
    size_t copied = 0;
    size_t at = fLineStart && text.starts_with('>') ? 0 : Next(text, 0);
    while (at < text.size()) {
      size_t run = at;
      while (run < text.size() && run - at < kLongestRun && text[run] == '>') ++run;
      if (text.size() - run < kFrom.size() && !atEnd && run - at < kLongestRun) {
        out.append(text.substr(copied, at - copied));
        fLineStart = true;
        return at;
      }
      if (text.substr(run).starts_with(kFrom)) {
        out.append(text.substr(copied, at - copied));
        copied = at + 1;
      }
      at = Next(text, run);
    }
    out.append(text.substr(copied));
    if (!text.empty()) fLineStart = text.back() == '\n';
    return text.size();
  }
  void Reset() override { fLineStart = true; }

 private:
  static size_t Next(std::string_view text, size_t from) { return NextLineStart(text, from, '>'); }

  bool fLineStart = true;
};

// Uuencode undone, as GMime decodes it: tolerantly, what decodes is kept and what does not is
// passed over or left as written. Quoted-printable and base64, far more common, have decoders of
// their own (TransferCodings.h).
class TTransferDecoding : public ITextFilter {
 public:
  explicit TTransferDecoding(GMimeContentEncoding encoding) {
    g_mime_encoding_init_decode(&fState, encoding);
  }
  void Feed(std::string_view piece, std::string& out) override {
    const size_t had = out.size();
    out.resize(had + g_mime_encoding_outlen(&fState, piece.size()));
    out.resize(had + g_mime_encoding_step(&fState, piece.data(), piece.size(), out.data() + had));
  }
  void Finish(std::string& out) override {
    const size_t had = out.size();
    out.resize(had + g_mime_encoding_outlen(&fState, 0) + 16);
    out.resize(had + g_mime_encoding_flush(&fState, nullptr, 0, out.data() + had));
    g_mime_encoding_reset(&fState);
  }

 private:
  GMimeEncoding fState;
};

// --- Sources
// -------------------------------------------------------------------------------------------

// The raw bytes of a part's content, as they lie in the message.
class TContentSource : public IByteSource {
 public:
  explicit TContentSource(GMimeStream* stream) : fStream(stream) {
    g_object_ref(stream);
    g_mime_stream_reset(stream);
  }
  ~TContentSource() override { g_object_unref(fStream); }
  size_t Read(char* into, size_t size) override {
    const ssize_t got = g_mime_stream_read(fStream, into, size);
    if (got < 0) {
      if (g_mime_stream_eos(fStream)) return 0;
      throw EInputError("the part could not be read");
    }
    return static_cast<size_t>(got);
  }

 private:
  GMimeStream* fStream;
};

// How a part's decoded bytes are read: by its content type. kSkip: not a text, passed over (or,
// when archives are opened, tried as one).
enum class TPartText { kSkip, kPlain, kHtml, kXml, kJson, kScript };

TPartText PartTextOf(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const std::string media = type ? g_mime_content_type_get_media_type(type) : "text";
  const std::string sub = type ? g_mime_content_type_get_media_subtype(type) : "plain";
  const auto folded = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string m = folded(media), s = folded(sub);
  if (s == "html" || s == "xhtml+xml") return TPartText::kHtml;
  if (s == "xml" || s.ends_with("+xml")) return TPartText::kXml;
  if (s == "json" || s.ends_with("+json")) return TPartText::kJson;
  if (s == "javascript" || s == "x-javascript" || s == "ecmascript") return TPartText::kScript;
  if (m == "text" || m == "message") return TPartText::kPlain;
  return TPartText::kSkip;
}

std::unique_ptr<ITextFilter> ContentFilter(TPartText text) {
  switch (text) {
    case TPartText::kHtml:
      return std::make_unique<TMarkupReferences>(TMarkupReferences::TDialect::kHtml);
    case TPartText::kXml:
      return std::make_unique<TMarkupReferences>(TMarkupReferences::TDialect::kXml);
    case TPartText::kJson:
      return std::make_unique<TStringEscapes>(TStringEscapes::TSyntax::kJson);
    case TPartText::kScript:
      return std::make_unique<TStringEscapes>(TStringEscapes::TSyntax::kScript);
    default:
      return nullptr;
  }
}

// The filters a part's content goes through: ">From " unescaped in an mbox, the transfer encoding
// undone, then the decoder of its type.
std::vector<std::unique_ptr<ITextFilter>> PartFilters(GMimeContentEncoding encoding, TPartText text,
                                                      bool mbox) {
  std::vector<std::unique_ptr<ITextFilter>> filters;
  // Base64 has no '>' nor space: no line of it was escaped.
  if (mbox && encoding != GMIME_CONTENT_ENCODING_BASE64)
    filters.push_back(std::make_unique<TFromUnescape>());
  if (encoding == GMIME_CONTENT_ENCODING_BASE64) filters.push_back(std::make_unique<TBase64>());
  if (encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)
    filters.push_back(std::make_unique<TQuotedPrintable>());
  if (encoding == GMIME_CONTENT_ENCODING_UUENCODE)
    filters.push_back(std::make_unique<TTransferDecoding>(encoding));
  if (auto filter = ContentFilter(text)) filters.push_back(std::move(filter));
  return filters;
}

// The header block of a message as it is written: every field, one per line, encoded words
// decoded. GMime keeps a message's Content-* fields with its body part, not with the message, so
// the two lists are merged back in the order of the fields' offsets.
std::string HeaderText(GMimeMessage* message) {
  std::vector<GMimeHeader*> fields;
  GMimeObject* body = g_mime_message_get_mime_part(message);
  for (GMimeObject* object : {GMIME_OBJECT(message), body}) {
    GMimeHeaderList* headers = object ? g_mime_object_get_header_list(object) : nullptr;
    const int count = headers ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < count; ++i) fields.push_back(g_mime_header_list_get_header_at(headers, i));
  }
  std::stable_sort(fields.begin(), fields.end(), [](GMimeHeader* a, GMimeHeader* b) {
    return g_mime_header_get_offset(a) < g_mime_header_get_offset(b);
  });
  // A field both lists hold (same place) is written once.
  fields.erase(std::unique(fields.begin(), fields.end(),
                           [](GMimeHeader* a, GMimeHeader* b) {
                             return a == b ||
                                    (g_mime_header_get_offset(a) >= 0 &&
                                     g_mime_header_get_offset(a) == g_mime_header_get_offset(b));
                           }),
               fields.end());
  std::string text;
  for (GMimeHeader* header : fields) {
    const char* name = g_mime_header_get_name(header);
    const char* raw = g_mime_header_get_raw_value(header);
    text += name ? name : "";
    text += ':';
    char* decoded = g_mime_utils_header_decode_text(nullptr, raw ? raw : "");
    text += decoded ? decoded : "";
    g_free(decoded);
    if (!text.ends_with('\n')) text += '\n';
  }
  return text;
}

// The members of an archive (or the text of a compressed stream) attached to a message, each
// read as a document of its own, or the pages of an attached PDF. The attachment is spooled to a
// temporary file first. A PDF that cannot be read is one text, named, whose reading fails with the
// reason; the other parts of the message are read on.
class TAttachedArchive {
 public:
  // False when `bytes` hold no archive, no compressed stream and no PDF: the part is passed over.
  bool Open(IByteSource& bytes) {
    fFile = SpoolToTemporaryFile(bytes);
    if (HoldsAPdf()) {
      fWhole = std::make_unique<TDescriptorSource>(fFile->Get());
      fTexts = std::make_unique<TDocumentTexts>(*fWhole, fFile->Get());
      return true;
    }
    fArchive = std::make_unique<TArchiveInput>(fFile->Get());
    try {
      fPending = fArchive->NextMember(fMember);
    } catch (const EInputError&) {
      return false;
    }
    return fPending && !fArchive->Plain();
  }

  // The next text of the next member, its part named MEMBER or MEMBER:PART. A fault of the
  // archive ends the attachment, not the message.
  bool Next(TDocumentText& text) {
    fFault.reset();
    if (!fArchive) return NextPage(text);
    try {
      for (;;) {
        if (fTexts && fTexts->Next(text)) {
          if (!fMember.name.empty())
            text.part = text.part.empty() ? fMember.name : fMember.name + ":" + text.part;
          return true;
        }
        fTexts.reset();
        if (!fPending && !fArchive->NextMember(fMember)) return false;
        fPending = false;
        // An archive inside the attachment is read as bytes, as -z reads nested archives.
        if (!fMember.encrypted) fTexts = std::make_unique<TDocumentTexts>(fArchive->Data(), -1);
      }
    } catch (const EInputError&) {
      return false;
    }
  }
  IByteSource& Data() { return fFault ? *fFault : fTexts->Data(); }

 private:
  // A text that fails with `error` when read.
  class TFaultSource : public IByteSource {
   public:
    explicit TFaultSource(std::exception_ptr error) : fError(std::move(error)) {}
    size_t Read(char*, size_t) override { std::rethrow_exception(fError); }

   private:
    std::exception_ptr fError;
  };

  bool HoldsAPdf() const {
    char head[64];
    const ssize_t got = ::pread(fFile->Get(), head, sizeof head, 0);
    return got > 0 && RecogniseDocument(std::string_view(head, static_cast<size_t>(got)), true) ==
                          TDocumentKind::kPdf;
  }

  // The PDF's next page; a fault of the PDF is the attachment's last text.
  bool NextPage(TDocumentText& text) {
    if (!fTexts) return false;
    try {
      if (fTexts->Next(text)) return true;
    } catch (const EInputError&) {
      text = {};
      fFault = std::make_unique<TFaultSource>(std::current_exception());
    }
    fTexts.reset();
    return fFault != nullptr;
  }

  std::unique_ptr<TFileDescriptor> fFile;
  std::unique_ptr<IByteSource> fWhole;  // the attached PDF, read from its start
  std::unique_ptr<TArchiveInput> fArchive;
  TArchiveInput::Member fMember;
  bool fPending = false;  // fMember was moved to, its texts not yet begun
  std::unique_ptr<TDocumentTexts> fTexts;
  std::unique_ptr<IByteSource> fFault;  // the text of a PDF that cannot be read on
};

// Where a part's content truly ends, given where GMime ends it: before the line end that precedes
// the boundary (or the From line) after it. GMime takes that line end to be as long as the
// boundary line's own, so where the two differ it cuts the content's last byte ("/\n" before a
// boundary line that ends "\r\n") or keeps the '\r' of a "\r\n". `byteAt(i)` is the byte at
// offset i of the bytes `start` and `end` count in, or -1 where there is none.
template <typename ByteAt>
gint64 TrueContentEnd(gint64 start, gint64 end, ByteAt byteAt) {
  const int after = byteAt(end);
  if (after == '\n') return end > start && byteAt(end - 1) == '\r' ? end - 1 : end;
  if (after >= 0 && after != '\r' && byteAt(end + 1) == '\n') return end + 1;
  return end;
}

std::string Section(const std::string& parent, const std::string& child) {
  return parent.empty() ? child : parent + "." + child;
}

// What the texts of one document's messages share: the regular file they lie in (or null), and
// how they are read.
struct TMailSettings {
  std::shared_ptr<const TFileDescriptor> file;
  bool mbox = false;
  bool openArchives = false;
};

// Where a message lies: from `start` on in the regular file, or held in memory.
struct TMessagePlace {
  gint64 start = -1;
  std::shared_ptr<TRef<GMimeStream>> held;
};

// A text of a message, made where the message was parsed and read on any thread: a header block
// or a part; or an attachment that is no text, which the document opens as an archive (-z).
struct TMailText {
  std::string name;
  TTextOpener open;
  uint64_t sizeHint = UINT64_MAX;
  bool attachment = false;
};

// A stream of its own over the file from `start` on: GMime reads a file stream by seeking, so
// messages parsed side by side each need a file position of their own. Null when the file cannot
// be opened again; the caller then parses through a shared descriptor, one message at a time.
GMimeStream* OwnFileStream(int fd, gint64 start) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0) return nullptr;
  ::lseek(own, start, SEEK_SET);
  return g_mime_stream_fs_new_with_bounds(own, start, -1);  // the stream closes it
}

// One message parsed, on whichever thread runs Parse: its texts in order, each with an opener that
// needs nothing of the parse (a range of the file, or bytes it keeps alive).
class TMessageTexts {
 public:
  TMessageTexts(const TMailSettings& settings, TMessagePlace place)
      : fSettings(settings), fPlace(std::move(place)) {}

  // The texts of the message, named after `section` (an mbox message's number, or empty); none
  // when the parser can make no message of its bytes.
  std::vector<TMailText> Parse(const std::string& section) {
    InitialiseGMime();
    TRef<GMimeStream> stream;
    std::unique_lock<std::mutex> shared;
    if (fPlace.held) {
      stream.Reset(GMIME_STREAM(g_object_ref(fPlace.held->Get())));
    } else {
      stream.Reset(OwnFileStream(fSettings.file->Get(), fPlace.start));
      if (!stream.Get()) {
        static std::mutex sharedPosition;
        shared = std::unique_lock(sharedPosition);
        const int fd = ::fcntl(fSettings.file->Get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw std::system_error(errno, std::system_category());
        ::lseek(fd, fPlace.start, SEEK_SET);
        stream.Reset(g_mime_stream_fs_new_with_bounds(fd, fPlace.start, -1));
      }
    }
    TRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.Get()));
    g_mime_parser_set_format(parser.Get(),
                             fSettings.mbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
    g_mime_parser_set_persist_stream(parser.Get(), TRUE);
    fMessage = std::make_shared<TRef<GMimeMessage>>(
        g_mime_parser_construct_message(parser.Get(), nullptr));
    if (!fMessage->Get()) return {};
    AddMessage(fMessage->Get(), section);
    return std::move(fTexts);
  }

 private:
  // The bytes a multipart's offsets count in: the message's (kMessageBytes), or a text parsed
  // again (PartsPastTheDepth), by its index in fReparsedTexts.
  static constexpr size_t kMessageBytes = SIZE_MAX;

  // The message's header block, then its parts depth first, in order, with an explicit stack: a
  // message may nest its multiparts as deep as it likes.
  void AddMessage(GMimeMessage* message, const std::string& section) {
    struct Pending {
      GMimeObject* object;
      std::string section;
      size_t bytes;
    };
    std::vector<Pending> stack;
    const auto pushMessage = [&](GMimeMessage* m, const std::string& at, size_t bytes) {
      AddHeader(Section(at, "HEADER"), HeaderText(m));
      GMimeObject* body = g_mime_message_get_mime_part(m);
      if (!body) return;
      stack.push_back({body, GMIME_IS_MULTIPART(body) ? at : Section(at, "1"), bytes});
    };
    pushMessage(message, section, kMessageBytes);
    while (!stack.empty()) {
      Pending pending = std::move(stack.back());
      stack.pop_back();
      GMimeObject* object = pending.object;
      if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        if (g_mime_multipart_get_count(multipart) == 0) {
          const std::string prologue = Prologue(multipart, pending.bytes);
          if (GObject* rest = PartsPastTheDepth(multipart, prologue)) {
            stack.push_back({GMIME_OBJECT(rest), pending.section, fReparsedTexts.size() - 1});
          } else if (g_mime_multipart_get_prologue(multipart)) {
            AddHeader(Section(pending.section, "PROLOGUE"), prologue);
          }
        }
        for (int i = g_mime_multipart_get_count(multipart); i > 0; --i)
          stack.push_back({g_mime_multipart_get_part(multipart, i - 1),
                           Section(pending.section, std::to_string(i)), pending.bytes});
      } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner) pushMessage(inner, pending.section, pending.bytes);
      } else if (GMIME_IS_PART(object)) {
        AddPart(object, pending.section);
      }
    }
  }

  void AddHeader(std::string name, std::string text) {
    TMailText added;
    added.name = std::move(name);
    added.sizeHint = text.size();
    added.open = [held = std::make_shared<const std::string>(std::move(text))] {
      return std::make_unique<TStringSource>(*held);
    };
    fTexts.push_back(std::move(added));
  }

  void AddPart(GMimeObject* part, std::string name) {
    const TPartText text = PartTextOf(part);
    if (text == TPartText::kSkip && !fSettings.openArchives) return;
    TMailText added;
    added.name = std::move(name);
    added.attachment = text == TPartText::kSkip;
    // An attachment is read as bytes, its transfer encoding undone.
    const TPartText readAs = added.attachment ? TPartText::kPlain : text;
    added.open = FilePartOpener(part, readAs, added.sizeHint);
    if (!added.open) added.open = MemoryPartOpener(part, readAs, added.sizeHint);
    if (!added.open) added.open = ObjectPartOpener(part, readAs);
    fTexts.push_back(std::move(added));
  }

  // The byte at `at` of the bytes `space` names, or -1 where there is none.
  int ByteAt(size_t space, gint64 at) const {
    if (at < 0) return -1;
    if (space != kMessageBytes) {
      const std::string& text = *fReparsedTexts[space];
      return at < static_cast<gint64>(text.size()) ? static_cast<unsigned char>(text[at]) : -1;
    }
    if (fPlace.held) {
      const GByteArray* buffer = GMIME_STREAM_MEM(fPlace.held->Get())->buffer;
      return buffer && at < static_cast<gint64>(buffer->len) ? int{buffer->data[at]} : -1;
    }
    unsigned char byte = 0;
    return ::pread(fSettings.file->Get(), &byte, 1, at) == 1 ? int{byte} : -1;
  }

  // A multipart's prologue as it is written. GMime cuts it as it cuts a part's content (see
  // TrueContentEnd), so its end is corrected the same way, from the bytes around it: it begins
  // after the blank line that ends the multipart's header block, the header GMime read last.
  std::string Prologue(GMimeMultipart* multipart, size_t space) const {
    const char* kept = g_mime_multipart_get_prologue(multipart);
    std::string prologue = kept ? kept : "";
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(multipart));
    const int count = headers ? g_mime_header_list_get_count(headers) : 0;
    gint64 last = -1;
    for (int i = 0; i < count; ++i)
      last = std::max(last, g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, i)));
    if (last < 0) return prologue;
    // The blank line: a line end, then one more ("\n" or "\r\n"); header lines are short enough
    // that a bounded look suffices, and a block that does not end within it is left as GMime has
    // it.
    constexpr gint64 kLongestLook = gint64{1} << 20;
    gint64 start = -1;
    for (gint64 at = last; at < last + kLongestLook; ++at) {
      const int byte = ByteAt(space, at);
      if (byte < 0) return prologue;
      if (byte != '\n') continue;
      const int next = ByteAt(space, at + 1);
      if (next == '\n') start = at + 2;
      if (next == '\r' && ByteAt(space, at + 2) == '\n') start = at + 3;
      if (start >= 0) break;
    }
    if (start < 0) return prologue;
    const auto end = start + static_cast<gint64>(prologue.size());
    const gint64 trueEnd = TrueContentEnd(start, end, [&](gint64 at) { return ByteAt(space, at); });
    if (trueEnd == end + 1) prologue += static_cast<char>(ByteAt(space, end));
    if (trueEnd == end - 1) prologue.pop_back();
    return prologue;
  }

  // GMime follows multiparts only so deep; the content of one nested deeper is left, unparsed,
  // as the prologue of a multipart with no parts. That content is parsed again here, as the same
  // multipart at depth 0, so that its parts come out under the same numbers; a message that
  // nests past even that many parses gives the rest as it is written (null: nothing to parse).
  GObject* PartsPastTheDepth(GMimeMultipart* multipart, const std::string& prologue) {
    constexpr size_t kMostReparses = 64;
    const char* boundary = g_mime_multipart_get_boundary(multipart);
    if (prologue.empty() || !boundary || std::strchr(boundary, '"') ||
        fReparsedTexts.size() >= kMostReparses)
      return nullptr;
    auto text = std::make_shared<const std::string>(
        std::string("Content-Type: multipart/mixed; boundary=\"") + boundary + "\"\n\n" + prologue);
    TRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text->data(), text->size()));
    TRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.Get()));
    GMimeObject* part = g_mime_parser_construct_part(parser.Get(), nullptr);
    if (!part) return nullptr;
    fReparsed.push_back(std::make_shared<TRef<GObject>>(G_OBJECT(part)));
    fReparsedTexts.push_back(std::move(text));
    return G_OBJECT(part);
  }

  // A part of mail in a regular file, read by position from where its content lies; null when its
  // content is not a range of the file.
  TTextOpener FilePartOpener(GMimeObject* object, TPartText text, uint64_t& size) const {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (fPlace.held || !stream || !GMIME_IS_STREAM_FS(stream) || stream->bound_start < 0 ||
        stream->bound_end < stream->bound_start)
      return nullptr;
    // The bytes either side of GMime's end, read at once.
    const gint64 near = std::max(stream->bound_end - 1, gint64{0});
    unsigned char around[3];
    const ssize_t got = ::pread(fSettings.file->Get(), around, sizeof around, near);
    const auto byteAt = [&](gint64 at) {
      return at >= near && at < near + got ? int{around[at - near]} : -1;
    };
    const auto from = static_cast<uint64_t>(stream->bound_start);
    const auto to =
        static_cast<uint64_t>(TrueContentEnd(stream->bound_start, stream->bound_end, byteAt));
    size = to - from;
    return [file = fSettings.file, from, to, encoding = g_mime_data_wrapper_get_encoding(content),
            text, mbox = fSettings.mbox]() -> std::unique_ptr<IByteSource> {
      return std::make_unique<TFilteredSource>(std::make_unique<TFileRangeSource>(file, from, to),
                                               PartFilters(encoding, text, mbox));
    };
  }

  // A part whose content lies in memory (a message held, or a text parsed again): read from
  // there as long as the opener lives; null for content elsewhere.
  TTextOpener MemoryPartOpener(GMimeObject* object, TPartText text, uint64_t& size) const {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!stream || !GMIME_IS_STREAM_MEM(stream)) return nullptr;
    GByteArray* buffer = GMIME_STREAM_MEM(stream)->buffer;
    if (!buffer) return nullptr;
    const auto length = static_cast<gint64>(buffer->len);
    const gint64 parsedEnd = stream->bound_end < 0 ? length : stream->bound_end;
    if (stream->bound_start < 0 || parsedEnd < stream->bound_start || parsedEnd > length)
      return nullptr;
    const gint64 end = TrueContentEnd(stream->bound_start, parsedEnd, [&](gint64 at) {
      return at >= 0 && at < length ? int{buffer->data[at]} : -1;
    });
    // The content stream keeps the bytes it reads (its super stream's) alive.
    auto keep = std::make_shared<TRef<GObject>>(G_OBJECT(g_object_ref(stream)));
    const std::string_view bytes(reinterpret_cast<const char*>(buffer->data) + stream->bound_start,
                                 static_cast<size_t>(end - stream->bound_start));
    size = bytes.size();
    return [keep, bytes, encoding = g_mime_data_wrapper_get_encoding(content), text,
            mbox = fSettings.mbox]() -> std::unique_ptr<IByteSource> {
      return std::make_unique<TFilteredSource>(std::make_unique<TBorrowedSource>(keep, bytes),
                                               PartFilters(encoding, text, mbox));
    };
  }

  // Any other part: read through GMime's own stream of its content, which the opener keeps, with
  // the message it belongs to.
  TTextOpener ObjectPartOpener(GMimeObject* object, TPartText text) const {
    auto part = std::make_shared<TRef<GObject>>(G_OBJECT(g_object_ref(object)));
    return [part, message = fMessage, reparsed = fReparsed, text,
            mbox = fSettings.mbox]() -> std::unique_ptr<IByteSource> {
      GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part->Get()));
      GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
      if (!stream) return std::make_unique<TStringSource>(std::string());
      return std::make_unique<TFilteredSource>(
          std::make_unique<TContentSource>(stream),
          PartFilters(g_mime_data_wrapper_get_encoding(content), text, mbox));
    };
  }

  const TMailSettings& fSettings;
  TMessagePlace fPlace;
  std::shared_ptr<TRef<GMimeMessage>> fMessage;
  std::vector<std::shared_ptr<TRef<GObject>>> fReparsed;           // PartsPastTheDepth's parts
  std::vector<std::shared_ptr<const std::string>> fReparsedTexts;  // and the texts they parse
  std::vector<TMailText> fTexts;
};

// The lines of a regular file that start with "From ", where an mbox's messages begin (GMime's
// mbox parser ends a message at every one), found by reading ahead in large pieces.
class TFromLines {
 public:
  TFromLines(std::shared_ptr<const TFileDescriptor> file, gint64 start)
      : fFile(std::move(file)), fBase(start), fSearched(start) {}

  // The start of the next From line after `after` (a message's start), or -1 at the end.
  gint64 Next(gint64 after) {
    for (;;) {
      const auto from = static_cast<size_t>(std::max(after, fSearched) - fBase);
      const std::string_view held(fBuffer.get(), fLength);
      for (size_t at = from; at < held.size(); ++at) {
        at = NextLineStart(held, at, 'F');
        if (held.substr(at).starts_with(kFromLine.substr(1))) {
          fSearched = fBase + static_cast<gint64>(at);
          return fSearched;
        }
      }
      if (fEnded) return -1;
      // Keep what a From line cut in two needs, read the next piece after it.
      const size_t keep = std::min(fLength, kFromLine.size() - 1);
      std::memmove(fBuffer.get(), fBuffer.get() + fLength - keep, keep);
      fBase += static_cast<gint64>(fLength - keep);
      fLength = keep;
      fSearched = std::max(fSearched, fBase);
      ssize_t got;
      do {
        got =
            ::pread(fFile->Get(), fBuffer.get() + keep, kPiece, fBase + static_cast<gint64>(keep));
      } while (got < 0 && errno == EINTR);
      if (got < 0) throw std::system_error(errno, std::system_category());
      fLength += static_cast<size_t>(got);
      fEnded = got == 0;
    }
  }

 private:
  static constexpr std::string_view kFromLine = "\nFrom ";
  static constexpr size_t kPiece = size_t{1} << 20;

  std::shared_ptr<const TFileDescriptor> fFile;
  std::unique_ptr<char[]> fBuffer{new char[kPiece + kFromLine.size()]};
  size_t fLength = 0;  // the file's bytes from fBase on, in fBuffer
  gint64 fBase;
  gint64 fSearched;  // no From line starts in [.., fSearched) past those given
  bool fEnded = false;
};

// The texts of mail: the calling thread finds where each message lies (a From line of a file, or
// a message read from a stream into memory) and has the next few parsed ahead, side by side on
// the pipeline's workers (TMessageTexts); it then hands their texts on in order.
class TMailParts : public IDocumentParts {
 public:
  TMailParts(IByteSource& source, int fd, size_t consumed, bool mbox, bool openArchives,
             IWorkAhead* workAhead)
      : fWorkAhead(workAhead) {
    InitialiseGMime();
    fSettings = std::make_shared<TMailSettings>();
    fSettings->mbox = mbox;
    fSettings->openArchives = openArchives;
    const off_t place = fd >= 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
    struct stat status {};
    const bool regular = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const int own =
        regular && place >= static_cast<off_t>(consumed) ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (own >= 0) {
      // A regular file: read again from where the document starts, by offsets.
      fSettings->file = std::make_shared<const TFileDescriptor>(own);
      fNextStart = place - static_cast<off_t>(consumed);
      if (mbox) fFromLines.emplace(fSettings->file, fNextStart);
    } else {
      fSource = &source;  // read here, message by message (ReadNextMessage)
    }
  }

  bool Next(TDocumentText& text) override {
    for (;;) {
      if (fAttached) {
        if (fAttached->Next(text)) {
          text.part = text.part.empty() ? fAttachedName : fAttachedName + ":" + text.part;
          return true;
        }
        fAttached.reset();
      }
      while (fNext == fTexts.size()) {
        if (!NextMessage()) return false;
      }
      TMailText& entry = fTexts[fNext++];
      fData.reset();
      if (entry.attachment) {
        OpenAttached(entry);
        continue;
      }
      text = {entry.name, true};
      text.sizeHint = entry.sizeHint;
      text.open = std::move(entry.open);
      fOpen = text.open;
      return true;
    }
  }

  IByteSource& Data() override {
    if (fAttached) return fAttached->Data();
    if (!fData) fData = fOpen();
    return *fData;
  }

 private:
  // A message being parsed: its texts once `done`, or what ended the document there.
  struct TParse {
    std::vector<TMailText> texts;
    std::exception_ptr fault;
    size_t held = 0;  // the bytes of the message held in memory
    std::atomic<bool> done = false;
  };

  // An attachment that is no text: its members when it holds an archive or a compressed stream.
  void OpenAttached(const TMailText& entry) {
    fData = entry.open();
    auto attached = std::make_unique<TAttachedArchive>();
    if (!attached->Open(*fData)) return;
    fAttached = std::move(attached);
    fAttachedName = entry.name;
  }

  // Moves to the texts of the next message parsed; false after the last.
  bool NextMessage() {
    fTexts.clear();
    fNext = 0;
    ParseAhead();
    if (fParses.empty()) return false;
    const std::shared_ptr<TParse> parse = fParses.front();
    if (fWorkAhead) fWorkAhead->WaitUntil([&parse] { return parse->done.load(); });
    fParses.pop_front();
    fHeldAhead -= parse->held;
    ParseAhead();  // the workers go on while this message's texts are handed on
    if (parse->fault) std::rethrow_exception(parse->fault);
    fTexts = std::move(parse->texts);
    return true;
  }

  // Has the messages after those queued parsed, as many ahead as keep the workers busy, and no
  // more than a few MiB of a stream's held. A failure to find or read the next message takes its
  // place in the order, after the messages before it.
  void ParseAhead() {
    constexpr size_t kMostHeldAhead = size_t{32} << 20;
    const size_t workers = fWorkAhead ? fWorkAhead->Workers() : 0;
    const size_t depth = workers == 0 ? 1 : 2 * workers + 2;
    while (!fFinished && fParses.size() < depth &&
           (fParses.empty() || fHeldAhead < kMostHeldAhead)) {
      auto parse = std::make_shared<TParse>();
      TMessagePlace place;
      try {
        if (!NextPlace(place)) {
          fFinished = true;
          return;
        }
      } catch (...) {
        parse->fault = std::current_exception();
        parse->done = true;
        fParses.push_back(std::move(parse));
        fFinished = true;
        return;
      }
      ++fMessages;
      if (place.held) parse->held = GMIME_STREAM_MEM(place.held->Get())->buffer->len;
      fHeldAhead += parse->held;
      fParses.push_back(parse);
      const std::string section = fSettings->mbox ? std::to_string(fMessages) : std::string();
      auto task = [parse, settings = fSettings, place = std::move(place), section] {
        try {
          parse->texts = TMessageTexts(*settings, place).Parse(section);
        } catch (...) {
          parse->fault = std::current_exception();
        }
        parse->done = true;
      };
      if (fWorkAhead) {
        fWorkAhead->Run(std::move(task));
      } else {
        task();
      }
    }
  }

  // Where the next message lies; false after the last.
  bool NextPlace(TMessagePlace& place) {
    if (fSource) {
      place.held = std::make_shared<TRef<GMimeStream>>(ReadNextMessage());
      return place.held->Get() != nullptr;
    }
    if (fNextStart < 0) return false;
    place.start = fNextStart;
    fNextStart = fFromLines ? fFromLines->Next(fNextStart) : -1;
    return true;
  }

  // Mail that is not a regular file: read here into memory a message at a time, an mbox's cut
  // apart at the lines that start with "From " (where GMime's mbox parser ends a message too).
  // Each message is held while its parts are read, as the parser would hold the contents of a
  // stream it cannot go back in. The bytes of the next message of fSource (all of them, unless an
  // mbox) in a memory stream, or null at its end.
  GMimeStream* ReadNextMessage() {
    constexpr size_t kPiece = size_t{1} << 16;
    constexpr std::string_view kFromLine = "\nFrom ";
    if (fSourceEnded && fCarry.empty()) return nullptr;
    GByteArray* bytes = g_byte_array_new();
    g_byte_array_append(bytes, reinterpret_cast<const guint8*>(fCarry.data()), fCarry.size());
    fCarry.clear();
    size_t searched = 0;
    for (;;) {
      const std::string_view held(reinterpret_cast<const char*>(bytes->data), bytes->len);
      const size_t found =
          fSettings->mbox ? held.find(kFromLine, searched) : std::string_view::npos;
      if (found != std::string_view::npos) {
        // The message ends at the next From line, which it is given the start of as a line of
        // its own, so that the parser ends it there as it does in a file. (What the parser takes
        // for the line end before it, the content's end corrects: TrueContentEnd.)
        fCarry.assign(held.substr(found + 1));
        g_byte_array_set_size(bytes, static_cast<guint>(found + kFromLine.size()));
        g_byte_array_append(bytes, reinterpret_cast<const guint8*>("\n"), 1);
        break;
      }
      searched = held.size() >= kFromLine.size() ? held.size() - kFromLine.size() + 1 : 0;
      if (fSourceEnded) break;
      const size_t had = bytes->len;
      if (had + kPiece > G_MAXUINT) {
        g_byte_array_unref(bytes);
        throw EInputError("a message of 4 GiB or more, not read from a stream");
      }
      g_byte_array_set_size(bytes, static_cast<guint>(had + kPiece));
      size_t got = 0;
      try {
        got = fSource->Read(reinterpret_cast<char*>(bytes->data) + had, kPiece);
      } catch (...) {
        g_byte_array_unref(bytes);
        throw;
      }
      g_byte_array_set_size(bytes, static_cast<guint>(had + got));
      fSourceEnded = got == 0;
    }
    if (bytes->len == 0) {
      g_byte_array_unref(bytes);
      return nullptr;
    }
    return g_mime_stream_mem_new_with_byte_array(bytes);
  }

  std::shared_ptr<TMailSettings> fSettings;
  IWorkAhead* fWorkAhead;          // null: each message is parsed here, when its turn comes
  IByteSource* fSource = nullptr;  // mail not in a regular file, read by ReadNextMessage
  bool fSourceEnded = false;
  std::string fCarry;      // read from fSource after the message before: the next one's first bytes
  gint64 fNextStart = -1;  // in a regular file: where the next message starts, or -1
  std::optional<TFromLines> fFromLines;         // an mbox's
  std::deque<std::shared_ptr<TParse>> fParses;  // in the order of the messages
  size_t fHeldAhead = 0;                        // bytes of their messages held in memory
  bool fFinished = false;                       // no more messages to parse
  size_t fMessages = 0;
  std::vector<TMailText> fTexts;
  size_t fNext = 0;
  std::unique_ptr<TAttachedArchive> fAttached;  // the attachment whose members are being read
  std::string fAttachedName;
  std::unique_ptr<IByteSource> fData;
  TTextOpener fOpen;  // fData's, when it has one
};

}  // namespace

std::unique_ptr<IDocumentParts> MakeMailParts(IByteSource& source, int fd, size_t consumed,
                                              bool mbox, bool openArchives, IWorkAhead* workAhead) {
  return std::make_unique<TMailParts>(source, fd, consumed, mbox, openArchives, workAhead);
}
