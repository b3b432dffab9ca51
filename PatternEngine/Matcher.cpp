// MatchPrim and RegRepeat (to be written).
#include "Matcher.h"
#include "PatternEngine.h"

bool TPatternEngine::MatchPrim(NodeHandle) {
  return false;
}
int32_t TPatternEngine::RegRepeat(NodeHandle, int32_t) {
  return 0;
}
