#pragma once

// The real service with the helpers of the stream and session tests: curl
// for HTTP, the npm `ws` client for sockets, terminal sessions made through
// the routes.

#include "common/json.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "ws_peer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hm_test {

struct CurlReply {
  int status = 0;
  std::string body;
};

class LiveService : public ServiceTest {
 protected:
  // Whether the tests of the fixture drive sockets with the ws client.
  virtual bool uses_ws() const { return true; }
  // What the service is started with.
  virtual server::StartOptions start_options() { return {}; }

  void SetUp() override {
    if (uses_ws() && !WsPeer::available()) GTEST_SKIP() << "node is not installed (scripts/setup.sh installs it)";
    const auto curl = find_on_path("curl");
    if (!curl) GTEST_SKIP() << "curl is not installed";
    curl_ = curl->string();
    start(start_options());
  }

  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  // The target with the service token as its query.
  std::string with_token(const std::string& target) const {
    return target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + daemon_->token().value();
  }

  CurlReply curl(const std::string& method, const std::string& target, const std::string& json_body = {}) {
    std::vector<std::string> argv = {"curl",          "-s", "-X", method, "-H", "Authorization: " + bearer(), "-w",
                                     "\n%{http_code}"};
    if (!json_body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", json_body});
    }
    argv.push_back(url(target));
    argv[0] = curl_;
    const RunResult run = hm_test::run(argv);
    CurlReply reply;
    const auto nl = run.out.rfind('\n');
    if (nl == std::string::npos) return reply;
    reply.body = run.out.substr(0, nl);
    reply.status = std::atoi(run.out.c_str() + nl + 1);
    return reply;
  }

  std::string curl_;

  // A plain shell through the route; its id.
  std::string create_shell(const std::string& extra = {}) {
    const auto reply = curl("POST", "/hm/api/sessions", R"({"tool":"generic")" + extra + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return {};
    return common::Json::parse(reply.body)["session_id"].get<std::string>();
  }
};

}  // namespace hm_test
