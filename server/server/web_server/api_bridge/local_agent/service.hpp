#pragma once

// The local agent API of one run of the service: its conversations, the
// task group its turns, deadlines and sweeper run in, and how its agents
// start. A stop ends the tasks and shuts every kept agent down; the next
// run knows no conversation.

#include "common/task_group.hpp"
#include "server/web_server/api_bridge/local_agent/conversations.hpp"
#include "server/web_server/api_bridge/local_agent/turn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace server::web_server::api_bridge::local_agent {

class LocalAgentService {
 public:
  // Starts the sweeper.
  static std::shared_ptr<LocalAgentService> start(boost::asio::any_io_executor executor, AgentStarter starter);
  LocalAgentService(const LocalAgentService&) = delete;
  LocalAgentService& operator=(const LocalAgentService&) = delete;

  ConversationRegistry& registry() { return registry_; }
  const TurnContext& context() const { return context_; }
  TurnContext& context() { return context_; }

  boost::asio::awaitable<void> stop();

 private:
  LocalAgentService(boost::asio::any_io_executor executor, AgentStarter starter);

  common::TaskGroup tasks_;
  ConversationRegistry registry_;
  TurnContext context_;
};

}  // namespace server::web_server::api_bridge::local_agent
