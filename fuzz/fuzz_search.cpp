// The input is a pattern and a subject separated by the first 0 byte; every match is found with
// Exec and ExecNext. Whatever the input, the search ends with an answer or an EPatternError.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "PatternEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto* text = reinterpret_cast<const char*>(data + 1);
  const size_t rest = size - 1;
  const auto* zero = static_cast<const char*>(std::memchr(text, 0, rest));
  if (!zero) return 0;
  TPatternEngine engine;
  try {
    for (int index = 1; index <= 6; ++index) engine.SetModifierFlag(index, (data[0] >> index) & 1);
    engine.SetExpression(std::string_view(text, static_cast<size_t>(zero - text)));
    std::string subject(zero + 1, text + rest);
    int matches = 0;
    for (bool found = engine.Exec(subject); found && matches < 10000; found = engine.ExecNext())
      ++matches;
  } catch (const EPatternError&) {
  }
  return 0;
}
