// Exec, ExecNext, ExecFrom (to be written).
#include "PatternEngine.h"

bool TPatternEngine::Exec(std::string_view subject) {
  SetInputString(subject);
  return ExecFrom(1);
}
bool TPatternEngine::Exec(std::string&& subject) {
  SetInputString(std::move(subject));
  return ExecFrom(1);
}
bool TPatternEngine::ExecNext() {
  return false;
}
bool TPatternEngine::ExecFrom(int32_t) {
  return false;
}
bool TPatternEngine::MatchAt(const char*) {
  return false;
}
void TPatternEngine::ClearGroups() {
  fGroupStart.fill(nullptr);
  fGroupEnd.fill(nullptr);
}
