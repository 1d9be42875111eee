// The host agent's handler between a chat thread and its channels: the real
// plug-in host with a browser-chat queue and a plug-in runtime, the real
// thread manager's attachments, and the scripted agent of tests/peers as the
// peer that streams updates and asks for permissions.

#include "common/channels/bridge_handler/handler.hpp"

#include "common/channels/permission.hpp"
#include "common/channels/subagent_handler/handler.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/workspace/manager/manager.hpp"

#include "../../workspace/threads/runtime_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace hm_thread_test {
namespace {

namespace ch = common::channels;
namespace bh = ch::bridge_handler;
namespace out = ch::types::output;
namespace stdio = ch::transport_stdio::runtime;
namespace attachment = common::workspace::threads::attachment;
using ch::types::ChannelOutput;
using common::routing::ActiveTurnTarget;

const std::string kPluginKey = "tg-1";
// Served by the plug-in runtime that SetUp registers under kPluginKey, so what is sent to this
// route arrives in plugin_queue_ and not in a browser queue.
const RouteKey kPlugin = RouteKey::with_actor("telegram", kPluginKey, "chat-7", kPluginKey, std::nullopt);
const RouteKey kWeb = RouteKey::make("web", "chat-1");
const RouteKey kTui = RouteKey::make("tui", "term-1");
// Differs from "web" in case only. It is registered as an instance of its own and gets replies but
// no system texts, which pins the choice of rich routes to the exact spelling.
const RouteKey kCapitalWeb = RouteKey::make("Web", "chat-2");
// Shares the "web" instance, and so its queue, with kWeb. Only the route in an output tells the
// two apart.
const RouteKey kHidden = RouteKey::make("web", "hidden-1");

// A session update as an agent streams it. `kind` is replaced to build an echo of the user's
// message, which some handlers treat differently.
Json chunk(const std::string& text, const std::string& kind = "agent_message_chunk") {
  return Json{{"sessionId", "s-1"}, {"update", Json{{"sessionUpdate", kind}, {"content", text_blocks(text)[0]}}}};
}

// The answer of a chat that picked an option. The outer "outcome" is an object holding an
// "outcome" of its own, as the permission response requires.
Json selected(const std::string& option) {
  return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", option}}}};
}

// What one channel instance was given, in order.
struct Shown {
  std::vector<ChannelOutput> outputs;

  // Filtering by route is necessary because two routes can share one instance. Updates other than
  // agent message chunks are left out, so tool calls have to be checked through replies().
  std::vector<std::string> texts(const RouteKey& route) const {
    std::vector<std::string> got;
    for (const auto& o : outputs)
      if (const auto* r = std::get_if<out::ThreadReply>(&o); r && r->route == route) {
        const Json& update = r->reply.payload.notification["update"];
        if (update.value("sessionUpdate", "") == "agent_message_chunk") got.push_back(update["content"]["text"]);
      }
    return got;
  }
  std::vector<std::string> system_texts() const {
    std::vector<std::string> got;
    for (const auto& o : outputs)
      if (const auto* t = std::get_if<out::SystemText>(&o)) got.push_back(t->text);
    return got;
  }
  std::vector<out::ThreadReply> replies() const {
    std::vector<out::ThreadReply> got;
    for (const auto& o : outputs)
      if (const auto* r = std::get_if<out::ThreadReply>(&o)) got.push_back(*r);
    return got;
  }
};

// Stands in for a registered MCP server. The tests compare only the pointer the handler gives
// back, so the echo is just enough to satisfy the interface.
class EchoMcpServer : public common::agent::runtime::AcpMcpServer {
 public:
  asio::awaitable<Json> call(std::string method, std::optional<Json>) override { co_return Json(method); }
};

// Puts a real plug-in host and thread manager around the handler, with a queue at the far end of
// each channel. Tests attach routes, drive the handler directly or through the scripted agent, and
// read what arrived with shown(). The queues are emptied into seen_, so each look at an instance
// covers the whole test so far.
class ChannelBridgeHandlerTest : public RuntimeFixture<Threads> {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    // A skip in the base class returns only from the base's own SetUp, so it has to be checked
    // here before building on a fixture that is not ready.
    if (IsSkipped()) return;
    auto [input_tx, input_rx] = common::sync::channel<ch::types::ChannelInput>();
    // The tests do not read the inputs; the receiver is kept so that the host's sender has a
    // living other end for the whole test.
    inputs_.emplace(std::move(input_rx));
    host.emplace(ch::plugin_host::PluginHost::create(tasks, input_tx));
    // Each key gets a queue of its own, so an output delivered to "Web" cannot be mistaken for one
    // delivered to "web".
    for (const std::string key : {"web", "tui", "Web"}) {
      auto [tx, rx] = ch::transport_websocket::WebChannelManager::sender();
      host->register_websocket_plugin(key, tx);
      browser_.emplace(key, std::move(rx));
    }
    auto [runtime, queue] = ch::plugin_host::StdioPluginRuntime::create(kPluginKey);
    // The host gets a copy of the shared pointer before the original moves into the member on the
    // next line; the order matters.
    host->replace_stdio_runtime(kPluginKey, runtime);
    plugin_runtime_ = std::move(runtime);
    plugin_queue_.emplace(std::move(queue));
    manager = common::workspace::manager::WorkspaceThreadManager::new_default(tasks, {home() / "manager-state", {}});
  }
  void TearDown() override {
    // Both were created on the fixture's tasks, so they go before the base class tears down. A
    // test that has already dropped the manager is fine, since resetting an empty pointer does
    // nothing.
    manager.reset();
    host.reset();
    RuntimeFixture::TearDown();
  }

  // `turn` is taken by value, but copies of an ActiveTurnTarget share one slot: a target installed
  // on the test's copy is visible to the handler. The handler does not keep the manager alive,
  // which the test that resets it relies on.
  std::shared_ptr<bh::ChannelBridgeHandler> handler_for(const model::WorkspaceThread& thread, ActiveTurnTarget turn,
                                                        std::shared_ptr<bh::StartupReplayCapture> capture = nullptr) {
    return bh::ChannelBridgeHandler::for_thread_with_capture(*host, manager, thread.workspace_id, thread.id,
                                                             thread.host_binding, std::move(turn), std::move(capture));
  }

  void attach(const model::WorkspaceThread& thread, const RouteKey& route,
              attachment::RouteAttachmentVisibility visibility = attachment::RouteAttachmentVisibility::Visible) {
    // Goes straight to the attachment store, past the manager's own operations. A later event for
    // the same route replaces the earlier one, which is how the tests below hide a route or move
    // it to another thread.
    auto event = attachment::RouteAttachmentEvent::attached(route, thread.workspace_id, thread.id);
    std::get<attachment::RouteAttachmentEvent::Attached>(event.body).visibility = visibility;
    call(manager->attachment_store().append(std::move(event)));
  }

  static Json one_option_request() {
    return Json::parse(R"({"sessionId":"s-1","toolCall":{"toolCallId":"c"},
      "options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]})");
  }
  // An empty option list is the method-not-found error, not a question.
  void expect_refused_without_options(common::agent::runtime::AgentClientHandler& handler, Json request) {
    // `request` is a copy, so emptying its options leaves the caller's request usable.
    request["options"] = Json::array();
    try {
      call(handler.request_permission(request));
      // Reached only if the call returned an answer; the throw expected here skips it.
      ADD_FAILURE() << "an empty option list is answered with an error";
    } catch (const tr::RpcError& error) {
      // -32601 is JSON-RPC's code for an unknown method.
      EXPECT_EQ(error.code(), -32601);
      EXPECT_EQ(error.rpc_message(), "Method not found");
    }
  }

  // Everything each instance got so far, once the host has routed what was
  // sent before.
  Shown shown(const std::string& key) {
    // The order counts: first wait until the host has caught up, then empty the queues, then copy.
    // Without the flush, a check that nothing was shown could pass simply because the output was
    // still on its way.
    call(flush());
    collect();
    return Shown{seen_[key]};
  }
  // The next permission request the plug-in was shown.
  std::optional<out::PermissionRequest> plugin_permission_request() {
    std::optional<out::PermissionRequest> found;
    // Polled, because the request comes from a turn still running in the background. shown() would
    // look once, possibly too early. With several requests in seen_, the last one wins.
    eventually([&] {
      collect();
      for (const auto& o : seen_[kPluginKey])
        if (const auto* p = std::get_if<out::PermissionRequest>(&o)) found = *p;
      return found.has_value();
    });
    return found;
  }

  std::optional<ch::plugin_host::PluginHost> host;
  std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager;

 private:
  asio::awaitable<void> flush() {
    // Answers a request that does not exist, for an instance that does not exist, so it disturbs
    // nothing and its result is dropped. Its use is the round trip: the host handles it after the
    // outputs queued before it.
    auto op = host->respond_permission(std::string("-"), std::string("-"), Json::object());
    auto ignored = co_await std::move(op);
    (void)ignored;
  }
  // Moves what has arrived so far into seen_, in order of arrival for each instance. From the
  // plug-in's queue only outputs are kept; other bridge messages are taken out and dropped.
  void collect() {
    for (auto& [key, rx] : browser_)
      for (auto& o : rx.take_ready(1000)) seen_[key].push_back(std::move(o));
    for (auto& message : plugin_queue_->take_ready(1000))
      if (auto* o = std::get_if<stdio::bridge_message::Output>(&message))
        seen_[kPluginKey].push_back(std::move(o->output));
  }

  std::optional<common::sync::Receiver<ch::types::ChannelInput>> inputs_;
  std::map<std::string, common::sync::Receiver<ChannelOutput>> browser_;
  std::shared_ptr<ch::plugin_host::StdioPluginRuntime> plugin_runtime_;
  std::optional<common::sync::Receiver<stdio::StdioBridgeMessage>> plugin_queue_;
  // The queues can be read only once, so this holds everything taken from them and lets a test
  // call shown() repeatedly, as the permission test does for "web".
  std::map<std::string, std::vector<ChannelOutput>> seen_;
};

// ---- with the scripted agent streaming the host's reply ----

TEST_F(ChannelBridgeHandlerTest, AnEnvelopeSplitOverChunksNeverReachesTheChat) {
  hm_test::LogCapture log("common::channels::bridge_handler");
  // The cut falls inside the opening tag, so neither chunk contains it whole and only a filter
  // that remembers the first chunk's tail can recognise it.
  scripted_args = {"--prompt=chunk:Done. <hm-agent-,chunk:protocol>{\"kind\":\"assignment\"}</hm-agent-protocol>"};
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  attach(thread, kWeb);
  // Attached so that the missing system text further down says something about this kind of route
  // and not about a route nobody serves.
  attach(thread, kPlugin);
  auto rt = runtime(thread);
  // Built on the runtime's own turn slot, which the prompt fills with its target. That is where
  // the "m-1" in the reply comes from.
  auto handler = handler_for(thread, rt->active_turn());
  auto answer = call(rt->prompt(text_blocks("go"), ChannelTarget{kWeb, "m-1"}, handler));
  ASSERT_TRUE(answer.ok()) << rpc_text(answer);

  Shown web = shown("web");
  EXPECT_EQ(web.texts(kWeb), std::vector<std::string>{"Done. "});
  // The closed envelope is handed on; what is wrong with it is told to the
  // browser chat only.
  EXPECT_EQ(web.system_texts(), std::vector<std::string>{"Subagent assignment ignored: hm-agent-protocol payload "
                                                         "missing string field `protocol`"});
  EXPECT_TRUE(shown(kPluginKey).system_texts().empty());
  auto replies = web.replies();
  // Two chunks came in but one reply goes out: after "Done. " the second chunk has nothing left to
  // show, and no empty reply is sent for it.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].reply_to, "m-1");
  // Written out as a record so that the field names the chat receives are checked too. "new-1" is
  // the session id of the scripted agent, here both in the agent part and in the untouched
  // notification.
  const Json frame = ch::types::write_record(replies[0].reply);
  EXPECT_EQ(frame["workspaceId"], "ws_test");
  EXPECT_EQ(frame["threadId"], thread.id.text());
  EXPECT_EQ(frame["agent"], (Json{{"id", "claude"}, {"sessionId", "new-1"}}));
  EXPECT_EQ(frame["payload"]["notification"]["sessionId"], "new-1");
}

// One message that ends in the middle of a tag or an envelope. `texts` is what each attached route
// must show, and `system_texts` what the browser chat alone must be told.
struct EndOfMessageCase {
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
  // object's raw bytes.
  friend void PrintTo(const EndOfMessageCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string prompt;
  std::vector<std::string> texts;
  std::vector<std::string> system_texts;
};

class ChannelBridgeHandlerEndOfMessage : public ChannelBridgeHandlerTest,
                                         public ::testing::WithParamInterface<EndOfMessageCase> {};

// In the first case "Look " goes out with its chunk, while "<hm-" might still become a tag. Only
// the end of the turn settles that, so it follows as a second text.
TEST_P(ChannelBridgeHandlerEndOfMessage, HeldBackTextAndBrokenEnvelopesShowOnceTheTurnEnds) {
  const auto& c = GetParam();
  scripted_args = {"--prompt=" + c.prompt};
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  attach(thread, kWeb);
  attach(thread, kPlugin);
  auto rt = runtime(thread);
  auto answer =
      call(rt->prompt(text_blocks("go"), ChannelTarget{kPlugin, "m-3"}, handler_for(thread, rt->active_turn())));
  ASSERT_TRUE(answer.ok()) << rpc_text(answer);

  Shown web = shown("web");
  Shown plugin = shown(kPluginKey);
  EXPECT_EQ(web.texts(kWeb), c.texts);
  EXPECT_EQ(plugin.texts(kPlugin), c.texts);
  EXPECT_EQ(web.system_texts(), c.system_texts);
  EXPECT_TRUE(plugin.system_texts().empty()) << "system texts are for rich routes only";
  for (const auto& reply : plugin.replies()) EXPECT_EQ(reply.reply_to, "m-3");
  for (const auto& reply : web.replies()) EXPECT_EQ(reply.reply_to, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelBridgeHandlerEndOfMessage,
    ::testing::Values(EndOfMessageCase{"held_back_tag_start", "chunk:Look <hm-", {"Look ", "<hm-"}, {}},
                      EndOfMessageCase{"unclosed_envelope",
                                       "chunk:Assigning <hm-agent-protocol>{\"kind\":\"assignment\"",
                                       {"Assigning "},
                                       {"Subagent assignment ignored: hm-agent-protocol envelope was opened but "
                                        "not closed"}}),
    [](const auto& info) { return info.param.name; });

// ---- permission requests of the scripted agent ----

struct PermissionCase {
  friend void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::optional<Json> answer;  // none: the turn is cancelled instead
  Json agent_gets;
};

class ChannelBridgeHandlerPermission : public ChannelBridgeHandlerTest,
                                       public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(ChannelBridgeHandlerPermission, TheRunningTurnsChatAnswersTheAgent) {
  const auto& c = GetParam();
  scripted_args = {"--prompt=permission"};
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  attach(thread, kWeb);
  attach(thread, kPlugin);
  auto rt = runtime(thread);
  // Begun and not awaited: the prompt cannot finish before its permission request is answered
  // below, so waiting here would block for good.
  auto turn =
      begin(rt->prompt(text_blocks("write"), ChannelTarget{kPlugin, "m-9"}, handler_for(thread, rt->active_turn())));

  auto shown_request = plugin_permission_request();
  ASSERT_TRUE(shown_request);
  EXPECT_EQ(shown_request->route, kPlugin);
  EXPECT_EQ(shown_request->reply_to, "m-9");
  const Json sent = Json::parse(R"({"sessionId":"new-1",
    "toolCall":{"toolCallId":"call-1","title":"Write notes.txt","kind":"edit","status":"pending"},
    "options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},
               {"optionId":"reject","name":"Reject","kind":"reject_once"}]})");
  // Compared as a whole, so an added member would fail the test too. A subagent's request, by
  // contrast, does carry one.
  EXPECT_EQ(shown_request->request, sent) << "the request as the agent sent it";
  if (c.answer) {
    // The request id shown with the question ties the answer to the waiting request. Answering is
    // accepted even for an option that was not offered; the agent then gets the cancelled response
    // in its place.
    auto answered = call(host->respond_permission(kPluginKey, shown_request->request_id, *c.answer));
    EXPECT_TRUE(answered.ok()) << answered.error().what();
  } else {
    auto cancelled = call(rt->cancel());
    EXPECT_TRUE(cancelled.ok()) << rpc_text(cancelled);
  }
  // Waits for the whole turn, after which the agent has recorded the answer it got.
  auto result = *turn.get();
  ASSERT_TRUE(result.ok()) << rpc_text(result);
  auto asked = record(0).event("permission");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["result"], c.agent_gets);
  // Without this, the loop below would also pass if the browser chat had received nothing at all.
  EXPECT_TRUE(shown("web").outputs.size() > 0);
  for (const auto& o : shown("web").outputs)
    EXPECT_FALSE(std::holds_alternative<out::PermissionRequest>(o)) << "only the running turn's chat is asked";
}

// An answer naming "delete-everything" reaches the agent as a cancellation, the same as when the
// turn itself is cancelled while the question is open.
INSTANTIATE_TEST_SUITE_P(Cases, ChannelBridgeHandlerPermission,
                         ::testing::Values(PermissionCase{"offered_option", selected("allow"), selected("allow")},
                                           PermissionCase{"option_not_offered", selected("delete-everything"),
                                                          ch::permission::cancelled_response()},
                                           PermissionCase{"turn_cancelled_while_waiting", std::nullopt,
                                                          ch::permission::cancelled_response()}),
                         [](const auto& info) { return info.param.name; });

// ---- the handler alone ----

TEST_F(ChannelBridgeHandlerTest, PermissionWithoutOptionsOrWithoutARunningTurnShowsNothing) {
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  attach(thread, kPlugin);
  // No target is installed, so there is no chat to ask, and the request is answered as cancelled
  // although the plug-in's route is attached.
  ActiveTurnTarget idle;
  auto handler = handler_for(thread, idle);
  Json request = one_option_request();
  EXPECT_EQ(call(handler->request_permission(request)), ch::permission::cancelled_response());

  // The target stays installed for as long as the guard lives. It is set here so that the refusal
  // below comes from the empty option list and not from the missing turn.
  auto guard = idle.install(ChannelTarget{kPlugin, "m-1"});
  expect_refused_without_options(*handler, request);
  for (const auto& o : shown(kPluginKey).outputs) EXPECT_FALSE(std::holds_alternative<out::PermissionRequest>(o));
}

// Covers five routes on four instances. Three updates go out, and each instance must get them
// unchanged, while the system text reaches the rich routes only.
TEST_F(ChannelBridgeHandlerTest, RepliesReachEveryAttachedRouteAndAnUnattachedRunningRouteLast) {
  hm_test::LogCapture log("common::channels::bridge_handler");
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  for (const auto& route : {kWeb, kTui, kCapitalWeb, kPlugin}) attach(thread, route);
  // A hidden attachment is not served as an attached route. Whatever kHidden gets, it gets because
  // the running turn belongs to it.
  attach(thread, kHidden, attachment::RouteAttachmentVisibility::Hidden);
  ActiveTurnTarget turn;
  auto guard = turn.install(ChannelTarget{kHidden, "m-2"});
  auto handler = handler_for(thread, turn);

  const Json tool_call = Json::parse(R"({"sessionId":"s-1","update":{"sessionUpdate":"tool_call","toolCallId":"t"}})");
  // An update without a kind must still be passed on; only the log line shows a placeholder for
  // it.
  const Json kindless = Json::parse(R"({"sessionId":"s-1","update":{"content":{"type":"text","text":"x"}}})");
  for (const auto& update : {chunk("echo", "user_message_chunk"), tool_call, kindless})
    call(handler->session_notification(update));
  call(handler->send_system_text("note"));
  EXPECT_TRUE(log.contains("[ChannelBridgeHandler] session_notification thread=" + thread.id.text() +
                           " session=s-1 kind=<none>"));

  // The plug-in key goes in as c_str() because a braced list in a range-for needs one element
  // type, here const char*. Each entry then becomes a std::string again.
  for (const std::string key : {"web", "tui", "Web", kPluginKey.c_str()}) {
    Shown got = shown(key);
    std::vector<Json> payloads;
    for (const auto& r : got.replies()) payloads.push_back(r.reply.payload.notification);
    std::vector<Json> expected;
    // The hidden route shares the browser-chat instance.
    for (int copies = key == "web" ? 2 : 1; copies > 0; --copies)
      for (const auto& update : {chunk("echo", "user_message_chunk"), tool_call, kindless}) expected.push_back(update);
    // Sorted on both sides, so this compares only which payloads came and how often. Their order
    // is checked for the browser chat at the end.
    std::sort(payloads.begin(), payloads.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(payloads, expected) << key << ": every update, unchanged";
    // "Web" and the plug-in are not rich and get no note. The "web" instance gets it once,
    // although two of its routes received replies.
    const bool rich = key == "web" || key == "tui";
    EXPECT_EQ(got.system_texts(), rich ? std::vector<std::string>{"note"} : std::vector<std::string>{}) << key;
  }
  // Per update, the running route comes after the attached ones.
  auto web = shown("web").replies();
  ASSERT_EQ(web.size(), 6u);
  // Even places belong to kWeb and odd ones to kHidden: the first update is at 0 and 1, the second
  // at 2 and 3, the third at 4 and 5. Only the running route refers to the message it answers.
  for (std::size_t i = 0; i < web.size(); ++i) {
    EXPECT_EQ(web[i].route, i % 2 == 0 ? kWeb : kHidden);
    EXPECT_EQ(web[i].reply_to, i % 2 == 0 ? std::nullopt : std::optional<std::string>("m-2"));
  }
}

TEST_F(ChannelBridgeHandlerTest, WithTheManagerGoneOnlyTheRunningRouteIsServedAndNoMcpServerIsOffered) {
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  attach(thread, kWeb);
  ActiveTurnTarget turn;
  auto guard = turn.install(ChannelTarget{kPlugin, "m-5"});
  auto handler = handler_for(thread, turn);
  EXPECT_EQ(handler->mcp_server(), nullptr) << "none registered yet";
  auto server = std::make_shared<EchoMcpServer>();
  manager->set_mcp_over_acp(server);
  // The handler was made before the server was registered, so it must ask the manager at each call
  // and not keep an answer from its creation.
  EXPECT_EQ(handler->mcp_server(), server);

  // The test held the owning pointer; the handler has to notice that the manager is gone instead
  // of keeping it alive.
  manager.reset();
  EXPECT_EQ(handler->mcp_server(), nullptr);
  call(handler->session_notification(chunk("still here")));
  // The attached routes are known through the manager and vanish with it. The running route comes
  // from the turn slot, so the plug-in is still served.
  EXPECT_TRUE(shown("web").outputs.empty());
  EXPECT_EQ(shown(kPluginKey).texts(kPlugin), std::vector<std::string>{"still here"});
}

// How an adapter's install goes reaches the browser-chat and terminal
// routes as it is, also while a start-up capture holds the agent's replies;
// a chat platform's route hears nothing of it.
TEST_F(ChannelBridgeHandlerTest, AnAdapterInstallGoesToTheRichRoutesAsItIs) {
  using namespace std::chrono_literals;
  auto thread = new_thread(model::HostBinding{"codex", std::nullopt});
  for (const auto& route : {kWeb, kTui, kPlugin}) attach(thread, route);
  // The capture is never finished in this test, so any output that obeyed it would not arrive at
  // all.
  auto capture = std::make_shared<bh::StartupReplayCapture>();
  auto handler = handler_for(thread, ActiveTurnTarget{}, capture);
  using State = common::agent::runtime::AdapterInstall::State;
  // The elapsed time goes out as a whole number of seconds and the state as a word: 4s and Running
  // become 4 and "running".
  call(handler->adapter_install({"codex", "@agentclientprotocol/codex-acp@1.0.0", State::Running, 4s, "npm http"}));
  call(handler->adapter_install({"codex", "@agentclientprotocol/codex-acp@1.0.0", State::Failed, 9s, "E404"}));
  for (const std::string key : {"web", "tui", kPluginKey.c_str()}) {
    std::vector<hm_records::chat_event::AgentInstall> got;
    for (const auto& o : shown(key).outputs)
      if (const auto* install = std::get_if<out::AgentInstall>(&o)) got.push_back(install->install);
    // The plug-in's route is attached like the others, so an empty list shows that it was left out
    // by its kind.
    if (key == kPluginKey) {
      EXPECT_TRUE(got.empty()) << key;
      continue;
    }
    EXPECT_EQ(got, (std::vector<hm_records::chat_event::AgentInstall>{
                       {"codex", "@agentclientprotocol/codex-acp@1.0.0", "running", 4, "npm http"},
                       {"codex", "@agentclientprotocol/codex-acp@1.0.0", "failed", 9, "E404"}}))
        << key;
  }
}

TEST_F(ChannelBridgeHandlerTest, AStartUpCaptureKeepsFramesUntilFinishedThenTheyGoLive) {
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  attach(thread, kWeb);
  auto capture = std::make_shared<bh::StartupReplayCapture>();
  auto handler = handler_for(thread, ActiveTurnTarget{}, capture);
  call(handler->session_notification(chunk("history <hm")));
  // Ends the message, which releases "<hm". That text must go into the capture like the chunk
  // before it, not straight to the chat.
  call(handler->prompt_finished(false));
  EXPECT_TRUE(shown("web").outputs.empty());

  // finish() hands over the captured frames and ends the capture at the same time, so a second
  // call finds nothing and later updates go to the routes directly.
  auto frames = capture->finish();
  std::vector<std::string> texts;
  for (const auto& f : frames) texts.push_back(f.payload.notification["update"]["content"]["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"history ", "<hm"})) << "held-back text is captured too";
  EXPECT_TRUE(capture->finish().empty());
  call(handler->session_notification(chunk("live")));
  EXPECT_EQ(shown("web").texts(kWeb), std::vector<std::string>{"live"});
}

// A route's attachment changing between two streamed chunks: the chunk after
// the change goes where the attachments say then, although the handler keeps
// the routes it read for the chunk before.
enum class AttachmentChange { Attach, Detach, Hide, MoveToAnotherThread, AttachAnotherRoute };

// `tui_texts` lists what the terminal route shows over the whole test: "before" if it was attached
// at the first chunk, "after" if it still is, or has become so, at the second.
struct AttachmentChangeCase {
  const char* name;
  AttachmentChange change;
  bool attached_before;
  std::vector<std::string> tui_texts;
  friend void PrintTo(const AttachmentChangeCase& c, std::ostream* os) { *os << c.name; }
};

class ChannelBridgeHandlerAttachmentChange : public ChannelBridgeHandlerTest,
                                             public ::testing::WithParamInterface<AttachmentChangeCase> {};

TEST_P(ChannelBridgeHandlerAttachmentChange, TheNextChunkFollowsTheChange) {
  const auto& param = GetParam();
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  auto other = new_thread(model::HostBinding{"claude", std::nullopt});
  // Stays attached throughout as a control: whatever happens to the other routes, it must get both
  // chunks.
  attach(thread, kPlugin);
  if (param.attached_before) attach(thread, kTui);
  auto handler = handler_for(thread, ActiveTurnTarget{});
  // Makes the handler read the routes and keep them. Without this first chunk there would be
  // nothing outdated for the change to expose.
  call(handler->session_notification(chunk("before")));
  switch (param.change) {
    case AttachmentChange::Attach:
      attach(thread, kTui);
      break;
    case AttachmentChange::Detach:
      // The store reports whether there was an attachment to remove, so true also confirms that
      // the route was attached.
      EXPECT_TRUE(call(manager->attachment_store().detach_attached(kTui)));
      break;
    case AttachmentChange::Hide:
      attach(thread, kTui, attachment::RouteAttachmentVisibility::Hidden);
      break;
    case AttachmentChange::MoveToAnotherThread:
      // There is no detach from the first thread: a route belongs to one thread at a time, so
      // attaching it elsewhere has to end its replies here.
      attach(other, kTui);
      break;
    case AttachmentChange::AttachAnotherRoute:
      // Changes the thread's set of routes without touching the terminal's, which must still
      // receive the second chunk.
      attach(thread, kWeb);
      break;
  }
  call(handler->session_notification(chunk("after")));
  EXPECT_EQ(shown("tui").texts(kTui), param.tui_texts);
  EXPECT_EQ(shown(kPluginKey).texts(kPlugin), (std::vector<std::string>{"before", "after"})) << "unchanged route";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelBridgeHandlerAttachmentChange,
    ::testing::Values(
        AttachmentChangeCase{"Attached", AttachmentChange::Attach, false, {"after"}},
        AttachmentChangeCase{"Detached", AttachmentChange::Detach, true, {"before"}},
        AttachmentChangeCase{"Hidden", AttachmentChange::Hide, true, {"before"}},
        AttachmentChangeCase{"MovedToAnotherThread", AttachmentChange::MoveToAnotherThread, true, {"before"}},
        AttachmentChangeCase{"AnotherRouteAttached", AttachmentChange::AttachAnotherRoute, true, {"before", "after"}}),
    [](const ::testing::TestParamInfo<AttachmentChangeCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelBridgeHandlerTest, AnEnvelopeOfAnUnfinishedTurnIsIgnoredButHeldTextStillShows) {
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  attach(thread, kWeb);
  auto handler = handler_for(thread, ActiveTurnTarget{});
  // The envelope opens here and is not closed before the turn ends. With a turn that finished
  // properly this would bring the "opened but not closed" system text.
  call(handler->session_notification(chunk("Partial <hm-agent-protocol>{")));
  call(handler->prompt_finished(false));
  // Shows that the filter was reset between turns. If the envelope were still open, "Next " would
  // be swallowed as part of it.
  call(handler->session_notification(chunk("Next <hm-age")));
  call(handler->prompt_finished(false));
  Shown web = shown("web");
  EXPECT_EQ(web.texts(kWeb), (std::vector<std::string>{"Partial ", "Next ", "<hm-age"}));
  EXPECT_TRUE(web.system_texts().empty());
}

// ---- a subagent's handler ----

class SubagentBridgeHandlerTest : public ChannelBridgeHandlerTest {
 protected:
  const model::ThreadAgent& helper() const { return helper_; }
  // Each call makes a new tracker and keeps it in the fixture, so that a test can ask it for the
  // verdict on the report the handler passed on.
  std::shared_ptr<ch::subagent_handler::SubagentBridgeHandler> subagent_handler_for(
      const model::WorkspaceThread& thread, ActiveTurnTarget turn = {}) {
    tracker = ch::subagent_handler::SubagentReportTracker::create(helper());
    return ch::subagent_handler::SubagentBridgeHandler::for_thread(*host, manager, thread.id, helper(), std::move(turn),
                                                                   tracker);
  }
  // What one instance showed of the subagent, as texts or update kinds.
  std::vector<std::string> subagent_shown(const std::string& key) {
    std::vector<std::string> got;
    for (const auto& o : shown(key).outputs)
      if (const auto* n = std::get_if<out::SubagentAcpNotification>(&o)) {
        // Every notification must name its subagent, since that is what sets it apart from the
        // host agent's own replies.
        EXPECT_EQ(n->agent, helper());
        const Json& update = n->payload["update"];
        // An update without content, such as a tool call, is listed by its kind, so texts and
        // other activity can be compared in one ordered list.
        got.push_back(update.contains("content") ? update["content"].value("text", "")
                                                 : update.value("sessionUpdate", ""));
      }
    return got;
  }
  std::shared_ptr<ch::subagent_handler::SubagentReportTracker> tracker;

 private:
  // The ids "agent-1" and "mat_1" appear again in the report and in the marked permission request
  // below; change them together.
  const model::ThreadAgent helper_ =
      model::ThreadAgent::ready(model::ThreadAgentId::from("agent-1"), model::MultiAgentTurnId::from("mat_1"), "Helper",
                                "claude", std::nullopt, "hm/subagents/a1/helper-1", "/w/helper-1", std::nullopt);
};

TEST_F(SubagentBridgeHandlerTest, ActivityShowsOnBrowserAndTerminalRoutesOnlyAndTheReportNever) {
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  for (const auto& route : {kWeb, kTui, kPlugin}) attach(thread, route);
  auto handler = subagent_handler_for(thread);
  const Json report = {{"protocol", "hm-agent-protocol"}, {"kind", "report"},      {"turn_id", "mat_1"},
                       {"from_agent_id", "agent-1"},      {"status", "completed"}, {"summary", "ok"}};
  const Json tool_call = Json::parse(R"({"sessionId":"s-1","update":{"sessionUpdate":"tool_call","toolCallId":"t"}})");
  // The assignment echoed back as a user message. It is missing from the expected list, so a
  // subagent's handler drops what the host's handler would pass on.
  call(handler->session_notification(chunk("assigned", "user_message_chunk")));
  call(handler->session_notification(chunk("Done. <hm-agent-protocol>" + report.dump())));
  // Arrives while the envelope is still open. It must be shown at once and must not disturb the
  // text collected for the envelope, whose closing tag comes only in the next chunk.
  call(handler->session_notification(tool_call));
  call(handler->session_notification(chunk("</hm-agent-protocol>")));
  // The turn finished properly, so the collected envelope counts and reaches the tracker as the
  // subagent's report.
  call(handler->prompt_finished(true));
  auto verdict = call(tracker->validate_completion());
  EXPECT_TRUE(std::holds_alternative<tr::SubagentCompletionResult>(verdict));
  // Held-back bytes of a message come at its end as one chunk.
  call(handler->session_notification(chunk("tail <hm")));
  call(handler->prompt_finished(false));

  // Neither the assignment nor any part of the report appears. "tail " and "<hm" are two entries
  // because the held-back bytes come out only when the message ends.
  const std::vector<std::string> expected{"Done. ", "tool_call", "tail ", "<hm"};
  EXPECT_EQ(subagent_shown("web"), expected);
  EXPECT_EQ(subagent_shown("tui"), expected);
  EXPECT_TRUE(subagent_shown(kPluginKey).empty()) << "a plug-in chat never shows subagents";

  manager.reset();
  EXPECT_EQ(handler->mcp_server(), nullptr);
  // No turn is running and the attachments went with the manager, so there is no route left to
  // show this on.
  call(handler->session_notification(chunk("later")));
  EXPECT_EQ(subagent_shown("web"), expected) << "nothing more once the manager is gone";
}

TEST_F(SubagentBridgeHandlerTest, PermissionsGoToTheHostTurnMarkedWithTheSubagent) {
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  attach(thread, kPlugin);
  ActiveTurnTarget slot;
  auto handler = subagent_handler_for(thread, slot);
  Json request = one_option_request();
  // No prompt of the subagent runs (always so in a replay).
  EXPECT_EQ(call(handler->request_permission(request)), ch::permission::cancelled_response());

  // Installed after the handler was made. The handler sees it because its copy of the slot shares
  // state with this one.
  auto guard = slot.install(ChannelTarget{kPlugin, "m-4"});
  // Begun and not awaited, because the answer is given only further down, after the plug-in has
  // been shown the question.
  auto asked = begin(handler->request_permission(request));
  auto shown_request = plugin_permission_request();
  ASSERT_TRUE(shown_request);
  // The member added to the request lets the chat say who is asking. The route and message are
  // those of the installed turn, as the subagent has no chat of its own.
  EXPECT_EQ(shown_request->request["subagent"], (Json{{"id", "agent-1"}, {"name", "Helper"}, {"turn_id", "mat_1"}}));
  auto answered = call(host->respond_permission(kPluginKey, shown_request->request_id, selected("allow")));
  EXPECT_TRUE(answered.ok()) << answered.error().what();
  EXPECT_EQ(*asked.get(), selected("allow"));

  // The target is still installed, so the refusal is due to the empty option list alone, just as
  // for the host agent's handler.
  expect_refused_without_options(*handler, request);
}

}  // namespace

}  // namespace hm_thread_test
