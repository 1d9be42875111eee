// The chat socket's frames both ways and the fold of events into the chat
// state: each client message's exact text, each event read or refused with
// the reader's message, and what each event leaves in the state.

#include "hm_client/events/chat.hpp"
#include "common/json.hpp"
#include "hm_client/state/chat.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::Json;
namespace ch = hm_client::events::chat;
namespace ev = hm_client::events::chat::event;
using ch::ChatClientMessage;

std::string encode(ChatClientMessage message) { return ch::encode_chat_client_message(message).value(); }

TEST(ChatFrames, TheSocketAddressCarriesTheChannel) {
  EXPECT_EQ(ch::chat_ws_for_channel("tui").path, "/ws/chat?channel=tui");
  EXPECT_EQ(ch::chat_ws_for_channel("a b").path, "/ws/chat?channel=a%20b");
  EXPECT_EQ(ch::chat_ws_for_channel("").path, "/ws/chat?channel=");
  EXPECT_TRUE(ch::chat_ws_for_channel("tui").auth);
}

TEST(ChatFrames, ClientMessagesEncodeInTheirKeyOrder) {
  struct Case {
    ChatClientMessage message;
    std::string text;
  };
  ch::client::Message attached;
  attached.attachments.push_back({"k1", std::nullopt, std::nullopt, 5});
  ch::client::Message fresh;
  fresh.text = "x";
  fresh.session_action = ch::ChatSessionAction::New;
  fresh.session_id = "s1";
  ch::client::Message full{"hi",
                           "m",
                           "codex",
                           "",
                           ch::ChatSessionAction::Resume,
                           "s",
                           "/w",
                           "plan",
                           {{"k", "n", "text/plain", std::nullopt}}};
  const std::vector<Case> cases = {
      {{ch::client::Message{"hi"}}, R"({"type":"message","text":"hi"})"},
      {{attached}, R"({"type":"message","attachments":[{"fileKey":"k1","size":5}]})"},
      {{fresh}, R"({"type":"message","text":"x","sessionAction":"new","sessionId":"s1"})"},
      {{full},
       R"({"type":"message","text":"hi","messageId":"m","agent":"codex","profileId":"","sessionAction":"resume",)"
       R"("sessionId":"s","sessionWorkspace":"/w","permissionMode":"plan",)"
       R"("attachments":[{"fileKey":"k","name":"n","mimeType":"text/plain"}]})"},
      {{ch::client::SetMode{"plan"}}, R"({"type":"set_mode","modeId":"plan"})"},
      {{ch::client::SetConfigOption{"model", "x"}}, R"({"type":"set_config_option","configId":"model","value":"x"})"},
      {ChatClientMessage::resume_session_with_options("s1", std::nullopt, "p1", std::nullopt),
       R"({"type":"resume_session","profileId":"p1","sessionId":"s1"})"},
      {ChatClientMessage::resume_session_with_options("s1", "a", std::nullopt, "/w"),
       R"({"type":"resume_session","agent":"a","sessionId":"s1","sessionWorkspace":"/w"})"},
      {{ch::client::Cancel{}}, R"({"type":"cancel"})"},
      {{ch::client::PermissionResponse{"r1", "allow", std::nullopt}},
       R"({"type":"permission_response","requestId":"r1","optionId":"allow"})"},
      {{ch::client::PermissionResponse{"r1", std::nullopt, ch::ChatPermissionOutcome::Cancelled}},
       R"({"type":"permission_response","requestId":"r1","outcome":"cancelled"})"},
      {{ch::client::Message{"a\"\n\\"}}, R"({"type":"message","text":"a\"\n\\"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.message), c.text);
}

TEST(ChatFrames, TextThatJsonCannotCarryIsAnEncodeError) {
  auto encoded = ch::encode_chat_client_message({ch::client::Message{"bad \xff byte"}});
  ASSERT_FALSE(encoded.ok());
  const auto& error = dynamic_cast<const hm_client::ClientError&>(encoded.error());
  EXPECT_EQ(error.kind(), hm_client::ClientError::Kind::Encode);
}

TEST(ChatFrames, EventsDecodeByKind) {
  struct Case {
    std::string frame;
    std::size_t index;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"config","channel_id":"tui:1","agents":[{"id":"codex","name":"Codex","description":"d",)"
       R"("requires_profile":false}],"default_agent":"codex"})",
       0},
      {R"({"kind":"agent_ready","agent":"a","version":"1"})", 1},
      {R"({"session_id":"s","kind":"session_ready"})", 2},
      {R"({"kind":"session_info","info":null})", 3},
      {R"({"kind":"session_mode","session_mode":{"x":1}})", 4},
      {R"({"kind":"command_menu","system_commands":[],"agent_commands":5})", 5},
      {R"({"kind":"permission_request","request_id":"r","request":{}})", 6},
      {R"({"kind":"multi_agent_turn","turn":{},"agents":[1,"b"]})", 7},
      {R"({"kind":"subagent_status","agent":{}})", 8},
      {R"({"kind":"subagent_acp_notification","agent":1,"payload":2})", 9},
      {R"({"kind":"turn_status","active":true,"extra":1})", 10},
      {R"({"kind":"replay_start","session_id":"s"})", 11},
      {R"({"kind":"replay_done","session_id":"s"})", 12},
      {R"({"kind":"preview_refresh","url":"x"})", 13},
      {R"({"kind":"system_text","text":"hello"})", 14},
      {R"({"kind":"acp_notification","payload":{"update":{}}})", 15},
      {R"({"kind":"agent_install","agent":"codex","package":"p@1.0.0","state":"failed","elapsed_seconds":3,)"
       R"("text":"npm install p@1.0.0 failed: E404"})",
       16},
      {R"({"kind":"error","error":"boom"})", 17},
  };
  for (const auto& c : cases) {
    auto decoded = ch::decode_chat_event(Json::parse(c.frame));
    ASSERT_TRUE(decoded.ok()) << c.frame << ": " << decoded.error().what();
    EXPECT_EQ(decoded->index(), c.index) << c.frame;
  }
  auto turn = ch::decode_chat_event(Json::parse(R"({"kind":"turn_status","active":true,"extra":1})")).value();
  EXPECT_TRUE(std::get<ev::TurnStatus>(turn).active);
  auto config = ch::decode_chat_event(Json::parse(cases[0].frame)).value();
  EXPECT_EQ(std::get<ev::Config>(config).agents.at(0).name, "Codex");
}

TEST(ChatFrames, BadEventsAreDecodeErrorsNamingWhatIsWrong) {
  struct Case {
    std::string frame;
    std::vector<std::string> holds;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"agent_ready","agent":"a"})", {"missing field `version`"}},
      {R"({"kind":"tool_call"})",
       {"unknown variant `tool_call`", "`config`", "`agent_ready`", "`session_ready`", "`session_info`",
        "`session_mode`", "`command_menu`", "`permission_request`", "`multi_agent_turn`", "`subagent_status`",
        "`subagent_acp_notification`", "`turn_status`", "`replay_start`", "`replay_done`", "`preview_refresh`",
        "`system_text`", "`acp_notification`", "`error`"}},
      {R"({"type":"config"})", {"missing field `kind`"}},
      {R"({"kind":"error","error":null})", {"invalid type: null", "expected a string"}},
      {R"({"kind":"system_text","text":5})", {"invalid type"}},
      {R"("config")", {"invalid type", "ChatEvent"}},
      {R"(null)", {"invalid type"}},
      {R"({"kind":"Config"})", {"unknown variant `Config`"}},
  };
  for (const auto& c : cases) {
    auto decoded = ch::decode_chat_event(Json::parse(c.frame));
    ASSERT_FALSE(decoded.ok()) << c.frame;
    const auto& error = dynamic_cast<const hm_client::ClientError&>(decoded.error());
    EXPECT_EQ(error.kind(), hm_client::ClientError::Kind::Decode);
    for (const auto& part : c.holds) EXPECT_NE(error.reason().find(part), std::string::npos) << error.reason();
    if (c.frame.front() == '{') {
      EXPECT_EQ(error.reason().find(c.frame), std::string::npos) << "not the frame itself";
    }
  }
}

ch::ChatEvent event(const std::string& frame) { return ch::decode_chat_event(Json::parse(frame)).value(); }

TEST(ChatReducer, PermissionsFollowTheTurn) {
  struct Case {
    std::vector<std::string> frames;
    std::optional<std::string> pending;
    bool active;
  };
  const std::string r1 = R"({"kind":"permission_request","request_id":"r1","request":{"a":1}})";
  const std::string r2 = R"({"kind":"permission_request","request_id":"r2","request":{}})";
  const std::string on = R"({"kind":"turn_status","active":true})";
  const std::string off = R"({"kind":"turn_status","active":false})";
  const std::string boom = R"({"kind":"error","error":"boom"})";
  const std::vector<Case> cases = {
      {{on, r1, off}, std::nullopt, false},  {{on, r1, on}, "r1", true},       {{r1, r2}, "r2", false},
      {{on, r1, boom}, std::nullopt, false}, {{boom, on}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    hm_client::state::chat::ChatState state;
    for (const auto& f : c.frames) state.apply_event(event(f));
    EXPECT_EQ(state.permission_request_id, c.pending);
    EXPECT_EQ(state.pending_permission.has_value(), c.pending.has_value());
    if (state.pending_permission) {
      EXPECT_EQ(state.pending_permission->request_id, *c.pending);
    }
    EXPECT_EQ(state.turn_active, c.active);
  }
}

// The install shows while it runs and after it failed; its own success,
// the agent's readiness or the end of the turn (a cancelled start) leaves
// no running install behind.
TEST(ChatReducer, AnAdapterInstallIsKeptWhileItRunsOrFailed) {
  auto install = [](const char* state, int seconds) {
    return R"({"kind":"agent_install","agent":"codex","package":"p@1.0.0","state":")" + std::string(state) +
           R"(","elapsed_seconds":)" + std::to_string(seconds) + R"(,"text":"t"})";
  };
  const std::string ready = R"({"kind":"agent_ready","agent":"codex","version":"1"})";
  struct Case {
    std::vector<std::string> frames;
    std::optional<std::string> state;
    std::uint64_t seconds;
  };
  const std::vector<Case> cases = {
      {{install("running", 0), install("running", 4)}, "running", 4},
      {{install("running", 0), install("installed", 6)}, std::nullopt, 0},
      {{install("running", 0), install("failed", 9)}, "failed", 9},
      {{install("running", 2), ready}, std::nullopt, 0},
      {{install("failed", 9), install("running", 0)}, "running", 0},
      {{install("running", 3), R"({"kind":"turn_status","active":false})"}, std::nullopt, 0},
      {{install("running", 3), R"({"kind":"error","error":"cancelled"})"}, std::nullopt, 0},
      {{install("failed", 9), R"({"kind":"error","error":"npm install failed"})"}, "failed", 9},
  };
  for (const auto& c : cases) {
    hm_client::state::chat::ChatState state;
    for (const auto& f : c.frames) state.apply_event(event(f));
    ASSERT_EQ(state.agent_install.has_value(), c.state.has_value()) << c.frames.back();
    if (!c.state) continue;
    EXPECT_EQ(state.agent_install->state, *c.state);
    EXPECT_EQ(state.agent_install->elapsed_seconds, c.seconds);
  }
}

TEST(ChatReducer, EachKindChangesOnlyItsOwnMembers) {
  hm_client::state::chat::ChatState state;
  state.apply_event(event(R"({"kind":"config","channel_id":"tui:1","agents":[{"id":"a","name":"A","description":""},)"
                          R"({"id":"b","name":"B","description":""}],"default_agent":"a"})"));
  state.apply_event(event(R"({"kind":"config","channel_id":"tui:2","agents":[{"id":"c","name":"C","description":""}],)"
                          R"("default_agent":"c"})"));
  ASSERT_EQ(state.agents.size(), 1u);
  EXPECT_EQ(state.agents[0].id, "c");
  EXPECT_EQ(state.channel_id, "tui:2");
  state.apply_event(event(R"({"kind":"session_ready","session_id":"s1"})"));
  state.apply_event(event(R"({"kind":"agent_ready","agent":"codex","version":"1.2"})"));
  state.apply_event(event(R"({"kind":"session_mode","session_mode":{"source":"session_mode"}})"));
  state.apply_event(event(R"({"kind":"command_menu","system_commands":[1],"agent_commands":[2]})"));
  state.apply_event(event(R"({"kind":"multi_agent_turn","turn":{"id":"t"},"agents":[]})"));
  for (const char* text : {"one", "two", "three"})
    state.apply_event(event(std::string(R"({"kind":"system_text","text":")") + text + "\"}"));
  EXPECT_EQ(state.system_texts, (std::vector<std::string>{"one", "two", "three"}));
  state.apply_event(event(R"({"kind":"turn_status","active":true})"));
  state.apply_event(event(R"({"kind":"error","error":"boom"})"));
  EXPECT_EQ(state.last_error, "boom");
  EXPECT_EQ(state.session_id, "s1");

  const auto before = state;
  for (const char* frame :
       {R"({"kind":"session_info","info":{}})", R"({"kind":"replay_start","session_id":"x"})",
        R"({"kind":"replay_done","session_id":"x"})", R"({"kind":"preview_refresh"})",
        R"({"kind":"subagent_status","agent":{}})", R"({"kind":"subagent_acp_notification","agent":{},"payload":{}})",
        R"({"kind":"acp_notification","payload":{}})"}) {
    state.apply_event(event(frame));
    EXPECT_EQ(state.session_id, before.session_id) << frame;
    EXPECT_EQ(state.ready_agent, before.ready_agent) << frame;
    EXPECT_EQ(state.session_mode, before.session_mode) << frame;
    EXPECT_EQ(state.system_texts, before.system_texts) << frame;
    EXPECT_EQ(state.last_error, before.last_error) << frame;
    EXPECT_EQ(state.turn_active, before.turn_active) << frame;
    EXPECT_EQ(state.multi_agent_turn->turn, before.multi_agent_turn->turn) << frame;
    EXPECT_EQ(state.command_menu->agent_commands, before.command_menu->agent_commands) << frame;
  }
  EXPECT_EQ(state.ready_agent, (std::pair<std::string, std::string>{"codex", "1.2"}));
}

}  // namespace
