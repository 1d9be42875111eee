#include "common/config/view.hpp"
#include "common/unicode.hpp"
#include "common/workspace/manager/manager.hpp"

#include <system_error>

namespace common::workspace::manager {

namespace asio = boost::asio;
namespace fs = std::filesystem;

fs::path normalize_workspace_cwd(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (!ec) absolute = here / path;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(absolute, ec);
  return ec ? absolute : canonical;
}

const WorkspaceRecord* workspace_by_cwd(const WorkspaceProjection& projection, const fs::path& cwd) {
  if (const WorkspaceRecord* indexed = projection.get_by_cwd(cwd)) return indexed;
  const auto wanted = config::lexical_components(cwd);
  for (const auto& [id, record] : projection.workspaces()) {
    if (record.archived) continue;
    if (config::lexical_components(normalize_workspace_cwd(record.cwd)) == wanted) return &record;
  }
  return nullptr;
}

namespace {

// The directory's last component unless blank or not UTF-8.
std::string workspace_name(const fs::path& cwd) {
  const auto parts = config::lexical_components(cwd);
  if (parts.empty() || (parts.size() == 1 && cwd.has_root_path())) return "Workspace";
  const std::string& last = parts.back();
  if (!unicode::is_valid_utf8(last) || unicode::trim(last).empty()) return "Workspace";
  return last;
}

}  // namespace

asio::awaitable<Result<WorkspaceRecord>> WorkspaceThreadManager::register_workspace(WorkspaceId id, fs::path cwd,
                                                                                    std::string name, bool is_general,
                                                                                    std::string_view context) {
  const auto event = store::WorkspaceEvent::registered(std::move(id), std::move(cwd), std::move(name), is_general);
  std::optional<Failure> failed;
  try {
    auto op = log_cache::append<WorkspaceProjection>(workspaces_, workspace_cache_, event);
    co_await std::move(op);
  } catch (const Error&) {
    failed.emplace(Error(std::string(context), std::current_exception()));
  }
  if (failed) co_return std::move(*failed);
  notify_change();
  const WorkspaceProjection alone = WorkspaceProjection::from_events(std::span(&event, 1));
  co_return *alone.get(event.workspace_id);
}

asio::awaitable<Result<WorkspaceRecord>> WorkspaceThreadManager::ensure_workspace_for_cwd(fs::path cwd) {
  cwd = normalize_workspace_cwd(cwd);
  auto guard = co_await registration_lock_.lock();
  auto loaded = co_await shared_workspaces();
  if (!loaded) co_return Failure(loaded.error());
  if (const WorkspaceRecord* found = workspace_by_cwd(**loaded, cwd)) co_return *found;
  std::string name = workspace_name(cwd);
  auto op = register_workspace(WorkspaceId::random(), std::move(cwd), std::move(name), false, "append workspace");
  auto registered = co_await std::move(op);
  co_return registered;
}

asio::awaitable<Result<WorkspaceRecord>> WorkspaceThreadManager::ensure_default_workspace_for_route(
    const RouteKey& route, fs::path cwd) {
  if (route.channel_kind == kWebChannel) {
    auto op = ensure_general_workspace(std::move(cwd));
    auto general = co_await std::move(op);
    co_return general;
  }
  auto op = ensure_workspace_for_cwd(std::move(cwd));
  auto found = co_await std::move(op);
  co_return found;
}

asio::awaitable<Result<WorkspaceRecord>> WorkspaceThreadManager::ensure_general_workspace(fs::path cwd) {
  auto guard = co_await registration_lock_.lock();
  auto loaded = co_await shared_workspaces();
  if (!loaded) co_return Failure(loaded.error());
  if (const WorkspaceRecord* general = (*loaded)->get(WorkspaceId::general())) co_return *general;
  cwd = normalize_workspace_cwd(cwd);
  if (const WorkspaceRecord* found = workspace_by_cwd(**loaded, cwd)) co_return *found;
  auto op = register_workspace(WorkspaceId::general(), std::move(cwd), "General", true, "append general workspace");
  auto registered = co_await std::move(op);
  co_return registered;
}

asio::awaitable<Result<std::optional<WorkspaceRecord>>> WorkspaceThreadManager::resolve_workspace(
    std::string selector) {
  const std::string wanted(unicode::trim(selector));
  if (wanted.empty()) co_return std::nullopt;
  auto loaded = co_await shared_workspaces();
  if (!loaded) co_return Failure(loaded.error());
  const WorkspaceProjection& projection = **loaded;
  auto copy = [](const WorkspaceRecord* record) {
    return record ? std::optional<WorkspaceRecord>(*record) : std::nullopt;
  };
  if (wanted == "general") co_return copy(projection.get(WorkspaceId::general()));
  if (const WorkspaceRecord* by_id = projection.get(WorkspaceId::from(wanted))) co_return *by_id;
  if (const WorkspaceRecord* by_cwd = projection.get_by_cwd(wanted)) co_return *by_cwd;
  std::error_code ec;
  if (!fs::is_directory(wanted, ec)) co_return std::nullopt;
  const fs::path cwd = normalize_workspace_cwd(wanted);
  if (const WorkspaceRecord* found = workspace_by_cwd(projection, cwd)) co_return *found;
  auto op = ensure_workspace_for_cwd(cwd);
  auto ensured = co_await std::move(op);
  if (!ensured) co_return Failure(ensured.error());
  co_return std::optional<WorkspaceRecord>(std::move(*ensured));
}

}  // namespace common::workspace::manager
