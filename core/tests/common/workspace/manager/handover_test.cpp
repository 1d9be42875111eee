#include "common/workspace/manager/handover.hpp"

#include "support/log_capture.hpp"
#include "support/mock_time.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace common::workspace::handover {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string code) {
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}

HandoverPayload payload(std::string session) { return {"claude", std::move(session), "/home/u/p", std::nullopt}; }

class Handover : public ::testing::Test {
 protected:
  hm_test::MockTime time;
  HandoverState state;
  hm_test::LogCapture log{"common::workspace::handover"};

  // `n` pickups of a code nobody holds, one a second.
  void fail(int n) {
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(state.consume("ZZZZ"), std::nullopt);
      time.advance(1s);
    }
  }
  std::size_t refusals() const {
    std::size_t n = 0;
    for (const auto& line : log.lines())
      if (line.find("handover pickup rejected after too many failed attempts") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(Handover, CodesAreFourCharactersOfTheAlphabetAndDistinctWhilePending) {
  std::set<std::string> codes;
  for (int i = 0; i < 300; ++i) {
    const std::string code = state.store(payload("s" + std::to_string(i)));
    ASSERT_EQ(code.size(), kCodeLength);
    EXPECT_EQ(code.find_first_not_of(kCodeAlphabet), std::string::npos) << code;
    EXPECT_EQ(code.find_first_of("IO01"), std::string::npos) << code;
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), 300u);
  EXPECT_EQ(state.pending(), 300u);
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i)
    for (char c : generate_code()) seen.insert(c);
  EXPECT_EQ(seen, std::set<char>(kCodeAlphabet.begin(), kCodeAlphabet.end()));
}

TEST_F(Handover, ACodeIsRedeemedOnceInAnyLetterCase) {
  HandoverPayload given{"codex", "019a-session", "/srv/work", std::string("p1")};
  const std::string code = state.store(given);
  EXPECT_EQ(state.consume(lower(code)), given);
  EXPECT_EQ(state.consume(code), std::nullopt);
  EXPECT_EQ(state.pending(), 0u);
}

TEST_F(Handover, ACodeExpiresAtTwoMinutes) {
  const std::string early = state.store(payload("early"));
  const std::string late = state.store(payload("late"));
  time.advance(kTimeToLive - 1ms);
  EXPECT_EQ(state.consume(early), payload("early"));
  time.advance(1ms);
  EXPECT_EQ(state.consume(late), std::nullopt);
  // The expired entry went with that scan.
  EXPECT_EQ(state.pending(), 0u);
}

TEST_F(Handover, TenFailuresInAMinuteRefuseEvenAValidCodeUntilTheOldestIsAMinuteOld) {
  const std::string code = state.store(payload("kept"));
  const auto first_failure = time.now();
  fail(kMaxFailures);
  EXPECT_EQ(refusals(), 0u);
  // Refused, and twenty refusals do not push the end of the refusal out.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(state.consume(code), std::nullopt);
  EXPECT_EQ(refusals(), 20u);
  EXPECT_TRUE(log.contains("window_secs=60"));
  EXPECT_TRUE(log.contains("max_attempts=10"));
  time.advance(first_failure + kFailureWindow - 1ms - time.now());
  EXPECT_EQ(state.consume(code), std::nullopt);
  EXPECT_EQ(refusals(), 21u);
  time.advance(1ms);
  EXPECT_EQ(state.consume(code), payload("kept"));
  // Nine failures are left in the window: one more and pickups stop again.
  const std::string next = state.store(payload("next"));
  EXPECT_EQ(state.consume("ZZZZ"), std::nullopt);
  EXPECT_EQ(state.consume(next), std::nullopt);
  EXPECT_EQ(refusals(), 22u);
}

TEST_F(Handover, TheOwnerTaskServesStoresAndPickups) {
  common::TaskGroup tasks{time.executor(), "handover"};
  auto codes = HandoverCodes::start(tasks);
  const std::string code = time.run(codes.store(payload("owned")));
  EXPECT_EQ(code.size(), kCodeLength);
  EXPECT_EQ(time.run(codes.consume(lower(code))), payload("owned"));
  EXPECT_EQ(time.run(codes.consume(code)), std::nullopt);
  time.run(tasks.stop(1s));
}

}  // namespace

}  // namespace common::workspace::handover
