#include "server/resources/workspaces.hpp"

#include "common/config.hpp"
#include "common/config/path_texts.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/config/workspaces.hpp"
#include "common/unicode.hpp"
#include "server/resources/reply.hpp"

#include <system_error>
#include <vector>

namespace server::resources::workspaces {

namespace asio = boost::asio;
namespace config = common::config;
namespace fs = std::filesystem;
using common::Json;

namespace {

struct WorkspacePathBody {
  std::string path;
};
void read_record(const common::record::Value& v, WorkspacePathBody& out) {
  common::record::Fields("struct WorkspacePathBody").req("path", out.path).read(v);
}

struct CreateWorkspaceBody {
  std::string name;
};
void read_record(const common::record::Value& v, CreateWorkspaceBody& out) {
  common::record::Fields("struct CreateWorkspaceBody").req("name", out.name).read(v);
}

struct WorkspaceOrderBody {
  std::vector<std::string> paths;
};
void read_record(const common::record::Value& v, WorkspaceOrderBody& out) {
  common::record::Fields("struct WorkspaceOrderBody").req("paths", out.paths).read(v);
}

api_types::WorkspaceItem workspace_item(const fs::path& path, const fs::path& default_path, const fs::path& builtin) {
  return {path_text(path), config::workspace_paths_equal(path, default_path),
          config::workspace_paths_equal(path, builtin)};
}

// path_text of the path whose text this is.
std::string shown_text(std::string_view path) { return common::unicode::from_utf8_lossy(path); }

// The body written as text without a document.
http::Response list_answer() { return http::json_text(http::Status::ok, write_text(workspaces_response())); }

http::Response os_failure(const std::error_code& error) {
  return http::text(http::Status::internal_server_error, error.message());
}

// All missing parents too, 0777 before the umask; an existing directory is fine.
std::error_code make_directories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  return error;
}

template <class Body, class F>
asio::awaitable<http::Reply> with_body(http::Request& request, std::string job, F work) {
  auto body = record_body<Body>(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  Body read = std::move(std::get<Body>(body));
  auto task = on_pool(std::move(job), [read, work] { return work(read); });
  auto reply = co_await std::move(task);
  co_return reply;
}

}  // namespace

fs::path normalize_workspace_cwd(const fs::path& path) {
  fs::path out = path;
  std::error_code error;
  if (out.is_relative()) {
    fs::path cwd = fs::current_path(error);
    if (!error) out = cwd / out;
  }
  fs::path canonical = fs::canonical(out, error);
  if (!error) out = std::move(canonical);
  return out;
}

std::variant<std::string, http::Response> validate_workspace_name(std::string_view name) {
  std::string trimmed(common::unicode::trim(name));
  if (trimmed.empty()) return http::text(http::Status::bad_request, "Workspace name is required");
  if (trimmed == "." || trimmed == ".." || trimmed.find_first_of("/\\") != std::string::npos)
    return http::text(http::Status::bad_request, "Workspace name must be a single folder name");
  return trimmed;
}

api_types::WorkspacesResponse workspaces_response() {
  // Each path is resolved once, and kept as text: the list is as long as the
  // user made it.
  config::WorkspaceSettingTexts settings = config::workspace_setting_texts_from_json(config::read_settings_json());
  const std::string builtin = config::builtin_workspaces_dir().native();
  config::CanonicalPaths canonical(settings.workspaces);
  const auto default_key = config::WorkspacePathKey::of_text(settings.default_workspace, canonical);
  const auto builtin_key = config::WorkspacePathKey::of_text(builtin, canonical);
  config::WorkspacePathSet seen;
  seen.reserve(settings.workspaces.size() + 2);
  api_types::WorkspacesResponse out;
  out.workspaces.reserve(settings.workspaces.size() + 2);
  auto add = [&](std::string_view path, config::WorkspacePathKey key) {
    const bool is_default = key.same_place(default_key);
    const bool is_builtin = key.same_place(builtin_key);
    if (seen.insert(std::move(key))) out.workspaces.push_back({shown_text(path), is_default, is_builtin});
  };
  add(settings.default_workspace, default_key);
  add(builtin, builtin_key);
  for (const auto& path : settings.workspaces) add(path, config::WorkspacePathKey::of_text(path, canonical));
  out.default_workspace = shown_text(settings.default_workspace);
  return out;
}

asio::awaitable<http::Reply> list_workspaces_handler() {
  auto task = on_pool("list workspaces", [] { return list_answer(); });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> add_workspace_handler(http::Request& request) {
  auto task = with_body<WorkspacePathBody>(request, "add workspace", [](const WorkspacePathBody& body) {
    fs::path path = normalize_workspace_cwd(body.path);
    std::error_code error;
    if (!fs::is_directory(path, error))
      return http::text(http::Status::bad_request, "Path does not exist or is not a directory: " + path_text(path));
    config::register_workspace_path(path);
    Json out = Json::object();
    out["added"] = path_text(path);
    return http::json(http::Status::ok, out);
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> create_workspace_handler(http::Request& request) {
  auto task = with_body<CreateWorkspaceBody>(request, "create workspace", [](const CreateWorkspaceBody& body) {
    auto name = validate_workspace_name(body.name);
    if (auto* refused = std::get_if<http::Response>(&name)) return std::move(*refused);
    config::WorkspaceSettings settings = config::workspace_settings_from_json(config::read_settings_json());
    const fs::path builtin = config::builtin_workspaces_dir();
    // New workspaces go inside the default one, whatever it is.
    const fs::path target = settings.default_workspace / std::get<std::string>(name);
    std::error_code error;
    if (fs::exists(target, error) && !fs::is_directory(target, error))
      return http::text(http::Status::bad_request, "Path exists but is not a directory: " + path_text(target));
    if (auto failed = make_directories(target)) return os_failure(failed);
    config::register_workspace_path(target);
    api_types::WorkspacesResponse list = workspaces_response();
    api_types::CreateWorkspaceResponse out{workspace_item(target, settings.default_workspace, builtin),
                                           std::move(list.workspaces), std::move(list.default_workspace)};
    return http::json(http::Status::ok, write_record(out));
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> remove_workspace_handler(http::Request& request) {
  auto task = with_body<WorkspacePathBody>(request, "remove workspace", [](const WorkspacePathBody& body) {
    using Kind = config::RemoveWorkspaceError::Kind;
    try {
      config::remove_registered_workspace(body.path);
    } catch (const config::RemoveWorkspaceError& e) {
      switch (e.kind()) {
        case Kind::DefaultWorkspace:
          return http::text(http::Status::bad_request, "Cannot remove the default workspace");
        case Kind::BuiltInWorkspace:
          return http::text(http::Status::bad_request, "Cannot remove the built-in workspace");
        case Kind::NotRegistered:
          return http::text(http::Status::not_found, "Workspace is not registered: " + body.path);
        case Kind::Settings:
          break;
      }
      return http::text(http::Status::internal_server_error, e.what());
    }
    Json out = Json::object();
    out["removed"] = body.path;
    return http::json(http::Status::ok, out);
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> reorder_workspaces_handler(http::Request& request) {
  auto task = with_body<WorkspaceOrderBody>(request, "reorder workspaces", [](const WorkspaceOrderBody& body) {
    std::vector<fs::path> order(body.paths.begin(), body.paths.end());
    config::reorder_workspace_paths(order);
    return list_answer();
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> set_default_workspace_handler(http::Request& request) {
  auto task = with_body<WorkspacePathBody>(request, "set default workspace", [](const WorkspacePathBody& body) {
    fs::path path = normalize_workspace_cwd(body.path);
    if (auto failed = make_directories(path)) return os_failure(failed);
    config::set_default_workspace_path(path);
    return list_answer();
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

}  // namespace server::resources::workspaces
