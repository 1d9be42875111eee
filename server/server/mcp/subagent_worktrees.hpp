#pragma once

// One isolated checkout per subagent of a multi-agent turn: its own branch
// and linked worktree of the host's repository, made from the current
// commit, under <data>/worktrees/<workspace slug>/<turn id>/. Everything is
// checked before git writes anything; what a failed call made is removed.

#include "common/workspace/threads/store/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::mcp::subagent_worktrees {

using common::workspace::threads::store::model::MultiAgentTurn;
using common::workspace::threads::store::model::MultiAgentTurnMode;
using common::workspace::threads::store::model::ThreadAgent;

inline constexpr std::string_view kDefaultBranchPrefix = "hm/subagents";
// How long one git command may run before its process group is killed.
inline constexpr std::chrono::seconds kGitTimeLimit{60};

// One requested subagent as the host wrote it.
struct SubagentSpec {
  std::string name;
  std::string agent_kind;
  std::optional<std::string> profile_id;
  std::optional<std::string> task;
};

struct InitializedSubagents {
  MultiAgentTurn turn;
  std::vector<ThreadAgent> agents;
  // The repository the worktrees belong to.
  std::filesystem::path root;
  // The call made the repository itself (from a folder holding nothing of
  // the user's).
  bool created_repository = false;
  // The call made the first (empty) commit of a repository that had none.
  bool created_first_commit = false;
};

// Throws common::Error with its causes; a failure leaves no worktree, branch
// or repository of its own behind.
boost::asio::awaitable<InitializedSubagents> initialize_subagent_worktrees(std::filesystem::path cwd,
                                                                           std::vector<SubagentSpec> agents,
                                                                           std::optional<std::string> branch_prefix,
                                                                           MultiAgentTurnMode mode);

// Removes each agent's worktree and branch, last made first, whatever fails,
// and the turn's worktree folder once empty; then the repository's own git
// folder when the call had created it, or else the first commit when the
// call had made it.
boost::asio::awaitable<void> cleanup_created_worktrees(std::filesystem::path repository,
                                                       std::vector<ThreadAgent> agents, bool remove_repository = false,
                                                       bool remove_first_commit = false);

// Up to the first 8 ASCII hexadecimal digits of an id's text.
std::string short_id(std::string_view id);
// The prefix trimmed of white space and then of "/" at both ends, or nothing
// when the text rules refuse it.
std::optional<std::string> normalized_branch_prefix(std::string_view prefix);
// The trimmed name, or the error text that refuses it.
struct CheckedName {
  std::string name;
  std::optional<std::string> error;
};
CheckedName check_subagent_name(std::string_view name);

}  // namespace server::mcp::subagent_worktrees
