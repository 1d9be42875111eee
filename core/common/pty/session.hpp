#pragma once

// What the terminal session manager keeps per session: its id, the facts
// fixed at its start, its scrollback and the handles a viewer attaches with.

#include "common/pty/runtime.hpp"
#include "common/sync.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::pty::session {

using runtime::PtyRunState;
using runtime::PtyTool;

// A random (version 4) UUID.
class SessionId {
 public:
  static SessionId random();
  // The lower-case hyphenated form, 8-4-4-4-12 hexadecimal digits (either case); none otherwise.
  static std::optional<SessionId> parse(std::string_view text);
  // Lower case, hyphenated, 36 characters.
  std::string text() const;
  auto operator<=>(const SessionId&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// The newest bytes of a session's output, up to a capacity.
class CircularBuffer {
 public:
  static constexpr std::size_t kScrollback = 2'097'152;

  explicit CircularBuffer(std::size_t capacity = kScrollback) : capacity_(capacity) {}
  // Appends; then keeps only the newest `capacity` bytes, in one vector, so
  // that a dump is one copy. The cut may fall inside a character.
  void push(std::span<const std::uint8_t> bytes);
  // A copy of everything held, oldest first.
  std::vector<std::uint8_t> dump() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::size_t capacity_;
};

struct SessionMetadata {
  std::optional<std::string> project_path;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_label;
  std::optional<std::string> launch_target;
  std::optional<std::string> tmux_session;
  std::uint64_t created_at = 0;  // Unix seconds
  PtyTool tool = PtyTool::Generic;
};

using SharedChunk = std::shared_ptr<const runtime::Chunk>;
inline constexpr std::size_t kOutputBroadcastCapacity = 256;

// One registered session. The state pump owns the writing side of `state`.
struct SessionContext {
  runtime::PtyBridge bridge;
  SessionMetadata metadata;
  // Read through copies: a receiver's get() is not safe from two threads.
  sync::WatchReceiver<PtyRunState> state;
  std::shared_ptr<CircularBuffer> scrollback;
  // A chunk sent while nobody listens is dropped.
  std::shared_ptr<sync::Broadcast<SharedChunk>> output;
  // The manager whose tasks serve the session, told apart by identity only.
  const void* owner = nullptr;
  // Set before a deletion takes the session out of the registry, so that its
  // viewers can tell it from a session whose child ended by itself, whichever
  // they see first.
  std::shared_ptr<std::atomic<bool>> deleted = std::make_shared<std::atomic<bool>>(false);
};

// The sessions of the program, shared by every manager built on it.
class SessionRegistry {
 public:
  // Replaces (and drops) a context already registered under the id.
  void insert(const SessionId& id, std::shared_ptr<SessionContext> context);
  std::shared_ptr<SessionContext> remove(const SessionId& id);
  std::shared_ptr<SessionContext> find(const SessionId& id) const;
  std::vector<std::pair<SessionId, std::shared_ptr<SessionContext>>> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<SessionId, std::shared_ptr<SessionContext>> sessions_;
};

using SharedRegistry = std::shared_ptr<SessionRegistry>;
SharedRegistry new_registry();

// One row of the session listing.
struct PtySessionSummary {
  std::string session_id;
  PtyTool tool = PtyTool::Generic;
  PtyRunState status;
  std::uint64_t created_at = 0;
  std::optional<std::string> project_path;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_label;
  std::optional<std::string> launch_target;
  std::optional<std::string> tmux_session;
};

// The answer to a create.
struct PtySessionCreated {
  std::string session_id;
  PtyTool tool = PtyTool::Generic;
  std::uint64_t created_at = 0;
  std::optional<std::string> project_path;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_label;
  std::optional<std::string> launch_target;
};

// What a viewer attaches with. It subscribes to `output` before it dumps
// `scrollback`, so it misses nothing (and may see a chunk twice).
struct AttachHandles {
  sync::Sender<runtime::PtySize> resize;
  std::shared_ptr<CircularBuffer> scrollback;
  sync::WatchReceiver<PtyRunState> state;
  std::shared_ptr<sync::Broadcast<SharedChunk>> output;
  std::shared_ptr<runtime::PtyWriter> writer;
  std::shared_ptr<const std::atomic<bool>> deleted;
};

}  // namespace common::pty::session
