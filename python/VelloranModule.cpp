// velloran._velloran: the pattern engine and the harvest, for Python (pybind11).
//
// Patterns: compile() sets an engine up with the modifier letters and the pattern and compiles it
// at once, so a bad pattern raises PatternError there. A Pattern keeps a small pool of compiled
// engines: a search takes one, copies the subject into it (the engine owns its subject, which ends
// at its first 0 byte) and runs with the GIL released, so threads may share one Pattern. A Match
// keeps the caller's object and the spans; groups are sliced from that object when asked for.
//
// Harvests: the data is copied once into the buffer that becomes the subject text (the one copy the
// harvest needs), then searched with the GIL released. harvest_file streams a file through
// THarvestPipeline. Harvester keeps the known list across calls as the window's list does.
//
// The distributed harvest (velloran.distributed) is built from four pieces here: harvest_files, a
// batch task's files read as the command line reads them; harvest_range,
// the range task's search (HarvestBlock, as the pipeline's workers run it); Printer, the client's
// formatter over TAddressPrinter (velloran-harvest's own), which adds the offsets and lines of the
// earlier ranges of an input; and KnownList, the case-folded set that --list and the cluster-wide
// --unique use.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "AddressPrinter.h"
#include "ArchiveInput.h"
#include "BlockHarvest.h"
#include "BlockReader.h"
#include "FileDescriptor.h"
#include "Harvest.h"
#include "HarvestPipeline.h"
#include "ListFile.h"
#include "PatternEngine.h"

namespace py = pybind11;

namespace {

// --- Bytes in and out ----------------------------------------------------------------------------

// The bytes of a bytes-like object, or the UTF-8 of a str (patterns only).
std::string BytesOf(const py::handle& object) {
  if (py::isinstance<py::str>(object)) return object.cast<std::string>();
  const py::buffer_info info = py::reinterpret_borrow<py::buffer>(object).request();
  return std::string(static_cast<const char*>(info.ptr), static_cast<size_t>(info.size));
}

// A copy of a bytes-like object with room for `reserve` more bytes, and `prefix` in front.
std::string SubjectBuffer(const py::buffer& data, std::string_view prefix, bool roomToGrow) {
  const py::buffer_info info = data.request();
  if (info.itemsize != 1) throw py::type_error("a bytes-like object of bytes is required");
  const auto size = static_cast<size_t>(info.size);
  std::string buffer;
  // The subject text can grow to twice the bytes (every byte a lone line end); pages beyond what
  // the rewrite writes are never touched.
  buffer.reserve(prefix.size() + (roomToGrow ? 2 * size + 2 : size));
  buffer.append(prefix);
  buffer.append(static_cast<const char*>(info.ptr), size);
  return buffer;
}

py::list BytesList(const std::vector<std::string>& items) {
  py::list list(items.size());
  for (size_t i = 0; i < items.size(); ++i) list[i] = py::bytes(items[i]);
  return list;
}

// A path as the system takes it: str, bytes or os.PathLike, through os.fsencode.
std::string PathOf(const py::object& path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

std::optional<std::string> OptionalPattern(const py::object& pattern) {
  if (pattern.is_none()) return std::nullopt;
  return BytesOf(pattern);
}

// --- Errors -------------------------------------------------------------------------------------

py::object& PatternErrorType() {
  static py::object* type = nullptr;  // lives as long as the interpreter; never destroyed
  if (!type) type = new py::object();
  return *type;
}

void RaisePatternError(const EPatternError& error) {
  py::object instance = PatternErrorType()(error.Message());
  instance.attr("code") = error.Code;
  instance.attr("position") = error.Position;
  instance.attr("message") = error.Message();
  PyErr_SetObject(PatternErrorType().ptr(), instance.ptr());
}

void RaiseFileError(const EFileError& error, const std::string& fileName) {
  const int code = error.Reason().value();
  PyErr_SetObject(PyExc_OSError, py::make_tuple(code, error.Reason().message(), fileName).ptr());
}

// --- Patterns -----------------------------------------------------------------------------------

class Pattern;

struct EngineDeleter {
  Pattern* pattern;
  void operator()(TPatternEngine* engine) const;
};
using PooledEngine = std::unique_ptr<TPatternEngine, EngineDeleter>;

class Pattern : public std::enable_shared_from_this<Pattern> {
 public:
  Pattern(std::string pattern, std::string modifiers)
      : fPattern(std::move(pattern)), fModifiers(std::move(modifiers)) {
    PooledEngine probe = Take();
    fGroups = probe->PatternGroupCount();
    fStaysWithinLines = probe->MatchesStayWithinLines();
  }

  // A compiled engine from the pool, or a new one; it goes back when released.
  PooledEngine Take() {
    {
      std::lock_guard lock(fMutex);
      if (!fPool.empty()) {
        TPatternEngine* engine = fPool.back().release();
        fPool.pop_back();
        return PooledEngine(engine, EngineDeleter{this});
      }
    }
    auto engine = std::make_unique<TPatternEngine>();
    engine->SetModifierText(fModifiers);
    engine->SetExpression(fPattern);
    engine->Compile();
    return PooledEngine(engine.release(), EngineDeleter{this});
  }

  void Return(TPatternEngine* engine) {
    std::unique_ptr<TPatternEngine> owned(engine);
    owned->SetInputString(std::string());
    std::lock_guard lock(fMutex);
    if (fPool.size() < kPoolSize) fPool.push_back(std::move(owned));
  }

  const std::string& Text() const { return fPattern; }
  const std::string& Modifiers() const { return fModifiers; }
  int Groups() const { return fGroups; }
  bool StaysWithinLines() const { return fStaysWithinLines; }

 private:
  static constexpr size_t kPoolSize = 8;
  std::string fPattern;
  std::string fModifiers;
  int fGroups = 0;
  bool fStaysWithinLines = true;
  std::mutex fMutex;
  std::vector<std::unique_ptr<TPatternEngine>> fPool;
};

void EngineDeleter::operator()(TPatternEngine* engine) const {
  pattern->Return(engine);
}

// The spans of one match: group 0, then the pattern's groups; -1 for a group that took no part.
class Match {
 public:
  Match(py::object subject, std::shared_ptr<Pattern> pattern, const TPatternEngine& engine)
      : fSubject(std::move(subject)), fPattern(std::move(pattern)) {
    for (int n = 0; n <= fPattern->Groups(); ++n)
      fSpans.emplace_back(engine.GroupStartOffset(n), engine.GroupEndOffset(n));
  }

  std::pair<int64_t, int64_t> Span(int n) const { return fSpans.at(Checked(n)); }
  int64_t Start(int n) const { return Span(n).first; }
  int64_t End(int n) const { return Span(n).second; }

  py::object Group(int n) const {
    const auto [start, end] = Span(n);
    if (start < 0 || end < 0) return py::none();
    const py::buffer_info info = py::reinterpret_borrow<py::buffer>(fSubject).request();
    return py::bytes(static_cast<const char*>(info.ptr) + start, static_cast<size_t>(end - start));
  }

  py::object Groups(const py::object& fallback) const {
    py::tuple groups(fSpans.size() - 1);
    for (size_t n = 1; n < fSpans.size(); ++n) {
      py::object group = Group(static_cast<int>(n));
      groups[n - 1] = group.is_none() ? fallback : group;
    }
    return groups;
  }

  py::object Subject() const { return fSubject; }
  std::shared_ptr<Pattern> Owner() const { return fPattern; }

 private:
  size_t Checked(int n) const {
    if (n < 0 || static_cast<size_t>(n) >= fSpans.size()) throw py::index_error("no such group");
    return static_cast<size_t>(n);
  }

  py::object fSubject;
  std::shared_ptr<Pattern> fPattern;
  std::vector<std::pair<int64_t, int64_t>> fSpans;
};

// The matches of one subject, found one at a time on an engine of the pattern's pool.
class MatchIterator {
 public:
  MatchIterator(std::shared_ptr<Pattern> pattern, py::buffer subject, int64_t pos)
      : fPattern(std::move(pattern)), fSubject(std::move(subject)), fPos(pos) {}

  std::optional<Match> Next() {
    if (fDone) return std::nullopt;
    if (!fEngine) Begin();
    bool found;
    {
      py::gil_scoped_release release;
      found = fStarted ? fEngine->ExecNext() : fEngine->ExecFrom(static_cast<int32_t>(fPos) + 1);
    }
    fStarted = true;
    if (!found) {
      fDone = true;
      fEngine.reset();
      return std::nullopt;
    }
    return Match(fSubject, fPattern, *fEngine);
  }

 private:
  void Begin() {
    if (fPos < 0 || fPos > INT32_MAX - 1) throw py::value_error("pos out of range");
    std::string subject = SubjectBuffer(fSubject, "", false);
    fEngine = fPattern->Take();
    fEngine->SetInputString(std::move(subject));
  }

  std::shared_ptr<Pattern> fPattern;
  py::buffer fSubject;
  int64_t fPos;
  PooledEngine fEngine{nullptr, EngineDeleter{nullptr}};
  bool fStarted = false;
  bool fDone = false;
};

py::list FindAll(const std::shared_ptr<Pattern>& pattern, const py::buffer& subject, int64_t pos) {
  MatchIterator matches(pattern, subject, pos);
  py::list found;
  while (std::optional<Match> match = matches.Next()) {
    if (pattern->Groups() == 0) {
      found.append(match->Group(0));
    } else if (pattern->Groups() == 1) {
      py::object group = match->Group(1);
      found.append(group.is_none() ? py::bytes("") : group);
    } else {
      found.append(match->Groups(py::bytes("")));
    }
  }
  return found;
}

// --- Harvests -----------------------------------------------------------------------------------

// The settings of a harvest: which pattern runs.
struct HarvestEngineSettings {
  bool https = false;
  std::optional<std::string> pattern;

  void Configure(TPatternEngine& engine) const {
    ConfigureHarvestEngine(engine, https, pattern ? &*pattern : nullptr);
  }
};

// The addresses of `data` as one file of "Load URL List Files" gives them against `known`.
std::vector<std::string> HarvestData(const py::buffer& data, const HarvestEngineSettings& settings,
                                     const TFoldedList& known) {
  std::string subject = SubjectBuffer(data, "", true);
  std::vector<std::string> addresses;
  py::gil_scoped_release release;
  EndAtFirstZero(subject);
  TPatternEngine engine;
  settings.Configure(engine);
  TBlockHarvest result;
  HarvestBlock(engine, subject, true, true, known, TPlacesWanted::kNone, result);
  addresses.reserve(result.found.size());
  for (const TBlockFound& found : result.found) addresses.emplace_back(result.Address(found));
  return addresses;
}

// Collects what the pipeline delivers for one file.
class Collector : public IHarvestReceiver {
 public:
  void Address(size_t, std::string_view address, uint64_t, uint64_t) override {
    fAddresses.emplace_back(address);
  }
  void Failed(size_t, const std::exception_ptr& error) override { fError = error; }

  std::vector<std::string> fAddresses;
  std::exception_ptr fError;
};

std::vector<std::string> HarvestFile(const std::string& path, const HarvestEngineSettings& settings,
                                     const TFoldedList& known, unsigned threads) {
  Collector collector;
  {
    py::gil_scoped_release release;
    const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) throw EFOpenError(path, LastSystemError());
    THarvestSettings pipelineSettings;
    pipelineSettings.needOffsets = false;  // the addresses alone
    pipelineSettings.threads =
        threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads;
    pipelineSettings.configure = [&settings](TPatternEngine& engine) {
      settings.Configure(engine);
    };
    THarvestPipeline pipeline(pipelineSettings, known, collector);
    pipeline.HarvestDescriptor(0, file.Get());
    pipeline.Finish();
  }
  if (collector.fError) {
    try {
      std::rethrow_exception(collector.fError);
    } catch (const std::system_error& error) {
      throw EFOpenError(path, error.code());
    }
  }
  return std::move(collector.fAddresses);
}

// A case-folded set of addresses: the known list of a Harvester, --list, the cluster's --unique.
class KnownList {
 public:
  KnownList() = default;
  explicit KnownList(const py::iterable& entries) {
    for (const py::handle& entry : entries) fList.Add(BytesOf(entry));
  }

  bool Contains(const py::buffer& address) const { return fList.Contains(BytesOf(address)); }
  void Add(const py::buffer& address) { fList.Add(BytesOf(address)); }
  size_t Size() const { return fList.Entries().size(); }
  py::list Entries() const { return BytesList(fList.Entries()); }

  // Adds the addresses it does not hold yet, in order; returns the positions of the others
  // (held before, or repeated in `addresses`).
  std::vector<size_t> AddNew(const std::vector<std::string>& addresses) {
    std::vector<size_t> held;
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (fList.Contains(addresses[i])) {
        held.push_back(i);
      } else {
        fList.Add(addresses[i]);
      }
    }
    return held;
  }

  TFoldedList& List() { return fList; }

  // The entries of a saved list file, as the window loads one. Throws EFOpenError.
  static std::unique_ptr<KnownList> Load(const std::string& fileName) {
    TStringList entries;
    entries.LoadFromFile(fileName);
    auto list = std::make_unique<KnownList>();
    list->fList = TFoldedList(entries);
    return list;
  }

 private:
  TFoldedList fList;
};

// The window's list across loads: each harvest is checked against the list as it was when the
// harvest began, and what it found is appended (every occurrence; with `unique`, once).
class Harvester {
 public:
  Harvester(const py::iterable& known, bool unique, HarvestEngineSettings settings)
      : fKnown(known), fUnique(unique), fSettings(std::move(settings)) {
    TPatternEngine probe;  // a pattern error shows here, not at the first harvest
    fSettings.Configure(probe);
    probe.Compile();
  }

  py::list Harvest(const py::buffer& data) {
    return Append(HarvestData(data, fSettings, fKnown.List()));
  }
  py::list HarvestPath(const std::string& path) {
    return Append(HarvestFile(path, fSettings, fKnown.List(), 0));
  }
  KnownList& Known() { return fKnown; }

 private:
  py::list Append(const std::vector<std::string>& found) {
    std::vector<std::string> appended;
    for (const std::string& address : found) {
      if (fUnique && fKnown.List().Contains(address)) continue;
      fKnown.List().Add(address);
      appended.push_back(address);
    }
    return BytesList(appended);
  }

  KnownList fKnown;
  bool fUnique;
  HarvestEngineSettings fSettings;
};

// --- The distributed harvest's pieces
// --------------------------------------------------------------

// A found address as a range task sends it: four little-endian 64-bit words.
constexpr size_t kFoundWords = 4;

// One range of an input, searched as the pipeline searches a block: (subject size, line feeds,
// ended by a 0 byte, the addresses one after another, their records, None or the reason the
// search failed). As in the pipeline, what was found before a failure is kept.
py::tuple HarvestRange(const py::buffer& data, bool first, bool last, bool countLines,
                       const HarvestEngineSettings& settings, KnownList* known) {
  std::string buffer = SubjectBuffer(data, first ? "" : "\r\n", true);
  const size_t context = TBlockReader::ContextSize(first);
  bool zero = false;
  std::optional<std::string> failure;
  TBlockHarvest result;
  std::vector<uint64_t> words;
  {
    py::gil_scoped_release release;
    zero = EndAtFirstZero(buffer, context);
    static const TFoldedList kNone;
    try {
      TPatternEngine engine;
      settings.Configure(engine);
      HarvestBlock(engine, buffer, first, last || zero, known ? known->List() : kNone,
                   countLines ? TPlacesWanted::kOffsetsAndLines : TPlacesWanted::kOffsets, result);
    } catch (const EPatternError&) {
      failure = FailureReason(std::current_exception());
    } catch (const std::bad_alloc&) {
      failure = FailureReason(std::current_exception());
    }
    words.reserve(result.found.size() * kFoundWords);
    for (const TBlockFound& found : result.found)
      words.insert(words.end(),
                   {found.offset, found.lineFeeds, found.addressStart, found.addressSize});
  }
  return py::make_tuple(
      result.subjectSize, result.lineFeeds, zero, py::bytes(result.addresses),
      py::bytes(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uint64_t)),
      failure ? py::object(py::str(*failure)) : py::object(py::none()));
}

// One input of -z: a member of an archive (or the file's one decompressed stream), collected as
// the pipeline delivers it.
struct ArchiveMember {
  std::optional<std::string> name;  // the member's; none for the file's own stream or the file
  std::string addresses;
  std::vector<uint64_t> words;
  std::optional<std::string> failure;
};

class ArchiveCollector : public IHarvestReceiver {
 public:
  explicit ArchiveCollector(std::vector<ArchiveMember>& members) : fMembers(members) {}
  void Address(size_t input, std::string_view address, uint64_t offset, uint64_t line) override {
    ArchiveMember& member = fMembers[input];
    member.words.insert(member.words.end(),
                        {offset, line > 0 ? line - 1 : 0, member.addresses.size(), address.size()});
    member.addresses += address;
  }
  void Failed(size_t input, const std::exception_ptr& error) override {
    fMembers[input].failure = FailureReason(error);
  }

 private:
  std::vector<ArchiveMember>& fMembers;
};

// Queues each member of the archive (or compressed stream) that `fd` holds, as -z reads it.
void HarvestMembers(int fd, THarvestPipeline& pipeline, std::vector<ArchiveMember>& members) {
  TArchiveInput archive(fd);
  TArchiveInput::Member member;
  try {
    while (archive.NextMember(member)) {
      members.push_back({});
      if (!member.name.empty()) members.back().name = member.name;
      if (member.encrypted) {
        pipeline.Fail(members.size() - 1,
                      std::make_exception_ptr(EInputError("encrypted, skipped")));
        continue;
      }
      pipeline.HarvestSource(members.size() - 1, archive.Data());
    }
  } catch (const EInputError&) {
    members.push_back({});
    pipeline.Fail(members.size() - 1, std::current_exception());
  }
  // The archive's sources are read before it closes.
  pipeline.Finish();
}

// (name or None, range result) of one input, as a range task returns it.
py::tuple MemberResult(const ArchiveMember& member) {
  py::object name = member.name ? py::object(py::bytes(*member.name)) : py::object(py::none());
  py::object failure =
      member.failure ? py::object(py::str(*member.failure)) : py::object(py::none());
  return py::make_tuple(name,
                        py::make_tuple(0, 0, false, py::bytes(member.addresses),
                                       py::bytes(reinterpret_cast<const char*>(member.words.data()),
                                                 member.words.size() * sizeof(uint64_t)),
                                       failure));
}

// Files on a worker, read as velloran-harvest reads them, through one pipeline: each file with
// the streaming reader (the first 0 byte ends it at once, a pipe is read block by block), or with
// `decompress` each member of TArchiveInput, in the same order and with the same failures. Per
// path, a list of its inputs: (member name or None, a range result of a whole input).
py::list HarvestFiles(const std::vector<std::string>& paths, bool decompress, bool countLines,
                      const HarvestEngineSettings& settings, KnownList* known) {
  std::vector<ArchiveMember> members;
  std::vector<size_t> firstMembers;  // per path, its first input
  {
    py::gil_scoped_release release;
    static const TFoldedList kNone;
    ArchiveCollector collector(members);
    THarvestSettings pipelineSettings;
    pipelineSettings.needLines = countLines;
    pipelineSettings.configure = [&settings](TPatternEngine& engine) {
      settings.Configure(engine);
    };
    THarvestPipeline pipeline(pipelineSettings, known ? known->List() : kNone, collector);
    for (const std::string& path : paths) {
      firstMembers.push_back(members.size());
      const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (file.Get() < 0) {
        members.push_back({});
        members.back().failure = std::error_code(errno, std::system_category()).message();
      } else if (!decompress) {
        members.push_back({});
        pipeline.HarvestDescriptor(members.size() - 1, file.Get());
      } else {
        HarvestMembers(file.Get(), pipeline, members);
      }
    }
    pipeline.Finish();
  }
  firstMembers.push_back(members.size());
  py::list files;
  for (size_t path = 0; path < paths.size(); ++path) {
    py::list inputs;
    for (size_t i = firstMembers[path]; i < firstMembers[path + 1]; ++i)
      inputs.append(MemberResult(members[i]));
    files.append(inputs);
  }
  return files;
}

// A range task's result read back: its subject size, line feeds and found addresses.
struct RangeResult {
  uint64_t subjectSize = 0;
  uint64_t lineFeeds = 0;
  std::string_view addresses;
  const uint64_t* words = nullptr;
  size_t count = 0;

  explicit RangeResult(const py::tuple& result) {
    subjectSize = result[0].cast<uint64_t>();
    lineFeeds = result[1].cast<uint64_t>();
    addresses = View(result[3]);
    const std::string_view records = View(result[4]);
    words = reinterpret_cast<const uint64_t*>(records.data());
    count = records.size() / (kFoundWords * sizeof(uint64_t));
  }

  std::string_view Address(size_t i) const {
    return addresses.substr(words[i * kFoundWords + 2], words[i * kFoundWords + 3]);
  }
  uint64_t Offset(size_t i) const { return words[i * kFoundWords]; }
  uint64_t LineFeeds(size_t i) const { return words[i * kFoundWords + 1]; }

 private:
  static std::string_view View(const py::handle& bytes) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
    return std::string_view(data, static_cast<size_t>(size));
  }
};

// The client's side: range results in input order become velloran-harvest's lines.
class Printer {
 public:
  explicit Printer(const TAddressFormat& format) : fFormat(format), fLines(format) {}

  // Continues an input whose earlier ranges held `offset` bytes of subject text and `lineFeeds`.
  void StartAt(uint64_t offset, uint64_t lineFeeds) {
    fOffsetBase = offset;
    fLineBase = lineFeeds;
  }

  // The lines of one range's addresses; `first` starts a new input. Positions in `skip` (sorted)
  // are passed over: duplicates found by the cluster.
  py::bytes Add(const py::bytes& fileName, bool first, const py::tuple& result,
                const std::vector<size_t>& skip) {
    if (first) StartAt(0, 0);
    const std::string name = fileName;
    const RangeResult range(result);
    std::string out;
    {
      py::gil_scoped_release release;
      size_t skipped = 0;
      const uint64_t lineStart = fFormat.NeedsLines() ? 1 : 0;
      for (size_t i = 0; i < range.count; ++i) {
        if (skipped < skip.size() && skip[skipped] == i) {
          ++skipped;
          continue;
        }
        fLines.Add(out, name, range.Address(i), fOffsetBase + range.Offset(i),
                   fFormat.NeedsLines() ? fLineBase + range.LineFeeds(i) + lineStart : 0);
      }
      fOffsetBase += range.subjectSize;
      fLineBase += range.lineFeeds;
    }
    return py::bytes(out);
  }

  py::bytes Finish() const {
    std::string out;
    fLines.Finish(out);
    return py::bytes(out);
  }

  unsigned long long Found() const { return fLines.Found(); }

 private:
  TAddressFormat fFormat;
  TAddressPrinter fLines;
  uint64_t fOffsetBase = 0;
  uint64_t fLineBase = 0;
};

// The addresses of a range result sorted into `parts` partitions by their case-folded hash:
// per partition, the positions and the addresses.
py::list PartitionRange(const py::tuple& result, size_t parts) {
  if (parts == 0) throw py::value_error("parts must be positive");
  const RangeResult range(result);
  std::vector<std::vector<size_t>> positions(parts);
  std::vector<std::vector<std::string>> addresses(parts);
  {
    py::gil_scoped_release release;
    for (size_t i = 0; i < range.count; ++i) {
      const size_t part = FoldedHash(range.Address(i)) % parts;
      positions[part].push_back(i);
      addresses[part].emplace_back(range.Address(i));
    }
  }
  py::list pieces;
  for (size_t part = 0; part < parts; ++part)
    pieces.append(py::make_tuple(py::cast(positions[part]), BytesList(addresses[part])));
  return pieces;
}

}  // namespace

PYBIND11_MODULE(_velloran, m) {
  m.doc() = "Velloran's pattern engine and harvest of web addresses.";
  PatternErrorType() = py::reinterpret_borrow<py::object>(PyErr_NewExceptionWithDoc(
      "velloran.PatternError", "An error of the pattern engine: code, position and message.",
      PyExc_ValueError, nullptr));
  m.attr("PatternError") = PatternErrorType();
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const EPatternError& e) {
      RaisePatternError(e);
    }
  });

  m.attr("URL_PATTERN") = py::bytes(std::string(kUrlPattern));
  m.attr("HTTPS_URL_PATTERN") = py::bytes(std::string(kHttpsUrlPattern));

  py::class_<Match>(m, "Match")
      .def("span", &Match::Span, py::arg("group") = 0)
      .def("start", &Match::Start, py::arg("group") = 0)
      .def("end", &Match::End, py::arg("group") = 0)
      .def("group", &Match::Group, py::arg("group") = 0)
      .def("groups", &Match::Groups, py::arg("default") = py::none())
      .def("__getitem__", &Match::Group)
      .def_property_readonly("string", &Match::Subject)
      .def_property_readonly("re", &Match::Owner)
      .def("__repr__", [](const Match& match) {
        const auto [start, end] = match.Span(0);
        return "<velloran.Match object; span=(" + std::to_string(start) + ", " +
               std::to_string(end) + "), match=" + py::repr(match.Group(0)).cast<std::string>() +
               ">";
      });

  py::class_<MatchIterator>(m, "MatchIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](MatchIterator& matches) {
        std::optional<Match> match = matches.Next();
        if (!match) throw py::stop_iteration();
        return std::move(*match);
      });

  py::class_<Pattern, std::shared_ptr<Pattern>>(m, "Pattern")
      .def_property_readonly("pattern", [](const Pattern& p) { return py::bytes(p.Text()); })
      .def_property_readonly("modifiers", &Pattern::Modifiers)
      .def_property_readonly("groups", &Pattern::Groups)
      .def_property_readonly("stays_within_lines", &Pattern::StaysWithinLines)
      .def(
          "search",
          [](const std::shared_ptr<Pattern>& pattern, const py::buffer& data, int64_t pos)
              -> std::optional<Match> { return MatchIterator(pattern, data, pos).Next(); },
          py::arg("data"), py::arg("pos") = 0)
      .def(
          "finditer",
          [](const std::shared_ptr<Pattern>& pattern, const py::buffer& data, int64_t pos) {
            return MatchIterator(pattern, data, pos);
          },
          py::arg("data"), py::arg("pos") = 0)
      .def("findall", &FindAll, py::arg("data"), py::arg("pos") = 0)
      .def("__repr__", [](const Pattern& p) {
        return "velloran.compile(" + py::repr(py::bytes(p.Text())).cast<std::string>() + ", " +
               py::repr(py::str(p.Modifiers())).cast<std::string>() + ")";
      });

  m.def(
      "compile",
      [](const py::object& pattern, const std::string& modifiers) {
        return std::make_shared<Pattern>(BytesOf(pattern), modifiers);
      },
      py::arg("pattern"), py::arg("modifiers") = "");

  m.def(
      "harvest",
      [](const py::buffer& data, bool https, const py::object& pattern) {
        static const TFoldedList kNone;
        return BytesList(HarvestData(data, {https, OptionalPattern(pattern)}, kNone));
      },
      py::arg("data"), py::kw_only(), py::arg("https") = false, py::arg("pattern") = py::none());

  m.def(
      "harvest_file",
      [](const py::object& pathObject, bool https, const py::object& pattern, unsigned threads) {
        static const TFoldedList kNone;
        const std::string path = PathOf(pathObject);
        try {
          return BytesList(HarvestFile(path, {https, OptionalPattern(pattern)}, kNone, threads));
        } catch (const EFileError& error) {
          RaiseFileError(error, path);
          throw py::error_already_set();
        }
      },
      py::arg("path"), py::kw_only(), py::arg("https") = false, py::arg("pattern") = py::none(),
      py::arg("threads") = 0);

  py::class_<KnownList>(m, "KnownList")
      .def(py::init<>())
      .def(py::init<const py::iterable&>(), py::arg("entries"))
      .def("__contains__", &KnownList::Contains)
      .def("__len__", &KnownList::Size)
      .def("add", &KnownList::Add)
      .def("add_new", &KnownList::AddNew)
      .def("entries", &KnownList::Entries)
      .def_static(
          "load",
          [](const py::object& pathObject) {
            const std::string path = PathOf(pathObject);
            try {
              return KnownList::Load(path);
            } catch (const EFileError& error) {
              RaiseFileError(error, path);
              throw py::error_already_set();
            }
          },
          py::arg("path"));

  py::class_<Harvester>(m, "Harvester")
      .def(py::init(
               [](const py::iterable& known, bool unique, bool https, const py::object& pattern) {
                 return std::make_unique<Harvester>(
                     known, unique, HarvestEngineSettings{https, OptionalPattern(pattern)});
               }),
           py::arg("known") = py::tuple(), py::arg("unique") = false, py::kw_only(),
           py::arg("https") = false, py::arg("pattern") = py::none())
      .def("harvest", &Harvester::Harvest, py::arg("data"))
      .def(
          "harvest_file",
          [](Harvester& harvester, const py::object& pathObject) {
            const std::string path = PathOf(pathObject);
            try {
              return harvester.HarvestPath(path);
            } catch (const EFileError& error) {
              RaiseFileError(error, path);
              throw py::error_already_set();
            }
          },
          py::arg("path"))
      .def_property_readonly("known",
                             [](Harvester& harvester) { return harvester.Known().Entries(); });

  m.def(
      "harvest_range",
      [](const py::buffer& data, bool first, bool last, bool countLines, bool https,
         const py::object& pattern, KnownList* known) {
        return HarvestRange(data, first, last, countLines, {https, OptionalPattern(pattern)},
                            known);
      },
      py::arg("data"), py::kw_only(), py::arg("first"), py::arg("last"),
      py::arg("count_lines") = false, py::arg("https") = false, py::arg("pattern") = py::none(),
      py::arg("known") = nullptr);

  m.def(
      "harvest_files",
      [](const std::vector<py::object>& pathObjects, bool decompress, bool countLines, bool https,
         const py::object& pattern, KnownList* known) {
        std::vector<std::string> paths;
        for (const py::object& path : pathObjects) paths.push_back(PathOf(path));
        return HarvestFiles(paths, decompress, countLines, {https, OptionalPattern(pattern)},
                            known);
      },
      py::arg("paths"), py::kw_only(), py::arg("decompress") = false,
      py::arg("count_lines") = false, py::arg("https") = false, py::arg("pattern") = py::none(),
      py::arg("known") = nullptr);

  py::class_<Printer>(m, "Printer")
      .def(py::init([](bool unique, bool countOnly, bool fileNames, bool lineNumbers, bool json,
                       bool nullAfterName, bool crlf) {
             return Printer(TAddressFormat{unique, countOnly, fileNames, lineNumbers, json,
                                           nullAfterName, crlf});
           }),
           py::kw_only(), py::arg("unique") = false, py::arg("count_only") = false,
           py::arg("file_names") = false, py::arg("line_numbers") = false, py::arg("json") = false,
           py::arg("null_after_name") = false, py::arg("crlf") = false)
      .def("start_at", &Printer::StartAt, py::arg("offset"), py::arg("line_feeds"))
      .def("add", &Printer::Add, py::arg("name"), py::arg("first"), py::arg("result"),
           py::arg("skip") = std::vector<size_t>())
      .def("finish", &Printer::Finish)
      .def_property_readonly("found", &Printer::Found);

  m.def(
      "harvest_streams",
      [](bool https, const py::object& pattern) {
        TPatternEngine engine;
        HarvestEngineSettings{https, OptionalPattern(pattern)}.Configure(engine);
        return engine.MatchesStayWithinLines();
      },
      py::kw_only(), py::arg("https") = false, py::arg("pattern") = py::none(),
      "Compiles the harvest's pattern (PatternError on a fault); True when no match can cross a "
      "line end, so an input may be cut into ranges after line ends.");

  // -o's file, written as velloran-harvest writes it.
  py::class_<TListFileWriter>(m, "ListFileWriter")
      .def(py::init([](const py::object& pathObject) {
             const std::string path = PathOf(pathObject);
             try {
               return std::make_unique<TListFileWriter>(path);
             } catch (const EFileError& error) {
               RaiseFileError(error, path);
               throw py::error_already_set();
             }
           }),
           py::arg("path"))
      .def("write",
           [](TListFileWriter& writer, const py::bytes& bytes) {
             try {
               writer.Write(std::string_view(bytes));
             } catch (const EFileError& error) {
               RaiseFileError(error, "");
               throw py::error_already_set();
             }
           })
      .def("commit",
           [](TListFileWriter& writer) {
             try {
               writer.Commit();
             } catch (const EFileError& error) {
               RaiseFileError(error, "");
               throw py::error_already_set();
             }
           })
      .def("is_being_written", &TListFileWriter::IsBeingWritten, py::arg("device"),
           py::arg("inode"));

  m.def("partition_range", &PartitionRange, py::arg("result"), py::arg("parts"));
}
