// velloran._velloran: the pattern engine and the harvest, for Python (pybind11).
//
// Subjects: every search and harvest borrows the caller's object through the buffer protocol
// (Subject: a C-contiguous export, held for as long as anything reads it), so a Match keeps the
// bytes it was found in alive and unchanged: a searched bytearray cannot be resized while a Match
// of it lives. A str is refused with a TypeError that says to pass bytes.
//
// Patterns: compile() compiles the modifier letters and the pattern at once into one shared
// compiled pattern (CompiledPattern.h), so a bad pattern raises PatternError there. A search
// borrows the subject (up to its first 0 byte, which ends it), takes a matcher cache from the
// Pattern's pool (CachePool) and runs with the GIL released, so threads may share one Pattern.
// The search asks the caller's stop request every so many steps (PythonStop): Ctrl+C
// (PyErr_CheckSignals, with the GIL taken for a moment now and then) and the caller's timeout end
// even one long match attempt; between matches the calling thread checks them too (Deadline).
//
// Harvests: a harvest's compiled pattern and caches are kept per setting (https, pattern), so a
// call on one line costs its search, not a compilation. Small data is searched as one block; bigger
// data and files stream through THarvestPipeline in blocks, between which signals and the deadline
// are checked. With decode=True the data or file goes through the decoding stage (HarvestDocument)
// into the pipeline, each of its texts an input. Harvester keeps the known list across calls as
// the window's list does.
//
// Threads: Pattern, Match and the module's functions are safe to share; Harvester, KnownList and
// Printer lock themselves; a MatchIterator refuses a second thread while one is inside next().
// Locks are taken with the GIL released, and no lock is held while the GIL is taken back.
//
// The distributed harvest (velloran.distributed) is built from four pieces here: harvest_files, a
// batch task's files read as the command line reads them; harvest_range,
// the range task's search (HarvestBlock, as the pipeline's workers run it); Printer, the client's
// formatter over TAddressPrinter (velloran-harvest's own), which adds the offsets and lines of the
// earlier ranges of an input; and KnownList, the case-folded set that --list and the cluster-wide
// --unique use.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <structmember.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "AddressPrinter.h"
#include "ArchiveMembers.h"
#include "BlockHarvest.h"
#include "BlockReader.h"
#include "CompiledPattern.h"
#include "DocumentTexts.h"
#include "FileDescriptor.h"
#include "Harvest.h"
#include "HarvestPipeline.h"
#include "ListFile.h"
#include "PatternEngine.h"

namespace py = pybind11;

namespace {

// --- Bytes in and out ----------------------------------------------------------------------------

// A caller's bytes-like object, borrowed: the buffer export is held until this is destroyed (with
// the GIL held), so the bytes neither move nor change size meanwhile. Only C-contiguous buffers
// are taken, as re takes them; their bytes are read whatever the item format.
class Subject {
 public:
  explicit Subject(const py::handle& object) {
    if (py::isinstance<py::str>(object)) {
      throw py::type_error(
          "cannot search a str: the engine works on bytes; pass bytes (for example "
          "text.encode()), a bytearray, a memoryview or an mmap");
    }
    if (PyObject_GetBuffer(object.ptr(), &fView, PyBUF_SIMPLE) != 0) {
      const bool isBuffer = PyObject_CheckBuffer(object.ptr());
      PyErr_Clear();
      const std::string type = Py_TYPE(object.ptr())->tp_name;
      throw py::type_error(isBuffer ? "a C-contiguous bytes-like object is required, not '" + type +
                                          "' (a non-contiguous buffer)"
                                    : "a bytes-like object is required, not '" + type + "'");
    }
  }
  ~Subject() { PyBuffer_Release(&fView); }
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  std::string_view Bytes() const {
    return {static_cast<const char*>(fView.buf), static_cast<size_t>(fView.len)};
  }
  py::object Object() const { return py::reinterpret_borrow<py::object>(fView.obj); }

  // Another export of the same object into `view`, for a holder that outlives this one; false with
  // an error set when the export fails or reads other bytes.
  bool ExportInto(Py_buffer& view) const {
    if (PyObject_GetBuffer(fView.obj, &view, PyBUF_SIMPLE) != 0) return false;
    if (view.buf == fView.buf && view.len == fView.len) return true;
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_BufferError, "the subject's buffer changed while it was searched");
    return false;
  }
  // Hands this export over to `view`, whose holder releases it; this one reads nothing after.
  bool HandOverTo(Py_buffer& view) {
    view = std::exchange(fView, Py_buffer{});
    return true;
  }

 private:
  Py_buffer fView{};
};
using SharedSubject = std::shared_ptr<const Subject>;

// The bytes of a bytes-like object, or the UTF-8 of a str (patterns and addresses).
std::string BytesOf(const py::handle& object) {
  if (py::isinstance<py::str>(object)) return object.cast<std::string>();
  return std::string(Subject(object).Bytes());
}

// A text the engine or the system would cut at its first 0 byte: refused, as Python's open()
// refuses such a path, rather than shortened without a word.
std::string WithoutZero(std::string text, const char* what) {
  if (text.find('\0') != std::string::npos)
    throw py::value_error(std::string("embedded null byte in the ") + what);
  return text;
}

std::string PatternTextOf(const py::handle& pattern) {
  return WithoutZero(BytesOf(pattern), "pattern");
}

py::list BytesList(const std::vector<std::string>& items) {
  py::list list(items.size());
  for (size_t i = 0; i < items.size(); ++i) list[i] = py::bytes(items[i]);
  return list;
}

// A path as the system takes it: str, bytes or os.PathLike, through os.fsencode.
std::string PathOf(const py::object& path) {
  return WithoutZero(py::module_::import("os").attr("fsencode")(path).cast<std::string>(), "path");
}

std::optional<std::string> OptionalPattern(const py::object& pattern) {
  if (pattern.is_none()) return std::nullopt;
  return PatternTextOf(pattern);
}

// The C++ object of `self`, refused with a TypeError when `self` is not a Class or when its
// __init__ never ran (an object made by Class.__new__ alone holds no object yet).
template <typename Class>
Class& SetUp(const py::handle& self) {
  if (!py::isinstance<Class>(self)) throw py::type_error("the method needs its own class's object");
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::value_and_holder object =
      instance->get_value_and_holder(py::detail::get_type_info(typeid(Class)));
  if (!object || !object.holder_constructed()) {
    throw py::type_error(std::string(Py_TYPE(self.ptr())->tp_name) +
                         " object is not set up: its __init__ did not run");
  }
  return *static_cast<Class*>(object.value_ptr());
}

// Binds a member function through SetUp, so that no method runs on an object that is not set up.
template <typename Class, typename Result, typename... Args>
auto Method(Result (Class::*method)(Args...)) {
  return [method](const py::handle& self, Args... args) -> Result {
    return (SetUp<Class>(self).*method)(std::forward<Args>(args)...);
  };
}
template <typename Class, typename Result, typename... Args>
auto Method(Result (Class::*method)(Args...) const) {
  return [method](const py::handle& self, Args... args) -> Result {
    return (SetUp<Class>(self).*method)(std::forward<Args>(args)...);
  };
}

// Objects that only the module makes (a Match, a Pattern from compile()): Class.__new__ refuses,
// as re's do, so no half-made object exists.
void RefuseNew(const py::object& type, const std::string& name) {
  type.attr("__new__") = py::cpp_function([name](const py::args&, const py::kwargs&) -> py::none {
    throw py::type_error("cannot create '" + name + "' instances");
  });
}

// --- Errors -------------------------------------------------------------------------------------

py::object& PatternErrorType() {
  static py::object* type = nullptr;  // lives as long as the interpreter; never destroyed
  if (!type) type = new py::object();
  return *type;
}

py::object& TimeoutType() {
  static py::object* type = nullptr;  // as PatternErrorType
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

// The caller's timeout ran out (velloran.SearchTimeout).
class ETimedOut : public std::runtime_error {
 public:
  explicit ETimedOut(double seconds) : std::runtime_error(Message(seconds)) {}

 private:
  static std::string Message(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "the search took longer than its timeout of %g s", seconds);
    return text;
  }
};

// A Python exception is set (a signal handler's, KeyboardInterrupt for Ctrl+C) and waits to be
// raised once the GIL is back: thrown where the GIL is not held, so no Python object crosses.
struct EPythonErrorSet {};

// When a long call must give up: on a signal whose handler raised (Ctrl+C), or past the caller's
// timeout. Checked between matches and between the blocks of a harvest.
class Deadline {
 public:
  explicit Deadline(std::optional<double> seconds) : fSeconds(seconds.value_or(0)) {
    if (!seconds) return;
    if (!(*seconds >= 0))
      throw py::value_error("timeout must be a number of seconds, not negative");
    fAt = std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(std::min(*seconds, 1e9)));
  }

  // With the GIL held.
  void Check() const {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (fAt && std::chrono::steady_clock::now() >= *fAt) throw ETimedOut(fSeconds);
  }

  // Without the GIL (a harvest pipeline's calling thread): takes it for the signal check.
  void CheckWithoutGil() const {
    {
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) throw EPythonErrorSet{};
    }
    if (fAt && std::chrono::steady_clock::now() >= *fAt) throw ETimedOut(fSeconds);
  }

  // A search stopped at its request: the Python error a signal handler set (with the GIL held),
  // or the timeout.
  void Raise(bool signalled) const {
    if (signalled) throw py::error_already_set();
    throw ETimedOut(fSeconds);
  }

  std::optional<std::chrono::steady_clock::time_point> At() const { return fAt; }

 private:
  double fSeconds;
  std::optional<std::chrono::steady_clock::time_point> fAt;
};

// --- Engines ------------------------------------------------------------------------------------

// What one search works in: the engine's matcher cache, and the match it fills (made once, not
// cleared per search).
struct SearchScratch {
  MatcherCache matcher;
  SearchMatch found;
};

// Matcher caches of one compiled pattern, ready for the next search: a search takes one and gives
// it back, so no two threads share one and a cache keeps its DFA states from search to search.
// A pool whose caches are taken and given back with the GIL held (kUnderGil) keeps its quick
// slot with plain loads and stores: the GIL orders them, and an atomic exchange costs more than
// a short search's setup.
class CachePool {
 public:
  enum Takers { kAnyThread, kUnderGil };

  struct Return {
    CachePool* pool;
    void operator()(SearchScratch* cache) const { pool->Give(cache); }
  };
  using Cache = std::unique_ptr<SearchScratch, Return>;

  explicit CachePool(Takers takers = kAnyThread) : fUnderGil(takers == kUnderGil) {}
  ~CachePool() { delete fQuick.load(); }
  CachePool(const CachePool&) = delete;
  CachePool& operator=(const CachePool&) = delete;

  // The pool must outlive the caches it hands out.
  Cache Take() {
    // The last cache given back waits in a slot of its own: a search of one thread after another
    // takes it without the lock.
    if (fUnderGil) {
      if (SearchScratch* quick = fQuick.load(std::memory_order_relaxed)) {
        fQuick.store(nullptr, std::memory_order_relaxed);
        return Cache(quick, Return{this});
      }
    } else if (SearchScratch* quick = fQuick.exchange(nullptr, std::memory_order_acquire)) {
      return Cache(quick, Return{this});
    }
    {
      std::lock_guard lock(fMutex);
      if (!fIdle.empty()) {
        SearchScratch* cache = fIdle.back().release();
        fIdle.pop_back();
        return Cache(cache, Return{this});
      }
    }
    return Cache(new SearchScratch, Return{this});
  }

 private:
  static constexpr size_t kKept = 8;

  void Give(SearchScratch* cache) {
    if (fUnderGil) {
      if (!fQuick.load(std::memory_order_relaxed)) {
        fQuick.store(cache, std::memory_order_relaxed);
        return;
      }
    } else if (SearchScratch* empty = nullptr;
               fQuick.compare_exchange_strong(empty, cache, std::memory_order_release)) {
      return;
    }
    std::unique_ptr<SearchScratch> owned(cache);
    std::lock_guard lock(fMutex);
    if (fIdle.size() < kKept) fIdle.push_back(std::move(owned));
  }

  const bool fUnderGil;
  std::atomic<SearchScratch*> fQuick{nullptr};
  std::mutex fMutex;
  std::vector<std::unique_ptr<SearchScratch>> fIdle;
};

// The caller's stop request for one search running without the GIL: past the deadline, or once a
// signal handler has raised (Ctrl+C). The engine asks every few thousand steps; the GIL is taken
// for the signal check at most every kSignalInterval, so a search costs nearly nothing more.
//
// A short search keeps the GIL: letting it go and taking it back costs more than the search.
// Begun with the GIL held (LetGoOfGilWhenAsked), the search lets it go the second time the engine
// asks (the DFAs ask at the subject's start too), so a search that turns out long holds up no
// other thread for more than a stretch of steps; TakeGilBack (or the stop's end, however the
// search ended) takes it back.
class PythonStop : public SearchStop {
 public:
  explicit PythonStop(std::optional<std::chrono::steady_clock::time_point> deadline)
      : fDeadline(deadline) {}
  ~PythonStop() { TakeGilBack(); }
  PythonStop(const PythonStop&) = delete;
  PythonStop& operator=(const PythonStop&) = delete;

  void LetGoOfGilWhenAsked() { fHoldsGil = true; }
  void TakeGilBack() {
    if (fSaved) PyEval_RestoreThread(std::exchange(fSaved, nullptr));
  }

  bool StopRequested() override {
    if (fHoldsGil) {
      // The first ask comes at the start, when nothing has run long yet.
      if (fAsked++ == 0) return false;
      fHoldsGil = false;
      fSaved = PyEval_SaveThread();
    }
    const auto now = std::chrono::steady_clock::now();
    if (fDeadline && now >= *fDeadline) {
      fTimedOut = true;
      return true;
    }
    if (now < fNextSignalCheck) return false;
    fNextSignalCheck = now + kSignalInterval;
    py::gil_scoped_acquire gil;
    fSignalled = PyErr_CheckSignals() != 0;
    return fSignalled;
  }

  bool TimedOut() const { return fTimedOut; }
  bool Signalled() const { return fSignalled; }

 private:
  static constexpr auto kSignalInterval = std::chrono::milliseconds(20);
  std::optional<std::chrono::steady_clock::time_point> fDeadline;
  std::chrono::steady_clock::time_point fNextSignalCheck{};  // the first ask checks
  bool fTimedOut = false;
  bool fSignalled = false;
  bool fHoldsGil = false;
  int fAsked = 0;
  PyThreadState* fSaved = nullptr;
};

// --- Patterns -----------------------------------------------------------------------------------

// re's flag constants, each a modifier letter of the engine.
enum PatternFlag : int { kIgnoreCase = 2, kMultiline = 8, kDotAll = 16, kVerbose = 64 };
constexpr std::pair<PatternFlag, char> kFlagLetters[] = {
    {kIgnoreCase, 'i'}, {kMultiline, 'm'}, {kDotAll, 's'}, {kVerbose, 'x'}};

// The modifier letters of `modifiers` (letters, or re's flags as an int); unknown letters are the
// engine's to refuse.
std::string ModifierLetters(const py::handle& modifiers) {
  if (py::isinstance<py::str>(modifiers)) return modifiers.cast<std::string>();
  if (!py::isinstance<py::int_>(modifiers))
    throw py::type_error("modifiers are letters (\"im\") or flags (velloran.I | velloran.M)");
  int flags = modifiers.cast<int>();
  std::string letters;
  for (const auto& [flag, letter] : kFlagLetters) {
    if (flags & flag) letters += letter;
    flags &= ~flag;
  }
  if (flags != 0) throw py::value_error("unknown flags: " + std::to_string(flags));
  return letters;
}

// Which groups enclose which, read from the pattern's parentheses: the parent of each group (0 for
// none), or nothing when the reading disagrees with the engine's count.
std::vector<int> GroupParents(std::string_view pattern, int groups) {
  std::vector<int> parents(1, 0);
  std::vector<int> open;  // group numbers, 0 for a (? construct
  bool inClass = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (inClass) {
      inClass = c != ']';
    } else if (c == '[') {
      inClass = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    } else if (c == '(') {
      const bool construct = i + 1 < pattern.size() && pattern[i + 1] == '?';
      int parent = 0;
      for (auto it = open.rbegin(); it != open.rend() && parent == 0; ++it) parent = *it;
      if (!construct) parents.push_back(parent);
      open.push_back(construct ? 0 : static_cast<int>(parents.size()) - 1);
    } else if (c == ')' && !open.empty()) {
      open.pop_back();
    }
  }
  if (static_cast<int>(parents.size()) != groups + 1) return {};
  return parents;
}

class Pattern {
 public:
  Pattern(std::string pattern, std::string modifiers)
      : fPattern(std::move(pattern)), fModifiers(std::move(modifiers)) {
    TPatternEngine engine;
    engine.SetModifierText(fModifiers);
    engine.SetExpression(fPattern);
    if (fPattern.empty()) engine.Exec(std::string_view());  // the engine's error for no pattern
    fCompiled = engine.Shared();
    fGroups = fCompiled->GroupCount();
    fStaysWithinLines = fCompiled->MatchesStayWithinLines();
    fWindowed = fStaysWithinLines && !fCompiled->LooksForInputStart();
    if (fWindowed) {
      const TCutPlaces places = engine.CutPlaces();
      if (places.usable) fCutAfter = places.cutAfter;
    }
    fParents = GroupParents(fPattern, fGroups);
  }

  const CompiledPattern& Compiled() const { return *fCompiled; }
  // With the GIL held; the cache goes back with the GIL held too.
  CachePool::Cache TakeCache() const { return fCaches.Take(); }

  const std::string& Text() const { return fPattern; }
  const std::string& Modifiers() const { return fModifiers; }
  int Groups() const { return fGroups; }
  bool StaysWithinLines() const { return fStaysWithinLines; }
  // Whether a subject may be searched in windows (MatchIterator).
  bool Windowed() const { return fWindowed; }
  // Where a window of `text` that should reach `from` may end: just after the first line feed, or
  // byte no match contains and no position test looks at, from text[from - 1] on; the text's end
  // when there is none.
  size_t WindowEnd(std::string_view text, size_t from) const {
    if (fCutAfter == CharSet256{}) {
      const void* lineFeed = std::memchr(text.data() + from - 1, '\n', text.size() - from + 1);
      return lineFeed ? static_cast<size_t>(static_cast<const char*>(lineFeed) - text.data()) + 1
                      : text.size();
    }
    for (size_t i = from - 1; i < text.size(); ++i) {
      const auto byte = static_cast<uint8_t>(text[i]);
      if (byte == '\n' || fCutAfter.Test(byte)) return i + 1;
    }
    return text.size();
  }

  int Flags() const {
    int flags = 0;
    for (const auto& [flag, letter] : kFlagLetters)
      if (fModifiers.find(letter) != std::string::npos) flags |= flag;
    return flags;
  }

  // Whether group `inner` lies inside group `outer` (known only when the pattern was read).
  bool Encloses(int outer, int inner) const {
    if (fParents.empty()) return false;
    for (int g = fParents[inner]; g != 0; g = fParents[g])
      if (g == outer) return true;
    return false;
  }

 private:
  std::string fPattern;
  std::string fModifiers;
  int fGroups = 0;
  bool fStaysWithinLines = true;
  bool fWindowed = false;
  CharSet256 fCutAfter;  // TCutPlaces::cutAfter, where a window may end inside a line
  std::vector<int> fParents;
  SharedPattern fCompiled;
  mutable CachePool fCaches{CachePool::kUnderGil};
};
using PatternHandle = std::shared_ptr<Pattern>;

// Where a search looks, as re's pos and endpos say (clamped to the subject).
struct SearchBounds {
  int64_t pos = 0;
  std::optional<int64_t> endpos;

  // The bytes the engine is given: the subject up to endpos (and then up to its first 0 byte).
  std::string_view Text(std::string_view bytes) const {
    const auto size = static_cast<int64_t>(bytes.size());
    return bytes.substr(0,
                        static_cast<size_t>(std::clamp<int64_t>(endpos.value_or(size), 0, size)));
  }
  size_t Pos() const { return static_cast<size_t>(std::max<int64_t>(pos, 0)); }
};

// The spans of one match: group 0, then the pattern's groups, as offsets into the subject; -1 for
// a group that took no part.
struct FoundSpans {
  int count = 1;                            // the pattern's groups and group 0
  std::array<int64_t, 2 * kGroupSlots> at;  // the first 2 * count are set

  int64_t Start(int n) const { return at[static_cast<size_t>(2 * n)]; }
  int64_t End(int n) const { return at[static_cast<size_t>(2 * n + 1)]; }
  // Whether group n took part in the match.
  bool Took(int n) const { return Start(n) >= 0 && End(n) >= 0; }

  // Group n's bytes in `subject`, or None when it took no part: a new reference, or null with an
  // error set.
  PyObject* Group(std::string_view subject, int n) const {
    if (!Took(n)) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(subject.data() + Start(n), End(n) - Start(n));
  }

  // The group that closed last, as re's lastindex (0 for none): the one ending furthest on; at the
  // same end an enclosing group closes after the groups inside it, and otherwise a later group
  // after an earlier one.
  int LastIndex(const Pattern& pattern) const {
    int last = 0;
    for (int n = 1; n < count; ++n) {
      if (!Took(n)) continue;
      if (last == 0 || End(n) > End(last) ||
          (End(n) == End(last) && !pattern.Encloses(n, last) && !pattern.Encloses(last, n))) {
        last = n;
      }
    }
    return last;
  }
};

// A C API result as a pybind11 object: the error it set is thrown.
py::object Steal(PyObject* object) {
  if (!object) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// --- Match objects ------------------------------------------------------------------------------
//
// Match and MatchIterator are plain CPython types, not pybind11 classes: a loop of searches makes a
// Match per call, and pybind11's instance registry, its holder and its dispatcher of methods cost
// several times what searching a short subject costs. Their methods are C functions that throw no
// C++ exception (ThrownToPython turns one into the Python error pybind11 would raise). A Match
// holds an export of the buffer it was found in, its own, so the bytes it slices stay as searched,
// and the Pattern object that found it.

PyObject* ThrownToPython();

struct MatchObject {
  PyObject ob_base;         // PyObject_HEAD
  Py_buffer view;           // the match's export of its subject; view.obj is null until taken
  PyObject* pattern;        // the Pattern object that searched
  const Pattern* compiled;  // its C++ object, alive while `pattern` is
  PyObject* weakrefs;
  int64_t pos;
  int64_t endpos;
  FoundSpans spans;
};

PyTypeObject* gMatchType = nullptr;

MatchObject* AsMatch(PyObject* self) {
  return reinterpret_cast<MatchObject*>(self);
}

std::string_view MatchBytes(const MatchObject* match) {
  return {static_cast<const char*>(match->view.buf), static_cast<size_t>(match->view.len)};
}

// A new Match of `found` that holds the export `exportInto(view)` makes of its subject: a new
// reference, or null with an error set.
template <typename Export>
PyObject* NewMatch(PyObject* patternObject, const Pattern& pattern, const FoundSpans& found,
                   int64_t pos, int64_t endpos, Export&& exportInto) {
  MatchObject* match = PyObject_New(MatchObject, gMatchType);
  if (!match) return nullptr;
  match->view.obj = nullptr;
  match->pattern = nullptr;
  match->weakrefs = nullptr;
  py::object owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(match));
  if (!exportInto(match->view)) {
    match->view.obj = nullptr;
    return nullptr;
  }
  match->pattern = Py_NewRef(patternObject);
  match->compiled = &pattern;
  match->pos = pos;
  match->endpos = endpos;
  // The spans of the pattern's groups alone: the rest of the array is never read.
  new (&match->spans) FoundSpans;
  match->spans.count = found.count;
  std::copy_n(found.at.begin(), 2 * found.count, match->spans.at.begin());
  return owned.release().ptr();
}

void MatchDealloc(PyObject* self) {
  MatchObject* match = AsMatch(self);
  PyTypeObject* type = Py_TYPE(self);
  if (match->weakrefs) PyObject_ClearWeakRefs(self);
  if (match->view.obj) PyBuffer_Release(&match->view);
  Py_XDECREF(match->pattern);
  type->tp_free(self);
  Py_DECREF(type);
}

// The one optional argument of a method, given by position or as the keyword `name`; `fallback`
// when it is not given. Null with TypeError set for a call it does not take (borrowed otherwise).
PyObject* OptionalArgument(const char* function, const char* name, PyObject* fallback,
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs + keywords > 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most 1 argument (%zd given)", function,
                 nargs + keywords);
    return nullptr;
  }
  if (keywords == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), name) != 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                 PyTuple_GET_ITEM(kwnames, 0));
    return nullptr;
  }
  return nargs + keywords == 1 ? args[0] : fallback;
}

// The group `number` names (an int, or null for group 0), or -1 with IndexError set, as re
// answers a number it has no group for.
int GroupIndex(const MatchObject* match, PyObject* number) {
  if (!number) return 0;
  if (PyIndex_Check(number)) {
    const Py_ssize_t n = PyNumber_AsSsize_t(number, nullptr);  // a huge number: clamped
    if (n >= 0 && n < match->spans.count) return static_cast<int>(n);
  }
  PyErr_Clear();  // what a faulty __index__ raised: re says "no such group" too
  PyErr_SetString(PyExc_IndexError, "no such group");
  return -1;
}

PyObject* MatchGroupOf(const MatchObject* match, PyObject* number) {
  const int n = GroupIndex(match, number);
  return n < 0 ? nullptr : match->spans.Group(MatchBytes(match), n);
}

// span(), start(), end(): group 0 or the one asked for.
template <int kWhich>  // 0: start, 1: end, 2: both
PyObject* MatchPlace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"start", "end", "span"};
  PyObject* number = OptionalArgument(kNames[kWhich], "group", Py_None, args, nargs, kwnames);
  if (!number) return nullptr;
  const MatchObject* match = AsMatch(self);
  const int n = GroupIndex(match, number == Py_None ? nullptr : number);
  if (n < 0) return nullptr;
  if (kWhich == 0) return PyLong_FromLongLong(match->spans.Start(n));
  if (kWhich == 1) return PyLong_FromLongLong(match->spans.End(n));
  // Built by hand: Py_BuildValue reads its format at every call.
  PyObject* span = PyTuple_New(2);
  if (!span) return nullptr;
  for (Py_ssize_t i = 0; i < 2; ++i) {
    PyObject* place = PyLong_FromLongLong(i == 0 ? match->spans.Start(n) : match->spans.End(n));
    if (!place) {
      Py_DECREF(span);
      return nullptr;
    }
    PyTuple_SET_ITEM(span, i, place);
  }
  return span;
}

// group(), group(n), group(n, m, ...) as re answers them.
PyObject* MatchGroup(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  const MatchObject* match = AsMatch(self);
  if (nargs <= 1) return MatchGroupOf(match, nargs == 0 ? nullptr : args[0]);
  py::object groups = py::reinterpret_steal<py::object>(PyTuple_New(nargs));
  if (!groups) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    PyObject* group = MatchGroupOf(match, args[i]);
    if (!group) return nullptr;
    PyTuple_SET_ITEM(groups.ptr(), i, group);
  }
  return groups.release().ptr();
}

PyObject* MatchGroups(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* fallback = OptionalArgument("groups", "default", Py_None, args, nargs, kwnames);
  if (!fallback) return nullptr;
  const MatchObject* match = AsMatch(self);
  py::object groups = py::reinterpret_steal<py::object>(PyTuple_New(match->spans.count - 1));
  if (!groups) return nullptr;
  for (int n = 1; n < match->spans.count; ++n) {
    PyObject* group =
        match->spans.Took(n) ? match->spans.Group(MatchBytes(match), n) : Py_NewRef(fallback);
    if (!group) return nullptr;
    PyTuple_SET_ITEM(groups.ptr(), n - 1, group);
  }
  return groups.release().ptr();
}

PyObject* MatchSubscript(PyObject* self, PyObject* number) {
  return MatchGroupOf(AsMatch(self), number);
}

PyObject* MatchLastIndex(PyObject* self, void*) {
  const MatchObject* match = AsMatch(self);
  const int last = match->spans.LastIndex(*match->compiled);
  if (last == 0) Py_RETURN_NONE;
  return PyLong_FromLong(last);
}
PyObject* MatchPos(PyObject* self, void*) {
  return PyLong_FromLongLong(AsMatch(self)->pos);
}
PyObject* MatchEndpos(PyObject* self, void*) {
  return PyLong_FromLongLong(AsMatch(self)->endpos);
}
PyObject* MatchString(PyObject* self, void*) {
  return Py_NewRef(AsMatch(self)->view.obj);
}
PyObject* MatchPattern(PyObject* self, void*) {
  return Py_NewRef(AsMatch(self)->pattern);
}

PyObject* MatchRepr(PyObject* self) {
  const MatchObject* match = AsMatch(self);
  py::object whole = py::reinterpret_steal<py::object>(match->spans.Group(MatchBytes(match), 0));
  if (!whole) return nullptr;
  return PyUnicode_FromFormat("<velloran.Match object; span=(%lld, %lld), match=%R>",
                              static_cast<long long>(match->spans.Start(0)),
                              static_cast<long long>(match->spans.End(0)), whole.ptr());
}

// Through void (*)(): the one cast between function types that is not an error to warn of.
template <typename Function>
PyCFunction AsCFunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyTypeObject* MakeMatchType(PyObject* module) {
  static PyMethodDef methods[] = {
      {"span", AsCFunction(&MatchPlace<2>), METH_FASTCALL | METH_KEYWORDS,
       "span(group=0): (start, end) of the group; (-1, -1) when it took no part."},
      {"start", AsCFunction(&MatchPlace<0>), METH_FASTCALL | METH_KEYWORDS,
       "start(group=0): where the group begins; -1 when it took no part."},
      {"end", AsCFunction(&MatchPlace<1>), METH_FASTCALL | METH_KEYWORDS,
       "end(group=0): where the group ends; -1 when it took no part."},
      {"group", AsCFunction(&MatchGroup), METH_FASTCALL,
       "group(*groups): the bytes of one group (group 0 when none is named), a tuple for several; "
       "None for a group that took no part."},
      {"groups", AsCFunction(&MatchGroups), METH_FASTCALL | METH_KEYWORDS,
       "groups(default=None): the bytes of every group from 1 on; `default` for one that took no "
       "part."},
      {nullptr, nullptr, 0, nullptr}};
  static PyGetSetDef properties[] = {
      {"lastindex", &MatchLastIndex, nullptr, "The number of the group that closed last, or None.",
       nullptr},
      {"pos", &MatchPos, nullptr, "Where the search began.", nullptr},
      {"endpos", &MatchEndpos, nullptr, "Where the searched bytes ended.", nullptr},
      {"string", &MatchString, nullptr, "The object searched.", nullptr},
      {"re", &MatchPattern, nullptr, "The Pattern that found the match.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMemberDef members[] = {
      {"__weaklistoffset__", T_PYSSIZET, offsetof(MatchObject, weakrefs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&MatchDealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&MatchRepr)},
      {Py_mp_subscript, reinterpret_cast<void*>(&MatchSubscript)},
      {Py_tp_methods, methods},
      {Py_tp_getset, properties},
      {Py_tp_members, members},
      {Py_tp_doc, const_cast<char*>("One match of a Pattern's search, as re's Match.")},
      {0, nullptr}};
  static PyType_Spec type = {"velloran._velloran.Match", sizeof(MatchObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type, nullptr));
}

// Windows of a subject, when the pattern allows them (Pattern::Windowed): no match can hold a line
// end, so a match that starts before a window's last line feed ends before it, and every position
// test up to that line feed sees the same bytes as in the whole subject. A window may also end
// just after a byte that no match contains and no position test looks at (TCutPlaces::cutAfter),
// so that a subject of one long line (minified markup) is cut too. Nothing tests for the subject's
// start, and a position test looks back one byte at most: a window is searched with the byte
// before it in front, so it reads as the subject does there wherever it begins. The search
// borrows the subject either way; windows exist for its first 0 byte, which ends it: a window is
// scanned for one before it is searched, so a search that ends early reads little of a big
// subject (a mapped file is not read in whole: the first window is a page). Windows grow as a
// search goes on without a match. Tests make the windows small, to cut many lines, or turn them
// off (0) for the whole subject.
std::atomic<size_t> gFirstWindow{size_t{4} << 10};
// Up to this many bytes left to search, a search starts with the GIL held (PythonStop).
constexpr size_t kShortSearch = size_t{16} << 10;
constexpr size_t kLastWindow = size_t{4} << 20;

// The matches of one subject, found one at a time with a cache of the pattern's pool. Between two
// matches, and between windows, the GIL is back: the deadline is checked there; within a search
// the engine asks PythonStop. It holds the Pattern object and an export of the subject, and is
// made and destroyed with the GIL held.
class MatchIterator {
 public:
  MatchIterator(const py::handle& patternObject, const Pattern& pattern, const py::handle& data,
                SearchBounds bounds, std::optional<double> timeout)
      : fPatternObject(py::reinterpret_borrow<py::object>(patternObject)),
        fPattern(pattern),
        fSubject(data),
        fText(bounds.Text(fSubject.Bytes())),
        fBounds(bounds),
        fDeadline(timeout),
        fWindowSize(gFirstWindow) {}

  std::string_view Bytes() const { return fSubject.Bytes(); }
  // Where the searched bytes end: endpos, clamped to the subject.
  size_t TextSize() const { return fText.size(); }

  // The next match, into `found`; false after the last.
  bool Next(FoundSpans& found) {
    if (!fCache && !fDone) Begin();
    const SearchWants wants = fPattern.Groups() == 0 ? SearchWants::Span : SearchWants::Groups;
    for (;;) {
      fDeadline.Check();
      if (fDone) return false;
      SearchOutcome outcome;
      PythonStop stop(fDeadline.At());
      if (fPos <= fText.size() && fText.size() - fPos <= kShortSearch) {
        if (!fLoaded) Load();
        stop.LetGoOfGilWhenAsked();
        outcome = fPattern.Compiled().Search(fWindow, fPos - fWindowBase, wants, fCache->matcher,
                                             fCache->found, &stop);
        stop.TakeGilBack();
      } else {
        py::gil_scoped_release release;
        if (!fLoaded) Load();
        outcome = fPattern.Compiled().Search(fWindow, fPos - fWindowBase, wants, fCache->matcher,
                                             fCache->found, &stop);
      }
      if (outcome == SearchOutcome::kStopped) fDeadline.Raise(stop.Signalled());
      const bool matched = outcome == SearchOutcome::kMatch;
      // A window's end is the next window's start: an empty match there is that window's.
      const SearchMatch& searched = fCache->found;
      if (matched && (fLastWindow || searched.Start(0) < static_cast<int64_t>(fWindow.size()))) {
        fPos = fWindowBase + searched.NextFrom();
        const auto shift = [this](int64_t at) { return at < 0 ? at : at + int64_t(fWindowBase); };
        found.count = fPattern.Groups() + 1;
        for (size_t i = 0; i < 2 * static_cast<size_t>(found.count); ++i)
          found.at[i] = shift(searched.slots[i]);
        return true;
      }
      if (fLastWindow) {
        fDone = true;
        fCache.reset();
        return false;
      }
      fPos = fWindowStart = fWindowEnd;
      fLoaded = false;
    }
  }

  // A Match of what Next found: a new reference, or null with an error set.
  PyObject* NewMatchOf(const FoundSpans& found) const {
    return NewMatch(fPatternObject.ptr(), fPattern, found, static_cast<int64_t>(fBounds.Pos()),
                    static_cast<int64_t>(fText.size()),
                    [this](Py_buffer& view) { return fSubject.ExportInto(view); });
  }
  // The same for the last match this iterator gives: the Match takes over its export.
  PyObject* LastMatchOf(const FoundSpans& found) {
    return NewMatch(fPatternObject.ptr(), fPattern, found, static_cast<int64_t>(fBounds.Pos()),
                    static_cast<int64_t>(fText.size()),
                    [this](Py_buffer& view) { return fSubject.HandOverTo(view); });
  }

 private:
  void Begin() {
    fPos = fBounds.Pos();
    if (fPos > fText.size()) {
      fDone = true;
      return;
    }
    fWindowed = fPattern.Windowed() && fWindowSize > 0;
    if (fWindowed) {
      fWindowStart = fPos;
      // A 0 byte before it ends the subject before pos.
      if (std::memchr(fText.data(), '\0', fWindowStart)) {
        fDone = true;
        return;
      }
    }
    fCache = fPattern.TakeCache();
  }

  // The window from fWindowStart, the byte before it in front: at least fWindowSize long and
  // beyond pos, up to a place where it may end (Pattern::WindowEnd), or the rest of the text; up
  // to its first 0 byte.
  void Load() {
    size_t end = fText.size();
    fWindowBase = fWindowStart;
    if (fWindowed) {
      const size_t want = std::max(fWindowStart + fWindowSize, fPos + 1);
      if (want < fText.size()) end = fPattern.WindowEnd(fText, want);
      fWindowSize = std::min(2 * fWindowSize, kLastWindow);
      if (fWindowStart > 0) --fWindowBase;
    }
    fWindow = fText.substr(fWindowBase, end - fWindowBase);
    const void* zero = std::memchr(fText.data() + fWindowStart, '\0', end - fWindowStart);
    // A 0 byte ends the subject: nothing after this window is searched.
    fLastWindow = end == fText.size() || zero;
    if (zero)
      fWindow =
          fWindow.substr(0, static_cast<size_t>(static_cast<const char*>(zero) - fWindow.data()));
    fWindowEnd = end;
    fLoaded = true;
  }

  py::object fPatternObject;
  const Pattern& fPattern;  // fPatternObject's
  Subject fSubject;
  std::string_view fText;  // the subject up to endpos
  SearchBounds fBounds;
  Deadline fDeadline;
  size_t fWindowSize;
  bool fWindowed = false;
  size_t fPos = 0;  // where the next search begins, in fText
  size_t fWindowStart = 0;
  size_t fWindowBase = 0;  // where fWindow begins: fWindowStart, or the byte before it
  size_t fWindowEnd = 0;
  std::string_view fWindow;  // the part of fText searched now
  bool fLastWindow = true;
  bool fLoaded = false;
  CachePool::Cache fCache{nullptr, CachePool::Return{nullptr}};
  bool fDone = false;
};

// finditer()'s iterator: a MatchIterator behind CPython's iterator protocol, so that the end is
// a null without an exception, not a StopIteration thrown through C++.
// One next() at a time: `busy` is set and cleared with the GIL held, which the search lets go of.
struct IteratorObject {
  PyObject ob_base;  // PyObject_HEAD
  MatchIterator* matches;
  PyObject* weakrefs;
  bool busy;
};

PyTypeObject* gIteratorType = nullptr;

void IteratorDealloc(PyObject* self) {
  auto* iterator = reinterpret_cast<IteratorObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (iterator->weakrefs) PyObject_ClearWeakRefs(self);
  delete iterator->matches;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* IteratorNext(PyObject* self) {
  auto* iterator = reinterpret_cast<IteratorObject*>(self);
  if (iterator->busy) {
    PyErr_SetString(PyExc_ValueError, "MatchIterator already executing");
    return nullptr;
  }
  iterator->busy = true;
  PyObject* match = nullptr;
  try {
    FoundSpans found;
    if (iterator->matches->Next(found)) match = iterator->matches->NewMatchOf(found);
  } catch (...) {
    match = ThrownToPython();
  }
  iterator->busy = false;
  return match;
}

PyTypeObject* MakeIteratorType(PyObject* module) {
  static PyMemberDef members[] = {
      {"__weaklistoffset__", T_PYSSIZET, offsetof(IteratorObject, weakrefs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&IteratorDealloc)},
      {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(&IteratorNext)},
      {Py_tp_members, members},
      {Py_tp_doc, const_cast<char*>("finditer()'s matches; one next() at a time.")},
      {0, nullptr}};
  static PyType_Spec type = {"velloran._velloran.MatchIterator", sizeof(IteratorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type, nullptr));
}

py::object FindIter(const py::handle& patternObject, const Pattern& pattern, const py::handle& data,
                    SearchBounds bounds, std::optional<double> timeout) {
  IteratorObject* iterator = PyObject_New(IteratorObject, gIteratorType);
  if (!iterator) throw py::error_already_set();
  iterator->matches = nullptr;
  iterator->weakrefs = nullptr;
  iterator->busy = false;
  py::object owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(iterator));
  iterator->matches = new MatchIterator(patternObject, pattern, data, bounds, timeout);
  return owned;
}

// What search, match and fullmatch ask of the first match from pos.
enum class FindKind { kSearch, kMatchAtPos, kFullMatch };

// The first match from pos, a Match or None. match: one that starts at pos (the leftmost match
// from pos starts there when any does). fullmatch: the match at pos when it also ends at endpos
// (the engine gives one match per start: it does not try the other alternatives for a longer one,
// as re does).
template <FindKind kKind>
py::object Find(const py::handle& patternObject, const Pattern& pattern, const py::handle& data,
                SearchBounds bounds, std::optional<double> timeout) {
  MatchIterator matches(patternObject, pattern, data, bounds, timeout);
  FoundSpans found;
  if (!matches.Next(found)) return py::none();
  if (kKind != FindKind::kSearch && found.Start(0) != static_cast<int64_t>(bounds.Pos()))
    return py::none();
  if (kKind == FindKind::kFullMatch && found.End(0) != static_cast<int64_t>(matches.TextSize()))
    return py::none();
  return Steal(matches.LastMatchOf(found));
}

py::object FindAll(const py::handle& patternObject, const Pattern& pattern, const py::handle& data,
                   SearchBounds bounds, std::optional<double> timeout) {
  MatchIterator matches(patternObject, pattern, data, bounds, timeout);
  const std::string_view bytes = matches.Bytes();
  py::list found;
  FoundSpans spans;
  while (matches.Next(spans)) {
    if (pattern.Groups() <= 1) {
      const int n = pattern.Groups();
      found.append(spans.Took(n) ? Steal(spans.Group(bytes, n)) : py::bytes(""));
    } else {
      py::tuple groups(pattern.Groups());
      for (int n = 1; n <= pattern.Groups(); ++n)
        groups[n - 1] = spans.Took(n) ? Steal(spans.Group(bytes, n)) : py::bytes("");
      found.append(groups);
    }
  }
  return found;
}

// --- Substitution and splitting ------------------------------------------------------------------

// A replacement template as re reads one for bytes: \1 to \99 and \g<n> for groups, \\, and the
// escapes \a \f \n \r \t \v; another escaped ASCII letter is an error, any other escape is kept.
class Template {
 public:
  Template(std::string_view text, int groups) {
    std::string literal;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\') {
        literal += text[i];
        continue;
      }
      if (++i == text.size()) throw PatternErrorOf("bad escape (end of pattern)", i - 1);
      const char c = text[i];
      int group = -1;
      if (c >= '0' && c <= '9') {
        group = c - '0';
        if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9')
          group = group * 10 + (text[++i] - '0');
      } else if (c == 'g') {
        const size_t close = text.find('>', i);
        if (i + 1 >= text.size() || text[i + 1] != '<' || close == std::string_view::npos)
          throw PatternErrorOf("missing group number in \\g<...>", i - 1);
        const std::string number(text.substr(i + 2, close - i - 2));
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
          throw PatternErrorOf("bad group number in \\g<" + number + ">", i - 1);
        group = std::stoi(number.substr(0, 3));
        i = close;
      } else if (const char* escape = std::strchr("a\af\fn\nr\rt\tv\v\\\\", c);
                 escape && (escape - "a\af\fn\nr\rt\tv\v\\\\") % 2 == 0) {
        literal += escape[1];
        continue;
      } else if (std::isalpha(static_cast<unsigned char>(c))) {
        throw PatternErrorOf(std::string("bad escape \\") + c, i - 1);
      } else {
        literal += '\\';
        literal += c;
        continue;
      }
      if (group > groups)
        throw PatternErrorOf("invalid group reference " + std::to_string(group), i);
      fPieces.push_back({std::move(literal), group});
      literal.clear();
    }
    fPieces.push_back({std::move(literal), -1});
  }

  // The expansion for the match `found` in `subject`.
  void Expand(const FoundSpans& found, std::string_view subject, std::string& out) const {
    for (const Piece& piece : fPieces) {
      out += piece.literal;
      if (piece.group < 0 || !found.Took(piece.group)) continue;
      out += subject.substr(static_cast<size_t>(found.Start(piece.group)),
                            static_cast<size_t>(found.End(piece.group) - found.Start(piece.group)));
    }
  }

 private:
  struct Piece {
    std::string literal;
    int group;  // -1: none
  };
  static py::error_already_set PatternErrorOf(const std::string& message, size_t position) {
    py::object instance = PatternErrorType()(message);
    instance.attr("code") = 0;
    instance.attr("position") = position;
    instance.attr("message") = message;
    PyErr_SetObject(PatternErrorType().ptr(), instance.ptr());
    return py::error_already_set();
  }

  std::vector<Piece> fPieces;
};

// sub and subn: the subject with each of the first `count` matches (every one when 0) replaced by
// the template's expansion or by what `repl(match)` returns. Bytes after the subject's first 0
// byte are not searched and come back as they were.
std::pair<py::bytes, size_t> Substitute(const py::handle& patternObject, const Pattern& pattern,
                                        const py::object& repl, const py::handle& data,
                                        size_t count, std::optional<double> timeout) {
  const bool callable = PyCallable_Check(repl.ptr());
  std::optional<Template> expansion;
  if (!callable) expansion.emplace(Subject(repl).Bytes(), pattern.Groups());
  MatchIterator matches(patternObject, pattern, data, {}, timeout);
  const std::string_view bytes = matches.Bytes();
  std::string out;
  size_t done = 0;
  size_t replaced = 0;
  FoundSpans found;
  while ((count == 0 || replaced < count) && matches.Next(found)) {
    out.append(bytes.substr(done, static_cast<size_t>(found.Start(0)) - done));
    if (expansion) {
      expansion->Expand(found, bytes, out);
    } else {
      out.append(Subject(repl(Steal(matches.NewMatchOf(found)))).Bytes());
    }
    done = static_cast<size_t>(found.End(0));
    ++replaced;
  }
  out.append(bytes.substr(done));
  return {py::bytes(out), replaced};
}

// split: the pieces between the first `maxsplit` matches (every one when 0), each match's groups
// between them, as re gives them.
py::list Split(const py::handle& patternObject, const Pattern& pattern, const py::handle& data,
               size_t maxsplit, std::optional<double> timeout) {
  MatchIterator matches(patternObject, pattern, data, {}, timeout);
  const std::string_view bytes = matches.Bytes();
  py::list pieces;
  size_t done = 0;
  size_t splits = 0;
  FoundSpans found;
  while ((maxsplit == 0 || splits < maxsplit) && matches.Next(found)) {
    pieces.append(py::bytes(bytes.substr(done, static_cast<size_t>(found.Start(0)) - done)));
    for (int n = 1; n < found.count; ++n) pieces.append(Steal(found.Group(bytes, n)));
    done = static_cast<size_t>(found.End(0));
    ++splits;
  }
  pieces.append(py::bytes(bytes.substr(done)));
  return pieces;
}

// A pattern that matches `text` literally in the engine's dialect: every ASCII byte other than a
// letter, a digit or '_' is escaped (an escaped one stands for itself, white space and '#' too, so
// the result holds under modifier x); a 0 byte, which no pattern may hold, becomes \x00.
std::string Escape(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) {
      escaped += "\\x00";
      continue;
    }
    if (byte < 0x80 && !std::isalnum(byte) && c != '_') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// --- Harvests -----------------------------------------------------------------------------------

// The settings of a harvest: which pattern runs, and whether documents are read through the
// decoding stage first, as --decode reads them (the engine is the same either way, so the engine
// pools leave `decode` out).
struct HarvestEngineSettings {
  bool https = false;
  std::optional<std::string> pattern;
  bool decode = false;

  void Configure(TPatternEngine& engine) const {
    ConfigureHarvestEngine(engine, https, pattern ? &*pattern : nullptr);
  }
  bool operator<(const HarvestEngineSettings& other) const {
    return std::tie(https, pattern) < std::tie(other.https, other.pattern);
  }
};

// A harvest setting's compiled pattern and the caches its searches take turns with.
struct HarvestEngine {
  explicit HarvestEngine(const HarvestEngineSettings& settings) {
    TPatternEngine engine;
    settings.Configure(engine);
    pattern = THarvestPattern::Of(engine);
  }
  THarvestPattern pattern;
  CachePool caches;
};

// The compiled patterns of the harvest functions, one per setting met; the oldest setting is
// dropped when too many pile up (a caller looping over generated patterns).
std::shared_ptr<HarvestEngine> HarvestEngines(const HarvestEngineSettings& settings) {
  static constexpr size_t kSettingsKept = 16;
  static std::mutex mutex;
  static auto* pools = new std::map<HarvestEngineSettings, std::shared_ptr<HarvestEngine>>();
  static auto* order = new std::vector<HarvestEngineSettings>();
  {
    std::lock_guard lock(mutex);
    if (auto it = pools->find(settings); it != pools->end()) return it->second;
  }
  auto pool = std::make_shared<HarvestEngine>(settings);
  std::lock_guard lock(mutex);
  if (pools->emplace(settings, pool).second) order->push_back(settings);
  if (order->size() > kSettingsKept) {
    pools->erase(order->front());
    order->erase(order->begin());
  }
  return pool;
}

// Bytes in memory read as a stream, for the pipeline.
class MemorySource : public IByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : fRest(bytes) {}
  size_t Read(char* into, size_t size) override {
    const size_t n = std::min(size, fRest.size());
    std::memcpy(into, fRest.data(), n);
    fRest.remove_prefix(n);
    return n;
  }

 private:
  std::string_view fRest;
};

// Collects what the pipeline delivers for one input, and between blocks gives Ctrl+C and the
// deadline their chance to end the harvest.
class Collector : public IHarvestReceiver {
 public:
  explicit Collector(const Deadline& deadline) : fDeadline(deadline) {}
  void Address(size_t, std::string_view address, uint64_t, uint64_t) override {
    fAddresses.emplace_back(address);
  }
  void Failed(size_t input, const std::exception_ptr& error) override {
    fFailedInput = input;
    fError = error;
  }
  void Idle() override { fDeadline.CheckWithoutGil(); }
  void BlockDone(size_t) override { fDeadline.CheckWithoutGil(); }

  std::vector<std::string> fAddresses;
  std::exception_ptr fError;
  size_t fFailedInput = 0;

 private:
  const Deadline& fDeadline;
};

// How often a waiting harvest looks at signals and its deadline: well within the 0.2 s a person
// waits for Ctrl+C to answer.
constexpr std::chrono::milliseconds kCheckInterval{50};

// A text of --decode's that could not be read on for a reason of its own (EInputError): raised as
// OSError(EIO, reason, FILE:PART), as harvest_file(decompress=True) raises a member's failure.
class ETextError : public std::runtime_error {
 public:
  ETextError(std::string name, const std::string& reason)
      : std::runtime_error(reason), fName(std::move(name)) {}
  const std::string& Name() const { return fName; }

 private:
  std::string fName;
};

// A text of --decode's named as velloran-harvest names it: NAME:PART, NAME for a whole input, and
// PART alone where the input has no name (data, or a file's own stream under -z).
std::string TextName(const std::string& name, const TDocumentText& text) {
  if (text.part.empty()) return name;
  return name.empty() ? text.part : name + ":" + text.part;
}

// Queues the texts of the document `source` reads, named after `name` (TextName).
void FeedDocument(THarvestPipeline& pipeline, IByteSource& source, int fd, const std::string& name,
                  std::vector<std::string>& names) {
  HarvestDocument(pipeline, source, fd, [&](const TDocumentText& text) {
    names.push_back(TextName(name, text));
    return names.size() - 1;
  });
}

// Runs `feed` on a pipeline of `threads` searchers and gives back what it found. `feed` queues
// inputs numbered from 0 and names each in the list it is given; a read error of an input comes
// back as EFileError for its name, another failure as ETextError. Called without the GIL.
std::vector<std::string> RunPipeline(
    const HarvestEngineSettings& settings, const TFoldedList& known, unsigned threads,
    const Deadline& deadline,
    const std::function<void(THarvestPipeline&, std::vector<std::string>&)>& feed) {
  Collector collector(deadline);
  THarvestSettings pipelineSettings;
  pipelineSettings.needOffsets = false;  // the addresses alone
  pipelineSettings.threads = threads;
  pipelineSettings.idleInterval = kCheckInterval;
  pipelineSettings.configure = [&settings](TPatternEngine& engine) { settings.Configure(engine); };
  std::vector<std::string> names;
  {
    THarvestPipeline pipeline(pipelineSettings, known, collector);
    feed(pipeline, names);
    pipeline.Finish();
  }
  if (collector.fError) {
    const std::string name =
        collector.fFailedInput < names.size() ? names[collector.fFailedInput] : std::string();
    try {
      std::rethrow_exception(collector.fError);
    } catch (const std::system_error& error) {
      throw EFOpenError(name, error.code());
    } catch (const EInputError& error) {
      throw ETextError(name, error.what());
    }
  }
  return std::move(collector.fAddresses);
}

// The addresses of `data` as one file of "Load URL List Files" gives them against `known`. Data
// of one block is searched at once on a pooled engine; more, or data to decode, streams through
// the pipeline on the calling thread, so that signals and the deadline are checked between its
// blocks.
std::vector<std::string> HarvestData(std::string_view data, const HarvestEngineSettings& settings,
                                     const TFoldedList& known, const Deadline& deadline) {
  if (settings.decode || data.size() > THarvestSettings().blockSize) {
    return RunPipeline(settings, known, 1, deadline, [&](THarvestPipeline& pipeline, auto& names) {
      MemorySource source(data);
      if (settings.decode) return FeedDocument(pipeline, source, -1, "", names);
      names.emplace_back();
      pipeline.HarvestSource(0, source);
    });
  }
  std::string subject;
  // The subject text can grow to twice the bytes (every byte a lone line end).
  subject.reserve(2 * data.size() + 2);
  subject.append(data);
  EndAtFirstZero(subject);
  const std::shared_ptr<HarvestEngine> engine = HarvestEngines(settings);
  const CachePool::Cache cache = engine->caches.Take();
  TBlockHarvest result;
  HarvestBlock(engine->pattern, cache->matcher, subject, true, true, known, TPlacesWanted::kNone,
               result);
  std::vector<std::string> addresses;
  addresses.reserve(result.found.size());
  for (const TBlockFound& found : result.found) addresses.emplace_back(result.Address(found));
  return addresses;
}

std::vector<std::string> HarvestFile(const std::string& path, const HarvestEngineSettings& settings,
                                     const TFoldedList& known, unsigned threads,
                                     const Deadline& deadline) {
  const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) throw EFOpenError(path, LastSystemError());
  return RunPipeline(settings, known, threads, deadline,
                     [&](THarvestPipeline& pipeline, auto& names) {
                       if (settings.decode) {
                         TDescriptorSource source(file.Get());
                         return FeedDocument(pipeline, source, file.Get(), path, names);
                       }
                       names.push_back(path);
                       pipeline.HarvestDescriptor(0, file.Get());
                     });
}

// threads= of the harvest functions: 0 for one per core, else 1 to kMaxHarvestThreads.
unsigned ThreadCount(int threads) {
  if (threads == 0) return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxHarvestThreads);
  if (threads < 0 || static_cast<unsigned>(threads) > kMaxHarvestThreads)
    throw py::value_error("threads must be from 1 to " + std::to_string(kMaxHarvestThreads) +
                          " (0: one per core)");
  return static_cast<unsigned>(threads);
}

// Runs `work` without the GIL and turns what it throws into the Python exception it stands for;
// file errors name `path`.
template <typename Work>
auto WithoutGil(const std::string& path, Work&& work) {
  try {
    py::gil_scoped_release release;
    return work();
  } catch (const EPythonErrorSet&) {
    throw py::error_already_set();
  } catch (const EFileError& error) {
    RaiseFileError(error, path);
    throw py::error_already_set();
  } catch (const ETextError& error) {
    PyErr_SetObject(PyExc_OSError, py::make_tuple(EIO, error.what(), error.Name()).ptr());
    throw py::error_already_set();
  }
}

// A case-folded set of addresses: the known list of a Harvester, --list, the cluster's --unique.
// Its lock lets threads share it; readers that search against it hold it shared.
class KnownList {
 public:
  KnownList() = default;
  explicit KnownList(const py::iterable& entries) {
    for (const py::handle& entry : entries) fList.Add(BytesOf(entry));
  }

  bool Contains(const py::handle& address) const {
    const std::string text = BytesOf(address);
    py::gil_scoped_release release;
    std::shared_lock lock(fMutex);
    return fList.Contains(text);
  }
  void Add(const py::handle& address) {
    std::string text = BytesOf(address);
    py::gil_scoped_release release;
    std::unique_lock lock(fMutex);
    fList.Add(std::move(text));
  }
  size_t Size() const {
    py::gil_scoped_release release;
    std::shared_lock lock(fMutex);
    return fList.Entries().size();
  }
  py::list Entries() const { return BytesList(Copy()); }
  std::vector<std::string> Copy() const {
    py::gil_scoped_release release;
    std::shared_lock lock(fMutex);
    return fList.Entries();
  }

  // Adds the addresses it does not hold yet, in order; returns the positions of the others
  // (held before, or repeated in `addresses`).
  std::vector<size_t> AddNew(const std::vector<std::string>& addresses) {
    py::gil_scoped_release release;
    std::unique_lock lock(fMutex);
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

  // Runs `work` on the list, shared or alone; without the GIL.
  template <typename Work>
  auto Reading(Work&& work) const {
    std::shared_lock lock(fMutex);
    return work(fList);
  }
  template <typename Work>
  auto Writing(Work&& work) {
    std::unique_lock lock(fMutex);
    return work(fList);
  }

  // The entries of a saved list file, as the window loads one. Throws EFOpenError.
  static std::unique_ptr<KnownList> Load(const std::string& fileName) {
    TStringList entries;
    entries.LoadFromFile(fileName);
    auto list = std::make_unique<KnownList>();
    list->fList = TFoldedList(entries);
    return list;
  }

 private:
  mutable std::shared_mutex fMutex;
  TFoldedList fList;
};

// The window's list across loads: each harvest is checked against the list as it was when the
// harvest began, and what it found is appended (every occurrence; with `unique`, once). Harvests
// of one Harvester run one at a time, so the list grows as if the calls came in some order.
class Harvester {
 public:
  Harvester(const py::iterable& known, bool unique, HarvestEngineSettings settings)
      : fKnown(known), fUnique(unique), fSettings(std::move(settings)) {
    HarvestEngines(fSettings);  // a pattern error shows here, not at the first harvest
  }

  py::list Harvest(const py::handle& data, std::optional<double> timeout) {
    const Subject subject(data);
    const Deadline deadline(timeout);
    return BytesList(WithoutGil("", [&] {
      std::lock_guard lock(fMutex);
      return Append(fKnown.Reading([&](const TFoldedList& known) {
        return HarvestData(subject.Bytes(), fSettings, known, deadline);
      }));
    }));
  }
  py::list HarvestPath(const py::object& pathObject, std::optional<double> timeout) {
    const std::string path = PathOf(pathObject);
    const Deadline deadline(timeout);
    return BytesList(WithoutGil(path, [&] {
      std::lock_guard lock(fMutex);
      return Append(fKnown.Reading([&](const TFoldedList& known) {
        return HarvestFile(path, fSettings, known, ThreadCount(0), deadline);
      }));
    }));
  }
  py::list Known() const { return fKnown.Entries(); }

 private:
  std::vector<std::string> Append(const std::vector<std::string>& found) {
    return fKnown.Writing([&](TFoldedList& known) {
      std::vector<std::string> appended;
      for (const std::string& address : found) {
        if (fUnique && known.Contains(address)) continue;
        known.Add(address);
        appended.push_back(address);
      }
      return appended;
    });
  }

  std::mutex fMutex;  // one harvest at a time
  KnownList fKnown;
  bool fUnique;
  HarvestEngineSettings fSettings;
};

// --- The distributed harvest's pieces
// --------------------------------------------------------------

// What a range or a batch task works out besides the addresses: offsets (0 without), and lines
// (which come with the offsets); each costs a pass over the bytes.
TPlacesWanted PlacesWanted(bool countLines, bool offsets) {
  if (countLines) return TPlacesWanted::kOffsetsAndLines;
  return offsets ? TPlacesWanted::kOffsets : TPlacesWanted::kNone;
}

// A found address as a range task sends it: four little-endian 64-bit words.
constexpr size_t kFoundWords = 4;

// One range of an input, searched as the pipeline searches a block: (subject size, line feeds,
// ended by a 0 byte, the addresses one after another, their records, None or the reason the
// search failed); sizes, offsets and line feeds are 0 unless `places` asks for them. As in the
// pipeline, what was found before a failure is kept.
py::tuple HarvestRange(const py::handle& data, bool first, bool last, TPlacesWanted places,
                       const HarvestEngineSettings& settings, const KnownList* known) {
  const std::string_view prefix = first ? "" : "\r\n";
  const Subject subject(data);
  std::string buffer;
  // The subject text can grow to twice the bytes (every byte a lone line end).
  buffer.reserve(prefix.size() + 2 * subject.Bytes().size() + 2);
  buffer.append(prefix);
  buffer.append(subject.Bytes());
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
      const std::shared_ptr<HarvestEngine> engine = HarvestEngines(settings);
      const CachePool::Cache cache = engine->caches.Take();
      const auto search = [&](const TFoldedList& list) {
        HarvestBlock(engine->pattern, cache->matcher, buffer, first, last || zero, list, places,
                     result);
      };
      if (known) {
        known->Reading(search);
      } else {
        search(kNone);
      }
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
  bool decoded = false;  // a text the decoding stage decoded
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

// --decode: queues the texts of the document `source` reads (see HarvestDocument), each an input
// named after `name`, the member's (TextName); with `decompress`, a mail's attachments that are
// archives give their members.
void HarvestTexts(const std::string& name, IByteSource& source, int fd, bool decompress,
                  THarvestPipeline& pipeline, std::vector<ArchiveMember>& members) {
  HarvestDocument(
      pipeline, source, fd,
      [&](const TDocumentText& text) {
        members.push_back({});
        if (const std::string textName = TextName(name, text); !textName.empty())
          members.back().name = textName;
        members.back().decoded = text.decoded;
        return members.size() - 1;
      },
      decompress);
}

// The bytes [start, stop) of the regular file `fd`, read by position.
class FileRange : public IByteSource {
 public:
  FileRange(int fd, uint64_t start, uint64_t stop) : fFd(fd), fAt(start), fStop(stop) {}
  size_t Read(char* into, size_t size) override {
    if (fAt >= fStop) return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, fStop - fAt));
    ssize_t got;
    do {
      got = ::pread(fFd, into, want, static_cast<off_t>(fAt));
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::system_category());
    fAt += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }

 private:
  int fFd;
  uint64_t fAt;
  uint64_t fStop;
};

// Queues each member of the archive (or compressed stream) that `fd` holds, or its bytes in
// `span` (whole gzip members of a web archive), as -z reads it (a web archive record by record),
// or with `decode` the texts of each.
void HarvestMembers(int fd, const std::optional<std::pair<uint64_t, uint64_t>>& span, bool decode,
                    THarvestPipeline& pipeline, std::vector<ArchiveMember>& members) {
  const auto inputFor = [&](const std::string& member, const TDocumentText& text) {
    members.push_back({});
    if (std::string name = TextName(member, text); !name.empty())
      members.back().name = std::move(name);
    members.back().decoded = text.decoded;
    return members.size() - 1;
  };
  if (span) {
    FileRange range(fd, span->first, span->second);
    HarvestArchiveMembers(pipeline, range, decode, inputFor);
  } else {
    HarvestArchiveMembers(pipeline, fd, decode, inputFor);
  }
  // The archive's sources are read before it closes.
  pipeline.Finish();
}

// (name or None, range result, decoded) of one input, as a range task returns it.
py::tuple MemberResult(const ArchiveMember& member) {
  py::object name = member.name ? py::object(py::bytes(*member.name)) : py::object(py::none());
  py::object failure =
      member.failure ? py::object(py::str(*member.failure)) : py::object(py::none());
  return py::make_tuple(name,
                        py::make_tuple(0, 0, false, py::bytes(member.addresses),
                                       py::bytes(reinterpret_cast<const char*>(member.words.data()),
                                                 member.words.size() * sizeof(uint64_t)),
                                       failure),
                        member.decoded);
}

// Files on a worker, read as velloran-harvest reads them, through one pipeline: each file with
// the streaming reader (the first 0 byte ends it at once, a pipe is read block by block), or with
// `decompress` each member of TArchiveInput, in the same order and with the same failures; with
// the settings' `decode`, each file or member as the texts of the decoding stage. Per path, a
// list of its inputs: (member or part name or None, a range result of a whole input, whether the
// decoding stage decoded it).
py::list HarvestFiles(const std::vector<std::string>& paths, bool decompress, TPlacesWanted places,
                      const HarvestEngineSettings& settings, const KnownList* known,
                      const std::optional<std::pair<uint64_t, uint64_t>>& span = std::nullopt) {
  std::vector<ArchiveMember> members;
  std::vector<size_t> firstMembers;  // per path, its first input
  {
    py::gil_scoped_release release;
    static const TFoldedList kNone;
    ArchiveCollector collector(members);
    THarvestSettings pipelineSettings;
    pipelineSettings.needLines = places == TPlacesWanted::kOffsetsAndLines;
    pipelineSettings.needOffsets = places != TPlacesWanted::kNone;
    pipelineSettings.configure = [&settings](TPatternEngine& engine) {
      settings.Configure(engine);
    };
    const auto harvest = [&](const TFoldedList& list) {
      THarvestPipeline pipeline(pipelineSettings, list, collector);
      for (const std::string& path : paths) {
        firstMembers.push_back(members.size());
        const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.Get() < 0) {
          members.push_back({});
          members.back().failure = std::error_code(errno, std::system_category()).message();
        } else if (decompress) {
          HarvestMembers(file.Get(), span, settings.decode, pipeline, members);
        } else if (settings.decode) {
          TDescriptorSource source(file.Get());
          HarvestTexts("", source, file.Get(), false, pipeline, members);
        } else {
          members.push_back({});
          pipeline.HarvestDescriptor(members.size() - 1, file.Get());
        }
      }
      pipeline.Finish();
    };
    if (known) {
      known->Reading(harvest);
    } else {
      harvest(kNone);
    }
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
    std::lock_guard lock(fMutex);
    fOffsetBase = offset;
    fLineBase = lineFeeds;
  }

  // The lines of one range's addresses; `first` starts a new input. Positions in `skip` (sorted)
  // are passed over: duplicates found by the cluster. `decoded`: a text of --decode's (--json
  // says so).
  py::bytes Add(const py::bytes& fileName, bool first, const py::tuple& result,
                const std::vector<size_t>& skip, bool decoded) {
    const std::string name = fileName;
    const RangeResult range(result);
    std::string out;
    {
      // The GIL is let go for many addresses only: a small file's few lines cost less than
      // taking the GIL back, which waits for whichever thread holds it meanwhile (a Dask event
      // loop, a worker of a local cluster) at each of thousands of files.
      std::optional<py::gil_scoped_release> release;
      if (range.count > kLinesUnderGil) release.emplace();
      std::lock_guard lock(fMutex);
      if (first) fOffsetBase = fLineBase = 0;
      size_t skipped = 0;
      const uint64_t lineStart = fFormat.NeedsLines() ? 1 : 0;
      for (size_t i = 0; i < range.count; ++i) {
        if (skipped < skip.size() && skip[skipped] == i) {
          ++skipped;
          continue;
        }
        fLines.Add(out, name, range.Address(i), fOffsetBase + range.Offset(i),
                   fFormat.NeedsLines() ? fLineBase + range.LineFeeds(i) + lineStart : 0, decoded);
      }
      fOffsetBase += range.subjectSize;
      fLineBase += range.lineFeeds;
    }
    return py::bytes(out);
  }

  py::bytes Finish() const {
    std::string out;
    {
      py::gil_scoped_release release;
      std::lock_guard lock(fMutex);
      fLines.Finish(out);
    }
    return py::bytes(out);
  }

  unsigned long long Found() const {
    py::gil_scoped_release release;
    std::lock_guard lock(fMutex);
    return fLines.Found();
  }

 private:
  static constexpr size_t kLinesUnderGil = 256;

  mutable std::mutex fMutex;  // threads may share a Printer; never held while taking the GIL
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

namespace {

// --- The one-argument fast path -------------------------------------------------------------

// pattern.search(data), match(data), fullmatch(data), finditer(data) and findall(data), the calls
// a loop makes, reach the search through CPython's fast calling convention: pybind11's dispatcher
// reads the four parameters and looks the Pattern's type up by name at every call, which costs
// more than searching a short subject. Any other call (pos, endpos, timeout=, keywords) goes to the
// pybind11 method, which answers every call the same way; so do errors, through pybind11's
// translators.
using Finder = py::object (*)(const py::handle&, const Pattern&, const py::handle&, SearchBounds,
                              std::optional<double>);
constexpr Finder kFinders[] = {&Find<FindKind::kSearch>, &Find<FindKind::kMatchAtPos>,
                               &Find<FindKind::kFullMatch>, &FindIter, &FindAll};
constexpr const char* kFinderNames[] = {"search", "match", "fullmatch", "finditer", "findall"};

struct FastFinders {
  const py::detail::type_info* patternType = nullptr;
  PyObject* general[std::size(kFinders)] = {};  // the pybind11 methods, never released
  PyMethodDef methods[std::size(kFinders)] = {};
  std::string docs[std::size(kFinders)];
};
FastFinders& Fast() {
  static auto* fast = new FastFinders();  // lives as long as the interpreter
  return *fast;
}

PyObject* ThrownToPython() {
  try {
    throw;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (...) {
    if (!py::detail::apply_exception_translators(
            py::detail::get_local_internals().registered_exception_translators) &&
        !py::detail::apply_exception_translators(
            py::detail::get_internals().registered_exception_translators)) {
      PyErr_SetString(PyExc_SystemError, "an unknown C++ exception");
    }
  }
  return nullptr;
}

template <size_t kFinder>
PyObject* FastFind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  FastFinders& fast = Fast();
  const Pattern* pattern = nullptr;
  if (nargs == 1 && !kwnames && PyObject_TypeCheck(self, fast.patternType->type)) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder object = instance->get_value_and_holder(fast.patternType, false);
    if (object && object.holder_constructed()) pattern = static_cast<Pattern*>(object.value_ptr());
  }
  if (!pattern) {
    // self first, then the arguments and the keyword values as they came.
    const Py_ssize_t count = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    std::vector<PyObject*> all(static_cast<size_t>(count) + 1);
    all[0] = self;
    std::copy(args, args + count, all.begin() + 1);
    return PyObject_Vectorcall(fast.general[kFinder], all.data(), static_cast<size_t>(nargs) + 1,
                               kwnames);
  }
  try {
    return kFinders[kFinder](self, *pattern, args[0], SearchBounds{}, std::nullopt).release().ptr();
  } catch (...) {
    return ThrownToPython();
  }
}

template <size_t... kFinder>
void AddFastFinders(py::class_<Pattern, PatternHandle>& pattern, std::index_sequence<kFinder...>) {
  FastFinders& fast = Fast();
  fast.patternType = py::detail::get_type_info(typeid(Pattern));
  using Function = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  const Function functions[] = {&FastFind<kFinder>...};
  for (size_t i = 0; i < std::size(kFinders); ++i) {
    py::object general = pattern.attr(kFinderNames[i]);
    fast.docs[i] = py::str(general.attr("__doc__"));
    fast.general[i] = general.release().ptr();
    fast.methods[i] = {kFinderNames[i], AsCFunction(functions[i]), METH_FASTCALL | METH_KEYWORDS,
                       fast.docs[i].c_str()};
    py::object method = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(pattern.ptr()), &fast.methods[i]));
    if (!method) throw py::error_already_set();
    pattern.attr(kFinderNames[i]) = method;
  }
}

}  // namespace

PYBIND11_MODULE(_velloran, m) {
  m.doc() = "Velloran's pattern engine and harvest of web addresses.";
  PatternErrorType() = py::reinterpret_borrow<py::object>(PyErr_NewExceptionWithDoc(
      "velloran.PatternError", "An error of the pattern engine: code, position and message.",
      PyExc_ValueError, nullptr));
  m.attr("PatternError") = PatternErrorType();
  TimeoutType() = py::reinterpret_borrow<py::object>(PyErr_NewExceptionWithDoc(
      "velloran.SearchTimeout", "A search or harvest ran past its timeout= and was stopped.",
      PyExc_TimeoutError, nullptr));
  m.attr("SearchTimeout") = TimeoutType();
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const EPatternError& e) {
      RaisePatternError(e);
    } catch (const ETimedOut& e) {
      PyErr_SetString(TimeoutType().ptr(), e.what());
    } catch (const EPythonErrorSet&) {
      // The exception is already set.
    }
  });

  m.attr("URL_PATTERN") = py::bytes(std::string(kUrlPattern));
  m.attr("HTTPS_URL_PATTERN") = py::bytes(std::string(kHttpsUrlPattern));
  const std::pair<const char*, const char*> flagNames[] = {
      {"I", "IGNORECASE"}, {"M", "MULTILINE"}, {"S", "DOTALL"}, {"X", "VERBOSE"}};
  for (size_t i = 0; i < std::size(flagNames); ++i) {
    m.attr(flagNames[i].first) = static_cast<int>(kFlagLetters[i].first);
    m.attr(flagNames[i].second) = static_cast<int>(kFlagLetters[i].first);
  }

  gMatchType = MakeMatchType(m.ptr());
  gIteratorType = MakeIteratorType(m.ptr());
  if (!gMatchType || !gIteratorType) throw py::error_already_set();
  m.attr("Match") = py::handle(reinterpret_cast<PyObject*>(gMatchType));
  m.attr("MatchIterator") = py::handle(reinterpret_cast<PyObject*>(gIteratorType));

  const auto bounds = [](int64_t pos, std::optional<int64_t> endpos) {
    return SearchBounds{pos, endpos};
  };
  py::class_<Pattern, PatternHandle> pattern(m, "Pattern");
  pattern.def_property_readonly("pattern", [](const Pattern& p) { return py::bytes(p.Text()); })
      .def_property_readonly("modifiers", Method(&Pattern::Modifiers))
      .def_property_readonly("flags", Method(&Pattern::Flags))
      .def_property_readonly("groups", Method(&Pattern::Groups))
      .def_property_readonly("stays_within_lines", Method(&Pattern::StaysWithinLines));
  // search, match, fullmatch, finditer, findall: one signature, and a fast path for the
  // one-argument call.
  for (size_t i = 0; i < std::size(kFinders); ++i) {
    pattern.def(
        kFinderNames[i],
        [finder = kFinders[i], bounds](const py::handle& self, const py::handle& data, int64_t pos,
                                       std::optional<int64_t> endpos,
                                       std::optional<double> timeout) {
          return finder(self, SetUp<Pattern>(self), data, bounds(pos, endpos), timeout);
        },
        py::arg("data"), py::arg("pos") = 0, py::arg("endpos") = py::none(), py::kw_only(),
        py::arg("timeout") = py::none());
  }
  AddFastFinders(pattern, std::make_index_sequence<std::size(kFinders)>());
  pattern
      .def(
          "sub",
          [](const py::handle& self, const py::object& repl, const py::handle& data, size_t count,
             std::optional<double> timeout) {
            return Substitute(self, SetUp<Pattern>(self), repl, data, count, timeout).first;
          },
          py::arg("repl"), py::arg("data"), py::arg("count") = 0, py::kw_only(),
          py::arg("timeout") = py::none())
      .def(
          "subn",
          [](const py::handle& self, const py::object& repl, const py::handle& data, size_t count,
             std::optional<double> timeout) {
            auto [result, replaced] =
                Substitute(self, SetUp<Pattern>(self), repl, data, count, timeout);
            return py::make_tuple(result, replaced);
          },
          py::arg("repl"), py::arg("data"), py::arg("count") = 0, py::kw_only(),
          py::arg("timeout") = py::none())
      .def(
          "split",
          [](const py::handle& self, const py::handle& data, size_t maxsplit,
             std::optional<double> timeout) {
            return Split(self, SetUp<Pattern>(self), data, maxsplit, timeout);
          },
          py::arg("data"), py::arg("maxsplit") = 0, py::kw_only(), py::arg("timeout") = py::none())
      .def("__repr__", [](const Pattern& p) {
        return "velloran.compile(" + py::repr(py::bytes(p.Text())).cast<std::string>() + ", " +
               py::repr(py::str(p.Modifiers())).cast<std::string>() + ")";
      });
  RefuseNew(pattern, "velloran.Pattern");

  m.def(
      "compile",
      [](const py::handle& pattern, const py::handle& modifiers) {
        return std::make_shared<Pattern>(PatternTextOf(pattern), ModifierLetters(modifiers));
      },
      py::arg("pattern"), py::arg("modifiers") = "");
  m.def(
      "escape", [](const py::handle& text) { return py::bytes(Escape(BytesOf(text))); },
      py::arg("text"));

  m.def(
      "harvest",
      [](const py::handle& data, bool https, const py::object& pattern, bool decode,
         std::optional<double> timeout) {
        static const TFoldedList kNone;
        const HarvestEngineSettings settings{https, OptionalPattern(pattern), decode};
        const Subject subject(data);
        const Deadline deadline(timeout);
        return BytesList(WithoutGil(
            "", [&] { return HarvestData(subject.Bytes(), settings, kNone, deadline); }));
      },
      py::arg("data"), py::kw_only(), py::arg("https") = false, py::arg("pattern") = py::none(),
      py::arg("decode") = false, py::arg("timeout") = py::none());

  m.def(
      "harvest_file",
      [](const py::object& pathObject, bool https, const py::object& pattern, int threads,
         bool decode, std::optional<double> timeout) {
        static const TFoldedList kNone;
        const std::string path = PathOf(pathObject);
        const HarvestEngineSettings settings{https, OptionalPattern(pattern), decode};
        const unsigned count = ThreadCount(threads);
        const Deadline deadline(timeout);
        return BytesList(
            WithoutGil(path, [&] { return HarvestFile(path, settings, kNone, count, deadline); }));
      },
      py::arg("path"), py::kw_only(), py::arg("https") = false, py::arg("pattern") = py::none(),
      py::arg("threads") = 0, py::arg("decode") = false, py::arg("timeout") = py::none());

  py::class_<KnownList>(m, "KnownList")
      .def(py::init<>())
      .def(py::init<const py::iterable&>(), py::arg("entries"))
      .def("__contains__", Method(&KnownList::Contains))
      .def("__len__", Method(&KnownList::Size))
      .def("add", Method(&KnownList::Add))
      .def("add_new", Method(&KnownList::AddNew))
      .def("entries", Method(&KnownList::Entries))
      .def_static(
          "load",
          [](const py::object& pathObject) {
            const std::string path = PathOf(pathObject);
            return WithoutGil(path, [&] { return KnownList::Load(path); });
          },
          py::arg("path"));

  py::class_<Harvester>(m, "Harvester")
      .def(py::init([](const py::iterable& known, bool unique, bool https,
                       const py::object& pattern, bool decode) {
             return std::make_unique<Harvester>(
                 known, unique, HarvestEngineSettings{https, OptionalPattern(pattern), decode});
           }),
           py::arg("known") = py::tuple(), py::arg("unique") = false, py::kw_only(),
           py::arg("https") = false, py::arg("pattern") = py::none(), py::arg("decode") = false)
      .def("harvest", Method(&Harvester::Harvest), py::arg("data"), py::kw_only(),
           py::arg("timeout") = py::none())
      .def("harvest_file", Method(&Harvester::HarvestPath), py::arg("path"), py::kw_only(),
           py::arg("timeout") = py::none())
      .def_property_readonly("known", Method(&Harvester::Known));

  m.def(
      "harvest_range",
      [](const py::handle& data, bool first, bool last, bool countLines, bool offsets, bool https,
         const py::object& pattern, const KnownList* known) {
        return HarvestRange(data, first, last, PlacesWanted(countLines, offsets),
                            {https, OptionalPattern(pattern)}, known);
      },
      py::arg("data"), py::kw_only(), py::arg("first"), py::arg("last"),
      py::arg("count_lines") = false, py::arg("offsets") = true, py::arg("https") = false,
      py::arg("pattern") = py::none(), py::arg("known") = nullptr);

  m.def(
      "harvest_files",
      [](const std::vector<py::object>& pathObjects, bool decompress, bool countLines, bool offsets,
         bool https, const py::object& pattern, const KnownList* known, bool decode,
         const std::optional<std::pair<uint64_t, uint64_t>>& span) {
        std::vector<std::string> paths;
        for (const py::object& path : pathObjects) paths.push_back(PathOf(path));
        if (span && (paths.size() != 1 || !decompress))
          throw py::value_error("span reads one file with decompress");
        return HarvestFiles(paths, decompress, PlacesWanted(countLines, offsets),
                            {https, OptionalPattern(pattern), decode}, known, span);
      },
      py::arg("paths"), py::kw_only(), py::arg("decompress") = false,
      py::arg("count_lines") = false, py::arg("offsets") = true, py::arg("https") = false,
      py::arg("pattern") = py::none(), py::arg("known") = nullptr, py::arg("decode") = false,
      py::arg("span") = py::none());

  py::class_<Printer>(m, "Printer")
      .def(py::init([](bool unique, bool countOnly, bool fileNames, bool lineNumbers, bool json,
                       bool nullAfterName, bool crlf) {
             return std::make_unique<Printer>(TAddressFormat{
                 unique, countOnly, fileNames, lineNumbers, json, nullAfterName, crlf});
           }),
           py::kw_only(), py::arg("unique") = false, py::arg("count_only") = false,
           py::arg("file_names") = false, py::arg("line_numbers") = false, py::arg("json") = false,
           py::arg("null_after_name") = false, py::arg("crlf") = false)
      .def("start_at", Method(&Printer::StartAt), py::arg("offset"), py::arg("line_feeds"))
      .def("add", Method(&Printer::Add), py::arg("name"), py::arg("first"), py::arg("result"),
           py::arg("skip") = std::vector<size_t>(), py::kw_only(), py::arg("decoded") = false)
      .def("finish", Method(&Printer::Finish))
      .def_property_readonly("found", Method(&Printer::Found));

  m.def(
      "harvest_streams",
      [](bool https, const py::object& pattern) {
        return HarvestEngines(HarvestEngineSettings{https, OptionalPattern(pattern)})
            ->pattern.pattern->MatchesStayWithinLines();
      },
      py::kw_only(), py::arg("https") = false, py::arg("pattern") = py::none(),
      "Compiles the harvest's pattern (PatternError on a fault); True when no match can cross a "
      "line end, so an input may be cut into ranges after line ends.");

  // -o's file, written as velloran-harvest writes it. Its methods hold the GIL throughout, which
  // keeps threads that share one writer apart.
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
           [](const py::handle& self, const py::bytes& bytes) {
             try {
               SetUp<TListFileWriter>(self).Write(std::string_view(bytes));
             } catch (const EFileError& error) {
               RaiseFileError(error, "");
               throw py::error_already_set();
             }
           })
      .def("commit",
           [](const py::handle& self) {
             try {
               SetUp<TListFileWriter>(self).Commit();
             } catch (const EFileError& error) {
               RaiseFileError(error, "");
               throw py::error_already_set();
             }
           })
      .def("is_being_written", Method(&TListFileWriter::IsBeingWritten), py::arg("device"),
           py::arg("inode"));

  m.def("partition_range", &PartitionRange, py::arg("result"), py::arg("parts"));
  m.def(
      "_set_first_window", [](size_t bytes) { gFirstWindow = bytes; }, py::arg("bytes"),
      "For tests: the size of a search's first window of whole lines; 0: no windows.");
}
