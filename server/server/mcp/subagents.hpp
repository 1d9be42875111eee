#pragma once

// The subagent tools: a host agent fans one turn of its thread out to up to
// eight subagents, each in its own worktree, and later waits for their
// reports; and the start of the recorded subagents with their status shown
// on the thread's browser and terminal chats.

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/routing.hpp"
#include "common/workspace/threads/store/model.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::mcp::subagents {

using common::Json;
using common::workspace::threads::store::model::MultiAgentTurn;
using common::workspace::threads::store::model::MultiAgentTurnMode;
using common::workspace::threads::store::model::ThreadAgent;
using common::workspace::threads::store::model::WorkspaceThreadId;

inline constexpr std::size_t kMaxSubagents = 8;
inline constexpr std::chrono::milliseconds kDefaultWait{600000};
inline constexpr std::chrono::milliseconds kShortestWait{1000};
inline constexpr std::chrono::milliseconds kLongestWait{3600000};
inline constexpr std::chrono::milliseconds kWaitPoll{500};

// Trimmed and lower-cased; else "Unknown subagent mode `{}`. ...".
common::Result<MultiAgentTurnMode> parse_multi_agent_mode(std::string_view text);

// The wait a `timeout_ms` asks for: the default when absent, else clamped.
std::chrono::milliseconds wait_limit(std::optional<std::uint64_t> timeout_ms);

// The turn whose `created_at` is greatest, the later one listed on a tie.
std::optional<std::string> latest_turn_id(const std::vector<MultiAgentTurn>& turns);

// The thread's browser-chat and terminal-dashboard routes; `purpose` only
// names the warning logged when they cannot be read (then none).
boost::asio::awaitable<std::vector<common::routing::RouteKey>> presentation_routes_for_thread(
    web_server::SharedAppState state, WorkspaceThreadId thread_id, std::string_view purpose);

// Starts each agent in turn; the texts of those that failed ("name: error").
boost::asio::awaitable<std::vector<std::string>> start_initialized_subagents(web_server::SharedAppState state,
                                                                             WorkspaceThreadId thread_id,
                                                                             MultiAgentTurn turn,
                                                                             std::vector<ThreadAgent> agents);

boost::asio::awaitable<Json> mcp_initialize_subagents(std::optional<Json> id, Json arguments, std::optional<Json> meta,
                                                      web_server::SharedAppState state);
// Polls the thread until every selected subagent has finished or the limit
// passes; a cancelled caller stops it between two polls.
boost::asio::awaitable<Json> mcp_wait_for_subagents(std::optional<Json> id, Json arguments, std::optional<Json> meta,
                                                    web_server::SharedAppState state);

}  // namespace server::mcp::subagents
