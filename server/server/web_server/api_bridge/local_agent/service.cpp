#include "server/web_server/api_bridge/local_agent/service.hpp"

#include <boost/asio/strand.hpp>

namespace server::web_server::api_bridge::local_agent {

namespace asio = boost::asio;

namespace {

// How long a stop lets turns end their prompts before they are cut off.
constexpr std::chrono::milliseconds kStopGrace{2000};

asio::awaitable<void> stop_evicted_of(std::shared_ptr<ConversationRegistry> registry) {
  co_await registry->stop_evicted();
}

}  // namespace

LocalAgentService::LocalAgentService(asio::any_io_executor executor, AgentStarter starter)
    : tasks_(asio::make_strand(executor), "local agent") {
  context_.tasks = &tasks_;
  context_.starter = std::move(starter);
  context_.registry = &registry_;
}

std::shared_ptr<LocalAgentService> LocalAgentService::start(asio::any_io_executor executor, AgentStarter starter) {
  auto service = std::shared_ptr<LocalAgentService>(new LocalAgentService(std::move(executor), std::move(starter)));
  service->context_.owner = service;
  service->tasks_.spawn(ConversationRegistry::run_sweeper(service->shared_registry()));
  return service;
}

void LocalAgentService::stop_evicted_later() { tasks_.spawn(stop_evicted_of(shared_registry())); }

asio::awaitable<void> LocalAgentService::stop() {
  co_await tasks_.stop(kStopGrace);
  co_await registry_.shutdown_all();
}

}  // namespace server::web_server::api_bridge::local_agent
