#pragma once

// The launcher's workspaces: the folders an agent can be started in (the
// default, the built-in folder, the registered ones and the agent's own
// choice), and the window's changes of them. Nothing is kept here: the
// registry and the agents' choices are settings.json's.

#include "common/json.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::profiles::workspace {

struct WorkspaceOption {
  std::string path;  // as listed, lossy UTF-8
  std::string label;
  std::string kind;  // "built-in", "workspace" or "selected"
  bool is_default = false;
  bool operator==(const WorkspaceOption&) const = default;
};

// {"path","label","detail","kind","isDefault"}; "detail" repeats the path.
common::Json to_json(const WorkspaceOption& option);
common::Json to_json(const std::vector<WorkspaceOption>& options);

// The last component (a trailing separator ignored) when it is UTF-8 and not
// empty, else the whole path as text.
std::string path_label(const std::filesystem::path& path);

// The options for the agent (or the selected workspace of the settings);
// never fails.
std::vector<WorkspaceOption> launcher_workspace_options(std::optional<std::string_view> agent);

// Each throws common::Error with the text the window shows.
void set_workspace(std::string_view path, std::optional<std::string_view> agent);
void remove_workspace(std::string_view path);
void reorder_workspaces(std::span<const std::string> paths);

}  // namespace hollowmere_desktop::profiles::workspace
