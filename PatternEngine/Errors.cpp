// The error table and the one way errors leave the engine: RaiseError records the code, asks the
// (virtual) ErrorText for the message, adds the pattern position to compilation errors and throws.
#include "PatternEngine.h"

std::string TPatternEngine::ErrorText(int32_t code) const {
  switch (code) {
    case 0:
      return "No errors";
    case 100:
      return "TPatternEngine(comp): Null Argument";
    case 101:
      return "TPatternEngine(comp): Regexp Too Big";
    case 102:
      return "TPatternEngine(comp): ParseReg Too Many ()";
    case 103:
      return "TPatternEngine(comp): ParseReg Unmatched ()";
    case 104:
      return "TPatternEngine(comp): ParseReg Unmatched ()";
    case 105:
      return "TPatternEngine(comp): ParseReg Junk On End";
    case 106:
      return "TPatternEngine(comp): *+ Operand Could Be Empty";
    case 107:
      return "TPatternEngine(comp): Nested *?+";
    case 108:
      return "TPatternEngine(comp): Bad Hex Digit";
    case 109:
      return "TPatternEngine(comp): Invalid [] Range";
    case 110:
      return "TPatternEngine(comp): Parse Atom Trailing \\";
    case 111:
      return "TPatternEngine(comp): No Hex Code After \\x";
    case 112:
      return "TPatternEngine(comp): Hex Code After \\x Is Too Big";
    case 113:
      return "TPatternEngine(comp): Unmatched []";
    case 114:
      return "TPatternEngine(comp): Internal Urp";
    case 115:
      return "TPatternEngine(comp): ?+*{ Follows Nothing";
    case 116:
      return "TPatternEngine(comp): Trailing \\";
    case 119:
      return "TPatternEngine(comp): RarseAtom Internal Disaster";
    case 122:
      return "TPatternEngine(comp): BRACES Argument Too Big";
    case 124:
      return "TPatternEngine(comp): BRACE Min Param Greater then Max";
    case 125:
      return "TPatternEngine(comp): Unclosed (?#Comment)";
    case 126:
      return "TPatternEngine(comp): If you want take part in beta-testing BRACES '{min,max}' and "
             "non-greedy ops '*?', '+?', '?"
             "?' for complex cases, build the engine with the "
             "option ComplexBraces switched on";
    case 127:
      return "TPatternEngine(comp): Urecognized Modifier";
    case 128:
      return "TPatternEngine(comp): LinePairedSeparator must countain two different chars or no "
             "chars at all";
    case 1000:
      return "TPatternEngine(exec): RegRepeat Called Inappropriately";
    case 1001:
      return "TPatternEngine(exec): MatchPrim Memory Corruption";
    case 1002:
      return "TPatternEngine(exec): MatchPrim Corrupted Pointers";
    case 1003:
      return "TPatternEngine(exec): Not Assigned Expression Property";
    case 1004:
      return "TPatternEngine(exec): Corrupted Program";
    case 1005:
      return "TPatternEngine(exec): No Input String Specified";
    case 1006:
      return "TPatternEngine(exec): Offset Must Be Greater Then 0";
    case 1007:
      return "TPatternEngine(exec): ExecNext Without Exec[Pos]";
    case 1008:
      return "TPatternEngine(exec): GetInputString Without InputString";
    case 1011:
      return "TPatternEngine(dump): Corrupted Opcode";
    case 1014:
      return "TPatternEngine(exec): Loop Stack Exceeded";
    case 1015:
      return "TPatternEngine(exec): Loop Without LoopEntry !";
    case 1016:  // our own: the backtracking stack could not grow
      return "TPatternEngine(exec): Out Of Memory For Backtracking Stack";
    case 2000:
      return "TPatternEngine(misc): Bad p-code imported";
    default:
      return "Unknown error";
  }
}

int32_t TPatternEngine::ErrorPosition() const {
  if (!fExpressionStart || !fParsePos) return 0;
  return static_cast<int32_t>(fParsePos - fExpressionStart);
}

void TPatternEngine::RaiseError(int32_t code) {
  fLastError = code;
  std::string message = ErrorText(code);
  const int32_t position = ErrorPosition();
  if (code < 1000) message += " (pos " + std::to_string(position) + ")";
  throw EPatternError(std::move(message), code, position);
}
