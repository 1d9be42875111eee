#include "hollowmere_desktop/controller.hpp"

#include "common/process/registry.hpp"
#include "common/process/supervisor.hpp"
#include "support/async.hpp"
#include "support/ports.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

namespace hollowmere_desktop {
namespace {

namespace asio = boost::asio;
using hm_test::accepts;
using hm_test::PortHolder;
namespace sv = common::process::supervisor;

class Controller : public hm_test::TempHomeTest {
 protected:
  Controller() {
    hm_test::write_file(dist_.path() / "index.html", "<p>dashboard</p>");
    // A port that was free a moment ago, so the test can take it too.
    PortHolder probe(0);
    port_ = probe.port();
  }
  hm_test::TempDir dist_;
  std::uint16_t port_ = 0;
};

TEST_F(Controller, StartsAndStopsInAnyOrder) {
  auto daemon = std::make_shared<server::ServerDaemon>(static_cast<std::uint16_t>(port_));
  hm_test::run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The service's children are watched by a supervisor of the test's own,
    // stopped at the end so that the test's io_context runs out.
    auto ex = co_await asio::this_coro::executor;
    auto supervisor = sv::Supervisor::create(ex, common::process::registry::ChildRegistry::global());
    DaemonController controller(dist_.path(), daemon, supervisor);
    co_await controller.stop();  // before any start: nothing to do

    auto first = co_await controller.start();
    EXPECT_TRUE(first) << (first ? "" : first.error().what());
    EXPECT_TRUE(accepts(port_));
    auto again = co_await controller.start();
    EXPECT_TRUE(again) << "a running service is left as it is";
    EXPECT_TRUE(accepts(port_));

    co_await controller.stop();
    EXPECT_FALSE(accepts(port_));
    co_await controller.stop();  // a second stop returns at once

    auto restarted = co_await controller.restart();
    EXPECT_TRUE(restarted) << "a restart of a stopped service is a start";
    EXPECT_TRUE(accepts(port_));

    // A stop asked for during a start waits for it, then stops what it started.
    co_await controller.stop();
    auto starting = controller.start();
    auto stopping = controller.stop();
    auto started = co_await (std::move(starting) && std::move(stopping));
    EXPECT_TRUE(started);
    EXPECT_FALSE(accepts(port_)) << "the stop came second";
    co_await supervisor->stop();
  }());
}

TEST_F(Controller, ATakenPortFailsTheStartUntilItIsFree) {
  auto daemon = std::make_shared<server::ServerDaemon>(static_cast<std::uint16_t>(port_));
  PortHolder other(port_);
  ASSERT_TRUE(other.held());
  hm_test::run_async([&]() -> asio::awaitable<void> {
    // The service's children are watched by a supervisor of the test's own,
    // stopped at the end so that the test's io_context runs out.
    auto ex = co_await asio::this_coro::executor;
    auto supervisor = sv::Supervisor::create(ex, common::process::registry::ChildRegistry::global());
    DaemonController controller(dist_.path(), daemon, supervisor);
    auto taken = co_await controller.restart();
    EXPECT_FALSE(taken);
    if (!taken) {
      EXPECT_EQ(std::string(taken.error().what()),
                "Port " + std::to_string(port_) +
                    " is still in use. Another Hollowmere instance or a stale previous service may be holding it.");
    }
    other.release();
    auto freed = co_await controller.restart();
    EXPECT_TRUE(freed) << "the slot stayed empty after the failed start";
    co_await controller.stop();
    co_await supervisor->stop();
  }());
}

}  // namespace
}  // namespace hollowmere_desktop
