// Temporary: the compiler's operations until their files land.
#include "PatternEngine.h"

bool TPatternEngine::CompileProgram(const std::string*) { return false; }
bool TPatternEngine::ParseModifierLetters(std::string_view text, uint32_t& modifiers) {
  (void)text; (void)modifiers; return true;
}
void TPatternEngine::CollectFirstChars(NodeHandle) {}
