// The window's pump throttle: due at the first call, then once per interval.
#include <gtest/gtest.h>

#include "PumpThrottle.h"

namespace {

TEST(PumpThrottle, FirstCallIsDueThenOncePerInterval) {
  TPumpThrottle throttle(std::chrono::hours(1));
  EXPECT_TRUE(throttle.Due());
  EXPECT_FALSE(throttle.Due());
  throttle.Reset();
  EXPECT_TRUE(throttle.Due());
  TPumpThrottle always(std::chrono::nanoseconds(0));
  EXPECT_TRUE(always.Due());
  EXPECT_TRUE(always.Due());
}

}  // namespace
