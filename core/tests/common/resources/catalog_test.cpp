#include "common/resources/catalog.hpp"

#include "catalog_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using common::resources::detail::Built;

// The process-wide values are built this way; a built-in text that fails to read
// must fail every use alike, without a second parse or a partial value.
TEST(Catalog, AFailedBuildIsKeptAndReportedAtEveryUse) {
  int builds = 0;
  const Built<std::vector<int>> built([&]() -> std::vector<int> {
    ++builds;
    return common::resources::detail::parse_catalog<std::vector<int>>("[1,", "numbers.json");
  });
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(hm_test::catalog::error_text([&] { built.get(); }),
              "Failed to parse numbers.json: EOF while parsing a list at line 1 column 3");
  EXPECT_EQ(builds, 1);

  const Built<std::vector<int>> fine([] { return std::vector<int>{1, 2}; });
  EXPECT_EQ(&fine.get(), &fine.get());
  EXPECT_EQ(fine.get(), (std::vector<int>{1, 2}));
}

}  // namespace
