// Mail through GMime, part by part (see MailParts.h).
#include "MailParts.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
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
  // The next '>' at a line start in text[from...], or text.size().
  // Sixteen line ends and the bytes after them are compared at once: a library search for a
  // two-byte word costs more per call than these lines are long.
  static size_t Next(std::string_view text, size_t from) {
    size_t at = from;
#if defined(__SSE2__)
    const __m128i lineEnd = _mm_set1_epi8('\n');
    const __m128i quote = _mm_set1_epi8('>');
    for (; at + 17 <= text.size(); at += 16) {
      const auto* p = reinterpret_cast<const __m128i*>(text.data() + at);
      const __m128i ends = _mm_cmpeq_epi8(_mm_loadu_si128(p), lineEnd);
      const __m128i quotes = _mm_cmpeq_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + 1)), quote);
      if (const int mask = _mm_movemask_epi8(_mm_and_si128(ends, quotes)))
        return at + static_cast<size_t>(__builtin_ctz(mask)) + 1;
    }
#endif
    for (; at + 1 < text.size(); ++at)
      if (text[at] == '\n' && text[at + 1] == '>') return at + 1;
    return text.size();
  }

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

// The header block of a message or part, one field per line, encoded words decoded.
std::string HeaderText(GMimeObject* object) {
  std::string text;
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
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

class TMailParts : public IDocumentParts {
 public:
  TMailParts(IByteSource& source, int fd, size_t consumed, bool mbox, bool openArchives)
      : fMbox(mbox), fOpenArchives(openArchives) {
    InitialiseGMime();
    const off_t place = fd >= 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
    const int own = place >= static_cast<off_t>(consumed) ? ::dup(fd) : -1;
    if (own >= 0) fFile = std::make_shared<const TFileDescriptor>(::fcntl(own, F_DUPFD_CLOEXEC, 0));
    if (own >= 0) {
      // A regular file: read again from where the document starts, by offsets.
      const gint64 start = place - static_cast<off_t>(consumed);
      ::lseek(own, start, SEEK_SET);
      fStream.Reset(g_mime_stream_fs_new_with_bounds(own, start, -1));
      fFd = own;
    } else {
      fSource = &source;  // read here, message by message (NextHeldMessage)
      return;
    }
    fParser.Reset(g_mime_parser_new_with_stream(fStream.Get()));
    g_mime_parser_set_format(fParser.Get(), mbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
    g_mime_parser_set_persist_stream(fParser.Get(), TRUE);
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
      Entry& entry = fTexts[fNext++];
      if (entry.object && entry.text == TPartText::kSkip) {
        OpenAttached(entry);
        continue;
      }
      text = {entry.name, true};
      fData.reset();
      if (entry.object) {
        text.open = PartOpener(entry.object, entry.text, text.sizeHint);
        if (!text.open) text.open = MemoryPartOpener(entry.object, entry.text, text.sizeHint);
        if (!text.open) fData = PartSource(entry.object, entry.text);
      } else {
        text.sizeHint = entry.header.size();
        text.open = [header = std::make_shared<const std::string>(std::move(entry.header))] {
          return std::make_unique<TStringSource>(*header);
        };
      }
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
  struct Entry {
    std::string name;
    std::string header;             // a header block's text
    GMimeObject* object = nullptr;  // or a part's, owned by the message
    TPartText text = TPartText::kPlain;
  };

  // An attachment that is no text: its members when it holds an archive or a compressed stream.
  void OpenAttached(const Entry& entry) {
    fData = PartSource(entry.object, TPartText::kPlain);
    auto attached = std::make_unique<TAttachedArchive>();
    if (!attached->Open(*fData)) return;
    fAttached = std::move(attached);
    fAttachedName = entry.name;
  }

  bool NextMessage() {
    fTexts.clear();
    fNext = 0;
    fData.reset();
    fReparsed.clear();
    fMessage.Reset();
    if (fSource) return NextHeldMessage();
    if (fEnded) return false;
    GMimeMessage* message = nullptr;
    for (;;) {
      const gint64 before = g_mime_parser_tell(fParser.Get());
      message = g_mime_parser_construct_message(fParser.Get(), nullptr);
      if (message || !fMbox || g_mime_parser_eos(fParser.Get())) break;
      // A From line the parser could make no message of (a body line that should have been
      // escaped, headers that are not headers) ends only that message: the parser starts again
      // at the next From line.
      ++fMessages;
      if (!RestartAtNextFromLine(std::max(before, g_mime_parser_tell(fParser.Get())))) break;
    }
    if (!message) {
      fEnded = true;
      return false;
    }
    fMessage.Reset(message);
    ++fMessages;
    fEnded = !fMbox || g_mime_parser_eos(fParser.Get());
    AddMessage(message, fMbox ? std::to_string(fMessages) : std::string());
    return true;
  }

  // Mail that is not a regular file: read here into memory a message at a time, an mbox's cut
  // apart at the lines that start with "From " (where GMime's mbox parser ends a message too),
  // and each parsed from memory on its own, so that one the parser can make nothing of ends only
  // itself. Each message is held while its parts are read, as the parser would hold the contents
  // of a stream it cannot go back in.
  bool NextHeldMessage() {
    for (;;) {
      auto bytes = std::make_shared<TRef<GMimeStream>>(ReadNextMessage());
      if (!bytes->Get()) return false;
      ++fMessages;
      TRef<GMimeParser> parser(g_mime_parser_new_with_stream(bytes->Get()));
      g_mime_parser_set_format(parser.Get(), fMbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
      g_mime_parser_set_persist_stream(parser.Get(), TRUE);
      GMimeMessage* message = g_mime_parser_construct_message(parser.Get(), nullptr);
      if (!message) continue;
      fMessage.Reset(message);
      fMessageBytes = std::move(bytes);
      AddMessage(message, fMbox ? std::to_string(fMessages) : std::string());
      return true;
    }
  }

  // The bytes of the next message of fSource (all of them, unless an mbox) in a memory stream, or
  // null at its end.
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
      const size_t found = fMbox ? held.find(kFromLine, searched) : std::string_view::npos;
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

  // Where a regular file is read: the next line after `from` that starts with "From " (the
  // parser starts there afresh), found by reading ahead. False when there is none, or when the
  // input is a stream, whose bytes the parser has taken already.
  bool RestartAtNextFromLine(gint64 from) {
    if (fFd < 0) return false;
    constexpr size_t kPiece = size_t{1} << 16;
    constexpr std::string_view kFromLine = "\nFrom ";
    std::string piece(kPiece, '\0');
    for (gint64 at = from;;) {
      const ssize_t got = ::pread(fFd, piece.data(), kPiece, at);
      if (got <= static_cast<ssize_t>(kFromLine.size())) return false;
      const size_t found = std::string_view(piece.data(), static_cast<size_t>(got)).find(kFromLine);
      if (found != std::string_view::npos) {
        g_mime_stream_seek(fStream.Get(), at + static_cast<gint64>(found) + 1,
                           GMIME_STREAM_SEEK_SET);
        g_mime_parser_init_with_stream(fParser.Get(), fStream.Get());
        return true;
      }
      at += got - static_cast<ssize_t>(kFromLine.size() - 1);  // a From line cut in two is seen
    }
  }

  // The message's header block, then its parts depth first, in order, with an explicit stack: a
  // message may nest its multiparts as deep as it likes.
  void AddMessage(GMimeMessage* message, const std::string& section) {
    struct Pending {
      GMimeObject* object;
      std::string section;
    };
    std::vector<Pending> stack;
    const auto pushMessage = [&](GMimeMessage* m, const std::string& at) {
      fTexts.push_back({Section(at, "HEADER"), HeaderText(GMIME_OBJECT(m)), nullptr});
      GMimeObject* body = g_mime_message_get_mime_part(m);
      if (!body) return;
      if (GMIME_IS_MULTIPART(body)) {
        stack.push_back({body, at});
      } else {
        stack.push_back({body, Section(at, "1")});
      }
    };
    pushMessage(message, section);
    while (!stack.empty()) {
      Pending pending = std::move(stack.back());
      stack.pop_back();
      GMimeObject* object = pending.object;
      if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        if (g_mime_multipart_get_count(multipart) == 0) {
          if (GMimeObject* rest = PartsPastTheDepth(multipart)) {
            stack.push_back({rest, pending.section});
          } else if (const char* prologue = g_mime_multipart_get_prologue(multipart)) {
            fTexts.push_back({Section(pending.section, "PROLOGUE"), prologue, nullptr});
          }
        }
        for (int i = g_mime_multipart_get_count(multipart); i > 0; --i)
          stack.push_back({g_mime_multipart_get_part(multipart, i - 1),
                           Section(pending.section, std::to_string(i))});
      } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner) pushMessage(inner, pending.section);
      } else if (GMIME_IS_PART(object)) {
        const TPartText text = PartTextOf(object);
        if (text != TPartText::kSkip || fOpenArchives)
          fTexts.push_back({pending.section, {}, object, text});
      }
    }
  }

  // GMime follows multiparts only so deep; the content of one nested deeper is left, unparsed,
  // as the prologue of a multipart with no parts. That content is parsed again here, as the same
  // multipart at depth 0, so that its parts come out under the same numbers; a message that
  // nests past even that many parses gives the rest as it is written (null: nothing to parse).
  GMimeObject* PartsPastTheDepth(GMimeMultipart* multipart) {
    constexpr size_t kMostReparses = 64;
    const char* prologue = g_mime_multipart_get_prologue(multipart);
    const char* boundary = g_mime_multipart_get_boundary(multipart);
    if (!prologue || !*prologue || !boundary || std::strchr(boundary, '"') ||
        fReparsed.size() >= kMostReparses)
      return nullptr;
    std::string text =
        std::string("Content-Type: multipart/mixed; boundary=\"") + boundary + "\"\n\n" + prologue;
    TRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    TRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.Get()));
    GMimeObject* part = g_mime_parser_construct_part(parser.Get(), nullptr);
    if (!part) return nullptr;
    fReparsed.push_back(std::make_unique<TRef<GMimeObject>>(part));
    return part;
  }

  std::unique_ptr<IByteSource> PartSource(GMimeObject* object, TPartText text) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!stream) return std::make_unique<TStringSource>(std::string());
    return std::make_unique<TFilteredSource>(
        std::make_unique<TContentSource>(stream),
        PartFilters(g_mime_data_wrapper_get_encoding(content), text, fMbox));
  }

  // A part of mail in a regular file, read by position from where its content lies, on any
  // thread; null when its content is not a range of the file.
  TTextOpener PartOpener(GMimeObject* object, TPartText text, uint64_t& size) const {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!fFile || fFile->Get() < 0 || !stream || !GMIME_IS_STREAM_FS(stream) ||
        stream->bound_start < 0 || stream->bound_end < stream->bound_start)
      return nullptr;
    // The bytes either side of GMime's end, read at once.
    const gint64 near = std::max(stream->bound_end - 1, gint64{0});
    unsigned char around[3];
    const ssize_t got = ::pread(fFile->Get(), around, sizeof around, near);
    const auto byteAt = [&](gint64 at) {
      return at >= near && at < near + got ? int{around[at - near]} : -1;
    };
    const auto from = static_cast<uint64_t>(stream->bound_start);
    const auto to =
        static_cast<uint64_t>(TrueContentEnd(stream->bound_start, stream->bound_end, byteAt));
    size = to - from;
    return [file = fFile, from, to, encoding = g_mime_data_wrapper_get_encoding(content), text,
            mbox = fMbox]() -> std::unique_ptr<IByteSource> {
      return std::make_unique<TFilteredSource>(std::make_unique<TFileRangeSource>(file, from, to),
                                               PartFilters(encoding, text, mbox));
    };
  }

  // A part whose content GMime holds in memory (the message came from a stream): read from there,
  // on any thread, as long as the opener lives; null for content elsewhere.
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
    g_object_ref(stream);
    // The content stream, and the message's bytes it may only borrow, stay while texts read them.
    auto keep =
        std::make_shared<std::pair<TRef<GMimeStream>, std::shared_ptr<TRef<GMimeStream>>>>();
    keep->first.Reset(stream);
    keep->second = fMessageBytes;
    const std::string_view bytes(reinterpret_cast<const char*>(buffer->data) + stream->bound_start,
                                 static_cast<size_t>(end - stream->bound_start));
    size = bytes.size();
    return [keep, bytes, encoding = g_mime_data_wrapper_get_encoding(content), text,
            mbox = fMbox]() -> std::unique_ptr<IByteSource> {
      return std::make_unique<TFilteredSource>(std::make_unique<TBorrowedSource>(keep, bytes),
                                               PartFilters(encoding, text, mbox));
    };
  }

  bool fMbox;
  bool fOpenArchives;
  IByteSource* fSource = nullptr;  // mail not in a regular file, read by NextHeldMessage
  bool fSourceEnded = false;
  std::string fCarry;  // read from fSource after the message before: the next one's first bytes
  std::shared_ptr<TRef<GMimeStream>> fMessageBytes;  // the held message being read
  std::unique_ptr<TAttachedArchive> fAttached;       // the attachment whose members are being read
  std::string fAttachedName;
  int fFd = -1;  // the regular file the stream reads (the stream owns it), or -1
  std::shared_ptr<const TFileDescriptor> fFile;  // the same file, for the parts' openers
  TRef<GMimeStream> fStream;
  TRef<GMimeParser> fParser;
  TRef<GMimeMessage> fMessage;
  std::vector<std::unique_ptr<TRef<GMimeObject>>> fReparsed;  // PartsPastTheDepth's, fMessage's
  bool fEnded = false;
  size_t fMessages = 0;
  std::vector<Entry> fTexts;
  size_t fNext = 0;
  std::unique_ptr<IByteSource> fData;
  TTextOpener fOpen;  // fData's, when it has one
};

}  // namespace

std::unique_ptr<IDocumentParts> MakeMailParts(IByteSource& source, int fd, size_t consumed,
                                              bool mbox, bool openArchives) {
  return std::make_unique<TMailParts>(source, fd, consumed, mbox, openArchives);
}
