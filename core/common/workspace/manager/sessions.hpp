#pragma once

// Agents' own sessions as the manager sees them: the store that lists an
// agent's resumable sessions for a directory, and the rules that turn what
// a user typed (a session id, its short form, a thread id) into one session.

#include "common/result.hpp"
#include "common/workspace/registry.hpp"
#include "common/workspace/threads/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::workspace::manager {

using threads::store::ThreadProjection;
using threads::store::model::HostBinding;
using threads::store::model::WorkspaceThread;

// One resumable session of an agent's own store. Only the id and the
// profile mean anything here; the rest is passed through to listings.
struct LaunchSession {
  std::string session_id;
  std::optional<std::string> profile_id;
  std::optional<std::string> title;
  std::uint64_t updated_at = 0;  // Unix seconds
  bool archived = false;

  bool operator==(const LaunchSession&) const = default;
};

inline constexpr std::size_t kShortIdLength = 8;
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The first kShortIdLength characters (UTF-8 characters, not bytes; a byte
// that starts no valid sequence counts as one); a shorter id is its own.
std::string_view short_id(std::string_view id);

// Where agents' sessions are read from. A store answers for one agent and
// one directory (in the normal form of normalize_workspace_cwd), in its
// own order, archived sessions only when asked for, at most `limit`.
class NativeSessionStore {
 public:
  virtual ~NativeSessionStore() = default;
  virtual boost::asio::awaitable<Result<std::vector<LaunchSession>>> list_for_agent_workspace(
      std::string agent_id, std::filesystem::path cwd, std::size_t limit, bool include_archived) const = 0;
};

// An in-memory store: the sessions added, in the order added. Safe to
// change from any thread while the manager reads it.
class FixtureSessionStore final : public NativeSessionStore {
 public:
  // `cwd` is taken in its normal form.
  void add(std::string agent_id, const std::filesystem::path& cwd, LaunchSession session);
  // Every later listing of the agent fails with `message`; none clears it.
  void fail(std::string agent_id, std::optional<std::string> message);
  // How many listings were asked for so far.
  std::size_t listings() const;

  boost::asio::awaitable<Result<std::vector<LaunchSession>>> list_for_agent_workspace(
      std::string agent_id, std::filesystem::path cwd, std::size_t limit, bool include_archived) const override;

 private:
  struct Stored {
    std::string agent_id;
    std::filesystem::path cwd;
    LaunchSession session;
  };
  mutable std::mutex mutex_;
  std::vector<Stored> sessions_;
  std::map<std::string, std::string> failures_;
  mutable std::size_t listings_ = 0;
};

// The id equals the query, or the id's short form does; case-sensitive.
bool session_id_matches(std::string_view id, std::string_view query);
// Repeats dropped: one id, none, or the ambiguity error quoting `query`.
Result<std::optional<std::string>> unique_session_match(std::vector<std::string> candidates, std::string_view query);
// Over the threads of the workspace, closed ones too: a session recorded
// under exactly `binding`, else one of the binding's agent under any
// binding, else the latest session of that agent on a thread the query
// names. The first step with a match or an error decides.
Result<std::optional<std::string>> resolve_thread_session_alias(const ThreadProjection& threads,
                                                                const registry::WorkspaceRecord& workspace,
                                                                const HostBinding& binding, std::string_view query);
// The session of the binding's agent observed last on the thread, under any
// binding; the later recorded one on equal times.
std::optional<std::string> latest_host_session_for_thread(const WorkspaceThread& thread, const HostBinding& binding);

// What taking over an agent session will write: made by preparation, which
// writes nothing but a workspace registration.
struct PreparedExternalSessionThread {
  registry::WorkspaceRecord workspace;
  HostBinding host_binding;
  std::string agent_id;
  std::string session_id;
  // A copy of the open thread that holds the session, or a new record not
  // yet in the thread log.
  WorkspaceThread thread;
  std::optional<std::string> profile_id;
};

}  // namespace common::workspace::manager
