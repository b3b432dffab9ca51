// Differential test: generated patterns and subjects run through our engine and through PCRE2, and
// every match and every group span of a find-all must agree.
//
// The generator builds a small syntax tree over the ground both dialects share (literals, classes,
// '.', groups, alternation, greedy and lazy quantifiers and braces, \d \w \s \b and their
// negations, back-references, ^ and $, in-line (?i) and (?-i)) and renders it twice: once in our
// dialect and once for PCRE2, translating what the two spell or mean differently:
//   - '.' matches everything under our default modifiers: PCRE2 gets PCRE2_DOTALL;
//   - ^ and $ are the subject's start and end without modifier m: PCRE2 gets \A and \z;
//   - a back-reference is one digit here: PCRE2 gets \g{N};
//   - \s has no vertical tab here: PCRE2 gets the explicit class [\t\n\f\r ].
// Constructs whose meaning differs are not generated at all: a back-reference is only made to a
// group that has closed before it, since inside its own group (or a repeat of it) the two engines
// see different texts.
//
// Find-all works as Exec/ExecNext do: the next search starts at the end of the last match, one
// byte further when that match was empty. PCRE2 runs in this process; our engine runs in a child
// process that is killed when a case takes longer than the time limit, so a case that makes the
// matcher loop or backtrack for ever is reported as a hang, apart from the mismatches. A mismatch
// is shrunk (pattern tree and subject) to the smallest case that still disagrees before it is
// printed.
//
// Fixed seed by default; VELLORAN_DIFF_CASES, VELLORAN_DIFF_SEED and VELLORAN_DIFF_TIMEOUT_MS
// (per case) make it run longer or elsewhere. With VELLORAN_DIFF_WHOLE_MATCH set, our engine is
// asked for the whole match alone (the harvest's call, which its match-end DFA answers where it
// can) and only the matches' spans are compared.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "PatternEngine.h"

namespace {

// --- The syntax tree --------------------------------------------------------------------------

struct ClassItem {
  enum Kind { kChar, kRange, kEscape } kind;
  char first;  // the character, the range start, or the escape letter d, w, s
  char last;   // the range end
};

struct Node {
  enum Kind { kLiteral, kDot, kEscape, kClass, kAnchor, kGroup, kBackref, kModifier, kQuant };
  Kind kind = kLiteral;
  char ch = 0;        // literal character; escape letter (dDwWsS); anchor (^ $ b B)
  bool flag = false;  // class negated; modifier on; quantifier lazy; group is the whole pattern
  std::vector<ClassItem> items;                 // class
  std::vector<std::vector<Node>> alternatives;  // group
  std::vector<Node> operand;                    // quantifier: exactly one node
  int ref = 0;                                  // back-reference
  char quant = 0;                               // '*', '+', '?' or '{'
  int minimum = 0, maximum = 0;                 // braces; maximum -1 = no upper bound
};

// --- Rendering in both dialects ---------------------------------------------------------------

enum class Dialect { kOurs, kPcre2 };

// The caller's modifiers of a case. Our engine gets them as modifier text; PCRE2 gets a leading
// (?i), a lazy mark on every quantifier when g is off, and [^\r\n] for '.' when s is off (our '.'
// then excludes the line-break characters CR and LF).
struct Modifiers {
  bool caseless = false;
  bool greedy = true;
  bool dotAll = true;

  std::string text() const {
    std::string on = caseless ? "i" : "",
                off = std::string(greedy ? "" : "g") + (dotAll ? "" : "s");
    return off.empty() ? on : on + "-" + off;
  }
};

struct RenderState {
  Dialect dialect = Dialect::kOurs;
  Modifiers modifiers;
  int groups = 0;
  std::set<int> closed;
  bool valid = true;
  std::string out;
};

void renderChar(char c, std::string& out) {
  const auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      break;
  }
  if (u < 32 || u >= 127) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", u);
    out += hex;
  } else if (std::isalnum(u) || c == ' ' || c == '_') {
    out += c;
  } else {
    out += '\\';  // every punctuation character escaped stands for itself in both dialects
    out += c;
  }
}

constexpr const char* kPcreSpaceMembers = "\\t\\n\\f\\r ";

void renderClass(const Node& node, RenderState& s) {
  s.out += node.flag ? "[^" : "[";
  for (const auto& item : node.items) {
    switch (item.kind) {
      case ClassItem::kChar:
        renderChar(item.first, s.out);
        break;
      case ClassItem::kRange:
        renderChar(item.first, s.out);
        s.out += '-';
        renderChar(item.last, s.out);
        break;
      case ClassItem::kEscape:
        if (item.first == 's' && s.dialect == Dialect::kPcre2) {
          s.out += kPcreSpaceMembers;
        } else {
          s.out += '\\';
          s.out += item.first;
        }
        break;
    }
  }
  s.out += ']';
}

void renderSequence(const std::vector<Node>& nodes, RenderState& s);

void renderNode(const Node& node, RenderState& s) {
  const bool pcre = s.dialect == Dialect::kPcre2;
  switch (node.kind) {
    case Node::kLiteral:
      renderChar(node.ch, s.out);
      break;
    case Node::kDot:
      s.out += pcre && !s.modifiers.dotAll ? "[^\\r\\n]" : ".";
      break;
    case Node::kEscape:
      if (pcre && node.ch == 's') {
        s.out += std::string("[") + kPcreSpaceMembers + "]";
      } else if (pcre && node.ch == 'S') {
        s.out += std::string("[^") + kPcreSpaceMembers + "]";
      } else {
        s.out += '\\';
        s.out += node.ch;
      }
      break;
    case Node::kClass:
      renderClass(node, s);
      break;
    case Node::kAnchor:
      if (node.ch == '^')
        s.out += pcre ? "\\A" : "^";
      else if (node.ch == '$')
        s.out += pcre ? "\\z" : "$";
      else
        s.out += std::string("\\") + node.ch;
      break;
    case Node::kGroup: {
      const bool whole = node.flag;
      const int number = whole ? 0 : ++s.groups;
      if (!whole) s.out += '(';
      for (size_t i = 0; i < node.alternatives.size(); ++i) {
        if (i > 0) s.out += '|';
        renderSequence(node.alternatives[i], s);
      }
      if (!whole) {
        s.out += ')';
        s.closed.insert(number);
      }
      break;
    }
    case Node::kBackref:
      // Only a group closed before the reference means the same text in both engines.
      if (node.ref < 1 || node.ref > 9 || !s.closed.count(node.ref)) s.valid = false;
      s.out += pcre ? "\\g{" : "\\";
      s.out += std::to_string(node.ref);
      if (pcre) s.out += '}';
      break;
    case Node::kModifier:
      s.out += node.flag ? "(?i)" : "(?-i)";
      break;
    case Node::kQuant: {
      renderNode(node.operand.at(0), s);
      if (node.quant == '{') {
        s.out += '{' + std::to_string(node.minimum);
        if (node.maximum != node.minimum) {
          s.out += ',';
          if (node.maximum >= 0) s.out += std::to_string(node.maximum);
        }
        s.out += '}';
      } else {
        s.out += node.quant;
      }
      if (node.flag || (pcre && !s.modifiers.greedy)) s.out += '?';
      break;
    }
  }
}

void renderSequence(const std::vector<Node>& nodes, RenderState& s) {
  for (const auto& node : nodes) renderNode(node, s);
}

std::optional<std::string> render(const Node& pattern, Dialect dialect,
                                  const Modifiers& modifiers) {
  RenderState s;
  s.dialect = dialect;
  s.modifiers = modifiers;
  if (dialect == Dialect::kPcre2 && modifiers.caseless) s.out = "(?i)";
  renderNode(pattern, s);
  // An empty pattern is no pattern at all for our engine (error 1003), whatever PCRE2 says.
  if (!s.valid || s.out.empty() || s.out == "(?i)") return std::nullopt;
  return s.out;
}

// --- Generation -------------------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(uint64_t seed) : fRandom(seed) {}

  Node pattern() {
    fGroups = 0;
    fClosed.clear();
    Node whole;
    whole.kind = Node::kGroup;
    whole.flag = true;
    whole.alternatives = alternatives(3);
    return whole;
  }

  // Mostly the defaults (r, s, g on), which the application uses; now and then i on, g off or s
  // off.
  Modifiers modifiers() {
    Modifiers m;
    const int roll = below(100);
    if (roll < 8)
      m.caseless = true;
    else if (roll < 16)
      m.greedy = false;
    else if (roll < 24)
      m.dotAll = false;
    return m;
  }

  std::string subject(const std::string& patternText) {
    static const std::string kBase = "aaabbbcAB01 _-.\n\r\t\v\xE9";
    // Mostly short subjects, where the interesting cases are; one in ten long enough for the
    // search driver's sixteen-byte candidate scan to run its wide steps.
    const int length = chance(10) ? 16 + below(112) : below(15);
    std::string text;
    for (int i = 0; i < length; ++i) {
      if (!patternText.empty() && chance(25))
        text += patternText[below(static_cast<int>(patternText.size()))];
      else
        text += kBase[below(static_cast<int>(kBase.size()))];
    }
    // The engines read a subject up to its first zero byte; none is generated.
    for (auto& c : text)
      if (c == '\0') c = 'a';
    return text;
  }

 private:
  int below(int n) { return static_cast<int>(fRandom() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

  char literalChar() {
    static const std::string kLiterals = "aaaabbbbccAB01 _-.\n{}#";
    return kLiterals[below(static_cast<int>(kLiterals.size()))];
  }

  std::vector<std::vector<Node>> alternatives(int depth) {
    std::vector<std::vector<Node>> result;
    const int count = chance(60) ? 1 : 2 + below(2);
    for (int i = 0; i < count; ++i) result.push_back(sequence(depth));
    return result;
  }

  std::vector<Node> sequence(int depth) {
    std::vector<Node> nodes;
    const int count = chance(8) ? 0 : 1 + below(4);
    for (int i = 0; i < count; ++i) nodes.push_back(piece(depth));
    return nodes;
  }

  Node piece(int depth) {
    Node node = atom(depth);
    const bool quantifiable = node.kind != Node::kAnchor && node.kind != Node::kModifier;
    if (!quantifiable || !chance(35)) return node;
    Node quant;
    quant.kind = Node::kQuant;
    quant.flag = chance(30);
    const int choice = below(6);
    quant.quant = "*+?{{{"[choice];
    if (quant.quant == '{') {
      quant.minimum = below(3);
      const int shape = below(3);
      quant.maximum = shape == 0 ? quant.minimum : shape == 1 ? -1 : quant.minimum + below(3);
    }
    quant.operand.push_back(std::move(node));
    return quant;
  }

  Node atom(int depth) {
    Node node;
    int roll = below(100);
    if (roll < 40) {
      node.kind = Node::kLiteral;
      node.ch = literalChar();
    } else if (roll < 45) {
      node.kind = Node::kDot;
    } else if (roll < 53) {
      node.kind = Node::kEscape;
      node.ch = "dDwWsS"[below(6)];
    } else if (roll < 65) {
      node.kind = Node::kClass;
      node.flag = chance(25);
      const int count = 1 + below(3);
      for (int i = 0; i < count; ++i) {
        const int kind = below(10);
        if (kind < 5) {
          node.items.push_back({ClassItem::kChar, literalChar(), 0});
        } else if (kind < 8) {
          static const char* kRanges[] = {"ac", "AC", "09", "a{", " -", "bb"};
          const char* range = kRanges[below(6)];
          node.items.push_back({ClassItem::kRange, range[0], range[1]});
        } else {
          node.items.push_back({ClassItem::kEscape, "dws"[below(3)], 0});
        }
      }
    } else if (roll < 71) {
      node.kind = Node::kAnchor;
      node.ch = "^$bB"[below(4)];
    } else if (roll < 88 && depth > 0 && fGroups < 9) {
      node.kind = Node::kGroup;
      const int number = ++fGroups;
      node.alternatives = alternatives(depth - 1);
      fClosed.push_back(number);
    } else if (roll < 94 && !fClosed.empty()) {
      node.kind = Node::kBackref;
      node.ref = fClosed[below(static_cast<int>(fClosed.size()))];
    } else if (roll < 97) {
      node.kind = Node::kModifier;
      node.flag = chance(70);
    } else {
      node.kind = Node::kLiteral;
      node.ch = literalChar();
    }
    return node;
  }

  std::mt19937_64 fRandom;
  int fGroups = 0;
  std::vector<int> fClosed;
};

// --- Running the two engines ------------------------------------------------------------------

// A find-all written as one line per match: "start:end" for group 0 and every group, '-' unset;
// an error ends the text with "error CODE".
std::string spanText(int64_t start, int64_t end) {
  if (start < 0 || end < 0) return "-";
  return std::to_string(start) + ":" + std::to_string(end);
}

constexpr int kMaxMatches = 200;

// Groups 1 and up take part in the comparison unless only the whole match is asked for.
bool WholeMatchOnly() {
  static const bool wholeOnly = std::getenv("VELLORAN_DIFF_WHOLE_MATCH") != nullptr;
  return wholeOnly;
}

std::string runOurs(const std::string& pattern, const std::string& modifiers,
                    const std::string& subject) {
  std::string out;
  try {
    TPatternEngine engine;
    engine.SetGroupsWanted(!WholeMatchOnly());
    engine.SetModifierText(modifiers);
    engine.SetExpression(pattern);
    engine.Compile();
    if (!engine.Compiled()) return "compile error";
    const int32_t groups = WholeMatchOnly() ? 0 : engine.PatternGroupCount();
    int matches = 0;
    for (bool found = engine.Exec(subject); found && matches < kMaxMatches;
         found = engine.ExecNext(), ++matches) {
      for (int32_t n = 0; n <= groups; ++n) {
        if (n > 0) out += ' ';
        out += spanText(engine.GroupStartOffset(n), engine.GroupEndOffset(n));
      }
      out += '\n';
    }
  } catch (const EPatternError& error) {
    out += "error " + std::to_string(error.Code);
  }
  return out;
}

enum class OracleVerdict { kOk, kRejected, kGaveUp };

struct OracleResult {
  OracleVerdict verdict = OracleVerdict::kOk;
  std::string text;
};

OracleResult runPcre2(const std::string& pattern, const std::string& subject) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_DOTALL, &errorCode, &errorOffset, nullptr);
  if (!code) return {OracleVerdict::kRejected, {}};
  uint32_t captures = 0;
  if (!WholeMatchOnly()) pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  OracleResult result;
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  PCRE2_SIZE start = 0;
  for (int matches = 0; start <= subject.size() && matches < kMaxMatches; ++matches) {
    const int rc = pcre2_match(code, text, subject.size(), start, 0, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      result.verdict = OracleVerdict::kGaveUp;  // match, depth or heap limit
      break;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    for (uint32_t n = 0; n <= captures; ++n) {
      if (n > 0) result.text += ' ';
      const bool set = static_cast<int>(n) < rc && ovector[2 * n] != PCRE2_UNSET;
      result.text += set ? spanText(static_cast<int64_t>(ovector[2 * n]),
                                    static_cast<int64_t>(ovector[2 * n + 1]))
                         : "-";
    }
    result.text += '\n';
    start = ovector[1] == ovector[0] ? ovector[1] + 1 : ovector[1];
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return result;
}

// --- Our engine in a child process, under a time limit ----------------------------------------

struct Case {
  Node tree;
  Modifiers modifiers;
  std::string ours;
  std::string pcre;
  std::string subject;
};

enum class ChildVerdict { kAnswered, kHang, kCrash };

struct ChildAnswer {
  ChildVerdict verdict;
  std::string text;
};

bool writeAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly size bytes unless the deadline passes (false, timedOut set) or the pipe closes.
bool readAll(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline,
             bool& timedOut) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timedOut = true;
      return false;
    }
    const ssize_t n = read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A worker process that runs our engine over cases[first..] in order and sends one answer per case
// through a pipe; the parent reads each answer against the time limit and, on a hang or a crash,
// kills the worker and starts a new one after the bad case.
class Worker {
 public:
  Worker(const std::vector<const Case*>& cases, std::chrono::milliseconds limit)
      : fCases(cases), fLimit(limit) {}
  ~Worker() { stop(); }

  ChildAnswer answer(size_t index) {
    if (fPid <= 0 || index != fNext) start(index);
    bool timedOut = false;
    uint32_t length = 0;
    const auto deadline = std::chrono::steady_clock::now() + fLimit;
    std::string text;
    bool ok = readAll(fRead, &length, sizeof length, deadline, timedOut);
    if (ok) {
      text.resize(length);
      ok = readAll(fRead, text.data(), length, deadline, timedOut);
    }
    if (!ok && timedOut) {
      stop();
      return {ChildVerdict::kHang, {}};
    }
    if (!ok) return {ChildVerdict::kCrash, reapCrashed()};
    ++fNext;
    return {ChildVerdict::kAnswered, std::move(text)};
  }

 private:
  void start(size_t first) {
    stop();
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    fPid = fork();
    if (fPid == 0) {
      close(fds[0]);
      for (size_t i = first; i < fCases.size(); ++i) {
        const std::string text =
            runOurs(fCases[i]->ours, fCases[i]->modifiers.text(), fCases[i]->subject);
        const auto length = static_cast<uint32_t>(text.size());
        if (!writeAll(fds[1], &length, sizeof length) || !writeAll(fds[1], text.data(), length))
          _exit(1);
      }
      _exit(0);
    }
    close(fds[1]);
    fRead = fds[0];
    fNext = first;
  }

  // The worker closed the pipe in the middle of a case: say how it ended.
  std::string reapCrashed() {
    int status = 0;
    waitpid(fPid, &status, 0);
    close(fRead);
    fPid = -1;
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }

  void stop() {
    if (fPid > 0) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
      close(fRead);
    }
    fPid = -1;
  }

  const std::vector<const Case*>& fCases;
  std::chrono::milliseconds fLimit;
  pid_t fPid = -1;
  int fRead = -1;
  size_t fNext = 0;
};

ChildAnswer runOursIsolated(const Case& c, std::chrono::milliseconds limit) {
  std::vector<const Case*> one{&c};
  Worker worker(one, limit);
  return worker.answer(0);
}

// --- Shrinking --------------------------------------------------------------------------------

// Every tree one step simpler than the given one: a node removed, a quantifier or a group replaced
// by what it holds, an alternative or a class item dropped, a literal made plain.
void simplerSequences(const std::vector<Node>& nodes, std::vector<std::vector<Node>>& out);

void simplerNodes(const Node& node, std::vector<Node>& out) {
  switch (node.kind) {
    case Node::kQuant: {
      out.push_back(node.operand[0]);
      std::vector<Node> inner;
      simplerNodes(node.operand[0], inner);
      for (auto& operand : inner) {
        Node copy = node;
        copy.operand[0] = std::move(operand);
        out.push_back(std::move(copy));
      }
      if (node.flag) {
        Node copy = node;
        copy.flag = false;
        out.push_back(std::move(copy));
      }
      break;
    }
    case Node::kGroup: {
      if (!node.flag && node.alternatives.size() == 1 && node.alternatives[0].size() == 1)
        out.push_back(node.alternatives[0][0]);
      for (size_t i = 0; i < node.alternatives.size(); ++i) {
        if (node.alternatives.size() > 1) {
          Node copy = node;
          copy.alternatives.erase(copy.alternatives.begin() + static_cast<ptrdiff_t>(i));
          out.push_back(std::move(copy));
        }
        std::vector<std::vector<Node>> simpler;
        simplerSequences(node.alternatives[i], simpler);
        for (auto& sequence : simpler) {
          Node copy = node;
          copy.alternatives[i] = std::move(sequence);
          out.push_back(std::move(copy));
        }
      }
      break;
    }
    case Node::kClass:
      for (size_t i = 0; node.items.size() > 1 && i < node.items.size(); ++i) {
        Node copy = node;
        copy.items.erase(copy.items.begin() + static_cast<ptrdiff_t>(i));
        out.push_back(std::move(copy));
      }
      break;
    case Node::kLiteral:
      if (node.ch != 'a') {
        Node copy = node;
        copy.ch = 'a';
        out.push_back(std::move(copy));
      }
      break;
    default:
      break;
  }
}

void simplerSequences(const std::vector<Node>& nodes, std::vector<std::vector<Node>>& out) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::vector<Node> copy = nodes;
    copy.erase(copy.begin() + static_cast<ptrdiff_t>(i));
    out.push_back(std::move(copy));
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::vector<Node> simpler;
    simplerNodes(nodes[i], simpler);
    for (auto& node : simpler) {
      std::vector<Node> copy = nodes;
      copy[i] = std::move(node);
      out.push_back(std::move(copy));
    }
  }
}

// Our compiler refuses a few patterns PCRE2 takes ("*+ Operand Could Be Empty" for a quantified
// group that can match nothing, more than 14 groups): dialect, not a fault.
bool refusedByOurCompiler(const std::string& answer) {
  return answer == "compile error" ||
         (answer.starts_with("error ") && std::atoi(answer.c_str() + 6) < 1000);
}

struct Verdict {
  bool disagrees = false;
  std::string ours, pcre;
};

// Renders the case, runs both engines and says whether they still disagree (an invalid rendering,
// a pattern either side refuses, PCRE2 giving up or a hang all count as "no longer this fault").
Verdict judge(Case& c, std::chrono::milliseconds limit) {
  auto ours = render(c.tree, Dialect::kOurs, c.modifiers);
  auto pcre = render(c.tree, Dialect::kPcre2, c.modifiers);
  if (!ours || !pcre) return {};
  c.ours = *ours;
  c.pcre = *pcre;
  const OracleResult oracle = runPcre2(c.pcre, c.subject);
  if (oracle.verdict != OracleVerdict::kOk) return {};
  const ChildAnswer answer = runOursIsolated(c, limit);
  if (answer.verdict != ChildVerdict::kAnswered || refusedByOurCompiler(answer.text)) return {};
  if (answer.text == oracle.text) return {};
  return {true, answer.text, oracle.text};
}

// Simplifies the case while stillFails holds for it (the predicate renders the attempt itself).
template <typename Predicate>
Case shrink(Case failing, Predicate stillFails) {
  for (int budget = 3000; budget > 0;) {
    bool improved = false;
    std::vector<Node> candidates;
    simplerNodes(failing.tree, candidates);
    for (auto& tree : candidates) {
      if (--budget <= 0) break;
      Case attempt = failing;
      attempt.tree = std::move(tree);
      if (stillFails(attempt)) {
        failing = std::move(attempt);
        improved = true;
        break;
      }
    }
    for (size_t i = 0; !improved && i < failing.subject.size() && budget > 0; ++i) {
      for (const bool drop : {true, false}) {
        if (--budget <= 0) break;
        Case attempt = failing;
        if (drop)
          attempt.subject.erase(i, 1);
        else if (attempt.subject[i] != 'a')
          attempt.subject[i] = 'a';
        else
          continue;
        if (stillFails(attempt)) {
          failing = std::move(attempt);
          improved = true;
          break;
        }
      }
    }
    if (!improved) break;
  }
  return failing;
}

std::string escapedText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 32 || u >= 127) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string indented(const std::string& text) {
  if (text.empty()) return "      (no match)\n";
  std::string out;
  size_t from = 0;
  while (from < text.size()) {
    size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    out += "      " + text.substr(from, to - from) + "\n";
    from = to + 1;
  }
  return out;
}

uint64_t environmentNumber(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

// Cases the generator once found, each the shrunk form of a fault: they run first, on every build,
// whatever the seed. Each row: our modifiers (i on, g off, s off), our pattern, PCRE2's, subject.
struct KnownCase {
  Modifiers modifiers;
  const char* ours;
  const char* pcre;
  std::string subject;
};

const KnownCase kKnownCases[] = {
    // Lazy complex loops that fail at one start position and leave the loop level behind.
    {{}, "(b)*?c", "(b)*?c", "bbbb"},
    {{}, "(b)*?c", "(b)*?c", "bbbbbbbbbbbc"},
    {{}, "(.)*?[c]", "(.)*?[c]", "aaa"},
    {{}, R"~((a)??(.\d))~", R"~((a)??(.\d))~", "aaaaaaaaa"},
    {{}, R"~((\W*(a)??a))~", R"~((\W*(a)??a))~", "\t\t."},
    {{}, R"~(([c])*?\1)~", R"~(([c])*?\g{1})~", "aaaaaaaaa"},
    {{}, R"~(\w((()??)??a))~", R"~(\w((()??)??a))~", "a"},
    {{}, R"~((\D{2,}()??){2,})~", R"~((\D{2,}()??){2,})~", "aaaa"},
    {{}, "(([^a]+)+?.a)", "(([^a]+)+?.a)", "0ca"},
    {{false, true, false}, "(.{1,2}?a)", R"~(([^\r\n]{1,2}?a))~", "abba"},
    {{false, false, true}, "(.){2,3}a", "(.){2,3}?a", "aaAa"},
    {{false, false, true},
     R"~(()((()()|(a)*)((a)))|\8)~",
     R"~(()((()()|(a)*?)((a)))|\g{8})~",
     "\nA80?\v.b}"},
    // Past its minimum, a loop whose body matched nothing ends, keeping what it captured; the
    // iterations up to the minimum are owed, and a later one may consume what an empty one left.
    {{}, R"~(()(\b[\w]?\1){2})~", R"~(()(\b[\w]?\g{1}){2})~", "aa"},
    {{}, R"~((\w*?a{0,2}){2}a)~", R"~((\w*?a{0,2}){2}a)~", "_a"},
    {{}, "(a{0,}){1,}", "(a{0,}){1,}", ""},
    {{}, "(a{0,}){1,}b", "(a{0,}){1,}b", "b"},
    {{}, "(a{0,2}){2}", "(a{0,2}){2}", ""},
    {{}, "([^b]{0,})+?", "([^b]{0,})+?", "b"},
    // Repeated back-references to an empty group.
    {{}, R"~(()\1*x)~", R"~(()\g{1}*x)~", "b"},
    {{}, R"~(()\1{1}b)~", R"~(()\g{1}{1}b)~", "b"},
};

TEST(Differential, KnownHardCasesAgreeWithPcre2) {
  const std::chrono::milliseconds limit(environmentNumber("VELLORAN_DIFF_TIMEOUT_MS", 3000));
  for (const auto& known : kKnownCases) {
    Case c;
    c.modifiers = known.modifiers;
    c.ours = known.ours;
    c.pcre = known.pcre;
    c.subject = known.subject;
    const OracleResult oracle = runPcre2(c.pcre, c.subject);
    ASSERT_EQ(oracle.verdict, OracleVerdict::kOk) << known.pcre;
    const ChildAnswer answer = runOursIsolated(c, limit);
    const char* verdict = answer.verdict == ChildVerdict::kHang    ? "hang"
                          : answer.verdict == ChildVerdict::kCrash ? "crash"
                                                                   : "answered";
    EXPECT_EQ(answer.text, oracle.text)
        << verdict << ": pattern " << escapedText(c.ours) << " modifiers \"" << c.modifiers.text()
        << "\" subject " << escapedText(c.subject);
  }
}

TEST(Differential, MatchesAndGroupsAgreeWithPcre2) {
  const uint64_t caseCount = environmentNumber("VELLORAN_DIFF_CASES", 3000);
  const uint64_t seed = environmentNumber("VELLORAN_DIFF_SEED", 20261216);
  const std::chrono::milliseconds limit(environmentNumber("VELLORAN_DIFF_TIMEOUT_MS", 3000));

  Generator generator(seed);
  std::vector<Case> cases;
  std::vector<OracleResult> oracle;
  int invalid = 0, pcreRejected = 0, pcreGaveUp = 0;
  for (uint64_t i = 0; i < caseCount; ++i) {
    Case c;
    c.tree = generator.pattern();
    c.modifiers = generator.modifiers();
    auto ours = render(c.tree, Dialect::kOurs, c.modifiers);
    auto pcre = render(c.tree, Dialect::kPcre2, c.modifiers);
    c.subject = generator.subject(ours.value_or(""));
    if (!ours || !pcre) {
      ++invalid;
      continue;
    }
    c.ours = *ours;
    c.pcre = *pcre;
    OracleResult result = runPcre2(c.pcre, c.subject);
    if (result.verdict == OracleVerdict::kRejected) ++pcreRejected;
    if (result.verdict == OracleVerdict::kGaveUp) ++pcreGaveUp;
    if (result.verdict != OracleVerdict::kOk) continue;
    cases.push_back(std::move(c));
    oracle.push_back(std::move(result));
  }

  std::vector<const Case*> order;
  for (const auto& c : cases) order.push_back(&c);
  Worker worker(order, limit);
  int oursRejected = 0, compared = 0;
  std::vector<size_t> mismatches, hangs, crashes;
  std::vector<std::string> crashCauses;
  for (size_t i = 0; i < cases.size(); ++i) {
    const ChildAnswer answer = worker.answer(i);
    if (answer.verdict == ChildVerdict::kHang) {
      hangs.push_back(i);
      continue;
    }
    if (answer.verdict == ChildVerdict::kCrash) {
      crashes.push_back(i);
      crashCauses.push_back(answer.text);
      continue;
    }
    if (refusedByOurCompiler(answer.text)) {
      ++oursRejected;
      continue;
    }
    ++compared;
    if (answer.text != oracle[i].text) mismatches.push_back(i);
  }

  std::printf(
      "differential: seed %llu, %llu cases generated: %d compared, %d refused by our compiler, "
      "%d refused by PCRE2, %d where PCRE2 hit its limits, %d skipped as invalid; "
      "%zu mismatches, %zu hangs (over %lld ms), %zu crashes\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(caseCount), compared,
      oursRejected, pcreRejected, pcreGaveUp, invalid, mismatches.size(), hangs.size(),
      static_cast<long long>(limit.count()), crashes.size());

  const size_t kShown = environmentNumber("VELLORAN_DIFF_SHOW", 5);
  for (size_t k = 0; k < mismatches.size() && k < kShown; ++k) {
    const Case smallest =
        shrink(cases[mismatches[k]], [&](Case& c) { return judge(c, limit).disagrees; });
    Case judged = smallest;
    const Verdict verdict = judge(judged, limit);
    ADD_FAILURE() << "mismatch (case " << mismatches[k] << ", shrunk)\n"
                  << "  modifiers \"" << judged.modifiers.text() << "\"\n"
                  << "  pattern " << escapedText(judged.ours)
                  << "  (PCRE2: " << escapedText(judged.pcre) << ")\n  subject "
                  << escapedText(judged.subject) << "\n  ours:\n"
                  << indented(verdict.ours) << "  PCRE2:\n"
                  << indented(verdict.pcre) << "  original pattern "
                  << escapedText(cases[mismatches[k]].ours) << " subject "
                  << escapedText(cases[mismatches[k]].subject);
  }
  for (size_t k = 0; k < hangs.size() && k < kShown; ++k)
    ADD_FAILURE() << "hang: pattern " << escapedText(cases[hangs[k]].ours) << " modifiers \""
                  << cases[hangs[k]].modifiers.text() << "\" subject "
                  << escapedText(cases[hangs[k]].subject) << " ran past " << limit.count() << " ms";
  for (size_t k = 0; k < crashes.size() && k < kShown; ++k) {
    const Case smallest = shrink(cases[crashes[k]], [&](Case& c) {
      auto ours = render(c.tree, Dialect::kOurs, c.modifiers);
      if (!ours) return false;
      c.ours = *ours;
      return runOursIsolated(c, limit).verdict == ChildVerdict::kCrash;
    });
    ADD_FAILURE() << "crash (shrunk): pattern " << escapedText(smallest.ours) << " subject "
                  << escapedText(smallest.subject) << " modifiers \"" << smallest.modifiers.text()
                  << "\"; original pattern " << escapedText(cases[crashes[k]].ours) << " subject "
                  << escapedText(cases[crashes[k]].subject) << " modifiers \""
                  << cases[crashes[k]].modifiers.text() << "\": " << crashCauses[k];
  }

  EXPECT_EQ(mismatches.size(), 0u) << "cases where a match or a group span differs from PCRE2";
  EXPECT_EQ(hangs.size(), 0u) << "cases that ran past the time limit";
  EXPECT_EQ(crashes.size(), 0u) << "cases that killed the engine";
  // A generator or an engine that lets almost nothing through would pass vacuously.
  EXPECT_GE(compared, static_cast<int>(caseCount / 2)) << "too few cases compared";
}

}  // namespace
