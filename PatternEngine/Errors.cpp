// The error table and the one way errors leave the engine: RaiseError records the code, asks the
// (virtual) ErrorText for the message, adds the pattern position to compilation errors and throws.
#include "PatternEngine.h"

// Maps numeric error codes to fixed English texts and turns a failure in the engine into an
// EPatternError. The table is a free function, so a text can be had without an engine; the member
// ErrorText forwards to it. RaiseError joins that text with the offset from ErrorPosition, which
// reads the parser's pointers in fCompile and so reflects where parsing stood at the moment of the
// call.
std::string PatternErrorText(int32_t code) {
  switch (code) {
    case kErrNone:
      return "No errors";
    case kErrNullArgument:
      return "TPatternEngine(comp): Null Argument";
    case kErrRegexpTooBig:
      return "TPatternEngine(comp): Regexp Too Big";
    case kErrTooManyGroups:
      return "TPatternEngine(comp): ParseReg Too Many ()";
    case kErrUnmatchedGroup:
      return "TPatternEngine(comp): ParseReg Unmatched ()";
    // Shares its text with the case before, so code that must tell the two apart has to compare
    // codes, not messages.
    case kErrUnmatchedCloseParen:
      return "TPatternEngine(comp): ParseReg Unmatched ()";
    case kErrJunkOnEnd:
      return "TPatternEngine(comp): ParseReg Junk On End";
    case kErrRepeatOperandCouldBeEmpty:
      return "TPatternEngine(comp): *+ Operand Could Be Empty";
    case kErrNestedRepeat:
      return "TPatternEngine(comp): Nested *?+";
    case kErrBadHexDigit:
      return "TPatternEngine(comp): Bad Hex Digit";
    case kErrInvalidRange:
      return "TPatternEngine(comp): Invalid [] Range";
    case kErrAtomTrailingBackslash:
      return "TPatternEngine(comp): Parse Atom Trailing \\";
    case kErrNoHexCode:
      return "TPatternEngine(comp): No Hex Code After \\x";
    case kErrHexCodeTooBig:
      return "TPatternEngine(comp): Hex Code After \\x Is Too Big";
    case kErrUnmatchedBracket:
      return "TPatternEngine(comp): Unmatched []";
    case kErrInternalUrp:
      return "TPatternEngine(comp): Internal Urp";
    case kErrRepeatFollowsNothing:
      return "TPatternEngine(comp): ?+*{ Follows Nothing";
    case kErrTrailingBackslash:
      return "TPatternEngine(comp): Trailing \\";
    case kErrAtomInternalDisaster:
      return "TPatternEngine(comp): RarseAtom Internal Disaster";
    case kErrBracesArgumentTooBig:
      return "TPatternEngine(comp): BRACES Argument Too Big";
    case kErrBracesMinAboveMax:
      return "TPatternEngine(comp): BRACE Min Param Greater then Max";
    case kErrUnclosedComment:
      return "TPatternEngine(comp): Unclosed (?#Comment)";
    case kErrComplexBracesOff:
      return "TPatternEngine(comp): If you want take part in beta-testing BRACES '{min,max}' and "
             "non-greedy ops '*?', '+?', '?"
             "?' for complex cases, build the engine with the "
             "option ComplexBraces switched on";
    case kErrUnknownModifier:
      return "TPatternEngine(comp): Urecognized Modifier";
    case kErrBadPairedSeparator:
      return "TPatternEngine(comp): LinePairedSeparator must countain two different chars or no "
             "chars at all";
    case kErrRepeatCalledInappropriately:
      return "TPatternEngine(exec): RegRepeat Called Inappropriately";
    case kErrMemoryCorruption:
      return "TPatternEngine(exec): MatchPrim Memory Corruption";
    case kErrCorruptedPointers:
      return "TPatternEngine(exec): MatchPrim Corrupted Pointers";
    case kErrNoExpression:
      return "TPatternEngine(exec): Not Assigned Expression Property";
    case kErrCorruptedProgram:
      return "TPatternEngine(exec): Corrupted Program";
    case kErrNoInputString:
      return "TPatternEngine(exec): No Input String Specified";
    case kErrOffsetNotPositive:
      return "TPatternEngine(exec): Offset Must Be Greater Then 0";
    case kErrExecNextWithoutExec:
      return "TPatternEngine(exec): ExecNext Without Exec[Pos]";
    case kErrNoInputStringToGet:
      return "TPatternEngine(exec): GetInputString Without InputString";
    case kErrCorruptedOpcode:
      return "TPatternEngine(dump): Corrupted Opcode";
    case kErrLoopStackExceeded:
      return "TPatternEngine(exec): Loop Stack Exceeded";
    case kErrLoopWithoutLoopEntry:
      return "TPatternEngine(exec): Loop Without LoopEntry !";
    case kErrBacktrackMemory:  // our own: the backtracking stack could not grow
      return "TPatternEngine(exec): Out Of Memory For Backtracking Stack";
    case kErrBadImportedProgram:
      return "TPatternEngine(misc): Bad p-code imported";
    // A code without a case still yields a text, so RaiseError can build a message for any value.
    default:
      return "Unknown error";
  }
}

std::string TPatternEngine::ErrorText(int32_t code) const {
  return PatternErrorText(code);
}

int32_t TPatternEngine::ErrorPosition() const {
  // With either pointer unset there is no place to report and the result is 0, the same value as
  // for an error at the very start of the pattern. Otherwise it counts from zero: a parsePos three
  // past expressionStart gives 3.
  if (!fCompile.expressionStart || !fCompile.parsePos) return 0;
  return static_cast<int32_t>(fCompile.parsePos - fCompile.expressionStart);
}

void TPatternEngine::RaiseError(int32_t code) {
  // Stored before the throw, so the code stays in the engine after the exception has been caught.
  fLastError = code;
  std::string message = ErrorText(code);
  const int32_t position = ErrorPosition();
  // Relies on the numeric order of the codes: those below kErrRepeatCalledInappropriately get a
  // suffix such as " (pos 5)", the others keep the bare text. A new compilation code must be
  // numbered below it to show its position. The exception carries the position either way.
  if (code < kErrRepeatCalledInappropriately) message += " (pos " + std::to_string(position) + ")";
  throw EPatternError(std::move(message), code, position);
}
