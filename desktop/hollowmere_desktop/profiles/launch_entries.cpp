#include "hollowmere_desktop/profiles/launch_entries.hpp"

#include "common/agent_detection/resolve.hpp"
#include "common/agent_detection/scan.hpp"
#include "common/agent_state.hpp"
#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/desktop_detection.hpp"
#include "hollowmere_desktop/profiles/command_answer.hpp"

#include <fmt/format.h>

#include <map>
#include <system_error>

namespace hollowmere_desktop::profiles::launch_entries {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using commands::Answer;
using common::Json;

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

asio::awaitable<Json> rescan_agents() {
  auto scanning = common::agent_detection::scan_and_persist();
  const common::agent_detection::AgentDetectionFile file = co_await std::move(scanning);
  co_return common::json_text::parse_json(common::agent_detection::detection_file_compact(file));
}

asio::awaitable<Json> rescan_desktop_apps() {
  auto scanning = desktop_detection::scan_desktop_apps();
  const desktop_detection::DesktopAppDetectionFile file = co_await std::move(scanning);
  desktop_detection::write_detected_desktop_apps(file);
  co_return desktop_detection::to_json(file);
}

asio::awaitable<Json> start_apps(std::string agent_id) {
  auto listing = desktop_detection::list_windows_start_apps(std::move(agent_id));
  const auto entries = co_await std::move(listing);
  co_return desktop_detection::to_json(entries);
}

bool desktop_app_entry_usable(const std::string& id, const std::optional<fs::path>& configured) {
  if (configured && names_regular_file(*configured)) return true;
  if (desktop_detection::refresh_known_agent_and_persist(id)) return true;
  const auto file = desktop_detection::read_detected_desktop_apps();
  if (!file) return false;
  const auto app = file->apps.find(id);
  if (app == file->apps.end() || !app->second.entry) return false;
  const auto& entry = *app->second.entry;
  if (entry.source == "windows_start_apps") {
    if (!configured) return true;
    return common::ascii::iequals(common::unicode::from_utf8_lossy(configured->native()), entry.path);
  }
  return names_regular_file(entry.path);
}

Answer get_desktop_app_entries(const Json&) {
  const auto file = desktop_detection::read_detected_desktop_apps();
  return Answer::result(file ? desktop_detection::to_json(*file) : Json(nullptr));
}

Answer check_selected_launch_entry_body(const Json&) {
  try {
    return Answer::result(check_selected_launch_entry());
  } catch (const std::exception& e) {
    return Answer::error(failure_text(e));
  }
}

}  // namespace

bool check_selected_launch_entry() {
  const auto [config, prefs] = common::agent_state::read_config_and_prefs();
  const std::string selected = common::agent_state::resolve_selected_agent(prefs, config);
  const auto* agent = common::resources::agent_by_alias(selected);
  if (!agent) throw common::Error(fmt::format("unknown agent: '{}'", selected));
  const auto configured = common::agent_state::resolve_agent_executable_path(prefs, agent->id);
  if (agent->direct_only) return desktop_app_entry_usable(agent->id, configured);
  if (configured && names_regular_file(*configured)) return true;
  const auto candidate = common::agent_detection::selected_candidate(agent->id);
  return candidate && names_regular_file(candidate->path);
}

asio::awaitable<Answer> rescan_agent_entries_body(CommandHost&, Json) {
  auto running = answered(rescan_agents);
  Answer answer = co_await std::move(running);
  co_return answer;
}

asio::awaitable<Answer> rescan_desktop_app_entries_body(CommandHost&, Json) {
  auto running = answered(rescan_desktop_apps);
  Answer answer = co_await std::move(running);
  co_return answer;
}

asio::awaitable<Answer> list_windows_start_apps_body(CommandHost&, Json args) {
  auto work = [agent = args["agentId"].get<std::string>()] { return start_apps(agent); };
  auto running = answered(std::move(work));
  Answer answer = co_await std::move(running);
  co_return answer;
}

LoopBody loop_command(std::string_view name) {
  static const std::map<std::string_view, LoopBody> table{
      {"get_desktop_app_entries", get_desktop_app_entries},
      {"check_selected_launch_entry", check_selected_launch_entry_body},
  };
  const auto found = table.find(name);
  return found == table.end() ? nullptr : found->second;
}

}  // namespace hollowmere_desktop::profiles::launch_entries
