#pragma once

// The owner of the program's terminal sessions. Sessions outlive the request
// that starts them: a viewer attaches and detaches while the child runs. The
// manager starts children in pseudo-terminals, keeps each one's scrollback,
// fans its output out, tracks its run state, and forgets a session once its
// child has exited and its output is drained, or when it is deleted. Every
// change of the set of sessions or of a session's state is announced on the
// change notifier; subscribers re-read the listing. Each session's tasks
// run in the manager's task group, which stop() ends.

#include "common/pty/session.hpp"
#include "common/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace common::pty::manager {

using session::AttachHandles;
using session::PtySessionCreated;
using session::PtySessionSummary;
using session::SessionId;
using session::SharedRegistry;

// A notice carries nothing.
struct ChangeNotice {};
inline constexpr std::size_t kChangeCapacity = 128;
// How long stop() lets hung-up sessions end by themselves; what ignores the
// hang-up is killed after runtime::kHangupGrace, well within it.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

struct CommandSessionRequest {
  runtime::PtyTool tool = runtime::PtyTool::Generic;
  std::string command;  // shell text
  runtime::EnvPairs extra_env;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_label;
  std::optional<std::string> launch_target;
  std::optional<std::string> project_path;
  std::optional<std::string> theme;
  std::optional<runtime::PtySize> size;
};

class PtySessionManager {
 public:
  // A manager with its own change notifier; each session's tasks run on `executor`.
  static PtySessionManager from_registry(SharedRegistry registry, boost::asio::any_io_executor executor);

  // Fails with "Failed to spawn PTY" over the runtime's error.
  PtySessionCreated create_session(runtime::PtyTool tool, const std::optional<std::string>& project_path,
                                   const std::optional<std::string>& tmux_session,
                                   const std::optional<std::string>& theme,
                                   const std::optional<runtime::PtySize>& size);
  // Fails with "Failed to spawn command PTY" over the runtime's error.
  PtySessionCreated create_command_session(const CommandSessionRequest& request);

  // In no particular order.
  std::vector<PtySessionSummary> list_sessions() const;
  std::optional<AttachHandles> attach_handles(const SessionId& id) const;
  // Kills the session's child (its whole terminal session), releases its
  // terminal and forgets it; false when there was no such session.
  bool delete_session(const SessionId& id);
  sync::BroadcastReceiver<ChangeNotice> subscribe_changes() const;

  // Deletes the sessions this manager started and waits for their tasks: up
  // to `grace` for them to end, then they are cancelled and the last ones
  // awaited. Creates fail from then on.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace = kStopGrace);

 private:
  PtySessionManager(SharedRegistry registry, boost::asio::any_io_executor executor);
  PtySessionCreated register_session(runtime::SpawnedPty spawned, session::SessionMetadata metadata);

  SharedRegistry registry_;
  std::shared_ptr<sync::Broadcast<ChangeNotice>> changes_;
  std::shared_ptr<TaskGroup> tasks_;
};

}  // namespace common::pty::manager
