#include "common/previews.hpp"
#include "common/previews/dev_server.hpp"
#include "fixture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace server::resources::test {
namespace {

using common::Json;
namespace fs = std::filesystem;

class PreviewRoutes : public ResourcesTest {
 protected:
  void SetUp() override {
    ResourcesTest::SetUp();
    workspace_ = home() / "project";
    fs::create_directories(workspace_);
  }
  // The registry is the process's: leave it empty for the next test.
  void TearDown() override { common::previews::cleanup_registered_previews(); }

  fs::path workspace_;
};

TEST_F(PreviewRoutes, TheListIsNeverCached) {
  auto empty = call("GET", "/hm/api/previews");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"previews":[],"tunnel_url":null})");
  EXPECT_EQ(empty.header("cache-control"), "no-store");

  hm_test::write_file(workspace_ / "index.html", "<p>hi</p>");
  auto made = common::previews::ensure_file(workspace_ / "index.html", workspace_, "Page");
  daemon_->tunnels()->register_tunnel(common::tunnels::TunnelProvider::Ngrok, std::nullopt);
  daemon_->tunnels()->set_url("ngrok", "https://t.example");
  auto listed = call("GET", "/hm/api/previews");
  EXPECT_EQ(listed.header("cache-control"), "no-store");
  Json body = body_of(listed);
  ASSERT_EQ(body["previews"].size(), 1u);
  const Json& preview = body["previews"][0];
  EXPECT_EQ(preview["slug"], made.slug);
  EXPECT_EQ(preview["kind"], "file");
  EXPECT_TRUE(preview["port"].is_null());
  EXPECT_EQ(preview["share_id"], made.share.share_id);
  EXPECT_EQ(body["tunnel_url"], "https://t.example");
}

TEST_F(PreviewRoutes, ClosingAServerPreviewStopsItsServerOnce) {
  hm_test::DevServer server;
  auto made = common::previews::ensure_server(server.port(), workspace_, "http.server");
  Json listed = body_of(call("GET", "/hm/api/previews"));
  ASSERT_EQ(listed["previews"].size(), 1u);
  EXPECT_EQ(listed["previews"][0]["kind"], "server");
  EXPECT_EQ(listed["previews"][0]["port"], server.port());

  auto closed = call("DELETE", "/hm/api/previews/" + made.slug);
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, "Preview " + made.slug + " closed");
  EXPECT_EQ(server.end_signal(), SIGTERM);
  EXPECT_EQ(call("GET", "/hm/api/previews").body, R"({"previews":[],"tunnel_url":null})");

  auto again = call("DELETE", "/hm/api/previews/" + made.slug);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Preview " + made.slug + " not found");
}

}  // namespace
}  // namespace server::resources::test
