// Chat commands against the real thread manager, plug-in host, handover
// codes and pairing store, for what needs no host agent to start: refusals,
// status, close, the lists and the checks before a switch or a pickup.

#include "common/channels/prompt/command_handler.hpp"

#include "common/channels/prompt/command_switches.hpp"
#include "common/channels/prompt/command_texts.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/task_group.hpp"
#include "common/workspace/threads/store.hpp"
#include "support/log_capture.hpp"
#include "support/result.hpp"
#include "support/temp_home.hpp"
#include "support/threads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ch = common::channels;
namespace handler = ch::prompt::handler;
namespace fs = std::filesystem;
using common::Json;
using common::process::json_rpc::RpcError;
using common::routing::RouteKey;
using common::workspace::handover::HandoverCodes;
using common::workspace::handover::HandoverPayload;
using common::workspace::manager::FixtureSessionStore;
using common::workspace::manager::LaunchSession;
using common::workspace::threads::store::ThreadEvent;
namespace model = common::workspace::threads::store::model;
using Manager = std::shared_ptr<common::workspace::manager::WorkspaceThreadManager>;
using namespace std::chrono_literals;

// A chat platform's conversation ("chat" stands for a plug-in) and two
// browser-chat ones, the second a preview conversation.
const RouteKey kChat = RouteKey::make("chat", "c-1");
const RouteKey kWeb = RouteKey::make("web", "browser-1");
// Has the same channel name as kWeb, so only the conversation part tells the preview apart.
const RouteKey kPreview = RouteKey::make("web", "ws_preview_site");

// False for an error as well as for a result without a stopReason, so a true answer means the
// command ended normally.
bool ended(const ch::ingress::PromptOutcome& outcome) {
  const auto* answer = outcome ? &*outcome : nullptr;
  return answer && answer->value("stopReason", "") == "end_turn";
}

// Joins code and message, as in "-32602 Unknown agent 'nosuch'", so that a case can state both in
// one string.
std::string error_of(const ch::ingress::PromptOutcome& outcome) {
  const auto* error = hm_test::error_as<RpcError>(outcome);
  return error ? std::to_string(error->code()) + " " + error->rpc_message() : "no error";
}

// Runs commands against a full set of collaborators. A command goes in through send, which blocks
// until its outcome is there. The texts it sends take another way, through the plug-in host into
// `outputs`, where texts() collects them. The threads and the task group are declared first
// because the later members work on them, and members are destroyed in reverse order.
class ChatCommands : public hm_test::TempHomeTest {
 protected:
  ChatCommands() {
    fs::create_directories(data());
    // Nothing here reads channel input, so the receiving end goes away with the constructor.
    auto [input_tx, input_rx] = common::sync::channel<ch::types::ChannelInput>();
    host.emplace(ch::plugin_host::PluginHost::create(tasks, input_tx));
    auto [out_tx, out_rx] = ch::transport_websocket::WebChannelManager::sender();
    host->register_websocket_plugin("web", out_tx);
    // Both channels share one sender, so the replies of all routes land in a single queue.
    host->register_websocket_plugin("chat", out_tx);
    outputs.emplace(std::move(out_rx));
    manager = common::workspace::manager::WorkspaceThreadManager::new_default(tasks, {home() / "state", {}});
    // Puts a scripted store in place of the agents' own session lists, so a test decides which
    // sessions exist and when listing them fails.
    manager->set_native_session_store(sessions);
    services = {std::make_shared<const HandoverCodes>(HandoverCodes::start(tasks)), pairing};
  }
  // The manager, the host and the handover codes were made on `tasks`, so their handles are
  // dropped first. The group is then stopped, with one second to end, while `threads` can still
  // run the stop itself.
  ~ChatCommands() override {
    manager.reset();
    host.reset();
    services = {};
    threads.run(tasks.stop(1s));
    common::config::reload();
  }

  // The file has to be in place before the reload, which is what brings the new settings into use.
  void settings(const Json& document) {
    hm_test::write_file(common::config::settings_path(), document.dump());
    common::config::reload();
  }

  // The command's outcome; what it sent lands in `texts`.
  ch::ingress::PromptOutcome send(const RouteKey& route, const std::string& text) {
    auto command = handler::parse_thread_command(text);
    EXPECT_TRUE(command) << text;
    return run(handler::handle_command(std::move(*command), manager, *host, {route, "m-1"}, services));
  }
  // An optional can be made before its value exists, so a result type without a default
  // constructor can be carried through it. run takes the value out again.
  template <class T>
  static asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
    std::optional<T> value(co_await std::move(task));
    co_return value;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // A void task has no value to box, and optional<void> would not compile, hence the choice at
    // compile time.
    if constexpr (std::is_void_v<T>) threads.run(std::move(task));
    else return std::move(*threads.run(boxed(std::move(task))));
  }
  // The system texts sent so far, once there are `count` (the plug-in host
  // delivers them after the command has returned).
  const std::vector<std::string>& texts(std::size_t count) {
    // Outputs other than system texts are taken from the queue and dropped. `sent` keeps growing
    // over the whole test, so `count` is a total since its start and not the number of new texts.
    // The result may be longer than `count`, or shorter if the wait gives up, which is why callers
    // compare the size or the whole list.
    hm_test::eventually([&] {
      for (auto& o : outputs->take_ready(100))
        if (const auto* text = std::get_if<ch::types::output::SystemText>(&o)) sent.push_back(text->text);
      return sent.size() >= count;
    });
    return sent;
  }

  hm_test::Threads threads{2};
  // Two threads serve the executor. The strand keeps the group's own handlers from running at the
  // same time.
  common::TaskGroup tasks{asio::make_strand(threads.executor()), "commands test"};
  std::optional<ch::plugin_host::PluginHost> host;
  std::optional<common::sync::Receiver<ch::types::ChannelOutput>> outputs;
  Manager manager;
  std::shared_ptr<FixtureSessionStore> sessions = std::make_shared<FixtureSessionStore>();
  std::shared_ptr<common::auth::pair::PairingStore> pairing = std::make_shared<common::auth::pair::PairingStore>();
  handler::CommandServices services;
  std::vector<std::string> sent;
};

TEST_F(ChatCommands, BrowserChatsAreSentToTheUiForEverythingThatChangesOrListsTheirContext) {
  // Each of these is answered with a text and a normal end of turn, not with an RPC error.
  const std::vector<std::string> refused = {"/new",
                                            "/close",
                                            "/workspace",
                                            "/workspace --switch general",
                                            "/agent",
                                            "/agent --switch codex",
                                            "/profile --list",
                                            "/profile --switch none",
                                            "/session",
                                            "/session --switch abc",
                                            "/switch workspace general",
                                            "/switch codex"};
  for (const auto& text : refused) EXPECT_TRUE(ended(send(kWeb, text))) << text;
  // Nothing was resolved for the route on the way.
  auto attached = run(manager->current_attachment(kWeb));
  // Looked up before /status is sent, since that command may make a thread for a route that has
  // none.
  EXPECT_TRUE(attached.ok() && !*attached);
  EXPECT_TRUE(ended(send(kWeb, "/help")));
  EXPECT_TRUE(ended(send(kWeb, "/status")));
  const auto& got = texts(refused.size() + 2);
  // An ASSERT, because the indexing below would run past the end of a shorter list. Twelve
  // refusals, the help and the status make 14 texts.
  ASSERT_EQ(got.size(), refused.size() + 2);
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(got[i], handler::kUiManagedRefusal) << refused[i];
  EXPECT_EQ(got[refused.size()], handler::kHelpText);
  EXPECT_TRUE(got.back().starts_with("Status:\n")) << got.back();
}

TEST_F(ChatCommands, APreviewConversationKeepsItsContextAndTheCodeStaysUsable) {
  // A real stored code, so that the refusal cannot be due to a bad one.
  const std::string code = run(services.handover->store(HandoverPayload{"claude", "s-1", "/w", std::nullopt}));
  EXPECT_TRUE(ended(send(kPreview, "/pickup " + code)));
  // Consuming works once per code. Success here shows that the preview was refused before the code
  // was taken.
  EXPECT_TRUE(run(services.handover->consume(code)).has_value());
  EXPECT_EQ(texts(1), std::vector<std::string>{std::string(handler::kPreviewRefusal)});
}

TEST_F(ChatCommands, StatusOnAFreshChatMakesItsThreadAndCloseLetsTheNextMessageMakeAnother) {
  // Gives the id of the thread attached to the chat, or an empty string after a recorded failure.
  // ASSERT cannot be used in a lambda that returns a value.
  auto thread_of_route = [&] {
    auto attached = run(manager->current_attachment(kChat));
    EXPECT_TRUE(attached.ok() && *attached);
    return attached.ok() && *attached ? (*attached)->thread_id.text() : std::string();
  };
  // No thread yet: closing still answers.
  EXPECT_TRUE(ended(send(kChat, "/close")));
  // The form without a slash is taken as the same command.
  EXPECT_TRUE(ended(send(kChat, "hm status")));
  const std::string first = thread_of_route();
  EXPECT_TRUE(ended(send(kChat, "/close")));
  EXPECT_TRUE(ended(send(kChat, "/status")));
  const std::string second = thread_of_route();
  EXPECT_NE(first, second);

  // The replies come in sending order, close, status, close, status, so the two status texts are
  // at 1 and 3.
  const auto& got = texts(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "Thread closed. Use /new to start again.");
  EXPECT_EQ(got[2], "Thread closed. Use /new to start again.");
  for (const auto& status : {got[1], got[3]}) {
    // Five line feeds make six lines, with none after the last.
    EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 5) << status;
    EXPECT_NE(status.find("\nProfile: direct\nSession: (not started)"), std::string::npos) << status;
  }
  EXPECT_NE(got[1].find("Thread: " + first), std::string::npos);
  EXPECT_NE(got[3].find("Thread: " + second), std::string::npos);
}

TEST_F(ChatCommands, SwitchesThatNameNothingFailWithoutAText) {
  const fs::path dir = home() / "project";
  // The directory really exists, so "not found" below comes from the form of the command and not
  // from a missing path.
  fs::create_directories(dir);
  struct Case {
    std::string text;
    std::string error;
  };
  // In JSON-RPC, -32602 stands for invalid params, used here for a profile or agent that is not
  // known. A workspace that cannot be found gives -32603, internal error. The extra space in one
  // of the agent switches does not reach the quoted name.
  const std::vector<Case> cases = {
      {"/profile --switch nosuch", "-32602 Profile 'nosuch' was not found."},
      {"/switch nosuch", "-32602 Unknown agent 'nosuch'"},
      {"/agent --switch  nosuch", "-32602 Unknown agent 'nosuch'"},
      // Only the legacy form takes a directory, and only an absolute one.
      {"/workspace --switch " + dir.string(), "-32603 workspace '" + dir.string() + "' not found"},
      {"/switch workspace project", "-32603 workspace 'project' not found"},
      {"/workspace --switch ws_missing", "-32603 workspace 'ws_missing' not found"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(send(kChat, text)), error) << text;
  // Sent last, so the only text when the others sent none.
  EXPECT_TRUE(ended(send(kChat, "/help")));
  EXPECT_EQ(texts(1), std::vector<std::string>{std::string(handler::kHelpText)});
}

TEST_F(ChatCommands, ListsNameTheRoutesWorkspaceAgentAndSessionsNewestFirstAtMostFive) {
  hm_test::LogCapture log("common::channels::prompt::handler");
  // Resolving the route first makes its thread, which tells the agent and the folder that the
  // sessions below have to be filed under.
  auto runtime = run(manager->resolve_route_runtime(kChat));
  ASSERT_TRUE(runtime.ok()) << runtime.error().what();
  const auto state = (*runtime)->state();
  const std::string agent = state.host_binding.agent_id;
  // Added oldest first, with update times 10 to 60, the reverse of the order the list has to show.
  for (int i = 1; i <= 6; ++i)
    sessions->add(agent, state.cwd,
                  LaunchSession{"sess000" + std::to_string(i) + "-tail", std::nullopt, "t" + std::to_string(i),
                                static_cast<std::uint64_t>(i * 10), false});
  // The third is the session of one of the thread's subagents.
  auto turn = model::MultiAgentTurnId::random();
  auto helper = model::ThreadAgent::ready(model::ThreadAgentId::random(), turn, "helper", agent, std::nullopt, "b",
                                          "/tmp/w", std::nullopt);
  const std::vector<model::ThreadAgentId> ids = {helper.id};
  // The first event makes the helper known to the thread, the second ties sess0003 to it. The list
  // can only leave that session out once both are stored.
  run(manager->thread_store().append(ThreadEvent::multi_agent_turn_initialized(
      state.thread_id, model::MultiAgentTurn::make(turn, model::MultiAgentTurnMode::Parallel, ids), {helper})));
  run(manager->thread_store().append(ThreadEvent::thread_agent_status_changed_with_session(
      state.thread_id, helper.id, model::ThreadAgentStatus::Completed, "sess0003-tail", std::nullopt, std::nullopt)));

  EXPECT_TRUE(ended(send(kChat, "/session")));
  EXPECT_TRUE(ended(send(kChat, "/workspace --list")));
  EXPECT_TRUE(ended(send(kChat, "/agent")));
  // The store fails from here on, so the same command is seen once with sessions and once without.
  sessions->fail(agent, "store unreadable");
  EXPECT_TRUE(ended(send(kChat, "/session --list")));

  const std::string cwd = state.cwd.string();
  const auto& got = texts(4);
  ASSERT_EQ(got.size(), 4u);
  // The store's first five that are no subagent's, newest first.
  EXPECT_EQ(got[0], "Sessions in " + cwd +
                        ":\n- sess0006 \u00b7 t6 \u00b7 updated 60\n- sess0005 \u00b7 t5 \u00b7 updated 50\n"
                        "- sess0004 \u00b7 t4 \u00b7 updated 40\n- sess0002 \u00b7 t2 \u00b7 updated 20\n"
                        "- sess0001 \u00b7 t1 \u00b7 updated 10\nSwitch with /session --switch <session_id>.");
  EXPECT_EQ(got[1], "Workspaces:\n* " + state.workspace_id.text() + " \u00b7 " + state.cwd.filename().string() +
                        " \u00b7 " + cwd + "\nSwitch with /workspace --switch <workspace_id>.");
  // Only the current agent's line is looked for, so the test does not depend on which other agents
  // are listed.
  EXPECT_NE(got[2].find("\n* " + agent + " \u00b7 "), std::string::npos) << got[2];
  // A store that cannot be read looks like an empty list in the chat; the cause goes to the log.
  EXPECT_EQ(got[3], "Sessions in " + cwd + ":\n(none)");
  EXPECT_TRUE(log.contains("failed to list resumable sessions")) << log.text();
}

TEST_F(ChatCommands, SessionSwitchNeedsOneMatchByFullIdOrItsFirstEightCharacters) {
  auto runtime = run(manager->resolve_route_runtime(kChat));
  ASSERT_TRUE(runtime.ok()) << runtime.error().what();
  const auto state = (*runtime)->state();
  // Two ids share their first eight characters, and the third is shorter than eight.
  for (const char* id : {"k7m2p9q4-aaaa", "k7m2p9q4-bbbb", "k7m2p9"})
    sessions->add(state.host_binding.agent_id, state.cwd, LaunchSession{id, std::nullopt, "t", 1, false});
  // "k7m2p9q4" is the eight-character form of two sessions and so ambiguous. "k7m2p9q" has seven
  // characters: it begins both long ids and itself begins with the short one, but neither counts
  // as a match. "zzzz" resembles nothing.
  for (const char* text : {"/session --switch k7m2p9q4", "/session --switch k7m2p9q", "/session --switch zzzz"})
    EXPECT_TRUE(ended(send(kChat, text))) << text;
  EXPECT_EQ(texts(3), (std::vector<std::string>{"Session 'k7m2p9q4' is ambiguous; use the full session id.",
                                                "Session 'k7m2p9q' was not found for the current agent/workspace.",
                                                "Session 'zzzz' was not found for the current agent/workspace."}));
}

TEST_F(ChatCommands, AHandoverCodeIsGoneOnceTakenEvenWhenItsAgentIsUnknown) {
  // A code that was not issued is answered with a text and a normal end, unlike the unknown agent
  // below.
  EXPECT_TRUE(ended(send(kChat, "/pickup ZZZZ")));
  const std::string code = run(services.handover->store(HandoverPayload{"nosuch", "s-1", "/w", std::nullopt}));
  // The agent is only looked at after the code has been taken, so this failure uses the code up.
  EXPECT_EQ(error_of(send(kChat, "/pickup " + code)), "-32602 Unknown agent 'nosuch'");
  EXPECT_TRUE(ended(send(kChat, "/pickup " + code)));
  // The second try with the real code reads just like the made-up one. The error in between sent
  // no text, hence two texts for three commands.
  EXPECT_EQ(texts(2),
            (std::vector<std::string>{"Handover code is invalid or expired.", "Handover code is invalid or expired."}));
}

TEST_F(ChatCommands, PairingFromAChatPlatformNeedsItsAllowListFromABrowserChatItJustWorks) {
  using common::auth::pair::PairStatus;
  auto first = pairing->generate();
  ASSERT_TRUE(first);
  EXPECT_TRUE(ended(send(kChat, "/pair " + first->code)));
  // The refusal leaves the code unused, so the same one can succeed once the settings allow it.
  EXPECT_EQ(pairing->check_status(first->session_id), PairStatus::Pending);
  // Gives an allow list to "chat" only. The browser chat below still has none and pairs all the
  // same.
  settings(Json{{"channels", {{"chat", {{"allowed_sender_ids", Json::array({"u-1"})}}}}}});
  EXPECT_TRUE(ended(send(kChat, "/pair " + first->code)));
  EXPECT_EQ(pairing->check_status(first->session_id), PairStatus::Verified);
  auto second = pairing->generate();
  ASSERT_TRUE(second);
  // A mistyped code gets the usual text and leaves the pending one usable.
  EXPECT_TRUE(ended(send(kWeb, "/pair 12345x")));
  EXPECT_TRUE(ended(send(kWeb, "/pair " + second->code)));
  EXPECT_EQ(pairing->check_status(second->session_id), PairStatus::Verified);
  EXPECT_EQ(texts(4), (std::vector<std::string>{std::string(handler::kPairNeedsAllowList), "Session paired.",
                                                "Pairing code is invalid or expired.", "Session paired."}));
}

TEST_F(ChatCommands, HostBindingsTakeTheCatalogIdAndATypedProfileInItsNormalForm) {
  using common::workspace::manager::HostBinding;
  struct Case {
    std::string agent;
    std::optional<std::string> profile;
    std::string want;  // agent and profile, or the error
  };
  // Agent names are trimmed, matched without regard to case and mapped from other names to the
  // catalog id, so " OpenAI-Codex " becomes "codex". A typed "None" becomes the profile "direct",
  // while an absent profile stays absent.
  const std::vector<Case> cases = {
      {"claude-code", std::nullopt, "claude (none)"},
      {" OpenAI-Codex ", "None", "codex direct"},
      {"qwen", " work ", "qwen-code work"},
      {" nosuch ", "work", "Unknown agent 'nosuch'"},
  };
  for (const auto& [agent, profile, want] : cases) {
    // No profile is saved in this test and "work" still binds: the name is put in its normal form
    // here, but not looked up.
    auto bound = handler::resolve_host_binding("chat", agent,
                                               profile ? std::optional<std::string_view>(*profile) : std::nullopt);
    const std::string got =
        bound ? bound->agent_id + " " + bound->profile_id.value_or("(none)") : std::string(bound.error().message());
    EXPECT_EQ(got, want) << agent;
  }
}

TEST(PreviewConversationCommands, OnlyPickupsAndWorkspaceOrSessionSwitchesWouldLeaveThePreview) {
  namespace cmd = handler::command;
  using handler::ContextKind;
  // A Context with a value is a switch and one without is a list. Lists change nothing, and
  // switching agent or profile counts as staying in the preview, as does /new.
  const std::vector<std::pair<handler::ThreadCommand, bool>> cases = {
      {cmd::Pickup{"ABCD"}, true},
      {cmd::SwitchWorkspace{"general"}, true},
      {cmd::Context{ContextKind::Workspace, "ws_1"}, true},
      {cmd::Context{ContextKind::Session, "s-1"}, true},
      {cmd::Context{ContextKind::Workspace, std::nullopt}, false},
      {cmd::Context{ContextKind::Session, std::nullopt}, false},
      {cmd::Context{ContextKind::Agent, "codex"}, false},
      {cmd::Context{ContextKind::Profile, "work"}, false},
      {cmd::SwitchHost{"codex", std::nullopt}, false},
      {cmd::New{}, false},
      {cmd::Status{}, false},
  };
  // The index is printed on failure to point at the case in the table.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(handler::preview_command_changes_context(cases[i].first), cases[i].second) << i;
}

}  // namespace
