/*
 * Declares the commands the page can call as one fixed table, and checks a call's arguments
 * against its row. A row names its command, the arguments with their kinds, whether it runs on the
 * main loop or as a task, and for some rows the state it needs. A caller first looks a name up
 * with find, then passes that row and the raw JSON to read_arguments, which gives back a filtered
 * object or an error worded for the page. Nothing here runs a command, so a new row also needs a
 * body that dispatch can reach.
 */
#include "hollowmere_desktop/commands.hpp"

namespace hollowmere_desktop::commands {
namespace {

using K = ArgKind;
// Rows marked L are answered inside dispatch itself, so their bodies hold up the main loop while
// they run.
constexpr Runs L = Runs::Loop;
// Rows marked T are spawned as a coroutine, and their answer is posted back to the main loop
// later.
constexpr Runs T = Runs::Task;

// Marks an argument the caller may leave out; read_arguments then leaves its key out too, so the
// body must test for it before reading.
ArgSpec opt(std::string_view key, ArgKind kind) { return ArgSpec{key, kind, true}; }

// Built on the first call and constant from then on, so the span from table() and the pointers
// from find() stay good for the program's life.
const std::vector<CommandSpec>& build() {
  // For example, launcher_set_workspace needs a string workspacePath, may carry a string agentId,
  // and runs as a task.
  static const std::vector<CommandSpec> specs{
      {"get_auth_token", {}, L},
      {"get_local_agent_api_token", {}, L},
      {"rotate_local_agent_api_token", {}, L, Injected::Controller},
      {"get_app_info", {}, L},
      {"rescan_agent_entries", {}, T},
      {"rescan_desktop_app_entries", {}, T},
      {"get_desktop_app_entries", {}, L},
      {"list_windows_start_apps", {{"agentId", K::Text}}, T},
      {"check_selected_launch_entry", {}, L},
      {"open_external_url", {{"url", K::Text}}, L},
      {"restart_services", {}, T},
      {"set_ui_locale", {{"locale", K::Text}}, L},
      {"launcher_set_profile_connection", {{"profileId", K::Text}, {"agentId", K::Text}, {"preference", K::Record}}, T},
      {"launcher_set_local_agent_api_agent", {{"agentId", K::Text}, {"enabled", K::Bool}}, T},
      {"launcher_set_local_agent_api_enabled", {{"enabled", K::Bool}}, T},
      {"launcher_set_compatibility_bridge", {{"mode", K::Text}}, T},
      {"launcher_reorder_workspaces", {{"workspacePaths", K::List}}, T},
      {"launcher_remove_workspace", {{"workspacePath", K::Text}}, T},
      {"launcher_set_workspace", {{"workspacePath", K::Text}, opt("agentId", K::Text)}, T},
      {"launcher_set_terminal", {{"terminalId", K::Text}}, T},
      {"launcher_set_selected_agent", {{"agentId", K::Text}}, T},
      {"launcher_set_agent_executable_path",
       {{"agentId", K::Text}, opt("executablePath", K::Text), opt("executableSourceLabel", K::Text)},
       T},
      {"launcher_set_agent_launch_args", {{"agentId", K::Text}, {"launchArgs", K::Record}}, T},
      {"launcher_set_agent_profile", {{"agentId", K::Text}, opt("profileId", K::Text)}, T},
      {"launcher_set_default", {{"agentId", K::Text}, opt("profileId", K::Text)}, T},
      {"launcher_update_agent", {{"agentId", K::Text}, opt("executablePath", K::Text)}, T},
      {"launcher_agent_executable_latest", {{"agentId", K::Text}, {"executablePath", K::Text}}, T},
      {"launcher_agent_executable_resolution", {{"agentId", K::Text}, opt("scan", K::Bool)}, T},
      {"launcher_get_preferences", {}, T},
      {"launcher_list_workspaces", {opt("agentId", K::Text)}, T},
      {"launcher_list_sessions", {{"agentId", K::Text}, {"workspacePath", K::Text}, {"includeArchived", K::Bool}}, T},
      {"profiles_test_connection", {{"draft", K::Record}}, T},
      {"profiles_google_oauth_login", {}, T},
      {"profiles_google_oauth_status", {}, T},
      {"profiles_catalog", {}, L},
      {"profiles_launch_direct_resume", {{"agentId", K::Text}, {"sessionId", K::Text}}, T},
      {"profiles_launch_direct", {{"agentId", K::Text}}, T},
      {"profiles_launch_default", {}, T},
      {"profiles_launch_resume", {{"id", K::Text}, {"launchTarget", K::Text}, {"sessionId", K::Text}}, T},
      {"profiles_launch", {{"id", K::Text}, {"launchTarget", K::Text}}, T},
      {"profiles_reorder", {{"profileIds", K::List}}, T},
      {"profiles_delete", {{"id", K::Text}}, T},
      {"profiles_upsert", {{"id", K::Text}, {"draft", K::Record}}, T},
      {"profiles_create", {{"draft", K::Record}}, T},
      {"profiles_get", {{"id", K::Text}}, T},
      {"profiles_list", {}, T},
      {"cancel_dadudari_install", {}, T, Injected::RunState},
      {"start_dadudari_install",
       {{"settingsPatch", K::Json}, {"choices", K::Record}, opt("runId", K::Text), opt("skippedItemIds", K::List)},
       T,
       Injected::RunState},
      {"dadudari_scan", {{"settings", K::Json}, {"choices", K::Record}}, T},
      {"dadudari_plan", {{"choices", K::Record}}, L},
      {"dadudari_manifest", {}, L},
      {"test_web_search", {{"request", K::Record}}, T},
      {"install_managed_plugin", {{"request", K::Record}}, T},
      {"refresh_managed_plugins", {}, T},
      {"list_managed_plugins", {}, T},
      {"list_plugin_registry", {}, L},
      {"list_tunnels", {}, L},
      {"scan_tunnel_status", {{"settings", K::Json}, {"choices", K::Record}}, T},
      {"check_plugin_updates", {{"request", K::Record}}, T},
      {"check_agent_updates", {{"request", K::Record}}, T},
      {"scan_agent_install_status", {{"settings", K::Json}, {"choices", K::Record}}, T},
      {"list_agents", {}, L},
      {"finish_onboarding", {}, T, Injected::OnboardingSessions},
      {"plugin_auth_cancel", {{"request", K::Record}}, T, Injected::OnboardingSessions},
      {"plugin_auth_wait", {{"request", K::Record}}, T, Injected::OnboardingSessions},
      {"plugin_auth_start", {{"request", K::Record}}, T, Injected::OnboardingSessions},
      {"check_plugin_status", {{"pluginId", K::Text}}, T},
      {"install_plugin", {{"request", K::Record}}, T},
      {"uninstall_agent_integrations", {{"removeMcp", K::Bool}, {"removeSkills", K::Bool}}, T},
      {"save_settings", {{"patch", K::Json}}, T},
      {"list_channel_plugins", {}, T},
      {"get_settings", {}, T},
  };
  return specs;
}

// Finishes the "expected ..." part of the error in read_arguments: the number 1 sent as "enabled"
// is refused with "expected a boolean".
std::string_view kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "a string";
    case ArgKind::Bool:
      return "a boolean";
    case ArgKind::List:
      return "a sequence of strings";
    case ArgKind::Json:
      return "any JSON value";
    case ArgKind::Record:
      return "a map";
  }
  // Reached just for a value outside the enumerators above; the switch has no default, so a
  // compiler can warn when a new kind is not handled.
  return "a value";
}

// Checks the JSON type and not the content: an empty string is still Text, and nothing is
// converted, so "true" does not pass as a Bool.
bool fits(ArgKind kind, const common::Json& value) {
  switch (kind) {
    case ArgKind::Text:
      return value.is_string();
    case ArgKind::Bool:
      return value.is_boolean();
    case ArgKind::List:
      if (!value.is_array()) return false;
      // An empty array passes, while a single item that is not a string refuses the whole list.
      for (const auto& item : value)
        if (!item.is_string()) return false;
      return true;
    case ArgKind::Json:
      // Null does not get this far, as read_arguments has already counted it as absent.
      return true;
    // Records are read by their bodies; here they must at least be a map or
    // the field array a record may also be given as.
    case ArgKind::Record:
      return value.is_object() || value.is_array();
  }
  return false;
}

}  // namespace

std::span<const CommandSpec> table() { return build(); }

// Compares names exactly, row by row, so the first of two rows with one name would win; null means
// the command is unknown.
const CommandSpec* find(std::string_view name) {
  for (const auto& spec : build())
    if (spec.name == name) return &spec;
  return nullptr;
}

// Works in the row's order and stops at the first bad argument. For launcher_set_workspace,
// {"workspacePath": "/w", "agentId": null, "x": 1} gives {"workspacePath": "/w"}: the null is
// dropped as absent and the undeclared key is not copied.
common::Result<common::Json> read_arguments(const CommandSpec& spec, const common::Json& args) {
  common::Json out = common::Json::object();
  for (const auto& arg : spec.args) {
    const common::Json* value = nullptr;
    // Arguments that are not an object count as holding no keys, so a command with nothing
    // required still runs.
    if (args.is_object()) {
      const auto found = args.find(std::string(arg.key));
      if (found != args.end() && !found->is_null()) value = &*found;
    }
    if (!value) {
      if (arg.optional) continue;
      // An explicit null for a required key ends here as well, even when its kind is Json.
      return common::failure(
          common::Error("command " + std::string(spec.name) + " missing required key " + std::string(arg.key)));
    }
    if (!fits(arg.kind, *value))
      return common::failure(common::Error("invalid args `" + std::string(arg.key) + "` for command `" +
                                           std::string(spec.name) + "`: expected " + std::string(kind_name(arg.kind))));
    // Bodies rely on this: a required key is present in the result and has its declared kind, so
    // they read it without checking again.
    out[std::string(arg.key)] = *value;
  }
  return out;
}

}  // namespace hollowmere_desktop::commands
