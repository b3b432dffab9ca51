// TPatternEngine: the pattern engine of Velloran, and EPatternError, the one exception it throws.
//
// A pattern text goes in through SetExpression; the first search compiles it into a program (one
// contiguous byte buffer of nodes, laid out in Program.h) and records what every match must start
// with or contain. Exec takes a subject, keeps its own copy, and finds the leftmost match; ExecNext
// continues after it. GroupText reads the whole match (group 0) and the groups 1 to 14.
//
// Text is bytes. Every text the engine object copies (pattern, subject) ends at its first byte of
// value 0, as the zero-terminated copies the engine was designed around do.
//
// The engine object is a facade. Shared() hands out the compiled program as a CompiledPattern
// (CompiledPattern.h): immutable, shared by pointer to const between threads, searched with a
// per-thread MatcherCache on a borrowed subject, each call saying whether it wants the groups.
// The object's own searches go through the same compiled pattern with its own cache.
//
// The pipeline, one file per stage:
//   PatternEngine.cpp     the object: settings, modifiers, properties, case inversion
//   Errors.cpp            the error table, RaiseError and ErrorPosition
//   Program.cpp           emit and link primitives (both passes), CheckProgram, the listing
//   NodeDecoder.h         the one reading of a node that every analysis and builder shares:
//                         where its link leads, which bytes it accepts at the cursor
//   StructureParser.cpp   CompileProgram, ParseReg, ParseSequence, ParseQuantified
//   AtomParser.cpp        ParseAtom and the modifier-letter grammar
//   ClassBuilder.cpp      classes, the bracket parser and the escape decoder
//   FirstChars.cpp        CollectFirstChars, the set of characters a match can begin with
//   StartPairs.cpp        what a match's first two characters can be, and the matcher's hints
//   CompiledPattern.h/.cpp  the shared compiled pattern, the matcher cache, Shared(), and the
//                         engine object's direct matcher calls
//   Matcher.h             PatternTables (what a compiled pattern holds), MatcherState (the cache),
//                         SearchStrategy, SearchRun (one search on the caller's stack)
//   ProgramAnalysis.cpp   AnalyseProgram: decoded steps, hints, start pairs, candidate tables, the
//                         NFA and the strategy, once per compiled pattern; the strategy's text
//   FrameStack.cpp        the backtracking stack: frames in chunks of heap memory
//   Matcher.cpp           MatchPrim and RegRepeat: the backtracking interpreter
//   NfaBuilder.cpp        the program as an NFA for the linear path, or why it cannot be one
//   NfaSimulation.cpp     the linear path's search: all threads at once, groups along
//   LazyDfa.cpp           the linear path's DFAs: the quick answer that no match can begin
//                         from a place, and where the match that begins at a place ends; anchors
//                         and word boundaries answered from the bytes around the place
//   GroupsOnSpan.h        filling the groups of a match whose span is known, on that span alone:
//   OnePass.cpp             the one-pass table (with a backward pass where two paths take a byte),
//                           and its walk from a start place that finds the span as well
//   BitState.cpp            the bit-state backtracker over the NFA, each (state, place) tried once
//   Search.cpp            the search driver (SearchRun): candidate skipping, the dispatch on the
//                         strategy, the handover; CompiledPattern::Search; Exec, ExecNext, ExecFrom
//   LineLocality.cpp      whether a match can cross a line end
//   CutPlaces.cpp         where a subject may be cut between searches of its pieces
//
// How a search chooses its matcher: the strategy is chosen once per compiled pattern
// (SearchStrategy, ProgramAnalysis.cpp) and the search dispatches on it (SearchRun::SearchFrom);
// --dump prints it from the same object. Two matchers answer, with the same answers: the
// backtracker (the reference that defines every answer) and the linear path (LinearPath.h), which a
// program without back-references and without loops that can iterate empty may take. On that path
// the backtracker still answers first, within a budget of work proportional to the subject; a
// search that exhausts it is finished by the lazy DFA and the NFA simulation from the place the
// backtracker had reached, so no pattern of that kind can make a search run longer than linear
// time. The backtracker's frame memory is bounded in the same way (a few MiB and twice the
// subject's length, under a fixed ceiling; FrameStack.h): frames that would pass the bound hand
// over too, and only a search without a linear path (a program beyond it, or the backtracker
// forced) fails, with error 1016. Where the strategy says the DFAs can run (the default case
// inversion; position tests are answered from the state's context and the next byte), the match-end
// DFA answers instead of the backtracker, within the same budget and with the same handover: a
// search that wants the whole match alone takes its span, and a search that wants the groups takes
// the span and fills the groups on it alone (GroupsOnSpan.h): by the one-pass table where it could
// be made, else by the bit-state for spans short enough for its visited bits, else by the
// simulation started at the span's start. Where the one-pass table was made, a search that wants
// the groups walks it from each start instead, which finds the span and the groups in one pass;
// the DFA's span is asked for only where two paths take a byte that the table could not decide. A
// caller's SearchStop is asked every so many steps by each matcher, and ends the search when it
// says so. PositionTests.h holds the rules for line ends and word boundaries that both paths apply.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The exception of every engine failure: a code of the error table, its message (with " (pos N)"
// for compilation errors) and the pattern position of compilation errors.
class EPatternError : public std::exception {
 public:
  EPatternError(std::string message, int32_t code, int32_t position)
      : Code(code), Position(position), fMessage(std::move(message)) {}
  const char* what() const noexcept override { return fMessage.c_str(); }
  const std::string& Message() const { return fMessage; }

  int32_t Code;
  int32_t Position;

 private:
  std::string fMessage;
};

// A set over the 256 byte values; bit c of the set stands for the byte c.
struct CharSet256 {
  std::array<uint64_t, 4> words{};

  bool Test(uint8_t c) const { return (words[c >> 6] >> (c & 63)) & 1; }
  void Set(uint8_t c) { words[c >> 6] |= uint64_t{1} << (c & 63); }
  void Reset(uint8_t c) { words[c >> 6] &= ~(uint64_t{1} << (c & 63)); }
  void Clear() { words = {}; }
  void SetAll() { words = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}}; }
  void Invert() {
    for (auto& w : words) w = ~w;
  }
  void Add(const CharSet256& other) {
    for (size_t i = 0; i < words.size(); ++i) words[i] |= other.words[i];
  }
  int Count() const;
  bool operator==(const CharSet256&) const = default;
};

// What a harvest needs to cut a long line where no match can be in progress (CutPlaces.cpp): no
// match contains a byte of `never`; a match begins with a byte of `first`, and with a pair (b, n)
// such that pairs[b] holds n when it is longer than one byte. A cut just after a byte of
// `cutAfter` (those of `never` that no line test looks at) is safe whatever came before; no cut
// inside a line follows a byte of `lineBreaks` (the engine's line-break characters, CR, LF and
// the two bytes of a paired separator).
// A match that may end after its first byte b, its position tests passed, may be followed by
// anything: pairs[b] then holds every byte. Where a match may have begun, `pattern` tells where
// none is in progress any more (MatchProgress, CompiledPattern.h).
class CompiledPattern;
struct TCutPlaces {
  bool usable = false;
  CharSet256 never;
  CharSet256 cutAfter;
  CharSet256 lineBreaks;
  CharSet256 first;
  std::array<CharSet256, 256> pairs{};
  std::shared_ptr<const CompiledPattern> pattern;
};

// The codes of EPatternError, one name each (their messages are in Errors.cpp): below 1000
// compilation, from 1000 the search and the other operations.
enum PatternErrorCode : int32_t {
  kErrNone = 0,                         // no error
  kErrNullArgument = 100,               // compiling without a pattern
  kErrRegexpTooBig = 101,               // the program would be too big
  kErrTooManyGroups = 102,              // more than 14 groups
  kErrUnmatchedGroup = 103,             // a group without its ')'
  kErrUnmatchedCloseParen = 104,        // a ')' without its group
  kErrJunkOnEnd = 105,                  // text after the end of the pattern
  kErrRepeatOperandCouldBeEmpty = 106,  // *, + or {} over an operand that can match nothing
  kErrNestedRepeat = 107,               // a quantifier right after another
  kErrBadHexDigit = 108,                // not a hexadecimal digit
  kErrInvalidRange = 109,               // a bracket range that runs backwards
  kErrAtomTrailingBackslash = 110,      // a pattern ending in '\\' (atom)
  kErrNoHexCode = 111,                  // \\x without a code
  kErrHexCodeTooBig = 112,              // \\x{} code above 255
  kErrUnmatchedBracket = 113,           // a '[' without its ']'
  kErrInternalUrp = 114,                // the parser reached an impossible state
  kErrRepeatFollowsNothing = 115,       // a quantifier with nothing before it
  kErrTrailingBackslash = 116,          // a pattern ending in '\\'
  kErrAtomInternalDisaster = 119,       // the atom parser reached an impossible state
  kErrBracesArgumentTooBig = 122,       // a count of more than eight digits
  kErrBracesMinAboveMax = 124,          // {min,max} with min above max
  kErrUnclosedComment = 125,            // a (?# without its ')'
  kErrComplexBracesOff = 126,           // complex counted repeats turned off
  kErrUnknownModifier = 127,            // an unknown modifier letter
  kErrBadPairedSeparator = 128,         // a paired separator that is not two different characters
  kErrRepeatCalledInappropriately = 1000,  // RegRepeat over an operand it cannot count
  kErrMemoryCorruption = 1001,             // a byte that names no opcode
  kErrCorruptedPointers = 1002,            // a link that leads out of the program
  kErrNoExpression = 1003,                 // no pattern set
  kErrCorruptedProgram = 1004,             // a program without its mark
  kErrNoInputString = 1005,                // searching without a subject
  kErrOffsetNotPositive = 1006,            // ExecFrom below 1
  kErrExecNextWithoutExec = 1007,          // ExecNext without a match before it
  kErrNoInputStringToGet = 1008,           // reading a subject never set
  kErrCorruptedOpcode = 1011,              // a listing of an unknown opcode
  kErrModifier = 1013,  // an unknown modifier letter or index (the table has no message for it)
  kErrLoopStackExceeded = 1014,     // loops nested deeper than the loop stack
  kErrLoopWithoutLoopEntry = 1015,  // a LOOP reached outside its LOOPENTRY
  kErrBacktrackMemory = 1016,       // the backtracking stack could not grow
  kErrBadImportedProgram = 2000,    // a program from outside that is not valid
};

// The message of an error code, as TPatternEngine::ErrorText gives it unless a derived class says
// otherwise.
std::string PatternErrorText(int32_t code);

// The indexes of ModifierFlag and SetModifierFlag, in the order of the modifier bits.
enum ModifierIndex : int {
  kModIndexI = 1,
  kModIndexR = 2,
  kModIndexS = 3,
  kModIndexG = 4,
  kModIndexM = 5,
  kModIndexX = 6,
};

// Modifier bits of fModifiers and fCompile.parseModifiers; ModifierFlag addresses them by index 1
// to 6.
enum ModifierBit : uint32_t {
  kModI = 1,   // letters match regardless of case
  kModR = 2,   // national-letter ranges in brackets
  kModS = 4,   // '.' matches every character
  kModG = 8,   // quantifiers greedy unless followed by '?'
  kModM = 16,  // '^' and '$' also match at line separators
  kModX = 32,  // extended syntax: white space and '#' comments skipped
};

// What every parse routine reports to the one above it.
enum AtomFlag : uint32_t {
  NonEmpty = 1,          // never matches the empty string
  SimpleRepeat = 2,      // one node that STAR, PLUS and BRACES can repeat directly
  StartsWithRepeat = 4,  // begins with a repetition: worth looking for a must-contain text
};
using AtomFlags = uint32_t;

// The count that stands for "no upper limit" in counted repetitions and loops.
inline constexpr int32_t RepeatUnbounded = 2147483646;
// Byte 0 of every valid program.
inline constexpr uint8_t ProgramMark = 216;
// Group slots: 0 is the whole match, 1 to 14 the pattern's groups.
inline constexpr int kGroupSlots = 15;
// Nesting levels of complex loops.
inline constexpr int kLoopLevels = 10;

// A node is named by the position of its opcode byte in the program. Byte 0 holds ProgramMark, so
// position 0 never names a node and stands for "none"; the sizing pass hands out SizingMarker,
// which can never be a position.
using NodeHandle = int32_t;
inline constexpr NodeHandle kNoNode = 0;
inline constexpr NodeHandle SizingMarker = -1;

struct MatcherState;    // a thread's scratch memory for searches (Matcher.h)
struct PatternTables;   // what a compiled pattern holds for its searches (Matcher.h)
class CompiledPattern;  // a compiled pattern shared between threads (CompiledPattern.h)
using SharedPattern = std::shared_ptr<const CompiledPattern>;

// Which matcher answers the searches of an engine. Automatic lets the backtracker answer within a
// budget and the linear path finish what exceeds it, for every program the linear path can answer
// exactly; where the match-end DFA can run it finds the span and, when groups are wanted, they are
// filled on that span alone (by a one-pass table where the program is one-pass, which also finds
// the span itself, else a bit-state backtracker). Backtracker and Linear force one path (Linear
// only where the program allows it); GroupsByOnePassOnSpan, GroupsByBitState and
// GroupsBySimulation are Automatic with the match-end DFA's span and that filler of its groups
// forced. All but Automatic are for tests, tools and benchmarks.
enum class MatchPath : uint8_t {
  Automatic,
  Backtracker,
  Linear,
  GroupsByBitState,
  GroupsBySimulation,
  GroupsByOnePassOnSpan
};

class TPatternEngine {
 public:
  using ToggleCaseFunction = std::function<uint8_t(uint8_t)>;

  TPatternEngine();
  virtual ~TPatternEngine();
  TPatternEngine(const TPatternEngine&) = delete;
  TPatternEngine& operator=(const TPatternEngine&) = delete;

  // --- Properties -------------------------------------------------------------------------------
  std::string Expression() const { return fExpression ? *fExpression : std::string(); }
  void SetExpression(std::string_view text);

  // Applies modifier letters and minus signs ("-x", "i-m") to the caller's modifiers.
  void SetModifierText(std::string_view text);
  bool ModifierFlag(int index) const;
  void SetModifierFlag(int index, bool on);
  uint32_t Modifiers() const { return fModifiers; }

  std::string_view InputString() const { return fInputString; }
  void SetInputString(std::string_view text);
  void SetInputString(std::string&& text);  // takes the caller's buffer instead of copying it
  // Hands the subject's buffer back to the caller (for reuse); the engine then has no input.
  std::string TakeInputString();

  std::string LinePairedSeparator() const;
  void SetLinePairedSeparator(std::string_view text);

  const std::string& WordCharacters() const { return fWordCharacters; }
  const std::string& SpaceCharacters() const { return fSpaceCharacters; }
  const std::string& LineBreakCharacters() const { return fLineBreakCharacters; }

  // Text of group n (0 = the whole match) of the last search; empty when unset or out of range.
  std::string GroupText(int32_t n) const;
  // Byte offsets of group n in the subject, or -1 when the group is not set. In the header: a
  // caller that reads every group of every match calls them far more often than it searches.
  int64_t GroupStartOffset(int32_t n) const {
    if (n < 0 || n >= kGroupSlots || !fGroupStart[n] || !fGroupEnd[n]) return -1;
    return fGroupStart[n] - fInputString.data();
  }
  int64_t GroupEndOffset(int32_t n) const {
    if (n < 0 || n >= kGroupSlots || !fGroupStart[n] || !fGroupEnd[n]) return -1;
    return fGroupEnd[n] - fInputString.data();
  }

  // --- Operations -------------------------------------------------------------------------------
  void Compile();
  void Invalidate();
  // The compiled pattern with the current settings and match path, for searches from any thread
  // (CompiledPattern.h); compiles when needed, and raises the compiler's errors as Compile does.
  // The same object comes back until a setting or the pattern changes.
  SharedPattern Shared();

  bool Exec(std::string_view subject);
  bool Exec(std::string&& subject);
  bool ExecNext();
  bool ExecFrom(int32_t offset);

  int32_t ErrorPosition() const;
  virtual void RaiseError(int32_t code);
  virtual std::string ErrorText(int32_t code) const;
  int32_t LastError() const { return fLastError; }

  // The case inversion of the Windows-1252 code page: upper case if that differs, else lower case.
  static uint8_t ToggleCase(uint8_t c);
  // Replaces the case inversion used wherever case is ignored; the program is compiled anew.
  void SetToggleCase(ToggleCaseFunction toggle);

  // Chooses the matcher (see MatchPath); every answer stays the same.
  void SetMatchPath(MatchPath path) { fMatchPath = path; }
  MatchPath RequestedMatchPath() const { return fMatchPath; }
  // The path of engines made from now on, for test programs that run every test on both paths.
  static void SetDefaultMatchPath(MatchPath path);
  // Whether searches must fill groups 1 to 14; a caller that reads only the whole match says no,
  // and the linear path then carries group 0 alone.
  void SetGroupsWanted(bool wanted) { fGroupsWanted = wanted; }
  bool GroupsWanted() const { return fGroupsWanted; }

  // --- Read-only views for tests and tools ------------------------------------------------------
  // One line: which matcher answers the searches of the compiled program, and why ("" without a
  // program); the strategy of the shared pattern, which the searches follow.
  std::string MatchPathText();
  bool Compiled() const { return fCompiled; }
  std::span<const uint8_t> ProgramBytes() const {
    return fProgram ? std::span<const uint8_t>(fProgram.get(), fProgramSize)
                    : std::span<const uint8_t>();
  }
  // One line per node: position, opcode name, operand, and where next leads; then the start
  // analysis. Empty when there is no program.
  std::string ProgramListing() const;
  uint8_t FirstChar() const { return fFirstChar; }
  bool Anchored() const { return fAnchored != 0; }
  std::string_view MustText() const;
  const CharSet256& FirstCharSet() const { return fFirstCharSet; }
  // True when no match can contain a CR or an LF (LineLocality.cpp); compiles when needed.
  bool MatchesStayWithinLines();
  // True when the program tests for the subject's start (^ without m, \A); compiles when needed.
  bool LooksForInputStart();
  // Where a subject may be cut between searches of its pieces (CutPlaces.cpp); compiles when
  // needed. Not usable when a match may cross a line end.
  TCutPlaces CutPlaces();
  // Number of groups the compiled pattern opens (0 without a program).
  int32_t PatternGroupCount() const { return fProgram ? fGroupCount - 1 : 0; }

 protected:
  // --- Compiled program (Program.cpp) -----------------------------------------------------------
  NodeHandle EmitNode(uint8_t opcode);
  void EmitByte(uint8_t byte);
  void InsertNode(uint8_t opcode, NodeHandle operand, int32_t headerSize);
  void LinkTail(NodeHandle node, NodeHandle target);
  void LinkOperandTail(NodeHandle node, NodeHandle target);
  NodeHandle NextNode(NodeHandle node) const;
  bool CheckProgram();

  // --- Structure parser (StructureParser.cpp) ---------------------------------------------------
  bool CompileProgram(const std::string* pattern);
  NodeHandle ParseReg(bool inGroup, AtomFlags& flags);
  NodeHandle ParseSequence(AtomFlags& flags);
  NodeHandle ParseQuantified(AtomFlags& flags);
  int32_t ParseBraceNumber(const char* first, const char* last);
  void WrapInCount(NodeHandle operand, int32_t minimum, int32_t maximum, bool lazy);
  void WrapInLoop(NodeHandle operand, int32_t minimum, int32_t maximum, bool lazy);
  void AnalyseStart(AtomFlags flags);

  // --- Atom parser (AtomParser.cpp) -------------------------------------------------------------
  NodeHandle ParseAtom(AtomFlags& flags);
  NodeHandle ParseGroupOrConstruct(AtomFlags& flags);
  NodeHandle ParseEscape(AtomFlags& flags);
  NodeHandle ParseLiteralRun(AtomFlags& flags);
  NodeHandle EmitCharLiteral(uint8_t code, AtomFlags& flags);
  bool LineSeparatorDefined() const;

 public:
  static bool ParseModifierLetters(std::string_view text, uint32_t& modifiers);

 protected:
  // --- Class builder and escapes (ClassBuilder.cpp) ---------------------------------------------
  NodeHandle BeginClass(bool negated, bool fold);
  void AddClassMember(uint8_t code);
  void AddSingleMember(uint8_t code);
  void AddClassMembers(std::string_view text);
  void MarkClassMember(uint8_t code);
  void CloseClass();
  NodeHandle ParseBracketClass();
  uint8_t DecodeEscape();
  int HexDigitValue(char c);

  // --- First-character set (FirstChars.cpp) -----------------------------------------------------
  void CollectFirstChars(NodeHandle node);

  // --- Matcher (Matcher.cpp), run directly on the engine's subject from fCursor ---------------
  bool MatchPrim(NodeHandle node);
  int32_t RegRepeat(NodeHandle operand, int32_t maximum);

  // --- Search driver (Search.cpp) ---------------------------------------------------------------
  void ClearGroups();
  // ExecFrom for a 0-based index, which ExecNext also uses for subjects past 2 GiB.
  // `walkGoesOn`: ExecNext's search, which goes on with the pattern of the search before it.
  bool SearchFrom(size_t index, bool walkGoesOn = false);
  // The shared pattern of the program in place, made again when the program or the path changed.
  // A program edited by hand in place (tests) is noticed by comparing its bytes, which a walk that
  // goes on leaves out: such an edit takes effect at the next Exec or ExecFrom.
  const CompiledPattern& CurrentPattern(bool walkGoesOn = false);
  // Runs `call` on a search set up from the cursor, groups and loop level of the engine object.
  template <typename Call>
  auto RunDirect(Call call);

  // Program bytes: little-endian signed 32-bit fields at any byte position.
  uint8_t* Program() const { return fProgram.get(); }
  int32_t ReadInt32(int32_t position) const;
  void WriteInt32(int32_t position, int32_t value);

  // --- State ------------------------------------------------------------------------------------
  std::array<const char*, kGroupSlots> fGroupStart{};
  std::array<const char*, kGroupSlots> fGroupEnd{};
  bool fGroupsBeyondWhole = false;  // a slot past group 0 may be set (see ClearGroups)
  std::array<int32_t, kLoopLevels + 1> fLoopStack{};  // levels 1 to 10; slot 0 unused
  int32_t fLoopDepth = 0;
  uint8_t fFirstChar = 0;
  uint8_t fAnchored = 0;
  bool fNeverEmpty = false;  // the compiler found that no match can be empty
  int32_t fMustText = 0;     // position of a LITERAL's text in the program, 0 for none
  int32_t fMustLength = 0;
  CharSet256 fFirstCharSet;
  const char* fCursor = nullptr;
  const char* fTextStart = nullptr;
  const char* fTextEnd = nullptr;
  int32_t fGroupCount = 0;
  int32_t fProgramSize = 0;
  bool fCompiled = false;
  std::unique_ptr<uint8_t[]> fProgram;
  std::unique_ptr<std::string> fExpression;  // none, or a non-empty pattern without 0 bytes
  std::string fInputString;
  bool fHasInput = false;  // an InputString was assigned
  int32_t fLastError = 0;
  uint32_t fModifiers = 0;
  uint32_t fProgramModifiers = 0;
  std::string fSpaceCharacters;
  std::string fWordCharacters;
  ToggleCaseFunction fToggleCase;
  bool fToggleIsDefault = true;  // fToggleCase is ToggleCase itself (SetToggleCase finds out)
  std::string fLineBreakCharacters;
  bool fPairedSeparatorSet = false;
  uint8_t fPairedHead = 0;
  uint8_t fPairedTail = 0;
  CharSet256 fLineBreakSet;

  // What the compiler's two passes carry while they read the pattern and emit the program; it
  // means nothing outside a compilation (Compile resets it before each pass).
  struct CompileState {
    const char* parsePos = nullptr;
    const char* expressionStart = nullptr;
    const char* expressionEnd = nullptr;  // the pattern's terminating zero
    int32_t emitPos = 0;                  // SizingMarker during the sizing pass
    uint32_t parseModifiers = 0;          // the modifiers in force where the parser reads
    // The one class being built (BeginClass to CloseClass).
    struct ClassBuilder {
      NodeHandle node = kNoNode;
      bool fold = false;
      CharSet256 members;
      int count = 0;
      uint8_t lowest = 255;
      uint8_t highest = 0;
      uint8_t rangeStart = 0;
      bool rangeAllowed = false;
    } classBuilder;
  } fCompile;

  std::unique_ptr<MatcherState> fMatcher;  // the engine's own cache, created on the first search
  SharedPattern fShared;                   // dropped with the program
  const uint8_t* fSharedSource = nullptr;  // the program fShared was made from
  MatchPath fMatchPath;
  bool fGroupsWanted = true;
};
