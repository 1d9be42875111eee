// Channel outputs as the chat events a socket writes, and the narrowed
// frame grammar of a chat bound to one thread.

#include "server/chat/event.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace server::web_server::ws_chat {
namespace {

namespace types = common::channels::types;
namespace out = types::output;
using common::Json;

// The route every output below carries. Its channel and chat id appear in none of the expected
// frames, so a route leaking into the wire format would fail the exact comparisons.
const common::routing::RouteKey kRoute = common::routing::RouteKey::make("web", "c1");

// Takes the two-step path, output to chat event and event to JSON text. A failed write comes back
// as `unwritable`, which is not JSON, so a test that parses the result stops there too.
std::string frame_of(types::ChannelOutput output) {
  auto frame = api_types::chat_frame(event::output_to_chat_event(std::move(output)));
  return frame ? *frame : std::string("unwritable");
}

// The frames are compared as whole strings, so the order of keys is pinned along with names and
// values: `kind` always comes first.
TEST(ChatOutputEvents, EveryOutputBecomesOneEventWithoutItsRoute) {
  // Only the notification inside the payload may reach the client. The ids, the agent and the
  // message id `m1` passed with it are absent from the expected frame, which has the same kind as
  // the one for a raw ACP output.
  types::ThreadReply reply{"wsp", "wt_1", {"claude", "p", "s1"}, {Json::parse(R"({"sessionId":"s1","update":{}})")}};
  struct Case {
    types::ChannelOutput output;
    const char* frame;
  };
  // Optional parts that are not sent leave no key behind: the trailing `nullopt` of the agent and
  // session outputs is not written as null, and the message id `m` of the system text is left out.
  const Case cases[] = {
      {out::ThreadReply{kRoute, reply, "m1"},
       R"({"kind":"acp_notification","payload":{"sessionId":"s1","update":{}}})"},
      {out::RawAcp{kRoute, Json::parse(R"({"a":1})")}, R"({"kind":"acp_notification","payload":{"a":1}})"},
      {out::SystemText{kRoute, "hi", "m"}, R"({"kind":"system_text","text":"hi"})"},
      {out::AgentReady{kRoute, "claude", "1.2", std::nullopt},
       R"({"kind":"agent_ready","agent":"claude","version":"1.2"})"},
      {out::SessionReady{kRoute, "s1", std::nullopt}, R"({"kind":"session_ready","session_id":"s1"})"},
      {out::SessionMode{kRoute, Json::parse(R"({"id":"plan"})")},
       R"({"kind":"session_mode","session_mode":{"id":"plan"}})"},
      {out::CommandMenu{kRoute, Json::array(), Json::parse("[1]")},
       R"({"kind":"command_menu","system_commands":[],"agent_commands":[1]})"},
      {out::TurnStatus{kRoute, true}, R"({"kind":"turn_status","active":true})"},
      {out::TurnStatus{kRoute, false}, R"({"kind":"turn_status","active":false})"},
      {out::PermissionRequest{kRoute, "r1", std::nullopt, Json::parse(R"({"options":[]})")},
       R"({"kind":"permission_request","request_id":"r1","request":{"options":[]}})"},
      {out::ReplayStart{kRoute, "s1"}, R"({"kind":"replay_start","session_id":"s1"})"},
      {out::ReplayDone{kRoute, "s1"}, R"({"kind":"replay_done","session_id":"s1"})"},
      {out::AgentInstall{kRoute, {"codex", "p@1.0.0", "running", 4, "npm http fetch"}},
       R"({"kind":"agent_install","agent":"codex","package":"p@1.0.0","state":"running","elapsed_seconds":4,)"
       R"("text":"npm http fetch"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_of(c.output), c.frame);

  // Compared with what `write_record` gives for the same info instead of a literal, so a new field
  // in the record needs no edit here. What is pinned is that the record sits under `info`.
  types::ChannelSessionInfo info;
  info.thread_id = "wt_1";
  info.session_id = "s1";
  const Json session = Json::parse(frame_of(out::SessionInfo{kRoute, info, std::nullopt}));
  EXPECT_EQ(session["kind"], "session_info");
  EXPECT_EQ(session["info"], types::write_record(info));

  // A default agent is enough, as these checks cover the kind and where the agent and payload are
  // placed, not the fields of the agent record.
  types::ThreadAgent agent;
  const Json status = Json::parse(frame_of(out::SubagentStatus{kRoute, agent}));
  EXPECT_EQ(status["kind"], "subagent_status");
  EXPECT_TRUE(status.contains("agent"));
  const Json note = Json::parse(frame_of(out::SubagentAcpNotification{kRoute, agent, Json::parse("{\"x\":2}")}));
  EXPECT_EQ(note["kind"], "subagent_acp_notification");
  EXPECT_EQ(note["payload"], Json::parse("{\"x\":2}"));
  const Json turn = Json::parse(frame_of(out::MultiAgentTurn{kRoute, {}, {agent}}));
  EXPECT_EQ(turn["kind"], "multi_agent_turn");
  EXPECT_EQ(turn["agents"].size(), 1u);
}

// The writer's frame is built from the shared output without converting a
// copy of it: the same bytes, and the same failure for text that is not
// UTF-8.
TEST(ChatOutputEvents, AFrameWrittenInPlaceIsTheConvertedEventsFrame) {
  types::ThreadReply reply{"wsp", "wt_1", {"claude", "p", "s1"}, {}};
  reply.payload.notification = Json::parse(
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"é \"q\" \u0001 </x> 😀"}},"n":[1,2.5,null,true,-3]})");
  // Copied before the bad byte goes in, so `reply` stays valid for the entries that must succeed.
  // The byte 0xff can occur nowhere in UTF-8.
  types::ThreadReply broken = reply;
  broken.payload.notification["update"]["content"]["text"] = std::string("bad \xff byte");
  // The smallest signed and the largest unsigned 64-bit integer, then a negative zero, whose sign
  // is easily lost. NaN has no JSON literal, so it is set on the value afterwards.
  Json odd_numbers = Json::parse(R"({"i":-9223372036854775808,"u":18446744073709551615,"f":-0.0,"g":1e300,"h":0.1})");
  odd_numbers["nan"] = std::numeric_limits<double>::quiet_NaN();
  // 0xc3 opens a two-byte sequence, but a space follows it. This puts the invalid text in a key,
  // where the failure has to be the same as for a value.
  Json broken_key = Json::object();
  broken_key[std::string("bad \xc3 key")] = 1;
  const types::ChannelOutput outputs[] = {
      // Every escape the writer makes, in a key and in a value; text that is
      // not all ASCII, in a key too; numbers at their edges; empty and
      // nested containers; payloads that are not objects.
      out::RawAcp{kRoute, Json::parse(R"({"k\"e\\y\n":"a\u0000b\u001f\b\f\n\r\t\u007f/\"\\ end"})")},
      out::RawAcp{kRoute, Json::parse(R"({"ключ":"значение","a":"ascii"})")},
      out::RawAcp{kRoute, odd_numbers},
      out::RawAcp{kRoute, Json::parse(R"({"a":{},"b":[],"c":[[],{}],"d":[{"e":null,"f":false}],"":""})")},
      out::RawAcp{kRoute, Json::parse(R"([1,"two",[3]])")},
      out::RawAcp{kRoute, Json("text")},
      out::RawAcp{kRoute, Json(42)},
      out::RawAcp{kRoute, broken_key},
      out::RawAcp{kRoute, Json{{"t", "sixteen ascii bytes, then \u00e9"}}},
      out::RawAcp{kRoute, Json{{"t", std::string("sixteen ascii bytes, then \xc3")}}},
      out::ThreadReply{kRoute, reply, "m1"},
      out::ThreadReply{kRoute, types::ThreadReply{}, std::nullopt},
      out::RawAcp{kRoute, Json::parse(R"({"z":1,"a":{"b":[]}})")},
      out::RawAcp{kRoute, Json()},
      out::SystemText{kRoute, "hi", "m"},
      out::TurnStatus{kRoute, true},
      out::ThreadReply{kRoute, broken, std::nullopt},
      out::RawAcp{kRoute, broken.payload.notification},
      // The writer is kept from frame to frame: one that failed leaves
      // nothing in the next.
      out::ThreadReply{kRoute, reply, "m1"},
  };
  for (const auto& output : outputs) {
    // The array is const, so this conversion cannot use up the output and the in-place writer
    // below gets the same value.
    const auto converted = api_types::chat_frame(event::output_to_chat_event(output));
    const auto in_place = event::output_frame(output);
    // This has to be an ASSERT: the branches below read a frame or an error from both results,
    // which is only valid when both succeeded or both failed.
    ASSERT_EQ(static_cast<bool>(in_place), static_cast<bool>(converted)) << frame_of(output);
    if (converted) EXPECT_EQ(*in_place, *converted);
    else EXPECT_STREQ(in_place.error().what(), converted.error().what());
  }
  // The loop only shows that the two paths agree. This pins the side they agree on: a bad byte
  // gives an error, not a repaired frame.
  EXPECT_FALSE(event::output_frame(out::RawAcp{kRoute, broken.payload.notification}));
}

TEST(ChatOutputEvents, IgnoredPermissionAnswerNamesRequestAndReason) {
  // Built straight from the request id and the reason, with no channel output behind it.
  auto frame = api_types::chat_frame(event::permission_response_error_event("r9", "permission request is not pending"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(
      *frame,
      R"({"kind":"error","error":"Permission response for request `r9` was ignored: permission request is not pending"})");
}

TEST(BoundChatInput, KeepsOnlyPlainMessagesCancelsAndAnswers) {
  // The frame is full of keys that would pick an agent, a profile, a new session or a mode. It is
  // still accepted as a message, and the extras are dropped instead of causing a refusal.
  auto message = bound::parse_bound_chat_input(
      kRoute, "web-user",
      R"({"type":"message","text":"hi","agent":"codex","profileId":"p","sessionAction":"new","permissionMode":"plan"})");
  ASSERT_TRUE(message);
  const auto& input = std::get<bound::bound_input::Message>(*message).input;
  const auto& envelope = std::get<types::input::Message>(input).envelope;
  EXPECT_EQ(envelope.text, "hi");
  // The frame named `codex`, yet no agent is recorded, so a client of a bound chat cannot switch
  // it. The unbound parser does put the agent here.
  EXPECT_FALSE(envelope.cli_kind);

  EXPECT_TRUE(std::holds_alternative<bound::bound_input::Cancel>(
      *bound::parse_bound_chat_input(kRoute, "web-user", R"({"type":"cancel"})")));
  EXPECT_TRUE(std::holds_alternative<bound::bound_input::PermissionResponse>(*bound::parse_bound_chat_input(
      kRoute, "web-user", R"({"type":"permission_response","requestId":"r","outcome":"cancelled"})")));
  // The first three are complete frames that the unbound grammar accepts. They would change the
  // session or its settings, so here they yield nothing, just like blank text.
  for (const char* ignored : {R"({"type":"resume_session","sessionId":"s"})", R"({"type":"set_mode","modeId":"plan"})",
                              R"({"type":"set_config_option","configId":"a","value":"b"})", "   "}) {
    EXPECT_FALSE(bound::parse_bound_chat_input(kRoute, "web-user", ignored)) << ignored;
  }
}

}  // namespace
}  // namespace server::web_server::ws_chat
