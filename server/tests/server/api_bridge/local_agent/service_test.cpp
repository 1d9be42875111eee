// The local agent API's life: its tasks never outlive it, whether it was
// stopped or only dropped (a stop that was cut short leaves the same state).

#include "server/web_server/api_bridge/local_agent/service.hpp"

#include "support/mock_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace server::web_server::api_bridge::local_agent {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> stop_service(std::shared_ptr<LocalAgentService> service) {
  auto stopping = service->stop();
  co_await std::move(stopping);
}

// No starter is ever called here: no request reaches the service.
AgentStarter unused_starter() { return {}; }

TEST(LocalAgentServiceLife, ADroppedServiceIsGoneBeforeItsSweeperRunsAndTheSweeperEnds) {
  // Dropped before its sweeper's first tick ran: the tick must not find it.
  hm_test::MockTime time;
  auto service = LocalAgentService::start(time.executor(), unused_starter());
  std::weak_ptr<LocalAgentService> weak = service;
  service.reset();
  EXPECT_TRUE(weak.expired());
  time.run_until_idle();
  time.advance(kSweepPeriod * 2);
}

TEST(LocalAgentServiceLife, BetweenTicksTheSweeperHoldsNothingAndAStopEndsIt) {
  hm_test::MockTime time;
  auto service = LocalAgentService::start(time.executor(), unused_starter());
  time.run_until_idle();
  time.advance(kSweepPeriod + 1s);
  std::weak_ptr<LocalAgentService> weak = service;
  time.run(stop_service(service));
  service.reset();
  EXPECT_TRUE(weak.expired()) << "nothing of its own holds it after the stop";

  auto dropped = LocalAgentService::start(time.executor(), unused_starter());
  time.run_until_idle();
  weak = dropped;
  dropped.reset();
  EXPECT_TRUE(weak.expired()) << "a waiting sweeper keeps no hold on it";
  time.advance(kSweepPeriod * 2);
}

}  // namespace
}  // namespace server::web_server::api_bridge::local_agent
