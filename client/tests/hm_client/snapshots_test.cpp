// The state streams' addresses and frame readers: a frame is the whole list
// or nothing.

#include "hm_client/events/snapshots.hpp"

#include "common/json_text.hpp"
#include "hm_client/error.hpp"

#include <gtest/gtest.h>

namespace {

namespace snap = hm_client::events::snapshots;
using common::Json;

std::string decode_error_of(const common::Error& error) {
  const auto& client = dynamic_cast<const hm_client::ClientError&>(error);
  EXPECT_EQ(client.kind(), hm_client::ClientError::Kind::Decode);
  return client.reason();
}

TEST(SnapshotStreams, PathsAndTheSocketUrl) {
  EXPECT_EQ(snap::tunnels_ws().path, "/ws/tunnels");
  EXPECT_EQ(snap::channels_ws().path, "/ws/channels");
  EXPECT_EQ(snap::sessions_ws().path, "/ws/sessions");
  EXPECT_EQ(snap::agents_runtime_ws().path, "/ws/agents/runtime");
  for (const auto& spec : {snap::tunnels_ws(), snap::channels_ws(), snap::sessions_ws(), snap::agents_runtime_ws()})
    EXPECT_TRUE(spec.auth) << spec.path;
  const hm_client::endpoint::ServerEndpoint endpoint{"http://127.0.0.1:12358/hm", "a b"};
  EXPECT_EQ(endpoint.websocket_url(snap::tunnels_ws()), "ws://127.0.0.1:12358/hm/ws/tunnels?token=a%20b");
}

TEST(SnapshotStreams, AFrameThatIsNoArrayIsRefused) {
  struct Case {
    const char* frame;
    const char* found;
  };
  for (const Case& c :
       {Case{"{}", "map"}, Case{"null", "null"}, Case{"\"x\"", "string \"x\""}, Case{"true", "boolean `true`"}}) {
    const Json value = common::json_text::parse_json(c.frame);
    const std::string expected = std::string("invalid type: ") + c.found + ", expected a sequence";
    auto tunnels = snap::decode_tunnels_event(value);
    ASSERT_FALSE(tunnels.ok()) << c.frame;
    EXPECT_NE(decode_error_of(tunnels.error()).find(expected), std::string::npos)
        << c.frame << ": " << tunnels.error().what();
    EXPECT_FALSE(snap::decode_channels_event(value).ok()) << c.frame;
    EXPECT_FALSE(snap::decode_sessions_event(value).ok()) << c.frame;
    EXPECT_FALSE(snap::decode_agents_runtime_event(value).ok()) << c.frame;
  }
}

TEST(SnapshotStreams, EmptyFramesAndWholeLists) {
  const Json empty = Json::array();
  EXPECT_TRUE(snap::decode_tunnels_event(empty)->empty());
  EXPECT_TRUE(snap::decode_channels_event(empty)->empty());
  EXPECT_TRUE(snap::decode_sessions_event(empty)->empty());
  EXPECT_TRUE(snap::decode_agents_runtime_event(empty)->empty());

  auto channels = snap::decode_channels_event(common::json_text::parse_json(
      R"([{"instance_id":"testchat","kind":"testchat","version":"1.0.0","plugin_dir":null,"status":"crashed","reason":"exit 9"},)"
      R"({"kind":"web","version":null,"plugin_dir":null,"status":"running","reason":null}])"));
  ASSERT_TRUE(channels.ok()) << channels.error().what();
  ASSERT_EQ(channels->size(), 2u);
  EXPECT_EQ((*channels)[0].status, hm_client::runtime::types::ChannelStatus::Crashed);
  EXPECT_EQ((*channels)[1].instance_id, "web") << "the kind stands in for a missing id";
}

TEST(SnapshotStreams, OneBadElementRefusesTheWholeFrame) {
  const std::string good =
      R"({"session_id":"s1","tool":"codex","status":{"type":"running","tool":"codex"},"created_at":1,)"
      R"("project_path":null,"profile_id":null,"profile_label":null,"launch_target":null,"tmux_session":null})";
  const std::string missing = R"({"session_id":"s3","tool":"codex","created_at":1})";
  auto sessions =
      snap::decode_sessions_event(common::json_text::parse_json("[" + good + "," + good + "," + missing + "]"));
  ASSERT_FALSE(sessions.ok());
  EXPECT_NE(decode_error_of(sessions.error()).find("missing field `status`"), std::string::npos)
      << sessions.error().what();
}

}  // namespace
