#include "server/chat/start.hpp"

#include "common/workspace/manager/manager.hpp"

namespace server::web_server::ws_chat {

namespace asio = boost::asio;

asio::awaitable<common::Result<std::shared_ptr<ThreadRuntime>>> attach_session(const AppState& state,
                                                                               const RouteKey& route,
                                                                               const WebSessionResume& choice) {
  auto attached = co_await state.threads->attach_external_session(
      route, choice.agent_id, choice.session_id, std::filesystem::path(choice.workspace), choice.profile_id);
  co_return attached;
}

asio::awaitable<common::Result<bool>> start_for_socket(const AppState& state, std::shared_ptr<ThreadRuntime> runtime,
                                                       const RouteKey& route,
                                                       std::optional<ConnectionSender> replay_sink) {
  (void)state;
  (void)runtime;
  (void)route;
  (void)replay_sink;
  co_return common::failure(common::Error("agent start is not available"));
}

}  // namespace server::web_server::ws_chat
