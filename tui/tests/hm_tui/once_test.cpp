// hm-tui --once as a user runs it: the summary of a real service, and every
// way the resolution can refuse, on one error line with exit status 2.

#include "fixture.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

namespace hm_tui::test {
namespace {

using common::Json;

TEST_F(TuiTest, OnceAgainstAStoppedServiceNamesTheUrlItCouldNotReach) {
  const auto port = hm_test::free_port();
  write_auth(port, "t");
  const auto run = program({"--once"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(run.err.starts_with("hm-tui: failed to reach http://127.0.0.1:" + std::to_string(port) +
                                  "/hm/api/service/info: "))
      << run.err;
  EXPECT_EQ(run.out, "");
}

TEST_F(TuiTest, ResolutionFailuresEndWithOneLineAndStatusTwo) {
  // Nothing may be asked of a listener for any of these.
  hm_test::HttpServer listener;
  const std::string port = std::to_string(listener.port());
  struct Case {
    std::string auth_json;  // empty: no auth file
    bool folder = false;    // a folder at the auth file's path
    std::vector<std::string> args;
    std::string error;  // the whole line, or its beginning when it ends in "…"
  };
  const std::string path = auth_path().string();
  const std::vector<Case> cases = {
      {"", false, {"--once"}, "auth is required; pass --token or start Hollowmere so auth.json exists at " + path},
      {R"({"port":)" + port + R"(,"token":"t"})",
       false,
       {"--once", "--base-url", "http://localhost:" + port + "/hm"},
       "refusing to reuse local auth for http://localhost:" + port + "/hm; pass --token explicitly"},
      {R"({"port":)" + port + R"(,"token":"t"})",
       false,
       {"--once", "--base-url", "not a url"},
       "invalid base url: not a url"},
      {R"({"port":70000,"token":"t"})",
       false,
       {"--once"},
       "client error: failed to decode response body: invalid value: integer `70000`…"},
      {R"({"port":)" + port + R"(,"token":"a","token":"b"})",
       false,
       {"--once"},
       "client error: failed to decode response body: duplicate field `token`…"},
      {R"({"port":)" + port + R"(,"token":"t"} trailing)",
       false,
       {"--once"},
       "client error: failed to decode response body: trailing characters at line 1 column…"},
      {"", true, {"--once"}, "failed to read auth file " + path + ": Is a directory"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(auth_path());
    std::filesystem::create_directories(data());
    if (c.folder) std::filesystem::create_directories(auth_path());
    if (!c.auth_json.empty()) hm_test::write_file(auth_path(), c.auth_json);
    const auto run = program(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.error;
    EXPECT_EQ(run.out, "");
    const std::string expected = "hm-tui: " + c.error;
    if (expected.ends_with("…")) {
      EXPECT_TRUE(run.err.starts_with(expected.substr(0, expected.size() - std::string("…").size()))) << run.err;
      EXPECT_TRUE(run.err.ends_with("\n") && run.err.find('\n') == run.err.size() - 1) << run.err;
    } else {
      EXPECT_EQ(run.err, expected + "\n");
    }
  }
  EXPECT_TRUE(listener.requests().empty());
}

TEST_F(TuiTest, CommandLineUsage) {
  auto version = program({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("0.7.25"), std::string::npos) << version.out;
  auto help = program({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Hollowmere terminal dashboard"), std::string::npos) << help.out;
  EXPECT_EQ(program({"--nonsense"}).exit_code, 2);
  EXPECT_EQ(program({"--token"}).exit_code, 2);
}

// "\" ends the authority for a browser, not for RFC 3986 readers such as
// curl: the request must go where the local check said it goes.
TEST_F(TuiTest, ABackslashInTheBaseUrlCannotSendTheTokenElsewhere) {
  hm_test::HttpServer local;
  hm_test::HttpServer other("127.0.0.2");
  std::string seen_authorization;
  local.handle("/@127.0.0.2:" + std::to_string(other.port()) + "/hm/api/service/info",
               [&](const hm_test::HttpServer::Request& request, hm_test::HttpServer::Connection& connection) {
                 seen_authorization = request.headers.count("authorization") ? request.headers.at("authorization") : "";
                 connection.respond(404, "");
               });
  write_auth(static_cast<std::uint16_t>(local.port()), "secret");
  const std::string base =
      "http://127.0.0.1:" + std::to_string(local.port()) + "\\@127.0.0.2:" + std::to_string(other.port()) + "/hm";
  const auto run = program({"--once", "--base-url", base});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "hm-tui: client error: server returned HTTP 404: null\n");
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(seen_authorization, "Bearer secret");
}

}  // namespace
}  // namespace hm_tui::test
