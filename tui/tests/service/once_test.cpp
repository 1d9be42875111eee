// hm-tui and its transport against the real service: the one-shot summary,
// tokens that went stale, and proxies from the environment.

#include "hm_client/ops.hpp"
#include "hm_tui/data.hpp"
#include "service_fixture.hpp"
#include "support/chat_plugin.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

namespace hm_tui::test {
namespace {

using common::Json;
namespace ops = hm_client::ops;

// Each test starts the service through the fixture, then runs the program to its end and compares
// exit code and output, or drives a transport inside the test process. Whatever the service should
// find at start is written under data() before start(), and URLs take port_ only after it.
TEST_F(ServiceTuiTest, OncePrintsTheSummaryOfTheRunningService) {
  if (!hm_test::find_on_path("node")) GTEST_SKIP() << "node is not installed";
  // Without node the test is skipped, but with node present a missing SDK fails it.
  ASSERT_TRUE(std::filesystem::is_directory(hm_test::source_path("tests/peers/node_modules/@agentclientprotocol/sdk")))
      << "run scripts/setup.sh to install the test peers";
  hm_test::install_test_chat_plugin(data() / "plugins" / "testchat");
  hm_test::write_file(data() / "settings.json", Json{{"channels", Json{{"testchat", Json::object()}}}}.dump());
  write_todays_usage(data());
  start();
  start_sleeping_terminal();

  const auto run = program({"--once"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string port = std::to_string(port_);
  // The whole text is compared, so a new version or a reworded line fails here. The one channel is
  // the testchat entry, the one session the sleeping terminal.
  EXPECT_EQ(run.out, "endpoint: http://127.0.0.1:" + port + "/hm\n" +
                         "service: hollowmere-server 0.7.25 mode=server port=" + port + "\n" +
                         "channels: 1 tunnels: 0 agents: 0 sessions: 1\n" +
                         "usage today: 2 calls · 1,250 in · 40 out · 0 cached · 0 reasoning tokens\n");
}

TEST_F(ServiceTuiTest, AStaleTokenOnTheCommandLineIsNotRepeated) {
  start();
  const auto run =
      program({"--once", "--base-url", "http://127.0.0.1:" + std::to_string(port_) + "/hm", "--token", "stale"});
  EXPECT_EQ(run.exit_code, 2);
  // Full equality is what proves the point: "stale" appears nowhere in the expected text.
  EXPECT_EQ(run.err, "hm-tui: client error: server returned HTTP 401: null\n");
}

TEST_F(ServiceTuiTest, AProxyFromTheEnvironmentNeverSeesTheLocalService) {
  start();
  hm_test::HttpServer proxy;
  hm_test::ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  hm_test::ScopedEnv all_proxy("ALL_PROXY", proxy.url().c_str());
  const auto run = program({"--once"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Exit code 0 alone would also fit a proxy that answered; the empty list rules that out.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ServiceTuiTest, AServiceRestartedWithANewTokenIsFollowed) {
  start();
  auto http = transport();
  // This request makes the transport use the first token, so the later fetch begins with an
  // outdated one.
  ASSERT_TRUE(execute(http, ops::service::service_info()).ok());
  const std::string before = service_token();
  stop();
  // The port is kept, so only the token differs for the transport.
  start({}, port_);
  ASSERT_NE(service_token(), before);
  auto snapshot = run(data::fetch_snapshot(http));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().what();
  EXPECT_EQ(http.endpoint()->endpoint().token, service_token());
}

}  // namespace
}  // namespace hm_tui::test
