#include "hollowmere_desktop/profiles/commands.hpp"

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "hollowmere_desktop/profiles/executables.hpp"
#include "hollowmere_desktop/profiles/launch_commands.hpp"
#include "hollowmere_desktop/profiles/launch_entries.hpp"
#include "hollowmere_desktop/profiles/sessions.hpp"
#include "hollowmere_desktop/profiles/terminal.hpp"

#include <map>
#include <optional>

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

LauncherCommandBody launcher_command(std::string_view name) {
  const auto found = bodies().find(name);
  return found == bodies().end() ? nullptr : found->second;
}

}  // namespace hollowmere_desktop::profiles
