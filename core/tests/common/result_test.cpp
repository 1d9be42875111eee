/*
 * Checks that a result holds either a value or an error, and that the error comes back out with
 * its own type, text and cause. That holds when it is built directly, caught from a throw, or
 * passed to a result of another value type.
 */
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
  // Asking a failed result for its value throws the stored error as NotFound, not cut down to its
  // base class.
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

namespace {

// What a catch hands on as it was thrown, or wrapped when it is not ours.
template <class Throw>
common::Result<int> caught(Throw thrower) {
  // Failure::current() takes no argument and works on the exception being handled, so it has to be
  // called inside the catch blocks.
  try {
    thrower();
  } catch (const common::Error&) {
    return common::Failure::current();
  } catch (...) {
    return common::Failure::current();
  }
  // Reached only when the thrower returns normally.
  return 0;
}

}  // namespace

TEST(Result, TheErrorBeingHandledGoesOnWithItsTypeAndCause) {
  auto ours = caught([] { throw NotFound("step", std::make_exception_ptr(common::OsError(2))); });
  ASSERT_FALSE(ours);
  EXPECT_STREQ(ours.error().what(), "step: No such file or directory");
  // message() is the error's own text, while what() adds the cause after a colon.
  EXPECT_EQ(ours.error().message(), "step");
  EXPECT_THROW(ours.value(), NotFound);
  // Only the failure is handed over, so a Result<int> can pass its error on as a Result<void>.
  common::Result<void> again = ours.failure();
  EXPECT_THROW(again.value(), NotFound);

  auto outside = caught([] { throw std::runtime_error("not ours"); });
  ASSERT_FALSE(outside);
  EXPECT_STREQ(outside.error().what(), "not ours");
  EXPECT_THROW(outside.value(), common::Error);
}
