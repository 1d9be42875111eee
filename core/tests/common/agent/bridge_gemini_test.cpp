/*
 * Drives one whole turn through the bridge with an installed Gemini CLI: start, initialize,
 * session/new, prompt, streamed text, shutdown. The model's answer comes from a loopback server
 * that is given its text chunks up front and keeps what it was asked, so both ends of the path can
 * be compared.
 */
#include "common/agent/bridge.hpp"

#include "agent_fixture.hpp"
#include "support/http_server.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace hm_agent_test {
namespace {

class GeminiCli : public AgentFixture<Threads> {};

// A real agent end to end: Gemini CLI (pinned in tests/peers) in its
// agent-protocol mode, its model API a loopback server of ours.
TEST_F(GeminiCli, RealGeminiCliStreamsMessageChunksAndEndsTheTurn) {
  GeminiLoopback api({"Hello ", "from the loopback"});
  ASSERT_TRUE(api.installed()) << "run scripts/setup.sh to install the test peers";

  const fs::path project = home() / "project";
  fs::create_directories(project);
  sv::SpawnSpec spec = api.spec(home());
  spec.cwd = project;
  agent_id = "gemini";
  Started run = start_spec(std::move(spec), {});
  auto agent = this->agent(run);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->initialize_response()["protocolVersion"], 1);

  Json request = new_session_request();
  request["cwd"] = project.string();
  Json session = call(agent->new_session(request));
  ASSERT_TRUE(session.contains("sessionId")) << session.dump();
  Json turn = call(agent->prompt(text_prompt(session["sessionId"].get<std::string>(), "Say hello")));
  EXPECT_EQ(turn["stopReason"], "end_turn");
  // The chunks must arrive unmerged and in order, as the loopback server was given them.
  EXPECT_EQ(run.handler->texts(), (std::vector<std::string>{"Hello ", "from the loopback"}));
  auto asked = api.asked();
  // Both chunks belong to one model request; a repeated or additional one would fail here.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("Say hello"), std::string::npos);
  call(agent->shutdown());
  EXPECT_FALSE(agent->is_live());
}

}  // namespace

}  // namespace hm_agent_test
