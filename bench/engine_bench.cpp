// Find-all of the application's URL pattern over the two benchmark corpora, our engine side by side
// with PCRE2 (interpreter and JIT), RE2 and std::regex on the same bytes.
//
// Each corpus file (made by bench/make-corpus) is read once into memory. Every engine counts the
// matches of a find-all that steps on as Exec/ExecNext do; our engine gets the subject once
// (SetInputString, outside the timing) and each pass is ExecFrom(1) followed by ExecNext, so every
// engine is timed on the search alone. The peers get the pattern translated into their syntax:
// \s inside the pattern means space, tab, LF, CR and FF here, so it is spelled out for the peers
// whose \s also takes the vertical tab; std::regex has no in-line (?i) and gets icase instead.
// RE2 runs in Latin-1 mode so that it sees bytes, as the others do, and only reports group 0 (it is
// fastest that way); the others record every group.
//
// std::regex is far too slow (and too deeply recursive) for 50 MB, so it gets a slice of each
// corpus (the first VELLORAN_BENCH_REGEX_SLICE bytes, default 4 MB, cut at a line end), and its
// count is checked against our engine's count on the same slice.
//
// A memchr pass over the same bytes shows what reading the corpus costs at all.
//
// A second pattern stands for what a user passes with -e: the URL pattern behind a word boundary
// ("\b" after its "(?i)"). Its rows carry a "b:" prefix: ours as the harvest asks (the whole
// match alone), PCRE2's JIT with every group and with group 0 alone, and RE2.
//
// After the Google Benchmark run the program prints a summary table: throughput, time per pass and
// match count per engine and corpus, and whether each engine found the same matches as ours (the
// count and a hash of the spans in order).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "PatternEngine.h"
#include "UrlPattern.h"

namespace {

// The application's URL pattern, letter for letter.
const std::string kUrlPatternText(kUrlPattern);
// The -e pattern: the same behind a word boundary.
const std::string kBoundaryPatternText = "(?i)\\b" + kUrlPatternText.substr(4);

// A pattern for engines whose \s also matches the vertical tab: \s only occurs inside
// "[^\s=&]", which becomes "[^\t\n\f\r =&]".
std::string peerPattern(std::string text = kUrlPatternText) {
  const std::string from = R"([^\s=&])", to = R"([^\t\n\f\r =&])";
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

std::string withoutInlineI(std::string text) {
  if (text.rfind("(?i)", 0) == 0) text.erase(0, 4);
  return text;
}

struct Corpus {
  std::string name;
  std::string bytes;
  std::string slice;  // the part std::regex gets
};

std::vector<Corpus> gCorpora;

// What a find-all found: the number of matches and a hash of their spans in order, so that two
// engines agree only when they find the same matches, not merely as many.
struct Tally {
  int64_t count = 0;
  uint64_t spans = 0;
  void add(size_t start, size_t end) {
    ++count;
    spans = spans * 1000003 + start * 31 + end;
  }
  bool operator==(const Tally&) const = default;
};

struct Result {
  Tally tally{-1, 0};
  double seconds = 0;  // CPU time, total over all timed passes
  int64_t passes = 0;
  size_t bytes = 0;  // per pass
  std::string note;
};
std::map<std::string, std::map<std::string, Result>> gResults;  // corpus -> engine -> result

// --- One find-all per engine, each returning its match count ---------------------------------

Tally findAllOurs(TPatternEngine& engine) {
  Tally tally;
  for (bool found = engine.ExecFrom(1); found; found = engine.ExecNext())
    tally.add(static_cast<size_t>(engine.GroupStartOffset(0)),
              static_cast<size_t>(engine.GroupEndOffset(0)));
  return tally;
}

class Pcre2Finder {
 public:
  // spanOnly: match data for group 0 alone.
  Pcre2Finder(const std::string& pattern, bool jit, bool spanOnly = false) : fJit(jit) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    fCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error,
                          &offset, nullptr);
    if (!fCode) {
      std::fprintf(stderr, "PCRE2 refuses the pattern (error %d at %zu)\n", error, offset);
      std::exit(2);
    }
    if (fJit && pcre2_jit_compile(fCode, PCRE2_JIT_COMPLETE) != 0) {
      std::fprintf(stderr, "PCRE2 JIT compilation failed\n");
      std::exit(2);
    }
    fData = spanOnly ? pcre2_match_data_create(1, nullptr)
                     : pcre2_match_data_create_from_pattern(fCode, nullptr);
    fContext = pcre2_match_context_create(nullptr);
    if (fJit) {
      fStack = pcre2_jit_stack_create(32 * 1024, 64 * 1024 * 1024, nullptr);
      pcre2_jit_stack_assign(fContext, nullptr, fStack);
    }
  }
  ~Pcre2Finder() {
    if (fStack) pcre2_jit_stack_free(fStack);
    pcre2_match_context_free(fContext);
    pcre2_match_data_free(fData);
    pcre2_code_free(fCode);
  }

  // A match that ends in an error (a resource limit) is counted in errors and skipped by one byte.
  Tally findAll(const std::string& subject, int64_t& errors) const {
    Tally tally;
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    PCRE2_SIZE start = 0;
    while (start <= subject.size()) {
      const int rc = fJit ? pcre2_jit_match(fCode, text, subject.size(), start, 0, fData, fContext)
                          : pcre2_match(fCode, text, subject.size(), start, 0, fData, fContext);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) {
        ++errors;
        ++start;
        continue;
      }
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(fData);
      tally.add(ovector[0], ovector[1]);
      start = ovector[1] == ovector[0] ? ovector[1] + 1 : ovector[1];
    }
    return tally;
  }

 private:
  bool fJit;
  pcre2_code* fCode = nullptr;
  pcre2_match_data* fData = nullptr;
  pcre2_match_context* fContext = nullptr;
  pcre2_jit_stack* fStack = nullptr;
};

Tally findAllRe2(const RE2& re, const std::string& subject) {
  Tally tally;
  re2::StringPiece match;
  size_t start = 0;
  while (start <= subject.size() &&
         re.Match(subject, start, subject.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t begin = static_cast<size_t>(match.data() - subject.data());
    const size_t end = begin + match.size();
    tally.add(begin, end);
    start = end == begin ? end + 1 : end;
  }
  return tally;
}

// The floor under every engine: memchr over the same bytes for a byte that is rare in text (the
// colon of "http:"), which runs at about the speed memory can be read.
Tally findColons(const std::string& subject) {
  Tally tally;
  const char* end = subject.data() + subject.size();
  for (const char* p = subject.data(); (p = static_cast<const char*>(std::memchr(p, ':', end - p)));
       ++p)
    tally.add(static_cast<size_t>(p - subject.data()), 0);
  return tally;
}

Tally findAllStdRegex(const std::regex& re, const std::string& subject) {
  Tally tally;
  for (std::sregex_iterator it(subject.begin(), subject.end(), re), end; it != end; ++it)
    tally.add(static_cast<size_t>(it->position()),
              static_cast<size_t>(it->position() + it->length()));
  return tally;
}

// --- Benchmarks -------------------------------------------------------------------------------

// The summary reads the thread's CPU time, as Google Benchmark's CPU column does: on a machine
// shared with other work, wall time measures the neighbours as much as the engine.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Pass>
void timePasses(benchmark::State& state, const std::string& corpus, const std::string& engine,
                size_t bytes, Pass pass) {
  Result& result = gResults[corpus][engine];
  result.bytes = bytes;
  for (auto _ : state) {
    const double begin = threadSeconds();
    const Tally tally = pass();
    result.seconds += threadSeconds() - begin;
    ++result.passes;
    result.tally = tally;
    benchmark::DoNotOptimize(tally);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["matches"] = static_cast<double>(result.tally.count);
}

// Our engine in the ways it can be asked: "velloran" as the harvest asks (the whole match alone,
// the engine's own choice of matcher), "velloran-groups" the same with every group filled,
// "velloran-bt" the backtracker alone and "velloran-nfa" the linear path's simulation alone
// (whole match only).
struct OurVariant {
  const char* name;
  MatchPath path;
  bool groups;
};
constexpr OurVariant kOurVariants[] = {
    {"velloran", MatchPath::Automatic, false},
    {"velloran-groups", MatchPath::Automatic, true},
    {"velloran-bt", MatchPath::Backtracker, true},
    {"velloran-nfa", MatchPath::Linear, false},
};

void benchOurs(benchmark::State& state, const Corpus* corpus, const OurVariant* variant) {
  TPatternEngine engine;
  engine.SetMatchPath(variant->path);
  engine.SetGroupsWanted(variant->groups);
  engine.SetExpression(kUrlPatternText);
  engine.SetInputString(corpus->bytes);
  timePasses(state, corpus->name, variant->name, corpus->bytes.size(),
             [&] { return findAllOurs(engine); });
}

void benchPcre2(benchmark::State& state, const Corpus* corpus, bool jit) {
  const Pcre2Finder finder(peerPattern(), jit);
  int64_t errors = 0;
  const std::string engine = jit ? "pcre2-jit" : "pcre2";
  timePasses(state, corpus->name, engine, corpus->bytes.size(),
             [&] { return finder.findAll(corpus->bytes, errors); });
  if (errors) {
    gResults[corpus->name][engine].note = std::to_string(errors) + " limit errors";
    state.counters["errors"] = static_cast<double>(errors);
  }
}

void benchRe2(benchmark::State& state, const Corpus* corpus) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(256 << 20);
  const RE2 re(peerPattern(), options);
  if (!re.ok()) {
    state.SkipWithError(("RE2 refuses the pattern: " + re.error()).c_str());
    return;
  }
  timePasses(state, corpus->name, "re2", corpus->bytes.size(),
             [&] { return findAllRe2(re, corpus->bytes); });
}

void benchMemchr(benchmark::State& state, const Corpus* corpus) {
  timePasses(state, corpus->name, "memchr", corpus->bytes.size(),
             [&] { return findColons(corpus->bytes); });
  gResults[corpus->name]["memchr"].note = "baseline: counts ':' bytes, not addresses";
}

// The -e pattern with a word boundary: ours as the harvest asks, PCRE2's JIT (every group, and
// group 0 alone) and RE2.
void benchBoundaryOurs(benchmark::State& state, const Corpus* corpus) {
  TPatternEngine engine;
  engine.SetGroupsWanted(false);
  engine.SetExpression(kBoundaryPatternText);
  engine.SetInputString(corpus->bytes);
  timePasses(state, corpus->name, "b:velloran", corpus->bytes.size(),
             [&] { return findAllOurs(engine); });
}

void benchBoundaryPcre2Jit(benchmark::State& state, const Corpus* corpus, bool spanOnly) {
  const Pcre2Finder finder(peerPattern(kBoundaryPatternText), true, spanOnly);
  int64_t errors = 0;
  const std::string engine = spanOnly ? "b:pcre2-jit-span" : "b:pcre2-jit";
  timePasses(state, corpus->name, engine, corpus->bytes.size(),
             [&] { return finder.findAll(corpus->bytes, errors); });
  if (errors) gResults[corpus->name][engine].note = std::to_string(errors) + " limit errors";
}

void benchBoundaryRe2(benchmark::State& state, const Corpus* corpus) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(256 << 20);
  const RE2 re(peerPattern(kBoundaryPatternText), options);
  if (!re.ok()) {
    state.SkipWithError(("RE2 refuses the pattern: " + re.error()).c_str());
    return;
  }
  timePasses(state, corpus->name, "b:re2", corpus->bytes.size(),
             [&] { return findAllRe2(re, corpus->bytes); });
}

void benchStdRegex(benchmark::State& state, const Corpus* corpus) {
  const std::regex re(withoutInlineI(peerPattern()), std::regex::ECMAScript | std::regex::icase);
  timePasses(state, corpus->name, "std::regex", corpus->slice.size(),
             [&] { return findAllStdRegex(re, corpus->slice); });
  gResults[corpus->name]["std::regex"].note =
      "first " + std::to_string(corpus->slice.size()) + " bytes only";
}

// --- Corpora and the summary ------------------------------------------------------------------

bool loadCorpus(const std::string& directory, const std::string& name, size_t sliceSize) {
  std::ifstream in(directory + "/" + name + ".txt", std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  Corpus corpus{name, text.str(), {}};
  size_t cut = std::min(sliceSize, corpus.bytes.size());
  const size_t lineEnd = corpus.bytes.find('\n', cut);
  cut = lineEnd == std::string::npos ? corpus.bytes.size() : lineEnd + 1;
  corpus.slice = corpus.bytes.substr(0, cut);
  gCorpora.push_back(std::move(corpus));
  return true;
}

// Our engine's count on the std::regex slice, the reference for that engine's count.
Tally oursOnSlice(const Corpus& corpus) {
  TPatternEngine engine;
  engine.SetExpression(kUrlPatternText);
  engine.SetInputString(corpus.slice);
  return findAllOurs(engine);
}

bool printSummary() {
  bool allAgree = true;
  std::printf("\n%-10s %-17s %10s %12s %10s  %s\n", "corpus", "engine", "MB/s", "CPU ms/pass",
              "matches", "agreement with velloran");
  for (const auto& corpus : gCorpora) {
    const auto& results = gResults[corpus.name];
    const auto ours = results.find("velloran");
    const Tally reference = ours != results.end() ? ours->second.tally : Tally{-1, 0};
    const auto oursBoundary = results.find("b:velloran");
    const Tally boundaryReference =
        oursBoundary != results.end() ? oursBoundary->second.tally : Tally{-1, 0};
    const Tally sliceReference = oursOnSlice(corpus);
    for (const char* engine :
         {"velloran", "velloran-groups", "velloran-bt", "velloran-nfa", "pcre2", "pcre2-jit", "re2",
          "std::regex", "memchr", "b:velloran", "b:pcre2-jit", "b:pcre2-jit-span", "b:re2"}) {
      const auto found = results.find(engine);
      if (found == results.end() || found->second.passes == 0) continue;
      const Result& r = found->second;
      const double perPass = r.seconds / static_cast<double>(r.passes);
      const std::string name = engine;
      const Tally& expected = name == "std::regex"       ? sliceReference
                              : name.rfind("b:", 0) == 0 ? boundaryReference
                                                         : reference;
      std::string agreement;
      if (name == "memchr") {
        agreement = "-";
      } else if (r.tally == expected) {
        agreement = name.rfind("b:", 0) == 0 ? "same matches as b:velloran" : "same matches";
      } else {
        allAgree = false;
        agreement = r.tally.count == expected.count
                        ? "DIFFERENT MATCHES (same count)"
                        : "DIFFERENT COUNT (velloran: " + std::to_string(expected.count) + ")";
      }
      if (!r.note.empty()) agreement += "; " + r.note;
      std::printf("%-10s %-17s %10.1f %12.2f %10lld  %s\n", corpus.name.c_str(), engine,
                  static_cast<double>(r.bytes) / perPass / 1e6, perPass * 1e3,
                  static_cast<long long>(r.tally.count), agreement.c_str());
    }
  }
  std::printf("%s\n", allAgree ? "All engines find the same matches (count and spans)."
                               : "The engines DISAGREE on the matches.");
  return allAgree;
}

}  // namespace

int main(int argc, char** argv) {
  const char* directory = std::getenv("VELLORAN_CORPUS_DIR");
  const std::string corpusDir = directory && *directory ? directory : VELLORAN_DEFAULT_CORPUS_DIR;
  const char* slice = std::getenv("VELLORAN_BENCH_REGEX_SLICE");
  const size_t sliceSize = slice && *slice ? std::strtoull(slice, nullptr, 10) : 4'000'000;
  for (const char* name : {"html", "addresses"}) {
    if (!loadCorpus(corpusDir, name, sliceSize)) {
      std::fprintf(stderr, "engine_bench: %s/%s.txt is missing; run bench/make-corpus first\n",
                   corpusDir.c_str(), name);
      return 2;
    }
  }

  for (const auto& corpus : gCorpora) {
    const Corpus* c = &corpus;
    const std::string prefix = corpus.name + "/";
    for (const OurVariant& variant : kOurVariants) {
      auto* bench =
          benchmark::RegisterBenchmark((prefix + variant.name).c_str(), benchOurs, c, &variant)
              ->Unit(benchmark::kMillisecond);
      if (variant.path == MatchPath::Linear) bench->Iterations(1);
    }
    benchmark::RegisterBenchmark((prefix + "pcre2").c_str(), benchPcre2, c, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "pcre2-jit").c_str(), benchPcre2, c, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "re2").c_str(), benchRe2, c)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "std::regex").c_str(), benchStdRegex, c)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark((prefix + "memchr").c_str(), benchMemchr, c)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "b:velloran").c_str(), benchBoundaryOurs, c)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "b:pcre2-jit").c_str(), benchBoundaryPcre2Jit, c, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "b:pcre2-jit-span").c_str(), benchBoundaryPcre2Jit, c,
                                 true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "b:re2").c_str(), benchBoundaryRe2, c)
        ->Unit(benchmark::kMillisecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return printSummary() ? 0 : 1;
}
