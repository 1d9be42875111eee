/*
 * Asks the thread manager for a native listing limited to one entry and returns that entry's id,
 * folding the different reasons for having none into a single empty result.
 */
#include "server/mcp/sessions.hpp"

#include "common/workspace/manager/manager.hpp"

namespace server::mcp::sessions {

boost::asio::awaitable<std::optional<std::string>> find_latest_session(web_server::SharedAppState state,
                                                                       std::string agent_kind,
                                                                       std::filesystem::path cwd) {
  if (!state->threads) co_return std::nullopt;
  auto listing = co_await state->threads->list_native_sessions(std::move(agent_kind), std::move(cwd), 1, true);
  if (!listing.ok() || listing.value().empty()) co_return std::nullopt;
  co_return listing.value().front().session_id;
}

}  // namespace server::mcp::sessions
