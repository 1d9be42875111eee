#include "common/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

class NotFound : public common::Error {
 public:
  using Error::Error;
};

common::Result<std::string> lookup(bool found) {
  if (found) return std::string("value");
  return common::failure(NotFound("no such thing"));
}

}  // namespace

TEST(Result, HoldsAValueOrTheErrorWithItsTypeAndChain) {
  auto hit = lookup(true);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(*hit, "value");
  EXPECT_EQ(hit->size(), 5u);

  auto miss = lookup(false);
  ASSERT_FALSE(miss);
  EXPECT_STREQ(miss.error().what(), "no such thing");
  EXPECT_THROW(miss.value(), NotFound);

  common::Error wrapped("read x", std::make_exception_ptr(common::OsError(2)));
  common::Result<int> chained = common::failure(wrapped);
  EXPECT_STREQ(chained.error().what(), wrapped.what());
}

TEST(Result, VoidResult) {
  auto ok = common::Result<void>::success();
  EXPECT_TRUE(ok);
  EXPECT_NO_THROW(ok.value());
  common::Result<void> bad = common::failure(common::Error("nope"));
  EXPECT_FALSE(bad);
  EXPECT_THROW(bad.value(), common::Error);
}
