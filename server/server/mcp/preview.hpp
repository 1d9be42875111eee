#pragma once

// The preview tool: shows the user a development server on a local port or a
// Markdown file of the workspace through the preview pages, with the owner's
// links, a share link and access code when a tunnel runs, and the preview's
// own conversation (linked to the task that asked for it, when named).

#include "common/json.hpp"
#include "common/previews/types.hpp"
#include "common/result.hpp"
#include "server/mcp/preview_conversation.hpp"
#include "server/mcp/tools.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace server::web_server {
struct AppState;
}

namespace server::mcp::preview {

using common::Json;
using preview_conversation::PreviewParentRequest;

// ---- the preview's conversation ----

PreviewParentRequest preview_parent_request(const Json& arguments, const std::optional<Json>& metadata);

// What went wrong on the way; the preview stays available either way.
struct PreviewWarnings {
  std::optional<std::string> parent_link;
  std::optional<std::string> conversation;
  bool operator==(const PreviewWarnings&) const = default;
};

// Ensures the slug's conversation thread, linked to the parent the call
// names when that parent works in the preview's directory. Never fails.
boost::asio::awaitable<PreviewWarnings> initialize_preview_conversation(const web_server::AppState& state,
                                                                        std::string slug, std::filesystem::path cwd,
                                                                        Json arguments, std::optional<Json> metadata);

// ---- the tool ----

struct PortSource {
  std::uint16_t port = 0;
};
struct FileSource {
  std::string file;
};
using PreviewSource = std::variant<PortSource, FileSource>;

// Exactly one of `port` (an integer from 1 to 65535) and `file` (a text that
// is not empty); else a failure whose message is the call error's text.
common::Result<PreviewSource> preview_source(const Json& arguments);

// The non-empty `title` as given; else the path's last component; else
// "Preview".
std::string derive_title(const Json& arguments, const std::filesystem::path& path);

// The canonical path of a Markdown file (".md" or ".markdown") inside the
// canonical workspace; else a failure whose message is the tool error's text.
common::Result<std::filesystem::path> resolve_preview_file(const std::filesystem::path& cwd, const std::string& file);

// The owner's link, and with a tunnel the tunnel's owner and share links,
// the access code and the time left on them.
std::string preview_access_message(std::string_view local, const std::optional<std::string>& tunnel,
                                   std::string_view slug, const common::previews::types::PreviewShare& share);
std::string server_preview_message(std::string_view local, const std::optional<std::string>& tunnel,
                                   std::string_view slug, const common::previews::types::PreviewShare& share,
                                   std::uint16_t port, std::string_view review_script);
std::string append_preview_warnings(std::string message, const PreviewWarnings& warnings);

boost::asio::awaitable<Json> mcp_preview(std::optional<Json> id, Json arguments, std::optional<Json> meta,
                                         web_server::SharedAppState state);

}  // namespace server::mcp::preview
