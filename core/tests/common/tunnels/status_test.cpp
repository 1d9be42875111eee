#include "common/tunnels/status.hpp"

#include <gtest/gtest.h>

namespace {

namespace status = common::tunnels::status;

TEST(TunnelMeta, UptimeCountsFromTheStartAndNeverBelowZero) {
  std::int64_t now = 1'000;
  status::TunnelMeta meta(std::nullopt, [&] { return now; });
  EXPECT_EQ(meta.started_at(), 1000u);
  EXPECT_EQ(meta.uptime_secs(), 0u);
  now = 1'042;
  EXPECT_EQ(meta.uptime_secs(), 42u);
  now = 900;  // the clock was set back
  EXPECT_EQ(meta.uptime_secs(), 0u);

  std::int64_t before_epoch = -5;
  status::TunnelMeta old(std::nullopt, [&] { return before_epoch; });
  EXPECT_EQ(old.started_at(), 0u);
  EXPECT_EQ(old.uptime_secs(), 0u);
}

TEST(TunnelMeta, KillRunsTheStopActionAndMarksItStopped) {
  int stops = 0;
  status::TunnelMeta meta(status::AbortHandle([&] { ++stops; }));
  EXPECT_EQ(meta.current_status(), status::TunnelStatus(status::Running{}));
  meta.kill();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(meta.current_status(), status::TunnelStatus(status::Stopped{"killed"}));
  status::TunnelMeta without(std::nullopt);
  without.kill();
  EXPECT_EQ(without.current_status(), status::TunnelStatus(status::Stopped{"killed"}));
}

}  // namespace
