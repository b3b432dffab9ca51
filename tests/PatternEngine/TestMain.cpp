// The main of the engine's test programs. With --match-path=linear every engine a test makes
// answers its searches on the linear path (where its program allows it), with
// --match-path=backtracker on the backtracker alone; ctest runs the suites both ways, so that
// every expectation holds for both matchers.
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
  }
  return RUN_ALL_TESTS();
}
