/*
 * Covers three steps around a workspace thread: folding an event into a thread in memory,
 * appending an event to the log when its folder cannot be made, and choosing how the host's
 * session starts. The folding and startup tests each carry one thread through a series of changes,
 * so later expectations rest on earlier steps and their order matters. The append test works on
 * real files in a temporary home.
 */
#include "common/workspace/threads/runtime.hpp"
#include "common/workspace/threads/runtime/events.hpp"

#include "support/async.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace common::workspace::threads::runtime {
namespace {

namespace model = common::workspace::threads::store::model;
using common::workspace::threads::runtime::events::apply_thread_event_to;
using model::ThreadEvent;

// Fills `sub` with the same agent that is stored in the thread, because its id is random and the
// test needs it to address events.
model::WorkspaceThread thread_with_subagent(model::ThreadAgent& sub) {
  model::WorkspaceThread thread;
  thread.id = model::WorkspaceThreadId::random();
  thread.workspace_id = model::WorkspaceId::from("ws_test");
  thread.host_binding = {"claude", std::nullopt};
  // A fixed stamp lets the test tell an untouched thread from one whose updated_at was moved by an
  // event.
  thread.updated_at = "2026-01-01T00:00:00.000Z";
  auto turn_id = model::MultiAgentTurnId::random();
  sub = model::ThreadAgent::ready(model::ThreadAgentId::random(), turn_id, "helper", "codex", std::nullopt, "b", "/w",
                                  std::nullopt);
  thread.agents.emplace(sub.id, sub);
  // The turn's sole member is this agent, so the agent's error is enough to put the whole turn in
  // error further down.
  thread.multi_agent_turns.emplace(turn_id,
                                   model::MultiAgentTurn::make(turn_id, model::MultiAgentTurnMode::Parallel, {sub.id}));
  return thread;
}

TEST(ApplyThreadEventTo, FoldsWhatTheProjectionWouldRefuse) {
  model::ThreadAgent sub;
  const model::WorkspaceThread original = thread_with_subagent(sub);
  auto other = model::WorkspaceThreadId::random();

  auto thread = original;
  // The event carries another id, workspace and host binding; none of them may reach the thread,
  // and updated_at stays as well.
  apply_thread_event_to(thread, ThreadEvent::created_with_preview(other, model::WorkspaceId::from("w"), std::nullopt,
                                                                  std::nullopt, {"codex", std::nullopt}));
  EXPECT_EQ(thread, original) << "created changes nothing";

  auto unknown = ThreadEvent::thread_agent_status_changed_with_session(original.id, model::ThreadAgentId::random(),
                                                                       model::ThreadAgentStatus::Error, std::nullopt,
                                                                       std::nullopt, std::nullopt);
  apply_thread_event_to(thread, unknown);
  auto expected = original;
  expected.updated_at = unknown.occurred_at;
  EXPECT_EQ(thread, expected) << "an unknown subagent moves only updated_at";

  // Carries a foreign thread id and is applied all the same, so picking the right thread is up to
  // the caller.
  auto elsewhere = ThreadEvent::first_user_prompt_set(other, "hi");
  apply_thread_event_to(thread, elsewhere);
  EXPECT_EQ(thread.first_user_prompt, "hi") << "the event's thread id is not read";

  auto failed = ThreadEvent::thread_agent_status_changed_with_session(
      original.id, sub.id, model::ThreadAgentStatus::Error, std::nullopt, std::string("boom"), std::nullopt);
  apply_thread_event_to(thread, failed);
  EXPECT_EQ(thread.agents.at(sub.id).status, model::ThreadAgentStatus::Error);
  EXPECT_EQ(thread.multi_agent_turns.begin()->second.status, model::ThreadAgentStatus::Error);

  // These two reasons, and a missing one after them, leave the thread open; "done" closes it. The
  // closing case comes last because the earlier checks need a thread that is still open.
  for (const char* reason : {"web idle timeout", "web resume aborted"}) {
    apply_thread_event_to(thread, ThreadEvent::closed(original.id, std::string(reason)));
    EXPECT_FALSE(thread.closed) << reason;
  }
  apply_thread_event_to(thread, ThreadEvent::closed(original.id, std::nullopt));
  EXPECT_FALSE(thread.closed);
  apply_thread_event_to(thread, ThreadEvent::closed(original.id, std::string("done")));
  EXPECT_TRUE(thread.closed);
}

class AppendThreadEvent : public hm_test::TempHomeTest {};

// In an optional: run_async's value must have a default.
boost::asio::awaitable<std::optional<common::Result<void>>> append_boxed(
    const common::workspace::threads::store::ThreadEventStore& store) {
  // A named local stays in the coroutine frame while the append is awaited. The store is held by
  // reference, so the caller must keep it alive until then.
  const ThreadEvent event = ThreadEvent::closed(model::WorkspaceThreadId::random(), std::nullopt);
  auto result = co_await append_thread_event(store, event);
  co_return result;
}

TEST_F(AppendThreadEvent, AFolderThatCannotBeMadeNamesTheQuotedLog) {
  // A plain file stands where a parent folder is needed, so creating the folder fails whatever the
  // user's permissions are.
  hm_test::write_file(home() / "blocker", "a file, not a folder");
  common::workspace::threads::store::ThreadEventStore store(home() / "blocker" / "state" / "threads.jsonl");
  auto appended = hm_test::run_async(append_boxed(store));
  // The outer optional says that the coroutine delivered a value; the Result inside it says
  // whether the append worked.
  ASSERT_TRUE(appended);
  auto& result = *appended;
  ASSERT_FALSE(result.ok());
  const auto* rpc = dynamic_cast<const RpcError*>(&result.error());
  ASSERT_TRUE(rpc);
  // The JSON-RPC code for an internal error.
  EXPECT_EQ(rpc->code(), -32603);
  // rfind with position 0 tests for a prefix. The system's own error text after the colon differs
  // between platforms and is left unchecked.
  EXPECT_EQ(rpc->rpc_message().rfind(
                "append thread event to \"" + (home() / "blocker/state/threads.jsonl").string() + "\": ", 0),
            0u)
      << rpc->rpc_message();
}

TEST(HostStartupSession, ChoosesByAgentRouteAndSuppression) {
  model::WorkspaceThread thread;
  thread.host_binding = {"claude", std::nullopt};
  auto web = common::routing::RouteKey::make("web", "c");
  auto tui = common::routing::RouteKey::make("tui", "c");
  auto chat = common::routing::RouteKey::make("telegram", "c");
  // Compares by position in the variant, so reordering its alternatives changes the numbers
  // expected below.
  auto kind = [](const StartupSession& s) { return s.choice().index(); };
  EXPECT_EQ(kind(host_startup_session(web, std::nullopt, thread, false)), 0u) << "no session: new";
  thread.agent_sessions[thread.host_binding].push_back({"claude", "s-1", "t", std::nullopt});
  // Sessions are filed under the host binding, and with two of them the one added last is resumed:
  // s-2, not s-1.
  thread.agent_sessions[thread.host_binding].push_back({"claude", "s-2", "t", std::nullopt});
  EXPECT_EQ(host_startup_session(web, std::nullopt, thread, false).session_id(), "s-2");
  EXPECT_EQ(kind(host_startup_session(web, std::nullopt, thread, false)), 1u);
  EXPECT_EQ(kind(host_startup_session(tui, std::nullopt, thread, false)), 1u);
  // The same web route gives 1 without the flag and 2 with it; the chat route below gives 2 even
  // without it.
  EXPECT_EQ(kind(host_startup_session(web, std::nullopt, thread, true)), 2u);
  EXPECT_EQ(kind(host_startup_session(chat, std::nullopt, thread, false)), 2u);
  // Nothing is filed under this binding, yet the result is 3 and not 0, so a missing session does
  // not by itself lead to a new one.
  thread.host_binding = {"gemini", std::nullopt};
  EXPECT_EQ(kind(host_startup_session(web, std::string("g"), thread, false)), 3u);
}

}  // namespace

}  // namespace common::workspace::threads::runtime
