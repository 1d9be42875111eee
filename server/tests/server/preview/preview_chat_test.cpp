// The chat beside an owner's preview, end to end: previews made by the agent
// tool (the official MCP client calling hm_mcp_preview), the scripted agent
// of tests/peers as the preview thread's host, and the npm `ws` client as
// the browser.

#include "common/channels/manager.hpp"
#include "common/previews.hpp"
#include "common/workspace/manager/bindings.hpp"
#include "server/chat/chat_client.hpp"
#include "server/mcp/link_fixture.hpp"
#include "server/streams/ws_peer.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace server::preview {
namespace {

namespace fs = std::filesystem;
namespace out = common::channels::types::output;
using common::Json;
using common::routing::RouteKey;
using hm_test::HttpClient;
using hm_test::HttpReply;
using hm_test::WsPeer;

std::string kind_of(const Json& frame) { return frame.value("kind", ""); }

class PreviewChat : public hm_test::McpProjectTest {
 protected:
  void TearDown() override { common::previews::cleanup_registered_previews(); }
  void SetUp() override {
    McpProjectTest::SetUp();
    if (IsSkipped()) return;
    hm_test::write_file(project_ / "one.md", "# One\n");
    hm_test::write_file(project_ / "two.md", "# Two\n");
    EXPECT_FALSE(call_tool("hm_mcp_register_workspace", {{"cwd", project_.string()}}).value("isError", false));
  }
  // The agent tool's preview of a file of the project; its slug.
  std::string preview(const std::string& file) {
    const auto answers = sdk_calls({Json{
        {"name", "hm_mcp_preview"}, {"arguments", {{"file", file}, {"cwd", project_.string()}, {"title", file}}}}});
    EXPECT_FALSE(answers.at(0).value("isError", false)) << answers.at(0).dump();
    for (const auto& snapshot : common::previews::list_snapshots())
      if (snapshot.title == file) return snapshot.slug;
    ADD_FAILURE() << "no preview of " << file;
    return {};
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The upgrade request a browser sends, as plain HTTP: its refusal.
  HttpReply upgrade(const std::string& slug, hm_test::Headers headers) {
    headers.insert(headers.end(), {{"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                   {"Sec-WebSocket-Version", "13"}});
    HttpClient client(port_);
    return client.request("GET", "/hm/preview/u/" + slug + "/chat", headers);
  }
  // The owner's page on this machine, with the service token.
  std::unique_ptr<WsPeer> join(const std::string& slug) {
    return std::make_unique<WsPeer>(port_, "/hm/preview/u/" + slug + "/chat?token=" + daemon_->token().value(),
                                    origin());
  }
  // Frames up to a marker the route is sent now: what else it got before.
  std::vector<Json> until_marker(WsPeer& peer, const std::string& slug) {
    running_->state()->channels->send_output(
        out::SystemText{common::workspace::manager::preview_web_route_for_slug(slug), "marker", std::nullopt});
    auto frames = hm_test::chat_frames_until(peer, [](const Json& f) { return f.value("text", "") == "marker"; });
    frames.pop_back();
    return frames;
  }
};

TEST_F(PreviewChat, OnlyTheOwnerFromAnAllowedPageOfAPreviewWithAConversation) {
  const std::string slug = preview("one.md");
  const std::string owner = "hm_owner=" + daemon_->token().value();
  struct Case {
    std::string name;
    std::string slug;
    hm_test::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"foreign origin",
       slug,
       {{"Origin", "https://elsewhere.example"}, {"Cookie", owner}},
       403,
       "Preview chat origin is not allowed."},
      {"stranger", slug, {{"X-Forwarded-For", "203.0.113.7"}}, 401, "Preview owner access is required."},
      // Every account of this machine reaches the loopback listener.
      {"loopback alone", slug, {}, 401, "Preview owner access is required."},
      {"loopback with this service's page", slug, {{"Origin", origin()}}, 401, "Preview owner access is required."},
      {"unknown",
       "no-such-preview",
       {{"X-Forwarded-For", "203.0.113.7"}, {"Cookie", owner}},
       404,
       "Preview not found or expired."},
  };
  for (const auto& c : cases) {
    const HttpReply reply = upgrade(c.slug, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.name;
  }
  // A preview whose conversation cannot be made: its workspace cannot be
  // recorded (the workspace log is no file any more).
  const fs::path elsewhere = home() / "elsewhere";
  fs::create_directories(elsewhere);
  hm_test::write_file(elsewhere / "e.md", "# e\n");
  const auto orphan = common::previews::ensure_file(elsewhere / "e.md", elsewhere, "e");
  const fs::path log = data() / "state" / "workspaces.jsonl";
  ASSERT_TRUE(fs::exists(log));
  fs::rename(log, data() / "state" / "workspaces.jsonl.kept");
  fs::create_directories(log);
  const HttpReply conflict = upgrade(orphan.slug, {{"Cookie", owner}, {"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "Preview conversation is unavailable. Recreate this Preview from the current task.");
  fs::remove(log);
  fs::rename(data() / "state" / "workspaces.jsonl.kept", log);

  // Not an upgrade at all: the server's own refusal comes before any check.
  HttpClient plain(port_);
  EXPECT_EQ(plain.request("GET", "/hm/preview/u/" + slug + "/chat", {{"Origin", "https://elsewhere.example"}}).status,
            400);
}

TEST_F(PreviewChat, BothSocketsOfAPreviewShareItsConversationAndItsRefreshes) {
  const std::string slug = preview("one.md");
  const std::string other = preview("two.md");
  ASSERT_NE(slug, other);
  auto a = join(slug);
  auto b = join(slug);
  auto elsewhere = join(other);
  // Each is registered once its handshake is over; the marker shows it.
  for (auto* peer : {a.get(), b.get()}) until_marker(*peer, slug);
  until_marker(*elsewhere, other);

  a->send("hello");
  for (WsPeer* peer : {a.get(), b.get()}) {
    const auto frames = hm_test::chat_frames_until(
        *peer, [](const Json& f) { return kind_of(f) == "turn_status" && !f["active"].get<bool>(); });
    bool chunk = false;
    for (const auto& f : frames)
      chunk = chunk || (kind_of(f) == "acp_notification" &&
                        f["payload"]["update"].value("sessionUpdate", "") == "agent_message_chunk");
    EXPECT_TRUE(chunk) << Json(frames).dump();
  }

  // A mode change is not this chat's to make; a stale permission answer is
  // told to its sender alone.
  hm_test::LogCapture logs("server::preview::chat");
  a->send(R"({"type":"set_mode","modeId":"plan"})");
  a->send(R"({"type":"permission_response","requestId":"gone-1","optionId":"allow"})");
  // The answer is handled beside the route's outputs: its event is waited for.
  const auto seen_a = hm_test::chat_frames_until(*a, [](const Json& f) { return kind_of(f) == "error"; });
  ASSERT_EQ(seen_a.size(), 1u) << Json(seen_a).dump();
  EXPECT_EQ(kind_of(seen_a[0]), "error");
  EXPECT_EQ(seen_a[0]["error"].get<std::string>().rfind("Permission response for request `gone-1` was ignored: ", 0),
            0u)
      << seen_a[0].dump();
  EXPECT_TRUE(until_marker(*b, slug).empty());
  EXPECT_TRUE(logs.contains("Preview permission response ignored"));

  // The agent refreshes the preview: its sockets hear of it, no other does.
  preview("one.md");
  const Json refresh = {{"kind", "preview_refresh"}};
  for (WsPeer* peer : {a.get(), b.get()}) EXPECT_EQ(hm_test::chat_frame_of_kind(*peer, "preview_refresh"), refresh);
  for (const auto& f : until_marker(*elsewhere, other)) EXPECT_NE(kind_of(f), "preview_refresh") << f.dump();
}

}  // namespace
}  // namespace server::preview
