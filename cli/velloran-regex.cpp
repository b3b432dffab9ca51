// velloran-regex: the engine's command-line driver, for people who use the engine and for checking
// it from outside.
//
// The arguments choose the modifiers, the output mode and the pattern; the subject is a file's
// bytes (read in one go, up to its first 0 byte, and borrowed by the searches) or standard input.
// The engine compiles the pattern once; --matches and --count walk its matches on the compiled
// pattern (--count asks for spans alone, unless --groups says to fill the groups as well), --bytes
// and --dump print the compiled program and the strategy its searches follow. An EPatternError
// becomes "error CODE: MESSAGE" on standard error and exit status 2; otherwise the status is 0 when
// something matched or was printed and 1 when nothing matched, as grep does.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "CompiledPattern.h"
#include "PatternEngine.h"
#include "StandardOutput.h"

namespace {

constexpr int kExitFound = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitError = 2;

constexpr const char* kUsage =
    "Usage: velloran-regex [-m MODIFIERS] [--matches | --count [--groups] | --bytes | --dump]\n"
    "                      [--backtrack | --linear] PATTERN [FILE]\n"
    "\n"
    "Runs PATTERN, in the dialect of Velloran's pattern engine, over the bytes of FILE (or of\n"
    "standard input when FILE is absent or is -).\n"
    "\n"
    "  -m MODIFIERS  modifier letters applied to the engine's modifiers before the pattern is "
    "set,\n"
    "                for example \"i\", \"-g\" or \"m-s\" (i r s g m x; a minus turns the letters\n"
    "                after it off). The defaults are r, s and g on.\n"
    "  --matches     (the default) one line per match: the spans start:end of the whole match and\n"
    "                of each group 1 to G, separated by spaces, where G is the number of groups\n"
    "                the pattern opens. Offsets are 0-based bytes, the end exclusive; a group\n"
    "                that took no part prints -. After an empty match the search goes on one\n"
    "                byte further.\n"
    "  --count       print only the number of matches. The search then asks for each match's\n"
    "                span alone, as a caller that reads no group does.\n"
    "  --groups      with --count, have every group of every match filled all the same, as a\n"
    "                caller that reads them would (to compare both costs; the count is the\n"
    "                same).\n"
    "  --bytes       print the compiled program as upper-case hexadecimal bytes on one line.\n"
    "  --dump        print the readable program listing, its start analysis and the matcher\n"
    "                that answers its searches (the linear path or the backtracker), with why.\n"
    "  --backtrack   answer every search with the backtracker, even where the linear path\n"
    "                could (for tests and benchmarks; the answers are the same). The\n"
    "                backtracker's memory is bounded by the subject's length; a search that\n"
    "                needs more fails here, where it would otherwise go on on the linear path.\n"
    "  --linear      answer every search with the linear path's NFA simulation where the\n"
    "                program allows it, without the backtracker in front (the same answers).\n"
    "  --            end of options (for a pattern that begins with -).\n"
    "  --help        print this text.\n"
    "  --version     print the version.\n"
    "\n"
    "The subject ends at its first byte of value 0, as the engine reads every text.\n"
    "\n"
    "Exit status: 0 when something matched (always, after --bytes or --dump), 1 when nothing\n"
    "matched, 2 on an error. An engine error prints \"error CODE: MESSAGE\" on standard error.\n"
    "A pattern the linear path cannot answer (back-references, a loop whose body can match\n"
    "nothing) is searched by the backtracker alone, whose memory is bounded by the subject's\n"
    "length; a subject too large for it fails with error 1016 and a line that says so.\n";

enum class Mode { kMatches, kCount, kBytes, kDump };

struct Options {
  Mode mode = Mode::kMatches;
  bool groups = false;  // --count fills the groups as well
  MatchPath path = MatchPath::Automatic;
  bool haveModifiers = false;
  std::string modifiers;
  std::string pattern;
  std::string file;  // empty or "-": standard input
};

[[noreturn]] void failUsage(const std::string& message) {
  std::fprintf(stderr, "velloran-regex: %s\n", message.c_str());
  std::fputs("Try 'velloran-regex --help' for more information.\n", stderr);
  std::exit(kExitError);
}

Options parseArguments(int argc, char** argv) {
  Options options;
  std::vector<std::string> operands;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      operands.emplace_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help") {
      PrintAndExit("velloran-regex", kUsage, kExitError);
    } else if (arg == "--version") {
      PrintAndExit("velloran-regex", "velloran-regex " VELLORAN_VERSION "\n", kExitError);
    } else if (arg == "--matches") {
      options.mode = Mode::kMatches;
    } else if (arg == "--count") {
      options.mode = Mode::kCount;
    } else if (arg == "--groups") {
      options.groups = true;
    } else if (arg == "--bytes") {
      options.mode = Mode::kBytes;
    } else if (arg == "--dump") {
      options.mode = Mode::kDump;
    } else if (arg == "--backtrack") {
      options.path = MatchPath::Backtracker;
    } else if (arg == "--linear") {
      options.path = MatchPath::Linear;
    } else if (arg == "-m") {
      if (i + 1 >= argc) failUsage("option -m needs MODIFIERS");
      options.haveModifiers = true;
      options.modifiers = argv[++i];
    } else if (arg.starts_with("-m")) {
      options.haveModifiers = true;
      options.modifiers = std::string(arg.substr(2));
    } else {
      failUsage("unknown option " + std::string(arg));
    }
  }
  if (operands.empty()) failUsage("missing PATTERN");
  if (operands.size() > 2) failUsage("too many operands");
  options.pattern = operands[0];
  if (operands.size() == 2) options.file = operands[1];
  return options;
}

// One read of the whole file into a string of exactly its size; standard input (or anything whose
// size is unknown) is read in large chunks.
bool readSubject(const std::string& file, std::string& subject) {
  const bool fromStdin = file.empty() || file == "-";
  std::FILE* in = fromStdin ? stdin : std::fopen(file.c_str(), "rb");
  if (!in) {
    std::fprintf(stderr, "velloran-regex: %s: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  struct stat info {};
  if (!fromStdin && fstat(fileno(in), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    subject.resize(static_cast<size_t>(info.st_size));
    subject.resize(std::fread(subject.data(), 1, subject.size(), in));
  }
  // Whatever the size said, read on to the end: the file may have grown, or have no size at all.
  char chunk[1 << 16];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) subject.append(chunk, n);
  const bool failed = std::ferror(in);
  const int error = errno;
  if (!fromStdin) std::fclose(in);
  if (failed) {
    std::fprintf(stderr, "velloran-regex: %s: %s\n", fromStdin ? "standard input" : file.c_str(),
                 std::strerror(error));
    return false;
  }
  return true;
}

// Output goes through one growing buffer written in large pieces: a subject can hold millions of
// matches, and a line per stdio call would cost more than the search.
class Output {
 public:
  void add(std::string_view text) {
    fBuffer.append(text);
    if (fBuffer.size() >= (1 << 16)) flush();
  }
  void addSpan(int64_t start, int64_t end) {
    if (start < 0 || end < 0) {
      fBuffer += '-';
      return;
    }
    char text[48];
    const int n = std::snprintf(text, sizeof text, "%lld:%lld", static_cast<long long>(start),
                                static_cast<long long>(end));
    fBuffer.append(text, static_cast<size_t>(n));
  }
  void flush() {
    WriteStandardOutput(fBuffer);
    fBuffer.clear();
  }

 private:
  std::string fBuffer;
};

// Prints every match, or their number. A search that fails part way still prints the matches
// found before it (a count would be wrong, so none is printed) and then passes the error on.
int printMatches(const CompiledPattern& pattern, std::string_view subject, SearchWants wants,
                 bool countOnly) {
  const int32_t groups = pattern.GroupCount();
  Output out;
  uint64_t count = 0;
  MatcherCache cache;
  SearchMatch match;
  try {
    for (size_t from = 0; from <= subject.size() && pattern.Search(subject, from, wants, cache,
                                                                   match) == SearchOutcome::kMatch;
         from = match.NextFrom()) {
      ++count;
      if (countOnly) continue;
      for (int32_t n = 0; n <= groups; ++n) {
        if (n > 0) out.add(" ");
        out.addSpan(match.Start(n), match.End(n));
      }
      out.add("\n");
    }
  } catch (const EPatternError&) {
    if (!countOnly) out.flush();
    throw;
  }
  if (countOnly) out.add(std::to_string(count) + "\n");
  out.flush();
  return count > 0 ? kExitFound : kExitNotFound;
}

// The engine's error line, and under it why a valid pattern failed: the backtracker's memory is
// bounded by the subject's length, and this subject needs more with this pattern.
void reportSubjectTooLarge(const EPatternError& error, const std::string& file, size_t length) {
  const bool fromStdin = file.empty() || file == "-";
  std::fprintf(stderr,
               "error %d: %s\n"
               "velloran-regex: %s: the subject (%zu bytes) is too large for the backtracking "
               "memory this pattern needs; the pattern itself is valid\n",
               error.Code, error.Message().c_str(), fromStdin ? "standard input" : file.c_str(),
               length);
}

void printBytes(const TPatternEngine& engine) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto bytes = engine.ProgramBytes();
  std::string line;
  line.reserve(bytes.size() * 3 + 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) line += ' ';
    line += kHex[bytes[i] >> 4];
    line += kHex[bytes[i] & 15];
  }
  line += '\n';
  WriteStandardOutput(line);
}

int run(const Options& options) {
  TPatternEngine engine;
  engine.SetMatchPath(options.path);
  if (options.haveModifiers) engine.SetModifierText(options.modifiers);
  engine.SetExpression(options.pattern);
  engine.Compile();
  switch (options.mode) {
    case Mode::kBytes:
      printBytes(engine);
      return kExitFound;
    case Mode::kDump:
      WriteStandardOutput(engine.ProgramListing());
      if (engine.Compiled()) WriteStandardOutput(engine.MatchPathText() + "\n");
      return kExitFound;
    case Mode::kMatches:
    case Mode::kCount:
      break;
  }
  std::string subject;
  if (!readSubject(options.file, subject)) return kExitError;
  subject.resize(std::strlen(subject.c_str()));  // the first 0 byte ends the subject
  // Only the printed matches read groups; a count reads the spans alone unless told otherwise.
  const SearchWants wants =
      options.mode != Mode::kCount || options.groups ? SearchWants::Groups : SearchWants::Span;
  try {
    return printMatches(*engine.Shared(), subject, wants, options.mode == Mode::kCount);
  } catch (const EPatternError& error) {
    if (error.Code != kErrBacktrackMemory) throw;
    reportSubjectTooLarge(error, options.file, subject.size());
    return kExitError;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe then shows as EPIPE on write, which ends the run quietly.
  std::signal(SIGPIPE, SIG_IGN);
  const Options options = parseArguments(argc, argv);
  try {
    return run(options);
  } catch (const EPatternError& error) {
    std::fprintf(stderr, "error %d: %s\n", error.Code, error.Message().c_str());
  } catch (const EOutputClosed&) {
    return kExitFound;
  } catch (const EOutputError& error) {
    std::fprintf(stderr, "velloran-regex: %s\n", error.what());
  } catch (const std::bad_alloc&) {
    std::fputs("velloran-regex: out of memory\n", stderr);
  }
  return kExitError;
}
