// Any byte string is a pattern that either compiles or is refused with an EPatternError; the first
// byte picks the modifiers so every parse mode is reached.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "PatternEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TPatternEngine engine;
  try {
    for (int index = 1; index <= 6; ++index) engine.SetModifierFlag(index, (data[0] >> index) & 1);
    engine.SetExpression(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    engine.Compile();
    (void)engine.ProgramListing();
  } catch (const EPatternError&) {
  }
  return 0;
}
