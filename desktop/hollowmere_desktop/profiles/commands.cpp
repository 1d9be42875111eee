#include "hollowmere_desktop/profiles/commands.hpp"

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/record.hpp"
#include "hollowmere_desktop/profiles/connection_test.hpp"
#include "hollowmere_desktop/profiles/executables.hpp"
#include "hollowmere_desktop/profiles/launch_commands.hpp"
#include "hollowmere_desktop/profiles/launch_entries.hpp"
#include "hollowmere_desktop/profiles/preferences.hpp"
#include "hollowmere_desktop/profiles/sessions.hpp"
#include "hollowmere_desktop/profiles/setters.hpp"
#include "hollowmere_desktop/profiles/store_commands.hpp"
#include "hollowmere_desktop/profiles/terminal.hpp"
#include "hollowmere_desktop/profiles/workspaces.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace hollowmere_desktop::profiles {
namespace {

namespace asio = boost::asio;
using commands::Answer;
using common::Json;

asio::awaitable<Answer> launch_answer(asio::awaitable<void> launch) {
  try {
    co_await std::move(launch);
  } catch (const std::exception& e) {
    co_return Answer::error(failure_text(e));
  }
  co_return Answer::result(nullptr);
}

std::string text_arg(const Json& args, const char* key) { return args[key].get<std::string>(); }

asio::awaitable<Answer> profiles_launch_body(CommandHost& host, Json args) {
  auto launch = profiles_launch(text_arg(args, "id"), text_arg(args, "launchTarget"), host.keep_watching);
  Answer answer = co_await launch_answer(std::move(launch));
  co_return answer;
}

asio::awaitable<Answer> profiles_launch_resume_body(CommandHost& host, Json args) {
  auto launch = profiles_launch_resume(text_arg(args, "id"), text_arg(args, "launchTarget"),
                                       text_arg(args, "sessionId"), host.keep_watching);
  Answer answer = co_await launch_answer(std::move(launch));
  co_return answer;
}

asio::awaitable<Answer> profiles_launch_direct_body(CommandHost& host, Json args) {
  auto launch = profiles_launch_direct(text_arg(args, "agentId"), host.keep_watching);
  Answer answer = co_await launch_answer(std::move(launch));
  co_return answer;
}

asio::awaitable<Answer> profiles_launch_direct_resume_body(CommandHost& host, Json args) {
  auto launch =
      profiles_launch_direct_resume(text_arg(args, "agentId"), text_arg(args, "sessionId"), host.keep_watching);
  Answer answer = co_await launch_answer(std::move(launch));
  co_return answer;
}

asio::awaitable<Answer> profiles_launch_default_body(CommandHost& host, Json) {
  auto launch = profiles_launch_default(host.keep_watching);
  Answer answer = co_await launch_answer(std::move(launch));
  co_return answer;
}

// A setter's refusal or write failure as its text, or null.
template <class F>
asio::awaitable<Answer> setter_answer(F work) {
  auto run = [work]() -> std::optional<std::string> {
    try {
      work();
    } catch (const std::exception& e) {
      return failure_text(e);
    }
    return std::nullopt;
  };
  std::optional<std::string> failure = co_await common::blocking::run(std::move(run));
  if (failure) co_return Answer::error(*failure);
  co_return Answer::result(nullptr);
}

asio::awaitable<Answer> launcher_set_terminal_body(CommandHost&, Json args) {
  auto set = [id = text_arg(args, "terminalId")] { terminal::set_terminal(id); };
  Answer answer = co_await setter_answer(std::move(set));
  co_return answer;
}

asio::awaitable<Answer> launcher_set_compatibility_bridge_body(CommandHost& host, Json args) {
  auto set = [mode = text_arg(args, "mode")] { terminal::set_compatibility_bridge(mode); };
  Answer answer = co_await setter_answer(std::move(set));
  if (answer.ok) emit_launch_config_changed(host);
  co_return answer;
}

asio::awaitable<Answer> launcher_list_sessions_body(CommandHost&, Json args) {
  auto list = [agent = text_arg(args, "agentId"), workspace = text_arg(args, "workspacePath"),
               archived = args["includeArchived"].get<bool>()] {
    return sessions::sessions_json(sessions::list_sessions(agent, workspace, archived));
  };
  Json sessions = co_await common::blocking::run(std::move(list));
  co_return Answer::result(std::move(sessions));
}

std::optional<std::string> optional_text_arg(const Json& args, const char* key) {
  if (auto found = args.find(key); found != args.end() && found->is_string()) return found->get<std::string>();
  return std::nullopt;
}

std::vector<std::string> list_arg(const Json& args, const char* key) {
  return args[key].get<std::vector<std::string>>();
}

// A record argument, which the command layer only checked to be a map or an
// array, read the way the dispatcher reads every argument.
template <class T>
T record_arg(const Json& args, const char* key, std::string_view command) {
  try {
    return common::record::from_value<T>(args[key]);
  } catch (const common::Error& e) {
    throw common::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, e.message()));
  }
}

// A body's value, or its failure as the window's text.
template <class F>
asio::awaitable<Answer> blocking_answer(F work) {
  auto run = [work]() -> std::variant<Json, std::string> {
    try {
      return work();
    } catch (const std::exception& e) {
      return failure_text(e);
    }
  };
  auto outcome = co_await common::blocking::run(std::move(run));
  if (auto* failure = std::get_if<std::string>(&outcome)) co_return Answer::error(*failure);
  co_return Answer::result(std::move(std::get<Json>(outcome)));
}

// A change that the tray must see: the notice after it succeeded.
template <class F>
asio::awaitable<Answer> change_answer(CommandHost& host, F work) {
  Answer answer = co_await setter_answer(std::move(work));
  if (answer.ok) emit_launch_config_changed(host);
  co_return answer;
}

// A read on the blocking pool, answered with its value.
template <Json (*Read)(const Json&)>
asio::awaitable<Answer> read_body(CommandHost&, Json args) {
  auto read = [args = std::move(args)] { return Read(args); };
  Answer answer = co_await blocking_answer(std::move(read));
  co_return answer;
}

// A change on the blocking pool, answered with null after its notice.
template <void (*Change)(const Json&)>
asio::awaitable<Answer> change_body(CommandHost& host, Json args) {
  auto change = [args = std::move(args)] { Change(args); };
  Answer answer = co_await change_answer(host, std::move(change));
  co_return answer;
}

// A change answered with a value, sent after its notice.
template <Json (*Change)(const Json&)>
asio::awaitable<Answer> value_change_body(CommandHost& host, Json args) {
  auto change = [args = std::move(args)] { return Change(args); };
  Answer answer = co_await blocking_answer(std::move(change));
  if (answer.ok) emit_launch_config_changed(host);
  co_return answer;
}

Json get_preferences(const Json&) { return preferences::launcher_preferences(); }

void set_profile_connection(const Json& args) {
  auto preference = record_arg<common::agent_state::ProfileConnectionPreference>(args, "preference",
                                                                                 "launcher_set_profile_connection");
  setters::set_profile_connection(text_arg(args, "profileId"), text_arg(args, "agentId"), std::move(preference));
}

void set_local_agent_api_agent(const Json& args) {
  setters::set_local_agent_api_agent(text_arg(args, "agentId"), args["enabled"].get<bool>());
}

void set_local_agent_api_enabled(const Json& args) {
  setters::set_local_agent_api_enabled(args["enabled"].get<bool>());
}

void set_selected_agent(const Json& args) { setters::set_selected_agent(text_arg(args, "agentId")); }

void set_agent_launch_args(const Json& args) {
  const std::string agent = text_arg(args, "agentId");
  // An unknown agent is refused before its lists are looked at.
  setters::set_agent_launch_args(
      agent, record_arg<common::agent_state::AgentLaunchArgs>(args, "launchArgs", "launcher_set_agent_launch_args"));
}

void set_agent_profile(const Json& args) {
  setters::set_agent_profile(text_arg(args, "agentId"), optional_text_arg(args, "profileId"));
}

void set_default(const Json& args) {
  setters::set_default(text_arg(args, "agentId"), optional_text_arg(args, "profileId"));
}

Json list_workspaces(const Json& args) {
  return workspace::to_json(workspace::launcher_workspace_options(optional_text_arg(args, "agentId")));
}

void set_workspace(const Json& args) {
  workspace::set_workspace(text_arg(args, "workspacePath"), optional_text_arg(args, "agentId"));
}

void remove_workspace(const Json& args) { workspace::remove_workspace(text_arg(args, "workspacePath")); }

void reorder_workspaces(const Json& args) { workspace::reorder_workspaces(list_arg(args, "workspacePaths")); }

Json list_profiles(const Json&) { return summary::profile_summaries(); }

Json get_profile(const Json& args) { return store::get_profile(text_arg(args, "id")); }

Json create_profile(const Json& args) {
  return common::profiles::schema::write_record(
      store::create_profile(store::read_draft(args["draft"], "profiles_create")));
}

void upsert_profile(const Json& args) {
  auto profile = store::read_draft(args["draft"], "profiles_upsert");
  profile.id = text_arg(args, "id");
  store::save_profile(profile);
}

void delete_profile(const Json& args) { store::delete_profile(text_arg(args, "id")); }

void reorder_profiles(const Json& args) { store::reorder_profiles(list_arg(args, "profileIds")); }

Json google_oauth_status(const Json&) { return google_sign_in::status(); }

asio::awaitable<Answer> profiles_test_connection_body(CommandHost&, Json args) {
  std::optional<std::string> failure;
  std::vector<test_connection::TestedEndpoint> tested;
  try {
    auto draft = store::read_draft(args["draft"], "profiles_test_connection");
    auto test = test_connection::test_connection(std::move(draft));
    tested = co_await std::move(test);
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  if (failure) co_return Answer::error(*failure);
  co_return Answer::result(test_connection::to_json(tested));
}

asio::awaitable<Answer> profiles_google_oauth_login_body(CommandHost& host, Json) {
  std::optional<std::string> failure;
  Json status;
  try {
    auto login = google_sign_in::login(host.google);
    status = co_await std::move(login);
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  if (failure) co_return Answer::error(*failure);
  co_return Answer::result(std::move(status));
}

Answer profiles_catalog_body(const Json&) { return Answer::result(summary::catalog_entries()); }

const std::map<std::string_view, LauncherCommandBody>& bodies() {
  static const std::map<std::string_view, LauncherCommandBody> table{
      {"profiles_launch", profiles_launch_body},
      {"profiles_launch_resume", profiles_launch_resume_body},
      {"profiles_launch_direct", profiles_launch_direct_body},
      {"profiles_launch_direct_resume", profiles_launch_direct_resume_body},
      {"profiles_launch_default", profiles_launch_default_body},
      {"launcher_set_terminal", launcher_set_terminal_body},
      {"launcher_set_compatibility_bridge", launcher_set_compatibility_bridge_body},
      {"launcher_list_sessions", launcher_list_sessions_body},
      {"launcher_get_preferences", read_body<get_preferences>},
      {"launcher_set_profile_connection", change_body<set_profile_connection>},
      {"launcher_set_local_agent_api_agent", change_body<set_local_agent_api_agent>},
      {"launcher_set_local_agent_api_enabled", change_body<set_local_agent_api_enabled>},
      {"launcher_set_selected_agent", change_body<set_selected_agent>},
      {"launcher_set_agent_launch_args", change_body<set_agent_launch_args>},
      {"launcher_set_agent_profile", change_body<set_agent_profile>},
      {"launcher_set_default", change_body<set_default>},
      {"launcher_list_workspaces", read_body<list_workspaces>},
      {"launcher_set_workspace", change_body<set_workspace>},
      {"launcher_remove_workspace", change_body<remove_workspace>},
      {"launcher_reorder_workspaces", change_body<reorder_workspaces>},
      {"profiles_list", read_body<list_profiles>},
      {"profiles_get", read_body<get_profile>},
      {"profiles_create", value_change_body<create_profile>},
      {"profiles_upsert", change_body<upsert_profile>},
      {"profiles_delete", change_body<delete_profile>},
      {"profiles_reorder", change_body<reorder_profiles>},
      {"profiles_test_connection", profiles_test_connection_body},
      {"profiles_google_oauth_login", profiles_google_oauth_login_body},
      {"profiles_google_oauth_status", read_body<google_oauth_status>},
      {"launcher_agent_executable_resolution", executables::resolution_body},
      {"launcher_set_agent_executable_path", executables::set_path_body},
      {"launcher_agent_executable_latest", executables::latest_body},
      {"launcher_update_agent", executables::update_body},
      {"rescan_agent_entries", launch_entries::rescan_agent_entries_body},
      {"rescan_desktop_app_entries", launch_entries::rescan_desktop_app_entries_body},
      {"list_windows_start_apps", launch_entries::list_windows_start_apps_body},
  };
  return table;
}

const std::map<std::string_view, LauncherLoopBody>& loop_bodies() {
  static const std::map<std::string_view, LauncherLoopBody> table{
      {"profiles_catalog", profiles_catalog_body},
  };
  return table;
}

}  // namespace

std::string failure_text(const std::exception& e) {
  if (const auto* error = dynamic_cast<const common::Error*>(&e)) return error->message();
  return e.what();
}

void emit_launch_config_changed(CommandHost& host) {
  try {
    if (host.emit) host.emit("launch-config-changed", nullptr);
  } catch (const std::exception&) {
    // A notice that cannot be sent changes nothing the caller did.
  }
}

LauncherLoopBody launcher_loop_command(std::string_view name) {
  const auto found = loop_bodies().find(name);
  return found == loop_bodies().end() ? nullptr : found->second;
}

LauncherCommandBody launcher_command(std::string_view name) {
  const auto found = bodies().find(name);
  return found == bodies().end() ? nullptr : found->second;
}

}  // namespace hollowmere_desktop::profiles
