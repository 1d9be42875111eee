#pragma once

// The agents' own resumable sessions as rows for clients that offer
// "resume": for one agent and workspace, or for several at once, each row
// naming the thread that carries the session, that thread's host agent and
// profile, and whether a browser chat runs it now; and the archive and
// unarchive of single sessions.

#include "common/record.hpp"
#include "common/result.hpp"
#include "common/workspace/manager/sessions.hpp"
#include "server/api_types.hpp"
#include "server/http/request.hpp"
#include "server/launch/plan.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace server::launch {

inline constexpr std::size_t kDefaultSessionLimit = 25;
inline constexpr std::size_t kMaxSessionLimit = 100;

struct LaunchSessionsQuery {
  std::optional<std::string> workspace_path;
  std::optional<bool> include_archived;
  std::optional<std::uint64_t> limit;
};

// Form-decoded; unknown keys skipped; a key twice or a value of the wrong
// form is "Failed to deserialize query string: ...".
common::Result<LaunchSessionsQuery> read_launch_sessions_query(const std::optional<std::string>& query);

struct LaunchSessionsBatchBody {
  std::vector<std::string> agent_ids;
  std::vector<std::string> workspace_paths;
  std::optional<bool> include_archived;
  std::optional<std::uint64_t> limit;
};
void read_record(const common::record::Value& v, LaunchSessionsBatchBody& out);

struct LaunchSessionArchiveBody {
  std::optional<std::string> workspace_path;
};
void read_record(const common::record::Value& v, LaunchSessionArchiveBody& out);

// Absent: 25; 0: 1; above 100: 100.
std::size_t effective_limit(std::optional<std::uint64_t> limit);

// One listed session with the agent and directory it was listed for.
struct ListedSession {
  std::string agent_id;
  std::string workspace;
  common::workspace::manager::LaunchSession session;
};

// The rows in input order; the first failure of a projection ends the call.
boost::asio::awaitable<common::Result<std::vector<api_types::LaunchSessionInfo>>> launch_session_infos(
    web_server::SharedAppState state, std::vector<ListedSession> sessions);

// The batch listing without its HTTP frame: every agent by every
// workspace, each pair at most `limit`, newest first over all.
boost::asio::awaitable<common::Result<std::vector<api_types::LaunchSessionInfo>>> list_launch_sessions_batch(
    web_server::SharedAppState state, LaunchSessionsBatchBody body);

boost::asio::awaitable<http::Reply> list_launch_sessions_handler(web_server::SharedAppState state,
                                                                 http::Request& request);
boost::asio::awaitable<http::Reply> list_launch_sessions_batch_handler(web_server::SharedAppState state,
                                                                       http::Request& request);
boost::asio::awaitable<http::Reply> archive_launch_session_handler(web_server::SharedAppState state,
                                                                   http::Request& request);
boost::asio::awaitable<http::Reply> unarchive_launch_session_handler(web_server::SharedAppState state,
                                                                     http::Request& request);

}  // namespace server::launch
