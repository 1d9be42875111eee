#include "server/mcp/preview.hpp"

#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/logging.hpp"
#include "common/previews.hpp"
#include "common/tunnels/manager.hpp"
#include "common/unicode.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/mcp/jsonrpc.hpp"
#include "server/mcp/session_identity.hpp"
#include "server/mcp/tools.hpp"
#include "server/preview/assets.hpp"
#include "server/web_server/app_state.hpp"

#include <fmt/format.h>

#include <chrono>

namespace server::mcp::preview {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::logging::display;
using common::logging::with_fields;
using common::previews::types::PreviewShare;
using tools::argument_string;

namespace {

std::shared_ptr<spdlog::logger> mcp_preview_logger() { return common::logging::get("server::mcp::preview"); }

constexpr std::string_view kBadPort = "Invalid Preview port: expected an integer from 1 to 65535.";
constexpr std::string_view kBadFile = "Invalid Preview file: expected a non-empty path.";
constexpr std::string_view kOneSource = "Pass exactly one Preview source: port or file.";
constexpr std::string_view kNotMarkdown = "Preview file must be a Markdown file (.md or .markdown).";

std::optional<std::uint16_t> port_of(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto port = value.get<std::uint64_t>();
    if (port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
  } else if (value.is_number_integer()) {
    const auto port = value.get<std::int64_t>();
    if (port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

bool is_markdown(const fs::path& path) {
  const auto extension = path.extension();
  return extension == ".md" || extension == ".markdown";
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string owner_url(std::uint16_t port, std::string_view slug) {
  return fmt::format("http://127.0.0.1:{}/hm/preview/u/{}", port, slug);
}

struct Ensured {
  common::previews::Ensured preview;
  PreviewWarnings warnings;
  std::string local;
  std::optional<std::string> tunnel;
};

// Registers the preview on the blocking pool (it writes the port file and
// asks lsof who listens) and links its conversation.
template <class Register>
asio::awaitable<Ensured> ensure_preview(std::shared_ptr<const web_server::AppState> state, Register register_preview,
                                        fs::path cwd, Json arguments, std::optional<Json> metadata) {
  common::previews::Ensured preview = co_await common::blocking::run(register_preview);
  auto linking =
      initialize_preview_conversation(*state, preview.slug, std::move(cwd), std::move(arguments), std::move(metadata));
  PreviewWarnings warnings = co_await std::move(linking);
  if (state->preview_events) state->preview_events->send(preview.slug);
  std::string local = owner_url(state->port, preview.slug);
  std::optional<std::string> tunnel = state->tunnels ? state->tunnels->first_url() : std::nullopt;
  co_return Ensured{std::move(preview), std::move(warnings), std::move(local), std::move(tunnel)};
}

}  // namespace

// ---- the preview's conversation ----

PreviewParentRequest preview_parent_request(const Json& arguments, const std::optional<Json>& metadata) {
  PreviewParentRequest request;
  request.thread_id = argument_string(arguments, "thread_id");
  request.agent_kind = argument_string(arguments, "agent_kind");
  if (!request.agent_kind) request.agent_kind = argument_string(arguments, "agent_type");
  request.session_id = argument_string(arguments, "session_id");
  request.codex_session_id = session_identity::codex_session_id_from_mcp_metadata(metadata);
  return request;
}

asio::awaitable<PreviewWarnings> initialize_preview_conversation(const web_server::AppState& state, std::string slug,
                                                                 fs::path cwd, Json arguments,
                                                                 std::optional<Json> metadata) {
  PreviewWarnings warnings;
  const PreviewParentRequest request = preview_parent_request(arguments, metadata);
  auto resolving = preview_conversation::resolve_preview_parent_thread(state, request, cwd);
  auto parent = co_await std::move(resolving);
  std::optional<preview_conversation::WorkspaceThreadId> parent_id;
  if (!parent) {
    const std::string error = parent.error().what();
    mcp_preview_logger()->warn(with_fields("Preview parent task link was skipped", {display("error", error)}));
    warnings.parent_link = "Parent task link was skipped; Preview continues standalone: " + error;
  } else {
    parent_id = std::move(*parent);
  }
  std::optional<std::string> failed;
  if (!state.threads) {
    failed = "no thread manager is running";
  } else {
    auto ensuring = state.threads->ensure_preview_web_thread(slug, std::move(parent_id));
    auto ensured = co_await std::move(ensuring);
    if (!ensured) failed = ensured.error().what();
  }
  if (failed) {
    const std::string& error = *failed;
    mcp_preview_logger()->warn(with_fields("Preview conversation initialization failed",
                                           {display("preview_slug", slug), display("error", error)}));
    warnings.conversation = "Preview conversation is temporarily unavailable: " + error;
  }
  co_return warnings;
}

// ---- the tool ----

common::Result<PreviewSource> preview_source(const Json& arguments) {
  const auto refused = [](std::string_view text) { return common::failure(common::Error(std::string(text))); };
  const Json* port = nullptr;
  const Json* file = nullptr;
  if (arguments.is_object()) {
    if (auto found = arguments.find("port"); found != arguments.end()) port = &*found;
    if (auto found = arguments.find("file"); found != arguments.end()) file = &*found;
  }
  if ((port == nullptr) == (file == nullptr)) return refused(kOneSource);
  if (port) {
    if (auto value = port_of(*port)) return PreviewSource(PortSource{*value});
    return refused(kBadPort);
  }
  if (file->is_string() && !file->get_ref<const std::string&>().empty())
    return PreviewSource(FileSource{file->get<std::string>()});
  return refused(kBadFile);
}

std::string derive_title(const Json& arguments, const fs::path& path) {
  if (arguments.is_object()) {
    if (auto title = arguments.find("title");
        title != arguments.end() && title->is_string() && !title->get_ref<const std::string&>().empty())
      return title->get<std::string>();
  }
  fs::path last = path;
  while (last.filename().empty() && last.has_relative_path()) last = last.parent_path();
  const std::string name = last.filename().string();
  if (name.empty() || name == "." || name == ".." || !common::unicode::is_valid_utf8(name)) return "Preview";
  return name;
}

common::Result<fs::path> resolve_preview_file(const fs::path& cwd, const std::string& file) {
  fs::path resolved;
  try {
    resolved = tools::resolve_workspace_file(cwd, file);
  } catch (const common::Error& e) {
    return common::failure(common::Error(e.message(), std::current_exception()));
  }
  if (!is_markdown(resolved)) return common::failure(common::Error(std::string(kNotMarkdown)));
  return resolved;
}

std::string preview_access_message(std::string_view local, const std::optional<std::string>& tunnel,
                                   std::string_view slug, const PreviewShare& share) {
  std::string out = fmt::format("Local owner: `{}`\n", local);
  if (!tunnel)
    return out +
           "Tunnel owner: unavailable (no tunnel is running)\nPublic "
           "sharing is unavailable until a tunnel is "
           "running.";
  const std::string base = trim_trailing_slashes(*tunnel);
  const auto left = std::max(common::Clock::duration::zero(), share.expires_at - common::Clock::now());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  return out + fmt::format(
                   "Tunnel owner: `{0}/hm/preview/u/{1}`\nTunnel Share: "
                   "`{0}/hm/preview/s/{2}`\nAccess code: "
                   "`{3}`\nLink and code expire together in {4}:{5:02}.",
                   base, slug, share.share_id, share.share_code, seconds / 60, seconds % 60);
}

std::string server_preview_message(std::string_view local, const std::optional<std::string>& tunnel,
                                   std::string_view slug, const PreviewShare& share, std::uint16_t port,
                                   std::string_view review_script) {
  return fmt::format(
      "Preview ready.\n\n{}\nPort: {}\nText and element review "
      "bridge (optional, dev-only):\n`<script "
      "src=\"{}\"></script>`",
      preview_access_message(local, tunnel, slug, share), port, review_script);
}

std::string append_preview_warnings(std::string message, const PreviewWarnings& warnings) {
  const char* separator = "\n\nWarning: ";
  for (const auto* warning : {&warnings.parent_link, &warnings.conversation}) {
    if (!*warning) continue;
    message += separator;
    message += **warning;
    separator = "\nWarning: ";
  }
  return message;
}

asio::awaitable<Json> mcp_preview(std::optional<Json> id, Json arguments, std::optional<Json> meta,
                                  web_server::SharedAppState state) {
  auto source = preview_source(arguments);
  if (!source) co_return jsonrpc::jsonrpc_err(id, jsonrpc::kInvalidParams, source.error().message());
  auto cwd_arg = tools::raw_string_argument(arguments, "cwd");
  if (!cwd_arg) co_return jsonrpc::jsonrpc_err(id, jsonrpc::kInvalidParams, "Missing required argument: cwd");
  const std::string cwd = std::move(*cwd_arg);
  if (auto refused = tools::validate_workspace(cwd, id)) co_return std::move(*refused);

  const auto& chosen = *source;
  if (const auto* server = std::get_if<PortSource>(&chosen)) {
    const std::uint16_t port = server->port;
    std::string title = derive_title(arguments, cwd);
    auto op = ensure_preview(
        state, [port, cwd, title] { return common::previews::ensure_server(port, cwd, title); }, cwd, arguments, meta);
    Ensured ensured = co_await std::move(op);
    const std::string script =
        fmt::format("http://127.0.0.1:{}{}", state->port, server::preview::assets::review_bridge_script_href());
    co_return jsonrpc::mcp_text(
        id, append_preview_warnings(server_preview_message(ensured.local, ensured.tunnel, ensured.preview.slug,
                                                           ensured.preview.share, port, script),
                                    ensured.warnings));
  }

  // Canonical paths come from the file system: off the runtime's threads.
  // Named: the pool's call keeps a reference to the work until it ends.
  auto resolve = [cwd, file = std::get<FileSource>(chosen).file] { return resolve_preview_file(cwd, file); };
  auto resolved = co_await common::blocking::run(resolve);
  if (!resolved) co_return jsonrpc::mcp_error_text(id, resolved.error().message());
  const fs::path file = *resolved;
  std::string title = derive_title(arguments, file);
  auto op = ensure_preview(
      state, [file, cwd, title] { return common::previews::ensure_file(file, cwd, title); }, cwd, arguments, meta);
  Ensured ensured = co_await std::move(op);
  co_return jsonrpc::mcp_text(
      id, append_preview_warnings(
              "Markdown preview ready.\n\n" +
                  preview_access_message(ensured.local, ensured.tunnel, ensured.preview.slug, ensured.preview.share),
              ensured.warnings));
}

}  // namespace server::mcp::preview
