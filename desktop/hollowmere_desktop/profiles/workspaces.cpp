/*
 * Builds the list of folders an agent can be started in and passes the window's changes of them on
 * to the settings. The list follows the configured order, and the selected folder comes last
 * unless it is already there. set_workspace resolves the folder and the agent before it writes,
 * while removing and reordering hand the paths on as given.
 */
#include "hollowmere_desktop/profiles/workspaces.hpp"

#include "common/agent_state.hpp"
#include "common/config.hpp"
#include "common/config/workspaces.hpp"
#include "common/error.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/profiles/terminal.hpp"

namespace hollowmere_desktop::profiles::workspace {
namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr std::string_view kBuiltInLabel = "Default workspace";

std::string path_text(const fs::path& path) { return common::unicode::from_utf8_lossy(path.native()); }

// A failure becomes "no built-in folder": the list then marks no option as built-in, and
// set_workspace takes the registered branch.
std::optional<fs::path> builtin_dir() {
  try {
    return common::config::builtin_workspaces_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_builtin(const fs::path& path, const std::optional<fs::path>& builtin) {
  return builtin && common::config::workspace_paths_equal(path, *builtin);
}

// The agent's catalog id, or the text itself when the catalog does not know it.
std::string canonical_agent(std::string_view agent) {
  if (const auto* def = common::resources::agent_by_alias(agent)) return def->id;
  return std::string(agent);
}

// Lets a selected folder that is gone or is no directory count as no selection, where
// set_workspace lets the same check throw.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  try {
    return terminal::canonical_workspace_path(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Json to_json(const WorkspaceOption& option) {
  return Json{{"path", option.path},
              {"label", option.label},
              {"detail", option.path},
              {"kind", option.kind},
              {"isDefault", option.is_default}};
}

Json to_json(const std::vector<WorkspaceOption>& options) {
  Json out = Json::array();
  for (const auto& option : options) out.push_back(to_json(option));
  return out;
}

// "/home/u/proj" gives "proj". For "/" both names are empty and for "/home/u/.." the name is "..",
// so these show the whole path.
std::string path_label(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();  // "/home/u/proj/"
  const std::string& bytes = name.native();
  if (!bytes.empty() && bytes != "." && bytes != ".." && bytes != "/" && common::unicode::is_valid_utf8(bytes))
    return bytes;
  return path_text(path);
}

std::vector<WorkspaceOption> launcher_workspace_options(std::optional<std::string_view> agent) {
  const auto [config, prefs] = common::agent_state::read_config_and_prefs();
  std::optional<fs::path> selected;
  if (agent)
    selected = canonical_or_none(common::agent_state::resolve_agent_workspace(prefs, config, canonical_agent(*agent)));
  // Reached without an agent, or when the agent's folder does not resolve. If the default does not
  // resolve either, the list gets no "selected" option.
  if (!selected) selected = canonical_or_none(config.default_workspace);

  const auto builtin = builtin_dir();
  // One key a path, looked up in a set, rather than a comparison against
  // every option so far: the list is as long as the user made it.
  namespace cfg = common::config;
  std::vector<WorkspaceOption> options;
  const std::vector<fs::path> workspaces = config.all_workspaces();
  cfg::CanonicalPaths canonical(workspaces);
  cfg::WorkspacePathSet seen;
  const std::optional<cfg::WorkspacePathKey> builtin_key =
      builtin ? std::optional(cfg::WorkspacePathKey::of(*builtin, canonical)) : std::nullopt;
  // The first option for a place wins. The configured folders are pushed before the selection, so
  // a selected folder that is already listed keeps its label and its "workspace" or "built-in"
  // kind.
  auto push = [&](const fs::path& path, const cfg::WorkspacePathKey& key, std::string label, std::string kind,
                  bool is_default) {
    if (seen.contains(key)) return;
    std::string text = path_text(path);
    // An option is compared by its text, which differs from the path only where it is not UTF-8.
    seen.insert(text == path.native() ? key : cfg::WorkspacePathKey::of(fs::path(text), canonical));
    // The text is moved out here, so the key above has to be made from it first.
    options.push_back(WorkspaceOption{std::move(text), std::move(label), std::move(kind), is_default});
  };
  for (const auto& path : workspaces) {
    const auto key = cfg::WorkspacePathKey::of(path, canonical);
    // The default mark goes by place: the built-in folder gets it wherever it stands in the list,
    // and config.default_workspace plays no part.
    if (builtin_key && key.same_place(*builtin_key)) push(path, key, std::string(kBuiltInLabel), "built-in", true);
    else push(path, key, path_label(path), "workspace", false);
  }
  if (selected)
    push(*selected, cfg::WorkspacePathKey::of(*selected, canonical), path_label(*selected), "selected", false);
  return options;
}

void set_workspace(std::string_view path, std::optional<std::string_view> agent) {
  // Resolved first, so a missing folder throws before anything is written.
  const fs::path canonical = terminal::canonical_workspace_path(fs::path(std::string(path)));
  std::string agent_id;
  if (agent) {
    agent_id = canonical_agent(*agent);
  } else {
    // Without an agent the change goes to the one the settings have selected.
    const auto [config, prefs] = common::agent_state::read_config_and_prefs();
    agent_id = common::agent_state::resolve_selected_agent(prefs, config);
  }
  // The built-in folder has a writer of its own; any other folder goes through the registered one.
  if (is_builtin(canonical, builtin_dir())) common::agent_state::write_agent_workspace(agent_id, canonical);
  else common::agent_state::write_registered_agent_workspace(agent_id, canonical);
}

// The path is not resolved here, so a folder that no longer exists does not fail the workspace
// check on its way out of the list.
void remove_workspace(std::string_view path) {
  common::config::remove_registered_workspace(fs::path(std::string(path)));
}

void reorder_workspaces(std::span<const std::string> paths) {
  std::vector<fs::path> order(paths.begin(), paths.end());
  common::config::reorder_workspace_paths(order);
}

}  // namespace hollowmere_desktop::profiles::workspace
