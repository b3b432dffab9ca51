// What the search harnesses feed the engine: small enough that every run ends. Backtracking is
// exponential on a hostile pattern by design (no memoisation, no step limit), so the harnesses cap
// the subject and pattern lengths, and refuse repeat counts of three or more digits, whose
// minimum iterations over an empty body are run out one by one.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

inline constexpr size_t kMaxFuzzPattern = 48;
inline constexpr size_t kMaxFuzzSubject = 16;

inline bool HasLongNumber(std::string_view pattern) {
  size_t run = 0;
  for (char c : pattern) {
    run = std::isdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run >= 3) return true;
  }
  return false;
}

inline bool WithinSearchBounds(std::string_view pattern, std::string_view subject) {
  return pattern.size() <= kMaxFuzzPattern && subject.size() <= kMaxFuzzSubject &&
         !HasLongNumber(pattern);
}
