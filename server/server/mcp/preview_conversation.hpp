#pragma once

// Which task a preview reviews: the thread or the external agent session the
// calling agent names, resolved to a workspace thread that becomes the
// parent of the preview's own conversation.

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/workspace/threads/store/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace server::web_server {
struct AppState;
}

namespace server::mcp::preview_conversation {

using common::Json;
using common::workspace::threads::store::model::WorkspaceThreadId;

// A workspace thread id as given; its form is not checked.
struct ParentThread {
  std::string thread_id;
  bool operator==(const ParentThread&) const = default;
};
// An agent's own session, the agent as the request named it.
struct ParentSession {
  std::string agent;
  std::string session_id;
  bool operator==(const ParentSession&) const = default;
};
using ParentIdentity = std::variant<std::monostate, ParentThread, ParentSession>;

struct PreviewParentRequest {
  std::optional<std::string> thread_id;
  std::optional<std::string> agent_kind;  // else agent_type
  std::optional<std::string> session_id;
  std::optional<std::string> codex_session_id;  // from the call's metadata

  // The thread wins; else an agent with its session (Codex's from the
  // metadata first); else none.
  ParentIdentity identity() const;
};

// The parent's thread id, none without an identity, or why the link failed.
boost::asio::awaitable<common::Result<std::optional<WorkspaceThreadId>>> resolve_preview_parent_thread(
    const web_server::AppState& state, const PreviewParentRequest& request, std::filesystem::path cwd);

}  // namespace server::mcp::preview_conversation
