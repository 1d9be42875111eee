#include "common/workspace/threads/attachment.hpp"

#include "common/blocking.hpp"
#include "common/check.hpp"
#include "common/owner_strand.hpp"
#include "common/storage/jsonl.hpp"
#include "common/storage/jsonl_unreadable.hpp"
#include "common/sync_reply.hpp"
#include "common/workspace/store.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace common::workspace::threads::attachment {

namespace fs = std::filesystem;
namespace jsonl = storage::jsonl;
namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 2> kAttachmentTags{"attached", "detached"};

RouteAttachmentEvent make_attachment_event(RouteKey route, std::variant<events::Attached, events::Detached> body) {
  RouteAttachmentEvent event;
  event.event_id = workspace::store::event_id();
  event.occurred_at = workspace::store::now();
  event.route = std::move(route);
  event.body = std::move(body);
  return event;
}

// The owner's answer to a command; its absence is a fault of ours, since the
// owner lives as long as any handle.
template <class T>
asio::awaitable<T> answer(bool delivered, sync::Reply<Result<T>> reply) {
  if (!delivered) throw Error("attachment store owner must outlive its handle");
  std::optional<Result<T>> result = co_await sync::reply_if_sent(reply);
  if (!result) throw Error("attachment store owner must reply while its handle is alive");
  co_return std::move(*result).value();
}

}  // namespace

RouteAttachmentEvent RouteAttachmentEvent::attached(RouteKey route, WorkspaceId workspace_id,
                                                    WorkspaceThreadId thread_id) {
  return make_attachment_event(
      std::move(route), Attached{std::move(workspace_id), std::move(thread_id), RouteAttachmentVisibility::Visible});
}

RouteAttachmentEvent RouteAttachmentEvent::detached(RouteKey route) {
  return make_attachment_event(std::move(route), Detached{});
}

RouteAttachmentEvent RouteAttachmentEvent::snapshot(const RouteAttachment& attachment) {
  RouteAttachmentEvent event = make_attachment_event(
      attachment.route, Attached{attachment.workspace_id, attachment.thread_id, attachment.visibility});
  event.occurred_at = attachment.occurred_at;
  return event;
}

std::string_view RouteAttachmentEvent::tag() const { return kAttachmentTags[body.index()]; }

void read_record(const record::Value& v, RouteAttachmentEvent& out) {
  size_t tag = record::read_tag(v, "event", kAttachmentTags, "RouteAttachmentEvent");
  record::Fields fields("RouteAttachmentEvent");
  workspace::store::read_event_header(fields, out.schema_version, out.event_id, out.occurred_at)
      .req("route", out.route);
  if (tag == 0) {
    auto& attached = out.body.emplace<RouteAttachmentEvent::Attached>();
    fields.req("workspace_id", attached.workspace_id)
        .req("thread_id", attached.thread_id)
        .req("visibility", attached.visibility);
  } else {
    out.body.emplace<RouteAttachmentEvent::Detached>();
  }
  fields.read(v);
}

Json write_record(const RouteAttachmentEvent& event) {
  record::ObjectWriter out;
  workspace::store::put_event_header(out, event.tag(), event.schema_version, event.event_id, event.occurred_at);
  out.put("route", event.route);
  if (const auto* attached = std::get_if<RouteAttachmentEvent::Attached>(&event.body))
    out.put("workspace_id", attached->workspace_id)
        .put("thread_id", attached->thread_id)
        .put("visibility", attached->visibility);
  return out.done();
}

void RouteAttachmentProjection::apply(const RouteAttachmentEvent& event) {
  if (const auto* attached = std::get_if<RouteAttachmentEvent::Attached>(&event.body)) {
    attachments_.insert_or_assign(event.route, RouteAttachment{event.route, attached->workspace_id, attached->thread_id,
                                                               event.occurred_at, attached->visibility});
  } else {
    attachments_.erase(event.route);
  }
}

const RouteAttachment* RouteAttachmentProjection::get(const RouteKey& route) const {
  auto found = attachments_.find(route);
  return found == attachments_.end() ? nullptr : &found->second;
}

std::vector<RouteAttachment> RouteAttachmentProjection::all() const {
  std::vector<RouteAttachment> out;
  out.reserve(attachments_.size());
  for (const auto& [route, attachment] : attachments_) out.push_back(attachment);
  return out;
}

namespace {

struct LoadedAttachments {
  RouteAttachmentProjection projection;
  // The lines this release could not read, which every rewrite keeps.
  std::vector<jsonl::UnreadableLine> unreadable;
  // Every record line of the log, read or not.
  std::size_t lines = 0;
};

LoadedAttachments load_attachments(const fs::path& path) {
  jsonl::remove_stale_temporaries(path);
  // Changes are appended, so a crash can leave half a line at the end.
  jsonl::set_aside_torn_tail(path, jsonl::reads_as<RouteAttachmentEvent>);
  LoadedAttachments loaded;
  auto events = jsonl::read_readable<RouteAttachmentEvent>(path, &loaded.unreadable);
  for (const auto& event : events) loaded.projection.apply(event);
  loaded.lines = events.size() + loaded.unreadable.size();
  return loaded;
}

void rewrite_attachments(const fs::path& path, const RouteAttachmentProjection& projection,
                         const std::vector<jsonl::UnreadableLine>& kept) {
  // What this release could not read goes first, as it was: a newer
  // release reads it again, and the attachments of now come after it.
  std::string bytes;
  for (const auto& line : kept) bytes += line.bytes + "\n";
  for (const auto& attachment : projection.all())
    bytes += jsonl::encode_line(RouteAttachmentEvent::snapshot(attachment));
  jsonl::replace_lines(path, bytes);
}

}  // namespace

RouteAttachmentProjection load_attachment_projection(const fs::path& path) { return load_attachments(path).projection; }

void replace_attachment_projection(const fs::path& path, const RouteAttachmentProjection& projection) {
  rewrite_attachments(path, projection, {});
}

namespace {

// The state of the store task: the log and, once loaded, its projection.
class AttachmentOwner {
 public:
  AttachmentOwner(fs::path path, std::shared_ptr<std::atomic<std::uint64_t>> changes)
      : path_(std::move(path)), changes_(std::move(changes)) {}

  asio::awaitable<void> serve(RouteAttachmentStoreCommand& command) {
    std::optional<jsonl::JsonlError> load_failed;
    if (!projection_) {
      // A failed load is not kept: the next command tries again.
      auto load = [path = path_] { return load_attachments(path); };
      try {
        auto loaded = co_await blocking::run(load);
        projection_ = std::move(loaded.projection);
        unreadable_ = std::move(loaded.unreadable);
        lines_ = loaded.lines;
      } catch (const jsonl::JsonlError& e) {
        load_failed = e;
      }
    }
    if (load_failed) {
      std::visit([&](auto& c) { c.reply.send(failure(*load_failed)); }, command);
      co_return;
    }
    auto op = std::visit([this](auto& c) { return handle(c); }, command);
    co_await std::move(op);
  }

 private:
  asio::awaitable<void> handle(commands::Load& c) {
    c.reply.send(*projection_);
    co_return;
  }

  asio::awaitable<void> handle(commands::Get& c) {
    const RouteAttachment* found = projection_->get(c.route);
    c.reply.send(found ? std::optional<RouteAttachment>(*found) : std::nullopt);
    co_return;
  }

  asio::awaitable<void> handle(commands::Detach& c) {
    if (!projection_->get(c.route)) {
      c.reply.send(false);
      co_return;
    }
    auto op = write(RouteAttachmentEvent::detached(std::move(c.route)));
    Result<void> written = co_await std::move(op);
    // A write fails only with a JsonlError, which the reply carries as it is.
    if (!written) c.reply.send(failure(dynamic_cast<const jsonl::JsonlError&>(written.error())));
    else c.reply.send(true);
  }

  asio::awaitable<void> handle(commands::Append& c) {
    auto op = write(std::move(c.event));
    Result<void> written = co_await std::move(op);
    c.reply.send(std::move(written));
  }

  // The event applied and on disk, or its JsonlError with neither changed.
  asio::awaitable<Result<void>> write(RouteAttachmentEvent event) {
    // A change is one line at the end of the log; the log is written anew only
    // once the lines it replays for nothing outnumber those that count, so
    // that a change costs the same however many routes there are. Lines this
    // release cannot read are kept in front of the attachments, as every
    // rewrite has kept them, so a log that holds any is written anew each time.
    const bool detaching = std::holds_alternative<RouteAttachmentEvent::Detached>(event.body);
    const bool attached_now = projection_->get(event.route) != nullptr;
    std::size_t live = projection_->size() + unreadable_.size();
    if (detaching && attached_now) --live;
    else if (!detaching && !attached_now) ++live;
    const std::size_t lines = lines_ + 1;
    const bool rewrite_all = !unreadable_.empty() || lines - live > live;

    std::optional<RouteAttachmentProjection> next;
    std::optional<jsonl::JsonlError> failed;
    try {
      if (rewrite_all) {
        // The copy takes the place of the projection only once it is on disk.
        auto copy = std::make_shared<RouteAttachmentProjection>(*projection_);
        copy->apply(event);
        auto rewrite = [path = path_, copy, kept = unreadable_] {
          rewrite_attachments(path, *copy, kept);
          return true;
        };
        co_await blocking::run(rewrite);
        next.emplace(std::move(*copy));
      } else {
        auto append = [path = path_, line = jsonl::encode_line(event)] {
          jsonl::append_line(path, line);
          return true;
        };
        co_await blocking::run(append);
      }
    } catch (const jsonl::JsonlError& e) {
      failed = e;
    }
    if (failed) co_return failure(std::move(*failed));
    if (next) {
      projection_ = std::move(*next);
      lines_ = projection_->size() + unreadable_.size();
    } else {
      projection_->apply(event);
      lines_ = lines;
    }
    if (changes_) changes_->fetch_add(1, std::memory_order_release);
    co_return Result<void>::success();
  }

  fs::path path_;
  std::shared_ptr<std::atomic<std::uint64_t>> changes_;
  std::optional<RouteAttachmentProjection> projection_;
  std::vector<jsonl::UnreadableLine> unreadable_;
  // The record lines the log holds now.
  std::size_t lines_ = 0;
};

}  // namespace

asio::awaitable<void> run_attachment_store(fs::path path, sync::Receiver<RouteAttachmentStoreCommand> commands,
                                           std::shared_ptr<std::atomic<std::uint64_t>> changes) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const auto executor = co_await asio::this_coro::executor;
  AttachmentOwner owner(std::move(path), std::move(changes));
  for (;;) {
    std::optional<RouteAttachmentStoreCommand> command = co_await commands.recv();
    if (!command) co_return;
    HM_CHECK(on_own_strand(executor), "the attachment store runs on its own strand");
    co_await owner.serve(*command);
  }
}

RouteAttachmentEventStore::RouteAttachmentEventStore(TaskGroup& tasks, fs::path path)
    : RouteAttachmentEventStore(tasks, std::move(path), sync::channel<RouteAttachmentStoreCommand>()) {}

RouteAttachmentEventStore::RouteAttachmentEventStore(TaskGroup& tasks, fs::path path, Channel channel)
    : path_(std::move(path)),
      changes_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      commands_(std::move(channel.first)) {
  tasks.spawn(asio::make_strand(tasks.executor()), run_attachment_store(path_, std::move(channel.second), changes_));
}

asio::awaitable<void> RouteAttachmentEventStore::append(RouteAttachmentEvent event) const {
  auto [tx, rx] = sync::reply<Result<void>>();
  bool sent = commands_.send(commands::Append{std::move(event), std::move(tx)});
  auto op = answer<void>(sent, std::move(rx));
  co_await std::move(op);
}

asio::awaitable<bool> RouteAttachmentEventStore::detach_attached(RouteKey route) const {
  auto [tx, rx] = sync::reply<Result<bool>>();
  bool sent = commands_.send(commands::Detach{std::move(route), std::move(tx)});
  auto op = answer<bool>(sent, std::move(rx));
  bool was = co_await std::move(op);
  co_return was;
}

asio::awaitable<std::optional<RouteAttachment>> RouteAttachmentEventStore::get(RouteKey route) const {
  auto [tx, rx] = sync::reply<Result<std::optional<RouteAttachment>>>();
  bool sent = commands_.send(commands::Get{std::move(route), std::move(tx)});
  auto op = answer<std::optional<RouteAttachment>>(sent, std::move(rx));
  auto found = co_await std::move(op);
  co_return found;
}

asio::awaitable<RouteAttachmentProjection> RouteAttachmentEventStore::load_projection() const {
  auto [tx, rx] = sync::reply<Result<RouteAttachmentProjection>>();
  bool sent = commands_.send(commands::Load{std::move(tx)});
  auto op = answer<RouteAttachmentProjection>(sent, std::move(rx));
  auto projection = co_await std::move(op);
  co_return projection;
}

}  // namespace common::workspace::threads::attachment
