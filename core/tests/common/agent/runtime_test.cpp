#include "common/agent/runtime.hpp"
#include "common/agent/runtime_mcp.hpp"
#include "common/auth/token.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace common::agent {
namespace {

using common::Json;

TEST(AgentRuntime, BuiltInMcpServerIsOfferedOnlyToAgentsThatTakeMcpOverTheAgentLink) {
  const Json built_in = Json::parse(R"([{"type":"acp","name":"hollowmere","serverId":"hollowmere"}])");
  struct Case {
    const char* initialize_response;
    Json servers;
  };
  const Case cases[] = {
      {R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"acp":true}}})", built_in},
      {R"({"agentCapabilities":{"mcpCapabilities":{"http":true,"sse":true,"acp":false}}})", Json::array()},
      {R"({"agentCapabilities":{"mcpCapabilities":{"acp":"true"}}})", Json::array()},
      {R"({"agentCapabilities":{"mcpCapabilities":{}}})", Json::array()},
      {R"({"agentCapabilities":{"loadSession":true}})", Json::array()},
      {R"({"protocolVersion":1})", Json::array()},
      {"null", Json::array()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime::acp_mcp_servers(Json::parse(c.initialize_response)), c.servers) << c.initialize_response;
}

class SessionMcpServers : public hm_test::TempHomeTest {};

TEST_F(SessionMcpServers, GeminiCliGetsTheBuiltInServerOverHttpAsTheSessionsOwn) {
  const char* http = R"({"agentCapabilities":{"mcpCapabilities":{"http":true,"sse":true}}})";
  const Json none = Json::array();
  // Without a credential there is nothing to offer.
  EXPECT_EQ(runtime::session_mcp_servers("gemini", Json::parse(http)), none);
  using common::auth::token::AuthToken;
  common::auth::token::write_auth_file(12358, AuthToken("service"), AuthToken("mcp-secret"), AuthToken("bridge"),
                                       AuthToken("agent"));
  const Json gemini = Json::parse(R"([{"type":"http","name":"hollowmere","url":"http://127.0.0.1:12358/hm/mcp",)"
                                  R"("headers":[{"name":"Authorization","value":"Bearer mcp-secret"}]}])");
  struct Case {
    const char* agent;
    const char* initialize_response;
    Json servers;
  };
  const Case cases[] = {
      {"gemini", http, gemini},
      {"gemini", R"({"agentCapabilities":{"mcpCapabilities":{"http":false,"sse":true}}})", none},
      {"gemini", R"({"agentCapabilities":{}})", none},
      // An agent that reads its project's configuration in any folder, or
      // takes MCP over the agent link, gets what it had.
      {"claude", http, none},
      {"gemini", R"({"agentCapabilities":{"mcpCapabilities":{"http":true,"acp":true}}})",
       runtime::acp_mcp_servers(Json::parse(R"({"agentCapabilities":{"mcpCapabilities":{"acp":true}}})"))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime::session_mcp_servers(c.agent, Json::parse(c.initialize_response)), c.servers)
        << c.agent << " " << c.initialize_response;
}

TEST(AgentRuntime, StartupSessionCarriesItsSessionId) {
  EXPECT_EQ(runtime::StartupSession().session_id(), std::nullopt);
  EXPECT_EQ(runtime::StartupSession::load("a").session_id(), "a");
  EXPECT_EQ(runtime::StartupSession::resume("b").session_id(), "b");
  EXPECT_EQ(runtime::StartupSession::resume_only("c").session_id(), "c");
  auto copy = runtime::StartupSession::resume("d");
  auto other = copy;
  EXPECT_EQ(other.session_id(), "d");
  EXPECT_TRUE(std::holds_alternative<runtime::StartupSession::Resume>(other.choice()));
}

TEST(AgentRuntime, GenerationCopiesShareOneLiveFlagThatNeverComesBack) {
  runtime::AcpSessionGeneration generation;
  const auto copy = generation;
  EXPECT_TRUE(copy.is_live());
  generation.mark_stopped();
  EXPECT_FALSE(copy.is_live());
  EXPECT_FALSE(runtime::AcpSessionGeneration(copy).is_live());
  EXPECT_TRUE(runtime::AcpSessionGeneration().is_live());
}

}  // namespace

}  // namespace common::agent
