/*
 * Checks that a default engine builds, constructs and has flag 2 set.
 */
#include <gtest/gtest.h>
#include "PatternEngine.h"
TEST(Placeholder, Builds) { TPatternEngine e; EXPECT_TRUE(e.ModifierFlag(2)); }
