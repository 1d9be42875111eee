// The test chat plug-in of tests/peers (the ACP SDK's client side on node)
// under a supervisor of the test's own, started through the runner as the
// channel side starts a plug-in. The conversation ingress is the test's own:
// it takes the ingress's commands and answers them as the test says.

#include "common/channels/ingress.hpp"
#include "common/channels/permission.hpp"
#include "common/channels/plugin_host.hpp"
#include "common/channels/plugin_paths.hpp"
#include "common/channels/plugin_runner.hpp"
#include "common/process/env.hpp"
#include "common/process/supervisor.hpp"
#include "common/routing/active_turn.hpp"
#include "common/task_group.hpp"

#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/threads.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sv = common::process::supervisor;
namespace out = common::channels::types::output;
namespace ingress = common::channels::ingress;
using common::Json;
using common::channels::plugin_runner::ChannelPluginManifest;
using common::channels::plugin_runner::ChannelPluginRunnerFactory;
using common::channels::types::ChannelInput;
using common::routing::RouteKey;
using namespace std::chrono_literals;

const std::string kBridgeInstance = "testchat";

using hm_test::Threads;

// What a queue's single consumer took, for the test to look at and answer.
template <class T>
class Collected {
 public:
  void push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex_);
    return f(items_);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
};

template <class T>
asio::awaitable<void> collect(common::sync::Receiver<T> queue, std::shared_ptr<Collected<T>> into) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    std::optional<T> item = co_await queue.recv();
    if (!item) co_return;
    into->push(std::move(*item));
  }
}

Json context(const std::string& chat = "chat-1") {
  return Json{{"channelInstanceId", kBridgeInstance},
              {"actorId", kBridgeInstance},
              {"chatId", chat},
              {"senderId", "u-1"},
              {"scope", "dm"},
              {"addressedBy", "dm"}};
}

Json text_block(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

Json prompt(Json blocks, Json channel = context(), const std::string& session = "chat-1") {
  return Json{
      {"sessionId", session}, {"prompt", std::move(blocks)}, {"_meta", Json{{"hm.channel", std::move(channel)}}}};
}

Json step_prompt(const std::string& label, Json params, bool async = false) {
  Json step{{"prompt", std::move(params)}, {"label", label}};
  if (async) step["async"] = true;
  return step;
}

const RouteKey kBridgeRoute{kBridgeInstance, kBridgeInstance, "chat-1", std::nullopt, std::nullopt};

Json end_turn() { return Json{{"stopReason", "end_turn"}}; }

class PluginBridge : public hm_test::TempHomeTest {
 protected:
  void SetUp() override {
    if (!hm_test::find_on_path("node")) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(fs::is_directory(hm_test::source_path("tests/peers/node_modules/@agentclientprotocol/sdk")))
        << "run scripts/setup.sh to install the test peers";
    auto [input_tx, input_rx] = common::sync::channel<ChannelInput>();
    auto [ingress_tx, ingress_rx] = common::sync::channel<ingress::IngressCommand>();
    input_ = std::move(input_tx);
    ingress_.emplace(std::move(ingress_tx));
    host_.emplace(common::channels::plugin_host::PluginHost::create(tasks_, *input_));
    tasks_.spawn(collect(std::move(input_rx), inputs_));
    tasks_.spawn(collect(std::move(ingress_rx), commands_));
  }
  void TearDown() override {
    if (supervisor_) env_.run(supervisor_->stop());
    env_.run(tasks_.stop(2s));
  }

  const common::channels::plugin_host::PluginHost& host() const { return *host_; }

  ChannelPluginManifest manifest(Json config) const {
    ChannelPluginManifest m;
    m.kind = kBridgeInstance;
    m.instance_id = kBridgeInstance;
    m.actor_id = kBridgeInstance;
    m.plugin_dir = plugin_dir();
    m.entry = hm_test::source_path("tests/peers/test_chat_plugin.mjs");
    m.config = std::move(config);
    return m;
  }
  fs::path plugin_dir() const { return home() / "plugin"; }
  fs::path state_dir() const { return data() / "state/channels/instance-testchat"; }

  // The plug-in with `config`, once it has its initialize answer.
  void start(Json config, sv::RestartPolicy policy = sv::Never{}) {
    fs::create_directories(plugin_dir());
    // The service starts a plug-in with its channel's entry of the settings,
    // and the sender check reads the allow-list there.
    if (config.contains("allowed_sender_ids")) {
      fs::create_directories(data());
      hm_test::write_file(data() / "settings.json", Json{{"channels", Json{{kBridgeInstance, config}}}}.dump());
    }
    auto dirs = common::channels::plugin_paths::prepare_plugin_runtime_dirs(kBridgeInstance);
    ASSERT_TRUE(dirs.ok()) << dirs.error().what();
    auto spec = common::channels::plugin_runner::plugin_spawn_spec(manifest(config), *dirs);
    ChannelPluginRunnerFactory factory(manifest(config), *input_, *ingress_, *host_, [this](const std::string& id) {
      if (id == kBridgeInstance) ++touches_;
    });
    id_ = env_.run(supervisor_->register_process("channel:" + kBridgeInstance, sv::ProcessKind::ChannelPlugin,
                                                 std::move(spec), policy, std::move(factory).into_bridge_factory()));
    ASSERT_TRUE(hm_test::eventually([&] { return event("initialized").has_value(); }))
        << "the plug-in never got its initialize answer";
  }

  std::vector<Json> received() const { return hm_test::read_json_lines(state_dir() / "received.jsonl"); }
  std::vector<Json> events() const { return hm_test::read_json_lines(state_dir() / "events.jsonl"); }
  std::optional<Json> event(const std::string& name) const {
    for (auto& e : events())
      if (e.value("event", "") == name) return e;
    return std::nullopt;
  }
  // The answer the script's step `label` got, once it came.
  Json answer(const std::string& label) const {
    std::optional<Json> got;
    hm_test::eventually([&] {
      for (auto& e : events())
        if (e.value("event", "") == "answer" && e.value("label", "") == label) got = e;
      return got.has_value();
    });
    if (!got) {
      ADD_FAILURE() << "no answer for " << label;
      return Json::object();
    }
    return *got;
  }
  // The methods of what the plug-in read, in order.
  std::vector<std::string> methods_received() const {
    std::vector<std::string> methods;
    for (auto& m : received())
      if (m.contains("method")) methods.push_back(m["method"]);
    return methods;
  }
  std::vector<Json> received_of(const std::string& method) const {
    std::vector<Json> found;
    for (auto& m : received())
      if (m.value("method", "") == method) found.push_back(m);
    return found;
  }

  // The ingress's next prompt command, left for the test to answer.
  ingress::commands::Prompt next_prompt() {
    std::optional<ingress::commands::Prompt> found;
    hm_test::eventually([&] {
      return commands_->with([&](auto& items) {
        for (auto it = items.begin(); it != items.end(); ++it) {
          if (auto* p = std::get_if<ingress::commands::Prompt>(&*it)) {
            found.emplace(std::move(*p));
            items.erase(it);
            return true;
          }
        }
        return false;
      });
    });
    if (!found) throw std::runtime_error("no prompt reached the ingress");
    return std::move(*found);
  }
  std::vector<RouteKey> cancels() {
    return commands_->with([](auto& items) {
      std::vector<RouteKey> routes;
      for (auto& c : items) {
        if (auto* cancel = std::get_if<ingress::commands::Cancel>(&c)) routes.push_back(cancel->route);
        if (auto* d = std::get_if<ingress::commands::Dispatch>(&c))
          if (auto* i = std::get_if<common::channels::types::input::Cancel>(&d->input)) routes.push_back(i->route);
      }
      return routes;
    });
  }
  std::vector<common::channels::types::input::Callback> callbacks() {
    return commands_->with([](auto& items) {
      std::vector<common::channels::types::input::Callback> out;
      for (auto& c : items)
        if (auto* d = std::get_if<ingress::commands::Dispatch>(&c))
          if (auto* callback = std::get_if<common::channels::types::input::Callback>(&d->input))
            out.push_back(*callback);
      return out;
    });
  }
  size_t prompts_waiting() {
    return commands_->with([](auto& items) {
      size_t n = 0;
      for (auto& c : items) n += std::holds_alternative<ingress::commands::Prompt>(c);
      return n;
    });
  }

  hm_test::LogCapture bridge_log_{"common::channels::transport_stdio::bridge"};
  hm_test::LogCapture forwarder_log_{"common::channels::transport_stdio::forwarder"};
  hm_test::LogCapture rpc_log_{"common::process::json_rpc"};
  hm_test::LogCapture supervisor_log_{"common::process::supervisor"};
  Threads env_;
  common::TaskGroup tasks_{env_.executor(), "plugin bridge test"};
  std::optional<common::sync::Sender<ChannelInput>> input_;
  std::optional<ingress::ConversationIngress> ingress_;
  std::optional<common::channels::plugin_host::PluginHost> host_;
  std::shared_ptr<Collected<ChannelInput>> inputs_ = std::make_shared<Collected<ChannelInput>>();
  std::shared_ptr<Collected<ingress::IngressCommand>> commands_ =
      std::make_shared<Collected<ingress::IngressCommand>>();
  std::shared_ptr<sv::Supervisor> supervisor_ =
      sv::Supervisor::create(env_.executor(), std::make_shared<sv::ChildRegistry>());
  sv::ProcessId id_;
  std::atomic<int> touches_{0};
};

TEST_F(PluginBridge, InitializeAnswerAndTheChildsStart) {
  const std::string secret = "xoxb-secret-7781";
  start(Json{{"token", secret}, {"checkSchema", true}, {"script", Json::array({Json{{"notify", "_hm/unknown"}}})}});
  auto initialized = *event("initialized");
  EXPECT_EQ(initialized["errors"], Json::array()) << "the SDK's schema refused the answer";
  const Json& result = initialized["result"];
  EXPECT_EQ(result["protocolVersion"], 1);
  EXPECT_EQ(result["agentInfo"]["name"], "hollowmere-host");
  EXPECT_EQ(result["agentInfo"]["title"], "Hollowmere");
  EXPECT_EQ(result["agentCapabilities"]["loadSession"], false);
  std::vector<std::string> keys;
  for (auto& [key, value] : result["_meta"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"channelKind", "channelInstanceId", "actorId", "config", "hostVersion",
                                            "cacheDir"}));
  EXPECT_EQ(result["_meta"]["config"]["token"], secret);
  EXPECT_EQ(result["_meta"]["hostVersion"], result["agentInfo"]["version"]);
  const fs::path cache = result["_meta"]["cacheDir"].get<std::string>();
  EXPECT_TRUE(cache.is_absolute());
  EXPECT_EQ(cache, data() / ".cache/channels/instance-testchat");

  Json started = Json::parse(hm_test::read_file(state_dir() / "start.json"));
  ASSERT_EQ(started["argv"].size(), 2u) << started["argv"];
  EXPECT_EQ(fs::path(started["argv"][0].get<std::string>()).filename(), "node");
  EXPECT_EQ(started["argv"][1], hm_test::source_path("tests/peers/test_chat_plugin.mjs").string());
  EXPECT_EQ(fs::path(started["cwd"].get<std::string>()), plugin_dir());
  auto env = started["env"].get<std::map<std::string, std::string>>();
  EXPECT_EQ(env["HOLLOWMERE_PLUGIN_STATE_DIR"], state_dir().string());
  env.erase("HOLLOWMERE_PLUGIN_STATE_DIR");
  EXPECT_EQ(env, common::process::env::child_env()) << "the child's environment is the child environment alone";
  EXPECT_EQ(hm_test::mode_of(state_dir()), 0700u);
  EXPECT_EQ(hm_test::mode_of(cache), 0700u);

  ASSERT_TRUE(hm_test::eventually([&] { return event("script_done").has_value(); }));
  ASSERT_TRUE(hm_test::eventually([&] { return bridge_log_.contains("unhandled ext_notification: hm/unknown"); }));
  env_.run(supervisor_->force_stop(id_));
  for (auto* log : {&bridge_log_, &forwarder_log_, &rpc_log_, &supervisor_log_})
    EXPECT_FALSE(log->contains(secret)) << log->text();
  EXPECT_TRUE(bridge_log_.contains("acp_initialize"));
}

TEST_F(PluginBridge, TurnOutputArrivesBeforeThePromptsAnswer) {
  Json image{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}};
  Json padded = context();
  padded["platformMessageId"] = "  m-7 ";
  start(Json{{"script",
              Json::array({
                  step_prompt("turn", prompt(Json::array({text_block("hello"), image}), padded), true),
                  Json{{"waitAnswers", 1}},
                  step_prompt("cancel", prompt(Json::array({image, text_block(" /cancel "), text_block("ignored")}))),
                  step_prompt("busy", prompt(Json::array({text_block("again")}))),
              })}});
  auto turn = next_prompt();
  EXPECT_EQ(turn.route, kBridgeRoute);
  EXPECT_EQ(turn.platform_message_id, "m-7");
  EXPECT_EQ(turn.blocks, Json::array({text_block("hello"), image}));
  common::channels::types::ThreadReply reply;
  reply.workspace_id = "w-1";
  reply.thread_id = "t-1";
  reply.agent = {"claude", std::nullopt, "s-1"};
  for (int i = 0; i < 3; ++i) {
    reply.payload.notification = Json{{"sessionId", "s-1"}, {"n", i}};
    host().send_output(out::ThreadReply{kBridgeRoute, reply, std::string()});
  }
  host().send_output(out::TurnStatus{kBridgeRoute, false});
  turn.reply.send(end_turn());
  EXPECT_EQ(answer("turn")["result"], end_turn());

  // The cancel command never reaches the ingress as a prompt.
  EXPECT_EQ(answer("cancel")["result"], end_turn());
  EXPECT_EQ(cancels(), std::vector<RouteKey>{kBridgeRoute});

  auto busy = next_prompt();
  host().send_output(out::SystemText{kBridgeRoute, "still busy", std::nullopt});
  busy.reply.send(
      common::failure(common::process::json_rpc::RpcError(ingress::kRouteRefused, std::string(ingress::kRouteBusy))));
  Json refused = answer("busy")["error"];
  EXPECT_EQ(refused["code"], -32000);
  EXPECT_EQ(refused["message"], ingress::kRouteBusy);

  // In the order the plug-in read them: each answer after its output.
  std::vector<std::string> seen;
  for (auto& m : received()) {
    if (m.contains("method")) seen.push_back(m["method"]);
    else if (m.contains("id")) seen.push_back("answer " + m["id"].dump());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"answer 0", "_hm/thread_reply", "_hm/thread_reply", "_hm/thread_reply",
                                            "answer 1", "answer 2", "_hm/system_text", "answer 3"}));
  EXPECT_EQ(prompts_waiting(), 0u);
}

TEST_F(PluginBridge, EveryOutputOnTheWire) {
  start(Json{{"script", Json::array({Json{{"waitFor", "_hm/command_menu"}}})}});
  const RouteKey topic{kBridgeInstance, kBridgeInstance, "chat-1", "bot-2", "t-9"};
  common::channels::types::ChannelSessionInfo info;
  info.workspace_id = "w-1";
  info.thread_id = "t-1";
  info.agent = {"claude", "Claude", "", std::nullopt};
  info.session_id = "s-1";
  host().send_output(out::TurnStatus{kBridgeRoute, true});
  host().send_output(out::RawAcp{kBridgeRoute, Json::object()});
  host().send_output(out::SystemText{topic, "hi", std::string("m-1")});
  host().send_output(out::AgentReady{kBridgeRoute, "claude", "", std::string()});
  host().send_output(out::SessionReady{kBridgeRoute, "s-1", std::nullopt});
  host().send_output(out::SessionInfo{kBridgeRoute, info, std::string("m-2")});
  host().send_output(out::ReplayStart{kBridgeRoute, "s-1"});
  host().send_output(out::SessionMode{topic, Json{{"currentModeId", "plan"}}});
  host().send_output(out::CommandMenu{topic, Json::array({"/new"}), Json::array()});
  ASSERT_TRUE(hm_test::eventually([&] { return event("script_done").has_value(); }));

  std::vector<Json> params;
  for (auto& m : received())
    if (m.contains("method")) params.push_back(m["params"]);
  EXPECT_EQ(methods_received(), (std::vector<std::string>{"_hm/system_text", "_hm/agent_ready", "_hm/session_ready",
                                                          "_hm/session_info", "_hm/session_mode", "_hm/command_menu"}));
  ASSERT_EQ(params.size(), 6u);
  const std::string bare = R"({"channelInstanceId":"testchat","actorId":"testchat","chatId":"chat-1"})";
  const std::string with_topic =
      R"({"channelInstanceId":"testchat","actorId":"bot-2","chatId":"chat-1","topicId":"t-9")";
  EXPECT_EQ(params[0].dump(), R"({"chatId":"chat-1","target":)" + with_topic + R"(,"replyTo":"m-1"},"text":"hi"})");
  EXPECT_EQ(params[1].dump(), R"({"chatId":"chat-1","target":)" + bare + R"(,"agent":"claude","version":""})");
  EXPECT_EQ(params[2].dump(), R"({"chatId":"chat-1","target":)" + bare + R"(,"sessionId":"s-1"})");
  EXPECT_EQ(params[3]["target"]["replyTo"], "m-2");
  EXPECT_EQ(params[3]["info"], common::channels::types::write_record(info));
  EXPECT_EQ(params[4].dump(),
            R"({"chatId":"chat-1","target":)" + with_topic + R"(},"sessionMode":{"currentModeId":"plan"}})");
  EXPECT_EQ(params[5].dump(),
            R"({"chatId":"chat-1","target":)" + with_topic + R"(},"systemCommands":["/new"],"agentCommands":[]})");
  EXPECT_TRUE(forwarder_log_.contains("dropping RawAcp for stdio route=testchat:chat-1"));
}

TEST_F(PluginBridge, RefusedContextsAndTheOtherMessages) {
  auto with = [](const std::string& key, Json value) {
    Json c = context();
    c[key] = std::move(value);
    return c;
  };
  Json no_channel = prompt(Json::array({text_block("x")}));
  no_channel["_meta"] = Json{{"other", true}};
  Json group_command = with("scope", "group");
  group_command["addressedBy"] = "command";
  Json callback_ok{{"chatId", "chat-1"},
                   {"messageId", "m-3"},
                   {"sender", Json{{"id", "u-1"}}},
                   {"data", "approve"},
                   {"context", context()}};
  Json callback_stranger = callback_ok;
  callback_stranger["context"]["senderId"] = "u-9";
  const Json hi = Json::array({text_block("hi")});
  start(Json{
      {"allowed_sender_ids", Json::array({"u-1"})},
      {"script", Json::array({
                     step_prompt("no hm.channel", no_channel),
                     step_prompt("Dm scope", prompt(hi, with("scope", "Dm"))),
                     step_prompt("instance with blanks", prompt(hi, with("channelInstanceId", " testchat "))),
                     step_prompt("chat not the session", prompt(hi, context(), "chat-2")),
                     step_prompt("group command", prompt(hi, group_command)),
                     step_prompt("stranger", prompt(hi, with("senderId", "u-2"))),
                     step_prompt("no sender", prompt(hi, with("senderId", nullptr))),
                     step_prompt("empty prompt", prompt(Json::array())),
                     step_prompt("other actor", prompt(hi, with("actorId", "bot-2")), true),
                     Json{{"notify", "session/cancel"}, {"params", prompt(hi, with("senderId", "u-2"))}},
                     Json{{"notify", "session/cancel"},
                          {"params", Json{{"sessionId", "chat-1"}, {"_meta", {{"hm.channel", context()}}}}}},
                     Json{{"notify", "_hm/callback"}, {"params", callback_stranger}},
                     Json{{"notify", "_hm/callback"}, {"params", callback_ok}},
                     Json{{"notify", "_hm/callback"}, {"params", "not an object"}},
                     Json{{"notify", "_hm/heartbeat"}},
                     Json{{"request", "session/new"},
                          {"params", Json{{"cwd", "/"}, {"mcpServers", Json::array()}}},
                          {"label", "new"}},
                     Json{{"request", "_hm/foo"}, {"label", "foo"}},
                 })},
  });
  for (const char* label : {"no hm.channel", "Dm scope", "instance with blanks", "chat not the session",
                            "group command", "stranger", "no sender", "empty prompt"}) {
    Json error = answer(label)["error"];
    EXPECT_EQ(error, (Json{{"code", -32602}, {"message", "Invalid params"}})) << label;
  }
  Json not_found = answer("new")["error"];
  EXPECT_EQ(not_found["code"], -32601);
  EXPECT_EQ(not_found["data"], "session/new");
  Json ext = answer("foo")["error"];
  EXPECT_EQ(ext, (Json{{"code", -32601}, {"message", "Method not found"}}));

  // Only the prompt of another actor got through, on a route with that actor.
  auto accepted = next_prompt();
  EXPECT_EQ(accepted.route, (RouteKey{kBridgeInstance, kBridgeInstance, "chat-1", "bot-2", std::nullopt}));
  accepted.reply.send(end_turn());
  EXPECT_EQ(answer("other actor")["result"], end_turn());
  EXPECT_EQ(prompts_waiting(), 0u);

  EXPECT_EQ(cancels(), std::vector<RouteKey>{kBridgeRoute});
  // The callback takes the prompts' queue, not the channel inputs'.
  EXPECT_EQ(inputs_->size(), 0u);
  const auto callbacks = this->callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].envelope.route, kBridgeRoute);
  EXPECT_EQ(callbacks[0].envelope.message_id, "m-3");
  EXPECT_EQ(callbacks[0].envelope.sender_id, "u-1");
  EXPECT_EQ(callbacks[0].envelope.text, "");
  EXPECT_EQ(callbacks[0].data, "approve");
  EXPECT_EQ(touches_.load(), 1);
  EXPECT_TRUE(bridge_log_.contains("rejected channel prompt metadata"));
  EXPECT_TRUE(bridge_log_.contains("sender is not allowed on this channel"));
  EXPECT_TRUE(bridge_log_.contains("rejected channel cancel metadata"));
  EXPECT_TRUE(bridge_log_.contains("rejected channel callback metadata"));
  EXPECT_TRUE(bridge_log_.contains("missing hm.channel metadata"));
}

TEST_F(PluginBridge, PromptPendingOverAReplacedGenerationFails) {
  start(Json{{"script", Json::array({step_prompt("turn", prompt(Json::array({text_block("hi")})))})}});
  auto turn = next_prompt();
  auto [newer, queue] = common::channels::transport_stdio::runtime::StdioPluginRuntime::create(kBridgeInstance);
  host().replace_stdio_runtime(kBridgeInstance, newer);
  turn.reply.send(end_turn());
  EXPECT_EQ(answer("turn")["error"],
            (Json{{"code", -32603}, {"message", "ACP plugin runtime changed before the output barrier"}}));
}

TEST_F(PluginBridge, PermissionQuestionsAndTheirAnswers) {
  start(Json{{"permissions", Json::array({"select:allow", "error", "invalid", "hold"})},
             {"script", Json::array({Json{{"waitFor", "_hm/request_permission"}, {"count", 4}},
                                     step_prompt("after", prompt(Json::array({text_block("hi")})))})}});
  common::routing::ActiveTurnTarget turn;
  auto guard = turn.install(common::routing::ChannelTarget{kBridgeRoute, std::string("m-1")});
  Json request{{"sessionId", "s-1"},
               {"toolCall", Json{{"toolCallId", "call-1"}, {"title", "Write notes.txt"}}},
               {"options", Json::array({Json{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                        Json{{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}})}};
  auto ask = [&] {
    return env_.start(common::channels::permission::forward_permission_request(
        host(), turn, request, std::pair<std::string, Json>{"subagent", Json{{"id", "helper"}}}));
  };
  Json chosen = ask().get();
  EXPECT_EQ(chosen, (Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", "allow"}}}}));
  EXPECT_EQ(ask().get(), common::channels::permission::cancelled_response()) << "a JSON-RPC error is a cancel";
  EXPECT_EQ(ask().get(), common::channels::permission::cancelled_response()) << "an unknown outcome is a cancel";
  // Not a protocol request: answered without asking the plug-in.
  Json valid = request;
  request.erase("sessionId");
  EXPECT_EQ(ask().get(), common::channels::permission::cancelled_response());
  request = valid;
  EXPECT_TRUE(forwarder_log_.contains("plugin requestPermission failed route=testchat:chat-1"));
  EXPECT_TRUE(forwarder_log_.contains("plugin requestPermission returned invalid response"));
  EXPECT_TRUE(forwarder_log_.contains("failed to parse PermissionRequest payload"));

  auto held = ask();
  // The prompt's barrier does not wait for the question still open.
  auto after = next_prompt();
  after.reply.send(end_turn());
  EXPECT_EQ(answer("after")["result"], end_turn());
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

  auto asked = received_of("_hm/request_permission");
  ASSERT_EQ(asked.size(), 4u);
  const Json& params = asked[0]["params"];
  std::vector<std::string> keys;
  for (auto& [key, value] : params.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "requestId", "request"}));
  EXPECT_EQ(params["target"]["replyTo"], "m-1");
  EXPECT_EQ(params["request"], request) << "the subagent member is not forwarded";

  // The end of the plug-in's connection answers what it left open.
  env_.run(supervisor_->force_stop(id_));
  EXPECT_EQ(held.get(), common::channels::permission::cancelled_response());
}

TEST_F(PluginBridge, OutputGoesToTheNewGenerationAfterARestart) {
  start(Json{{"script", Json::array({Json{{"waitFor", "_hm/system_text"}}})}}, sv::Backoff{5s, std::nullopt});
  const int first = Json::parse(hm_test::read_file(state_dir() / "start.json"))["pid"];
  env_.run(supervisor_->restart(id_, false));
  int second = first;
  ASSERT_TRUE(hm_test::eventually([&] {
    for (auto& e : events())
      if (e.value("event", "") == "initialized" && e["pid"] != first) second = e["pid"];
    return second != first;
  }));
  host().send_output(out::SystemText{kBridgeRoute, "hello again", std::nullopt});
  ASSERT_TRUE(hm_test::eventually([&] { return event("script_done").has_value(); }));
  EXPECT_EQ((*event("script_done"))["pid"], second);
  EXPECT_EQ(received_of("_hm/system_text").size(), 1u);
}

TEST_F(PluginBridge, AButtonPressAndTheMessageAfterItKeepTheirOrder) {
  // Rounds of a press then a message and of a message then a press, sent
  // without waiting for any answer: the ingress takes them as sent.
  Json script = Json::array();
  std::vector<std::string> sent;
  for (int round = 0; round < 30; ++round) {
    const std::string n = std::to_string(round);
    Json press{{"chatId", "chat-1"},
               {"messageId", "b-" + n},
               {"sender", Json{{"id", "u-1"}}},
               {"data", "press-" + n},
               {"context", context()}};
    Json message = step_prompt("m-" + n, prompt(Json::array({text_block("message " + n)})), true);
    if (round % 2 == 0) {
      script.push_back(Json{{"notify", "_hm/callback"}, {"params", press}});
      script.push_back(message);
      sent.insert(sent.end(), {"press-" + n, "message " + n});
    } else {
      script.push_back(message);
      script.push_back(Json{{"notify", "_hm/callback"}, {"params", press}});
      sent.insert(sent.end(), {"message " + n, "press-" + n});
    }
  }
  start(Json{{"script", script}});
  ASSERT_TRUE(hm_test::eventually([&] { return commands_->size() >= sent.size(); })) << commands_->size();
  std::vector<std::string> taken = commands_->with([](std::deque<ingress::IngressCommand>& items) {
    std::vector<std::string> out;
    for (auto& c : items) {
      if (auto* p = std::get_if<ingress::commands::Prompt>(&c)) out.push_back(p->blocks[0]["text"].get<std::string>());
      if (auto* d = std::get_if<ingress::commands::Dispatch>(&c))
        if (auto* callback = std::get_if<common::channels::types::input::Callback>(&d->input))
          out.push_back(callback->data.value_or(""));
    }
    return out;
  });
  EXPECT_EQ(taken, sent);
  for (std::size_t i = 0; i < 30; ++i) next_prompt().reply.send(end_turn());
}

}  // namespace
