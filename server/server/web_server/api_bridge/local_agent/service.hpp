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

// Every task of its group holds the service (directly or through its
// registry) while it runs, so the service outlives the work that uses it
// even when a stop was cut short: dropped unstopped, it goes once the last
// task has ended.
class LocalAgentService : public std::enable_shared_from_this<LocalAgentService> {
 public:
  // Starts the sweeper.
  static std::shared_ptr<LocalAgentService> start(boost::asio::any_io_executor executor, AgentStarter starter);
  LocalAgentService(const LocalAgentService&) = delete;
  LocalAgentService& operator=(const LocalAgentService&) = delete;

  ConversationRegistry& registry() { return registry_; }
  const TurnContext& context() const { return context_; }
  TurnContext& context() { return context_; }

  // Shuts the agents of conversations evicted at admission down, in the
  // service's task group.
  void stop_evicted_later();

  boost::asio::awaitable<void> stop();

 private:
  LocalAgentService(boost::asio::any_io_executor executor, AgentStarter starter);
  std::shared_ptr<ConversationRegistry> shared_registry() { return {shared_from_this(), &registry_}; }

  common::TaskGroup tasks_;
  ConversationRegistry registry_;
  TurnContext context_;
};

}  // namespace server::web_server::api_bridge::local_agent
