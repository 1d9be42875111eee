#include "common/workspace/store.hpp"

#include "common/time.hpp"

#include "common/random.hpp"

#include <array>
#include <utility>

namespace common::workspace::store {

namespace jsonl = storage::jsonl;

namespace {

constexpr std::array<std::string_view, 2> kWorkspaceTags{"registered", "archived"};

bool is_workspace_event(std::string_view line) { return jsonl::reads_as<WorkspaceEvent>(line); }

}  // namespace

std::string event_id() { return "evt_" + common::random::uuid_v4_hex(); }

std::string now() { return time::now_rfc3339(); }

void put_event_header(record::ObjectWriter& out, std::string_view tag, std::uint8_t schema_version,
                      const std::string& event_id, const std::string& occurred_at) {
  out.put("event", std::string(tag))
      .put("schema_version", schema_version)
      .put("event_id", event_id)
      .put("occurred_at", occurred_at);
}

record::Fields& read_event_header(record::Fields& fields, std::uint8_t& schema_version, std::string& event_id,
                                  std::string& occurred_at) {
  return fields.no_array_form()
      .req_with("event", [](const record::Value&) {})
      .req("schema_version", schema_version)
      .req("event_id", event_id)
      .req("occurred_at", occurred_at);
}

WorkspaceEvent WorkspaceEvent::registered(WorkspaceId workspace_id, std::filesystem::path cwd, std::string name,
                                          bool is_general) {
  WorkspaceEvent event;
  event.event_id = store::event_id();
  event.occurred_at = now();
  event.workspace_id = std::move(workspace_id);
  event.body = Registered{std::move(cwd), std::move(name), is_general};
  return event;
}

std::string_view WorkspaceEvent::tag() const { return kWorkspaceTags[body.index()]; }

void read_record(const record::Value& v, WorkspaceEvent& out) {
  size_t tag = record::read_tag(v, "event", kWorkspaceTags, "WorkspaceEvent");
  record::Fields fields("WorkspaceEvent");
  read_event_header(fields, out.schema_version, out.event_id, out.occurred_at).req("workspace_id", out.workspace_id);
  if (tag == 0) {
    auto& registered = out.body.emplace<WorkspaceEvent::Registered>();
    fields.req("cwd", registered.cwd).req("name", registered.name).req("is_general", registered.is_general);
  } else {
    out.body.emplace<WorkspaceEvent::Archived>();
  }
  fields.read(v);
}

Json write_record(const WorkspaceEvent& event) {
  record::ObjectWriter out;
  put_event_header(out, event.tag(), event.schema_version, event.event_id, event.occurred_at);
  out.put("workspace_id", event.workspace_id);
  if (const auto* registered = std::get_if<WorkspaceEvent::Registered>(&event.body))
    out.put("cwd", registered->cwd).put("name", registered->name).put("is_general", registered->is_general);
  return out.done();
}

WorkspaceEventStore::WorkspaceEventStore(std::filesystem::path path) : log_(std::move(path), &is_workspace_event) {}

boost::asio::awaitable<void> WorkspaceEventStore::append(const WorkspaceEvent& event) const {
  const bool durable = std::holds_alternative<WorkspaceEvent::Registered>(event.body);
  auto op = log_.append(event, durable);
  co_await std::move(op);
}

boost::asio::awaitable<std::vector<WorkspaceEvent>> WorkspaceEventStore::read_events() const {
  auto op = log_.read_all<WorkspaceEvent>();
  auto events = co_await std::move(op);
  co_return events;
}

boost::asio::awaitable<registry::WorkspaceProjection> WorkspaceEventStore::load_projection() const {
  auto op = event_log::load_projection<registry::WorkspaceProjection, WorkspaceEvent,
                                       registry::WorkspaceProjectionError, WorkspaceStoreLoadError>(log_);
  auto projection = co_await std::move(op);
  co_return projection;
}

}  // namespace common::workspace::store
