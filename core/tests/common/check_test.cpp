#include "common/check.hpp"

#include <gtest/gtest.h>

TEST(CheckDeathTest, ABrokenInvariantAbortsNamingThePlaceInCheckedBuilds) {
  if constexpr (!common::check::kAbort) GTEST_SKIP() << "release build: checks only log";
  EXPECT_DEATH(HM_CHECK(1 + 1 == 3, "arithmetic"), "check_test.cpp:[0-9]+: check failed: 1 \\+ 1 == 3: arithmetic");
  HM_CHECK(true, "never fires");
}
