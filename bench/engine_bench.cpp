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
// fastest that way); PCRE2 records every group, and its JIT runs once more with match data for
// group 0 alone ("pcre2-jit-span"). The JIT, RE2 and our engine also search the same pattern
// behind a word boundary (\b), as a pattern given with -e would be.
//
// std::regex is far too slow (and too deeply recursive) for 50 MB, so it gets a slice of each
// corpus (the first VELLORAN_BENCH_REGEX_SLICE bytes, default 4 MB, cut at a line end), and its
// count is checked against our engine's count on the same slice.
//
// A memchr pass over the same bytes shows what reading the corpus costs at all.
//
// After the Google Benchmark run the program prints a summary table: throughput, time per pass and
// match count per engine and corpus, and whether each engine found the same matches as ours (the
// count and a hash of the spans in order) and, for the engines that fill the groups, the same
// groups as the backtracker (a hash of every group's span).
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

// The application's URL pattern, letter for letter, and the same as an -e pattern that must begin
// at a word boundary, which gives the program a position test.
const std::string kUrlPatternText(kUrlPattern);
const std::string kBoundaryPatternText = "(?i)\\b" + kUrlPatternText.substr(4);

const std::string& ourPattern(bool boundary) {
  return boundary ? kBoundaryPatternText : kUrlPatternText;
}

// The same pattern for engines whose \s also matches the vertical tab: \s only occurs inside
// "[^\s=&]", which becomes "[^\t\n\f\r =&]".
std::string peerPattern(bool boundary = false) {
  std::string text = ourPattern(boundary);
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
// A find-all that fills the groups also hashes every group's span (-1 for a group not set), so that
// the engines that fill them can be checked against each other.
struct Tally {
  int64_t count = 0;
  uint64_t spans = 0;
  uint64_t groups = 0;
  void add(size_t start, size_t end) {
    ++count;
    spans = spans * 1000003 + start * 31 + end;
  }
  void addGroup(int64_t start, int64_t end) {
    groups = groups * 1000003 + static_cast<uint64_t>(start) * 31 + static_cast<uint64_t>(end);
  }
  bool sameMatches(const Tally& other) const {
    return count == other.count && spans == other.spans;
  }
};

struct Result {
  Tally tally{-1, 0, 0};
  double seconds = 0;  // CPU time, total over all timed passes
  int64_t passes = 0;
  size_t bytes = 0;  // per pass
  std::string note;
};
std::map<std::string, std::map<std::string, Result>> gResults;  // corpus -> engine -> result

// --- One find-all per engine, each returning its match count ---------------------------------

Tally findAllOurs(TPatternEngine& engine) {
  Tally tally;
  // The group count is known once the first search has compiled the pattern.
  bool found = engine.ExecFrom(1);
  const int32_t groups = engine.GroupsWanted() ? engine.PatternGroupCount() : 0;
  for (; found; found = engine.ExecNext()) {
    tally.add(static_cast<size_t>(engine.GroupStartOffset(0)),
              static_cast<size_t>(engine.GroupEndOffset(0)));
    for (int32_t n = 1; n <= groups; ++n)
      tally.addGroup(engine.GroupStartOffset(n), engine.GroupEndOffset(n));
  }
  return tally;
}

class Pcre2Finder {
 public:
  // With spanOnly the match data holds group 0 alone, so PCRE2 records no other group.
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
    fGroupSlots = pcre2_get_ovector_count(fData);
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
      for (int n = 1; n < rc; ++n)
        tally.addGroup(GroupOffset(ovector[2 * n]), GroupOffset(ovector[2 * n + 1]));
      for (uint32_t n = static_cast<uint32_t>(std::max(rc, 1)); n < fGroupSlots; ++n)
        tally.addGroup(-1, -1);
      start = ovector[1] == ovector[0] ? ovector[1] + 1 : ovector[1];
    }
    return tally;
  }

 private:
  static int64_t GroupOffset(PCRE2_SIZE offset) {
    return offset == PCRE2_UNSET ? -1 : static_cast<int64_t>(offset);
  }

  bool fJit;
  uint32_t fGroupSlots = 1;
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
// (whole match only); the "\\b" ones search the pattern that begins at a word boundary.
struct OurVariant {
  const char* name;
  MatchPath path;
  bool groups;
  bool boundary;
};
constexpr OurVariant kOurVariants[] = {
    {"velloran", MatchPath::Automatic, false, false},
    {"velloran-groups", MatchPath::Automatic, true, false},
    {"velloran-bt", MatchPath::Backtracker, true, false},
    {"velloran-nfa", MatchPath::Linear, false, false},
    {"velloran \\b", MatchPath::Automatic, false, true},
    {"velloran-groups \\b", MatchPath::Automatic, true, true},
};

void benchOurs(benchmark::State& state, const Corpus* corpus, const OurVariant* variant) {
  TPatternEngine engine;
  engine.SetMatchPath(variant->path);
  engine.SetGroupsWanted(variant->groups);
  engine.SetExpression(ourPattern(variant->boundary));
  engine.SetInputString(corpus->bytes);
  timePasses(state, corpus->name, variant->name, corpus->bytes.size(),
             [&] { return findAllOurs(engine); });
}

// PCRE2 with every group ("pcre2", "pcre2-jit") or with group 0 alone ("pcre2-jit-span").
struct PeerVariant {
  const char* name;
  bool jit;
  bool spanOnly;
  bool boundary;
};
constexpr PeerVariant kPcre2Variants[] = {
    {"pcre2", false, false, false},           {"pcre2-jit", true, false, false},
    {"pcre2-jit-span", true, true, false},    {"pcre2-jit \\b", true, false, true},
    {"pcre2-jit-span \\b", true, true, true},
};

void benchPcre2(benchmark::State& state, const Corpus* corpus, const PeerVariant* variant) {
  const Pcre2Finder finder(peerPattern(variant->boundary), variant->jit, variant->spanOnly);
  int64_t errors = 0;
  const std::string engine = variant->name;
  timePasses(state, corpus->name, engine, corpus->bytes.size(),
             [&] { return finder.findAll(corpus->bytes, errors); });
  if (errors) {
    gResults[corpus->name][engine].note = std::to_string(errors) + " limit errors";
    state.counters["errors"] = static_cast<double>(errors);
  }
}

void benchRe2(benchmark::State& state, const Corpus* corpus, bool boundary) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(256 << 20);
  const RE2 re(peerPattern(boundary), options);
  if (!re.ok()) {
    state.SkipWithError(("RE2 refuses the pattern: " + re.error()).c_str());
    return;
  }
  timePasses(state, corpus->name, boundary ? "re2 \\b" : "re2", corpus->bytes.size(),
             [&] { return findAllRe2(re, corpus->bytes); });
}

void benchMemchr(benchmark::State& state, const Corpus* corpus) {
  timePasses(state, corpus->name, "memchr", corpus->bytes.size(),
             [&] { return findColons(corpus->bytes); });
  gResults[corpus->name]["memchr"].note = "baseline: counts ':' bytes, not addresses";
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

// An engine's reference: "velloran" (or "velloran \\b") for the matches; for the groups, the
// backtracker's ("velloran-bt"), or ours on the \\b pattern ("velloran-groups \\b").
bool printSummary() {
  bool allAgree = true;
  std::printf("\n%-10s %-20s %10s %12s %10s  %s\n", "corpus", "engine", "MB/s", "CPU ms/pass",
              "matches", "agreement with velloran");
  for (const auto& corpus : gCorpora) {
    const auto& results = gResults[corpus.name];
    auto tallyOf = [&](const char* engine) {
      const auto found = results.find(engine);
      return found != results.end() ? found->second.tally : Tally{-1, 0, 0};
    };
    const Tally sliceReference = oursOnSlice(corpus);
    for (const char* engine :
         {"velloran", "velloran-groups", "velloran-bt", "velloran-nfa", "pcre2", "pcre2-jit",
          "pcre2-jit-span", "re2", "std::regex", "memchr", "velloran \\b", "velloran-groups \\b",
          "pcre2-jit \\b", "pcre2-jit-span \\b", "re2 \\b"}) {
      const auto found = results.find(engine);
      if (found == results.end() || found->second.passes == 0) continue;
      const Result& r = found->second;
      const double perPass = r.seconds / static_cast<double>(r.passes);
      const std::string name = engine;
      const bool boundary = name.ends_with("\\b");
      const Tally expected = name == "std::regex" ? sliceReference
                             : boundary           ? tallyOf("velloran \\b")
                                                  : tallyOf("velloran");
      std::string agreement;
      if (name == "memchr") {
        agreement = "-";
      } else if (r.tally.sameMatches(expected)) {
        agreement = "same matches";
      } else {
        allAgree = false;
        agreement = r.tally.count == expected.count
                        ? "DIFFERENT MATCHES (same count)"
                        : "DIFFERENT COUNT (velloran: " + std::to_string(expected.count) + ")";
      }
      const bool fillsGroups = name.starts_with("velloran-groups") || name == "velloran-bt" ||
                               name.starts_with("pcre2-jit ") || name == "pcre2" ||
                               name == "pcre2-jit";
      if (fillsGroups) {
        const char* groupsReference = boundary ? "velloran-groups \\b" : "velloran-bt";
        if (r.tally.groups == tallyOf(groupsReference).groups) {
          agreement += ", same groups";
        } else {
          allAgree = false;
          agreement += std::string(", DIFFERENT GROUPS from ") + groupsReference;
        }
      }
      if (!r.note.empty()) agreement += "; " + r.note;
      std::printf("%-10s %-20s %10.1f %12.2f %10lld  %s\n", corpus.name.c_str(), engine,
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
    for (const PeerVariant& variant : kPcre2Variants) {
      benchmark::RegisterBenchmark((prefix + variant.name).c_str(), benchPcre2, c, &variant)
          ->Unit(benchmark::kMillisecond);
    }
    for (bool boundary : {false, true}) {
      benchmark::RegisterBenchmark((prefix + (boundary ? "re2 \\b" : "re2")).c_str(), benchRe2, c,
                                   boundary)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark((prefix + "std::regex").c_str(), benchStdRegex, c)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark((prefix + "memchr").c_str(), benchMemchr, c)
        ->Unit(benchmark::kMillisecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return printSummary() ? 0 : 1;
}
