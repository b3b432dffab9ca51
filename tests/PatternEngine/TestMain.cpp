// The main of the engine's test programs. With --match-path=linear every engine a test makes
// answers its searches on the linear path (where its program allows it), with
// --match-path=backtracker on the backtracker alone, and with --match-path=onepass-on-span,
// --match-path=bitstate or --match-path=span-simulation as the engine chooses but with the groups
// of a span the match-end DFA found filled by that matcher; ctest runs the suites each of these
// ways but the backtracker alone, so that every expectation holds for every matcher.
#include <gtest/gtest.h>

#include <string_view>

#include "PatternEngine.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--match-path=linear") TPatternEngine::SetDefaultMatchPath(MatchPath::Linear);
    if (arg == "--match-path=backtracker") {
      TPatternEngine::SetDefaultMatchPath(MatchPath::Backtracker);
    }
    if (arg == "--match-path=onepass-on-span") {
      TPatternEngine::SetDefaultMatchPath(MatchPath::GroupsByOnePassOnSpan);
    }
    if (arg == "--match-path=bitstate") {
      TPatternEngine::SetDefaultMatchPath(MatchPath::GroupsByBitState);
    }
    if (arg == "--match-path=span-simulation") {
      TPatternEngine::SetDefaultMatchPath(MatchPath::GroupsBySimulation);
    }
  }
  return RUN_ALL_TESTS();
}
