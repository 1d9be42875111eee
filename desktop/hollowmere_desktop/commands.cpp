/*
 * Takes a command call from the page, finds its row in the command table and sends its answer back
 * through a reply function. Loop commands are checked, run and answered before dispatch returns;
 * task commands go to run_task, a coroutine that checks the same things, awaits the body and posts
 * the reply to the main loop. Both paths look for a body here first, then in the profiles,
 * installer and onboarding code, and end in a "not available yet" error. Failures of arguments,
 * state or bodies reach the page as error answers.
 */
#include "hollowmere_desktop/commands.hpp"

#include "common/auth/token.hpp"
#include "common/blocking.hpp"
#include "common/config/store.hpp"
#include "common/resources/agents.hpp"
#include "common/resources/tunnels.hpp"
#include "hollowmere_desktop/app.hpp"
#include "hollowmere_desktop/dadudari/commands.hpp"
#include "hollowmere_desktop/locale.hpp"
#include "hollowmere_desktop/main_thread.hpp"
#include "hollowmere_desktop/navigation.hpp"
#include "hollowmere_desktop/onboarding/plugin_commands.hpp"
#include "hollowmere_desktop/profiles/commands.hpp"
#include "hollowmere_desktop/profiles/launch_entries.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>

namespace hollowmere_desktop::commands {
namespace {

namespace asio = boost::asio;
using common::Json;

Json auth_record(const common::auth::token::AuthFile& file) {
  // The window needs the port, the service token and the bridge token (the
  // key its manual set-up guides show); the MCP and agent tokens stay out of
  // the page.
  Json out{{"port", file.port}, {"token", file.token}};
  // The key is left out, not set to null, when the file holds no bridge token.
  if (file.bridge_token) out["bridge_token"] = *file.bridge_token;
  return out;
}

// Like auth_record, an optional token appears as a key just when the file holds it.
Json full_auth_record(const common::auth::token::AuthFile& file) {
  Json out{{"port", file.port}, {"token", file.token}};
  if (file.mcp_token) out["mcp_token"] = *file.mcp_token;
  if (file.bridge_token) out["bridge_token"] = *file.bridge_token;
  if (file.agent_token) out["agent_token"] = *file.agent_token;
  return out;
}

// Settled when the program is built: it names the processor the binary was compiled for.
const char* arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// ---- bodies that run on the main loop ----

using LoopBody = Answer (*)(App&, const Json&);

Answer get_auth_token(App&, const Json&) {
  const auto file = common::auth::token::read_token_file();
  // Without a token file the answer is a successful null, not an error.
  return Answer::result(file ? auth_record(*file) : Json(nullptr));
}

Answer get_local_agent_api_token(App&, const Json&) {
  const auto file = common::auth::token::read_token_file();
  // The "token" given here is the file's agent token, not its service token, which auth_record
  // gives under the same key.
  if (file && file->agent_token) return Answer::result(Json{{"port", file->port}, {"token", *file->agent_token}});
  const auto fallback = common::auth::token::read_auth_file(common::config::data_dir() / "local-agent-api-auth.json");
  return Answer::result(fallback ? full_auth_record(*fallback) : Json(nullptr));
}

// The controller is used without a null check because this command's row asks for
// Injected::Controller, and missing_state has refused the call when there is none.
Answer rotate_local_agent_api_token(App& app, const Json&) {
  auto rotated = app.controller()->daemon()->rotate_local_agent_api_token();
  if (!rotated) return Answer::error(rotated.error().what());
  return Answer::result(*rotated);
}

Answer get_app_info(App&, const Json&) {
  return Answer::result(Json{{"version", kAppVersion}, {"os", "linux"}, {"arch", arch_name()}});
}

Answer open_external_url(App& app, const Json& args) {
  // Indexing a const JSON object with a missing key is undefined, so this depends on
  // read_arguments having required a string "url".
  const std::string url = args["url"].get<std::string>();
  // The check comes before the address is handed on, so an address it refuses is not opened.
  if (!navigation::is_web_address(url)) return Answer::error("refused to open non-http URL: " + url);
  try {
    app.open_web_address(url);
  } catch (const std::exception& e) {
    return Answer::error(std::string("failed to open url: ") + e.what());
  }
  return Answer::result(nullptr);
}

Answer set_ui_locale(App& app, const Json& args) {
  const std::string given = args["locale"].get<std::string>();
  const auto locale = parse_ui_locale(given);
  // An unknown locale stops here, before the settings are touched.
  if (!locale) return Answer::error("unsupported locale: " + given);
  try {
    // Stores the parsed locale's own form and not the text as given, and sets this one key in the
    // document.
    common::config::update_settings_json([&](Json& document) { document["ui_locale"] = stored_form(*locale); });
  } catch (const std::exception& e) {
    return Answer::error(e.what());
  }
  // The tray is rebuilt after the write, so an error from here means the tray failed while the new
  // locale is already stored.
  try {
    app.rebuild_tray();
  } catch (const std::exception& e) {
    return Answer::error(e.what());
  }
  return Answer::result(nullptr);
}

Answer list_tunnels(App&, const Json&) {
  Json out = Json::array();
  for (const auto& tunnel : *common::resources::kTunnels)
    out.push_back(Json{{"id", tunnel.id}, {"display_name", tunnel.display_name}});
  return Answer::result(out);
}

// Agents that do not support this platform are left out. Absent optional values are written as
// null, so each entry has the same set of keys.
Answer list_agents(App&, const Json&) {
  Json out = Json::array();
  for (const auto& agent : *common::resources::kAgents) {
    if (!agent.supports_current_platform()) continue;
    Json args = Json::array();
    for (const auto& a : agent.acp.args) args.push_back(a);
    Json entry = Json::object();
    entry["id"] = agent.id;
    entry["display_name"] = agent.display_name;
    entry["description"] = agent.description;
    entry["install_type"] = agent.install ? Json(agent.install->type) : Json(nullptr);
    // The command depends on the platform, which is why unsupported agents are skipped before this
    // is asked for.
    entry["pty_command"] = std::string(agent.pty_command_for_current_platform());
    entry["direct_only"] = agent.direct_only;
    entry["built_in"] = agent.built_in;
    entry["acp_program"] = agent.acp.program;
    entry["acp_args"] = args;
    entry["acp_npm_package"] = agent.acp.npm_package ? Json(*agent.acp.npm_package) : Json(nullptr);
    entry["acp_bin_name"] = agent.acp.bin_name ? Json(*agent.acp.bin_name) : Json(nullptr);
    out.push_back(std::move(entry));
  }
  return Answer::result(out);
}

Answer list_plugin_registry(App&, const Json&) { return Answer::result(onboarding::list_plugin_registry()); }

// A name must match its row in the command table exactly: dispatch looks there first, so a body
// listed here without a row is never reached.
const std::map<std::string_view, LoopBody>& loop_bodies() {
  static const std::map<std::string_view, LoopBody> bodies{
      {"get_auth_token", get_auth_token},
      {"get_local_agent_api_token", get_local_agent_api_token},
      {"rotate_local_agent_api_token", rotate_local_agent_api_token},
      {"get_app_info", get_app_info},
      {"open_external_url", open_external_url},
      {"set_ui_locale", set_ui_locale},
      {"list_tunnels", list_tunnels},
      {"list_agents", list_agents},
      {"list_plugin_registry", list_plugin_registry},
  };
  return bodies;
}

// ---- bodies that run as tasks ----

asio::awaitable<Answer> restart_services(App& app, Json) {
  auto controller = app.controller();
  // Checked here because this command's row does not ask for the controller, and finish_onboarding
  // also calls this function directly, without passing through missing_state.
  if (!controller) co_return Answer::error("daemon controller state is missing");
  auto restarted = co_await controller->restart();
  if (!restarted) co_return Answer::error(restarted.error().what());
  co_return Answer::result(nullptr);
}

// Answers with the whole settings snapshot after the patch, not just the changed part.
asio::awaitable<Answer> save_settings(App& app, Json args) {
  Json patch = args["patch"];
  auto patching = patch_settings(std::move(patch));
  auto outcome = co_await std::move(patching);
  if (!outcome) co_return Answer::error(outcome.error().what());
  // Emitted after the write has succeeded, so listeners that read the settings again find the new
  // values; a failed patch returns above without an event.
  app.emit("launch-config-changed", nullptr);
  Json snapshot;
  common::config::to_json(snapshot, *outcome);
  co_return Answer::result(snapshot);
}

asio::awaitable<Answer> get_settings(App&, Json) {
  auto read = []() -> Json {
    try {
      return common::config::read_settings_json();
    } catch (const std::exception&) {
      return Json::object();
    }
  };
  // The read goes through blocking::run, so this coroutine is suspended while the file is read.
  Json settings = co_await common::blocking::run(read);
  co_return Answer::result(settings);
}

// Lends the onboarding code what it needs from the app. The context holds references and pointers
// into `app`, so `app` must outlive this task.
asio::awaitable<Answer> finish_onboarding(App& app, Json) {
  onboarding::FinishContext context{app.onboarding_sessions()};
  context.emit = [&app](std::string name, Json payload) { app.emit(std::move(name), std::move(payload)); };
  context.active = &app.onboarding_active();
  context.gate = &app.gate();
  // Reuses the restart_services command body, so its result comes back as an Answer and a missing
  // controller shows up as an error.
  context.restart = [&app]() { return restart_services(app, Json::object()); };
  auto finish = onboarding::finish_onboarding(std::move(context));
  Answer answer = co_await std::move(finish);
  co_return answer;
}

using TaskBody = asio::awaitable<Answer> (*)(App&, Json);

// Searched before the launcher, installer and plugin lookups in run_task, so a name listed here
// takes precedence over theirs.
const std::map<std::string_view, TaskBody>& task_bodies() {
  static const std::map<std::string_view, TaskBody> bodies{
      {"restart_services", restart_services},
      {"save_settings", save_settings},
      {"get_settings", get_settings},
      {"finish_onboarding", finish_onboarding},
  };
  return bodies;
}

// Gives the error text when the state a row asks for is absent, or nothing when the command may
// run. The controller is the one state checked; rows that ask for another kind pass.
std::optional<std::string> missing_state(App& app, const CommandSpec& spec) {
  if (spec.injected == Injected::Controller && !app.controller())
    return "state not managed for field `controller` on command `" + std::string(spec.name) +
           "`: daemon controller state is missing";
  return std::nullopt;
}

Answer not_available(std::string_view name) { return Answer::error(std::string(name) + " is not available yet"); }

// `args` and `reply` are taken by value because the coroutine goes on after dispatch has returned;
// `spec` may be a pointer as it points into the table, which is never freed while the program
// runs.
asio::awaitable<void> run_task(App& app, const CommandSpec* spec, Json args, ReplyFn reply) {
  // Stands until one of the branches or the handler below replaces it.
  Answer answer = Answer::error("command " + std::string(spec->name) + " did not finish");
  try {
    auto read = read_arguments(*spec, args);
    if (!read) {
      answer = Answer::error(read.error().what());
    } else if (auto missing = missing_state(app, *spec)) {
      answer = Answer::error(*missing);
    } else if (auto body = task_bodies().find(spec->name); body != task_bodies().end()) {
      Json accepted = std::move(read).value();
      // An asio awaitable does not start until it is awaited, so the body begins on the next line;
      // it can be awaited once, hence the move.
      auto running = body->second(app, std::move(accepted));
      answer = co_await std::move(running);
    } else if (auto launcher_body = profiles::launcher_command(spec->name)) {
      Json accepted = std::move(read).value();
      // The host lives in this coroutine's frame, so it outlasts the body awaited below.
      profiles::CommandHost host{
          [&app](std::string name, Json payload) { app.emit(std::move(name), std::move(payload)); },
          app.keep_watching()};
      auto running = launcher_body(host, std::move(accepted));
      answer = co_await std::move(running);
    } else if (auto installer_body = dadudari::task_command(spec->name)) {
      Json accepted = std::move(read).value();
      dadudari::RunHost host{[&app](std::string name, Json payload) { app.emit(std::move(name), std::move(payload)); },
                             [&app](asio::awaitable<void> task) { return app.spawn(std::move(task)); },
                             dadudari::CommandContext{}};
      auto running = installer_body(host, app.installer_run_state(), std::move(accepted));
      answer = co_await std::move(running);
    } else if (auto plugin_body = onboarding::plugin_command(spec->name)) {
      Json accepted = std::move(read).value();
      auto running = plugin_body(app.onboarding_sessions(), std::move(accepted));
      answer = co_await std::move(running);
    } else {
      answer = not_available(spec->name);
    }
  } catch (const std::exception& e) {
    // An exception from a body becomes an ordinary error answer, so the page still gets its reply.
    answer = Answer::error(e.what());
  }
  // Replies belong on the main loop, so the answer is posted there, wherever the body left off.
  // The lambda is mutable because it moves the answer out.
  main_thread::post([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
}

}  // namespace

// True means the name is known, not that the command succeeded: bad arguments also return true and
// are reported through `reply`. On false, `reply` has not been called, and the caller must answer.
bool dispatch(App& app, std::string_view name, const Json& args, ReplyFn reply) {
  main_thread::assert_main("commands::dispatch");
  const CommandSpec* spec = find(name);
  if (!spec) return false;
  if (spec->runs == Runs::Task) {
    // Arguments are not checked yet at this point; run_task does it, so even an argument error of
    // a task command arrives as a posted reply.
    app.spawn(run_task(app, spec, args, std::move(reply)));
    return true;
  }
  auto read = read_arguments(*spec, args);
  if (!read) {
    reply(Answer::error(read.error().what()));
    return true;
  }
  if (auto missing = missing_state(app, *spec)) {
    reply(Answer::error(*missing));
    return true;
  }
  // get_desktop_app_entries, for example, is a loop command with no entry in loop_bodies, so its
  // name is passed on to the lookups that follow.
  const auto body = loop_bodies().find(spec->name);
  try {
    if (body != loop_bodies().end()) {
      reply(body->second(app, read.value()));
    } else if (auto launcher_body = profiles::launcher_loop_command(spec->name)) {
      reply(launcher_body(read.value()));
    } else if (auto entry_body = profiles::launch_entries::loop_command(spec->name)) {
      reply(entry_body(read.value()));
    } else if (auto installer_body = dadudari::loop_command(spec->name)) {
      reply(installer_body(dadudari::CommandContext{}, read.value()));
    } else {
      reply(not_available(spec->name));
    }
  } catch (const std::exception& e) {
    reply(Answer::error(e.what()));
  }
  return true;
}

// Turns an exception from the settings store into a failed Result, so that callers such as
// save_settings test a value and need no try block.
asio::awaitable<common::Result<common::config::SettingsSnapshot>> patch_settings(Json patch) {
  // The lambda holds its own copy of the patch, so the work does not depend on the caller's
  // object.
  auto apply = [patch]() -> common::Result<common::config::SettingsSnapshot> {
    try {
      return common::config::patch_settings_json(patch);
    } catch (const std::exception& e) {
      return common::failure(common::Error(e.what()));
    }
  };
  auto writing = common::blocking::run(apply);
  common::Result<common::config::SettingsSnapshot> written = co_await std::move(writing);
  co_return written;
}

}  // namespace hollowmere_desktop::commands
