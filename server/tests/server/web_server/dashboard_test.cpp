#include "server/web_server/dashboard.hpp"

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/quote.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/service.hpp"

#include <gtest/gtest.h>

namespace server::web_server {
namespace {

using hm_test::HttpClient;

class Dashboard : public hm_test::ServiceTest {};

const char* kBridgeNotFound = R"({"error":{"message":"API route not found","type":"hollowmere_bridge_error"}})";

TEST(DashboardPaths, TheModelApiPrefixes) {
  for (const char* yes : {"/hm/local-api/", "/hm/local-api/x", "/local-api/", "/hm/local-agent/a", "/local-agent/",
                          "/hm/bridge/x/y", "/bridge/"})
    EXPECT_TRUE(is_dashboard_api_path(yes)) << yes;
  for (const char* no : {"/hm/local-api", "/hm/Bridge/x", "/hm/bridge", "/hm/api/nothing-here", "/x/bridge/", ""})
    EXPECT_FALSE(is_dashboard_api_path(no)) << no;
}

TEST_F(Dashboard, TheFolderMustHoldItsPage) {
  hm_test::LogCapture log("server::web_server");
  const auto missing = home() / "missing";
  try {
    verify_web_dist(missing);
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "Web dist not found: " + common::quoted(missing));
  }
  const auto empty = home() / "empty";
  std::filesystem::create_directories(empty);
  try {
    verify_web_dist(empty);
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "index.html not found in " + common::quoted(empty));
  }
  EXPECT_NE(log.text().find("[Hollowmere] Web dist not found: " + common::quoted(missing)), std::string::npos);
  EXPECT_NE(log.text().find("[Hollowmere] index.html not found in " + common::quoted(empty)), std::string::npos);
  // Only existence counts.
  std::filesystem::create_directories(empty / "index.html");
  EXPECT_NO_THROW(verify_web_dist(empty));
}

TEST_F(Dashboard, UnroutedPathsGetThePageAndModelApiPathsTheBridgeError) {
  start();
  struct Case {
    const char* method;
    const char* target;
    bool page;
  };
  const Case cases[] = {
      {"GET", "/hm/settings/general", true},
      {"GET", "/hm/api/nothing-here", true},
      {"GET", "/hm/", true},
      {"GET", "/hm/local-api", true},
      {"GET", "/hm/Bridge/x", true},
      {"GET", "/hm/bridge/x/y", false},
      {"POST", "/hm/local-agent/a", false},
      {"GET", "/hm/local-api/p/s/t/v2/models", false},
  };
  for (const auto& c : cases) {
    auto reply = HttpClient(port_).request(c.method, c.target);
    if (c.page) {
      EXPECT_EQ(reply.status, 200) << c.target;
      EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8") << c.target;
      EXPECT_EQ(reply.body, "<!doctype html><title>dashboard</title>") << c.target;
      EXPECT_FALSE(reply.header("cache-control")) << c.target;
    } else {
      EXPECT_EQ(reply.status, 404) << c.target;
      EXPECT_EQ(reply.header("content-type"), "application/json") << c.target;
      EXPECT_EQ(reply.body, kBridgeNotFound) << c.target;
    }
  }
  // Only a page request gets the page; another method learns that nothing serves the path.
  struct Refused {
    const char* method;
    const char* target;
  };
  for (const Refused& c : {Refused{"POST", "/hm/settings"}, Refused{"DELETE", "/hm/x"}, Refused{"PUT", "/hm/api/nope"},
                           Refused{"PATCH", "/hm/"}}) {
    auto reply = HttpClient(port_).request(c.method, c.target);
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(reply.body, std::string("No route for ") + c.method + " " + c.target);
  }
  auto head = HttpClient(port_).request("HEAD", "/hm/settings");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
  // Outside "/hm/" the development-server proxy answers: with no preview
  // chosen, and for "/hm" itself, it sends the browser to the app.
  for (const char* target : {"/", "/hm"}) {
    auto reply = HttpClient(port_).request("GET", target);
    EXPECT_EQ(reply.status, 307) << target;
    EXPECT_EQ(reply.header("location"), "/hm/") << target;
  }
}

TEST_F(Dashboard, ThePageIsReadAfreshAndAFailedReadIsAnswered) {
  start();
  const auto page = web_dist_ / "index.html";
  hm_test::write_file(page, "second");
  EXPECT_EQ(HttpClient(port_).request("GET", "/hm/x").body, "second");

  hm_test::write_file(page, "bad \xff bytes");
  auto invalid = HttpClient(port_).request("GET", "/hm/x");
  EXPECT_EQ(invalid.status, 500);
  EXPECT_EQ(invalid.body, "Failed to load index.html: stream did not contain valid UTF-8");

  std::filesystem::remove(page);
  auto gone = HttpClient(port_).request("GET", "/hm/x");
  EXPECT_EQ(gone.status, 500);
  EXPECT_TRUE(gone.body.starts_with("Failed to load index.html: ")) << gone.body;
  EXPECT_EQ(gone.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(Dashboard, FilesOfTheFolderAreServedWithTheirContentType) {
  hm_test::write_file(web_dist_ / "favicon-32x32.png", "png");
  start();
  struct Case {
    const char* target;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"/hm/assets/app.js", 200, "text/javascript"},
      {"/hm/brand/logo.svg", 200, "image/svg+xml"},
      {"/hm/favicon.ico", 200, "image/x-icon"},
      {"/hm/favicon-32x32.png", 200, "image/png"},
      {"/hm/favicon-16x16.png", 404, nullptr},
      {"/hm/assets/missing.js", 404, nullptr},
      {"/hm/assets/..%2Findex.html", 404, nullptr},
      {"/hm/assets/%2E%2E/index.html", 200, "text/html; charset=utf-8"},  // the page, by the fallback
      {"/hm/assets/.%2F..%2F..%2Fsecret", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto reply = HttpClient(port_).request("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.type) {
      EXPECT_EQ(reply.header("content-type"), c.type) << c.target;
    }
  }
  EXPECT_EQ(HttpClient(port_).request("GET", "/hm/assets/app.js").body, "console.log(1)");
  EXPECT_EQ(HttpClient(port_).request("POST", "/hm/assets/app.js").status, 405);
}

TEST_F(Dashboard, APreflightIsAnsweredBeforeAnyRouteOrGuard) {
  start();
  for (const char* method : {"PATCH", "GET", "DELETE"}) {
    auto reply = HttpClient(port_).request("OPTIONS", "/hm/api/settings",
                                           {{"Origin", "https://elsewhere.example"},
                                            {"Access-Control-Request-Method", method},
                                            {"Access-Control-Request-Headers", "authorization, content-type"}});
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "*,authorization");
    EXPECT_FALSE(reply.header("access-control-allow-credentials"));
    EXPECT_FALSE(reply.header("access-control-max-age"));
    EXPECT_FALSE(reply.header("access-control-expose-headers"));
  }
  // Also outside "/hm/".
  EXPECT_EQ(HttpClient(port_).request("OPTIONS", "/x", {{"Access-Control-Request-Method", "GET"}}).status, 200);
  // An OPTIONS request that is no preflight goes on to the route and its guard.
  EXPECT_EQ(HttpClient(port_).request("OPTIONS", "/hm/api/settings").status, 401);
  // Every other answer allows any origin, refusals included.
  auto refused = HttpClient(port_).request("GET", "/hm/api/settings", {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
  EXPECT_EQ(HttpClient(port_).request("GET", "/hm/x").header("access-control-allow-origin"), "*");
}

}  // namespace
}  // namespace server::web_server
