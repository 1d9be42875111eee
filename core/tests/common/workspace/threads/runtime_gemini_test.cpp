/*
 * Sends one prompt through a thread runtime to a real Gemini CLI process and checks the round trip
 * from both ends: the texts the handler received and the single request the loopback model API was
 * asked. The stored log and the runtime's state must then agree on the session id, and a close
 * must leave no live host.
 */
#include "common/workspace/threads/runtime.hpp"

#include "runtime_fixture.hpp"
#include "support/http_server.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace hm_thread_test {
namespace {

class ThreadRuntimeGemini : public RuntimeFixture<Threads> {};

// A real host agent: Gemini CLI (pinned in tests/peers) in its agent-protocol
// mode, its model API a loopback server of ours, driven through a thread.
TEST_F(ThreadRuntimeGemini, RealGeminiCliAnswersAPromptThroughTheRuntime) {
  GeminiLoopback api({"Hello ", "from the thread"});
  ASSERT_TRUE(api.installed()) << "run scripts/setup.sh to install the test peers";
  recipe = [&](const tr::AgentStart&, const fs::path&) { return api.spec(home()); };

  auto thread = new_thread(model::HostBinding{"gemini", std::nullopt});
  auto rt = runtime(thread);
  auto handler = std::make_shared<RecordingHandler>();
  auto answer = call(rt->prompt(text_blocks("Say hello"), ChannelTarget{web, std::nullopt}, handler));
  ASSERT_TRUE(answer.ok()) << answer.error().what();
  EXPECT_EQ((*answer)["stopReason"], "end_turn");
  // Two texts, not one joined string: the pieces must reach the handler as separate updates, in
  // order.
  EXPECT_EQ(handler->texts(), (std::vector<std::string>{"Hello ", "from the thread"}));
  auto asked = api.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("Say hello"), std::string::npos);
  auto log = stored(thread.id);
  EXPECT_EQ(log.first_user_prompt, "Say hello");
  ASSERT_EQ(log.agent_sessions.size(), 1u);
  EXPECT_EQ(rt->state().session_id, log.agent_sessions.begin()->second.at(0).session_id);

  auto closed = call(rt->close(std::nullopt));
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(rt->thread_activity().live);
}

}  // namespace

}  // namespace hm_thread_test
