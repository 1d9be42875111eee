#pragma once

// Which thread each route is bound to: the route-attachment log
// state/route-attachments.jsonl and the one task that owns it. The log is
// rewritten whole on every change, one "attached" line per route; readers
// get copies of the task's projection and never touch the file.

#include "common/record.hpp"
#include "common/result.hpp"
#include "common/routing.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "common/workspace/registry.hpp"
#include "common/workspace/threads/store/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace common::workspace::threads::attachment {

using registry::WorkspaceId;
using routing::RouteKey;
using store::model::WorkspaceThreadId;

enum class RouteAttachmentVisibility { Visible, Hidden };

inline constexpr std::array<std::pair<RouteAttachmentVisibility, std::string_view>, 2> kVisibilityNames{{
    {RouteAttachmentVisibility::Visible, "visible"},
    {RouteAttachmentVisibility::Hidden, "hidden"},
}};
constexpr std::span<const std::pair<RouteAttachmentVisibility, std::string_view>> record_enum_names(
    RouteAttachmentVisibility) {
  return kVisibilityNames;
}

// The current attachment of one route.
struct RouteAttachment {
  RouteKey route;
  WorkspaceId workspace_id;
  WorkspaceThreadId thread_id;
  // Of the "attached" record that set it.
  std::string occurred_at;
  RouteAttachmentVisibility visibility = RouteAttachmentVisibility::Visible;

  bool operator==(const RouteAttachment&) const = default;
};

namespace events {
struct Attached {
  WorkspaceId workspace_id;
  WorkspaceThreadId thread_id;
  RouteAttachmentVisibility visibility = RouteAttachmentVisibility::Visible;
  bool operator==(const Attached&) const = default;
};
struct Detached {
  bool operator==(const Detached&) const = default;
};
}  // namespace events

struct RouteAttachmentEvent {
  using Attached = events::Attached;
  using Detached = events::Detached;

  std::uint8_t schema_version = 2;
  std::string event_id;
  std::string occurred_at;
  RouteKey route;
  std::variant<Attached, Detached> body;

  // Schema 2, a fresh id and the current time; visible.
  static RouteAttachmentEvent attached(RouteKey route, WorkspaceId workspace_id, WorkspaceThreadId thread_id);
  static RouteAttachmentEvent detached(RouteKey route);
  // Restates a current attachment with a fresh id and its own time.
  static RouteAttachmentEvent snapshot(const RouteAttachment& attachment);

  // "attached" or "detached".
  std::string_view tag() const;
  bool operator==(const RouteAttachmentEvent&) const = default;
};

void read_record(const record::Value& v, RouteAttachmentEvent& out);
Json write_record(const RouteAttachmentEvent& event);

// At most one attachment per route (all five parts of the key count).
class RouteAttachmentProjection {
 public:
  // An attach replaces the route's attachment, a detach removes it; never
  // fails.
  void apply(const RouteAttachmentEvent& event);
  const RouteAttachment* get(const RouteKey& route) const;
  // In no particular order.
  std::vector<RouteAttachment> all() const;
  std::size_t size() const { return attachments_.size(); }

  bool operator==(const RouteAttachmentProjection&) const = default;

 private:
  std::unordered_map<RouteKey, RouteAttachment> attachments_;
};

namespace commands {
struct Load {
  sync::ReplySender<Result<RouteAttachmentProjection>> reply;
};
struct Append {
  RouteAttachmentEvent event;
  sync::ReplySender<Result<void>> reply;
};
struct Get {
  RouteKey route;
  sync::ReplySender<Result<std::optional<RouteAttachment>>> reply;
};
struct Detach {
  RouteKey route;
  sync::ReplySender<Result<bool>> reply;
};
}  // namespace commands

using RouteAttachmentStoreCommand = std::variant<commands::Load, commands::Append, commands::Get, commands::Detach>;

// The handle of the store task; copies share the task, which ends once the
// last handle is gone and the commands sent before are answered.
class RouteAttachmentEventStore {
 public:
  // Starts the owner task in `tasks` (on a strand of its executor).
  RouteAttachmentEventStore(TaskGroup& tasks, std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return path_; }

  // Applied and the rewritten log in place, or a jsonl::JsonlError; on an
  // error neither the projection nor the log has changed.
  boost::asio::awaitable<void> append(RouteAttachmentEvent event) const;
  // A "detached" line for a route that is attached, as append() writes it;
  // a route that is not writes nothing. Whether it was attached.
  boost::asio::awaitable<bool> detach_attached(RouteKey route) const;
  // The route's attachment, without a copy of the whole projection.
  boost::asio::awaitable<std::optional<RouteAttachment>> get(RouteKey route) const;
  // A copy of the projection, or a jsonl::JsonlError.
  boost::asio::awaitable<RouteAttachmentProjection> load_projection() const;
  // How many changes the projection has taken, read without a round trip to
  // the store: a copy loaded after reading n holds every change that counts
  // to n, so while the count stays n a reader may keep using that copy. A
  // change counts before its append or detach answers.
  std::uint64_t changes() const noexcept { return changes_->load(std::memory_order_acquire); }

 private:
  using Channel = std::pair<sync::Sender<RouteAttachmentStoreCommand>, sync::Receiver<RouteAttachmentStoreCommand>>;
  RouteAttachmentEventStore(TaskGroup& tasks, std::filesystem::path path, Channel channel);

  std::filesystem::path path_;
  std::shared_ptr<std::atomic<std::uint64_t>> changes_;
  sync::Sender<RouteAttachmentStoreCommand> commands_;
};

// The owner task: loads the log at its first command (and again after a
// failed load), then serves the commands one at a time in arrival order.
// `changes`, when given, counts each change applied.
boost::asio::awaitable<void> run_attachment_store(std::filesystem::path path,
                                                  sync::Receiver<RouteAttachmentStoreCommand> commands,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> changes = nullptr);

// The log as a projection. Stale temporary siblings of an interrupted
// rewrite are removed first. A line that does not read (damaged, not UTF-8,
// a newer release's record) is skipped with a warning; the store keeps such
// lines through its rewrites. A failure to read the file is thrown
// (jsonl::JsonlError) and leaves it for the next try.
RouteAttachmentProjection load_attachment_projection(const std::filesystem::path& path);

// Rewrites the log with one "attached" line per attachment.
void replace_attachment_projection(const std::filesystem::path& path, const RouteAttachmentProjection& projection);

}  // namespace common::workspace::threads::attachment
