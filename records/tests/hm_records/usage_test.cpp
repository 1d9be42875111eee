#include "hm_records/usage.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace hm_records::usage {
namespace {

using testing::both_ways;

TEST(UsageRecords, EachRecordIsWrittenAsTheFixtureAndReadBackFromIt) {
  const testing::Case cases[] = {
      // No call's model has prices: no cost and no count of unpriced calls.
      {"without_prices", both_ways(UsageTotal{3, 1, 1200, 80, 400, 16})},
      {"priced_in_part", both_ways(UsageTotal{3, 0, 1200, 80, 0, 0, 0.25, 1})},
  };
  testing::check_cases("usage", cases);
}

}  // namespace
}  // namespace hm_records::usage
