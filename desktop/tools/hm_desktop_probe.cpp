// hm-desktop-probe: a test tool that runs the desktop program's onboarding,
// plug-in and launcher command bodies without the window. Each line on standard input
// is one call, {"id": ..., "command": "<name>", "args": {...}}, run as a task
// of its own; each answer is one line {"id": ..., "ok": true|false, "value":
// ...} on standard output, and each event one line {"event": "<name>",
// "payload": ...}. At the end of the input it waits for the calls still
// running (and for the launches' watches of hm-launch), ends the sign-ins
// left open and exits.
//
//   hm-desktop-probe [--plugin-catalog <plugins.json>] [--platform <name>] [--manifest <settings.toml>]
//                    [--google-endpoints <authorization> <token>] [--raw-file-base <url>]
//                    [--agent-lookup-limit-ms <n>] [--plugin-request-limit-ms <n>] [--search-limit-ms <n>]
//
// The built-in catalog pins placeholder revisions; a test gives a catalog
// whose revisions are commits of its own fixture repositories. The
// installer's commands plan for `--platform` (the build's own by default)
// from the manifest text of `--manifest` (the built-in one by default).
// Google's cloud cannot be reached from a test: it gives a loopback
// stand-in's two endpoints; nor can GitHub's raw-file service, whose
// stand-in `--raw-file-base` names. The update checks' and the search
// test's time limits may be shortened.

#include "common/file_read.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/process/registry.hpp"
#include "common/process/spawn.hpp"
#include "common/profiles/google_oauth.hpp"
#include "common/task_group.hpp"
#include "hollowmere_desktop/commands.hpp"
#include "hollowmere_desktop/dadudari/commands.hpp"
#include "hollowmere_desktop/onboarding.hpp"
#include "hollowmere_desktop/onboarding/plugin_commands.hpp"
#include "hollowmere_desktop/onboarding/plugin_install.hpp"
#include "hollowmere_desktop/onboarding/search_settings.hpp"
#include "hollowmere_desktop/onboarding/update_checks.hpp"
#include "hollowmere_desktop/profiles/commands.hpp"
#include "hollowmere_desktop/profiles/launch_entries.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace onboarding = hollowmere_desktop::onboarding;
namespace commands = hollowmere_desktop::commands;
using common::Json;

// The longest call line read.
constexpr std::size_t kMaxCallLine = 1024 * 1024;

std::mutex output_lock;

void write_line(const Json& value) {
  const std::string line = value.dump() + "\n";
  std::lock_guard lock(output_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void answer(const Json& id, const commands::Answer& result) {
  write_line(Json{{"id", id}, {"ok", result.ok}, {"value", result.value}});
}

struct Probe {
  onboarding::OnboardingSessions sessions;
  onboarding::Gate gate;
  std::atomic<bool> active{true};
  common::TaskGroup* calls = nullptr;
  hollowmere_desktop::dadudari::CommandContext installer;
  common::profiles::google_oauth::Endpoints google;
  hollowmere_desktop::dadudari::DadudariRunState runs;
};

asio::awaitable<commands::Answer> run_body(Probe& probe, const commands::CommandSpec& spec, Json args) {
  if (spec.name == "list_plugin_registry") co_return commands::Answer::result(onboarding::list_plugin_registry());
  if (auto installer_body = hollowmere_desktop::dadudari::loop_command(spec.name))
    co_return installer_body(probe.installer, args);
  if (auto installer_task = hollowmere_desktop::dadudari::task_command(spec.name)) {
    hollowmere_desktop::dadudari::RunHost host{
        [](std::string name, Json payload) {
          write_line(Json{{"event", std::move(name)}, {"payload", std::move(payload)}});
        },
        [&probe](asio::awaitable<void> task) { return probe.calls->spawn(std::move(task)); }, probe.installer};
    auto running = installer_task(host, probe.runs, std::move(args));
    commands::Answer done = co_await std::move(running);
    co_return done;
  }
  if (spec.name == "finish_onboarding") {
    onboarding::FinishContext context{probe.sessions};
    context.emit = [](std::string name, Json payload) {
      write_line(Json{{"event", std::move(name)}, {"payload", std::move(payload)}});
    };
    context.active = &probe.active;
    context.gate = &probe.gate;
    auto finish = onboarding::finish_onboarding(std::move(context));
    commands::Answer done = co_await std::move(finish);
    co_return done;
  }
  if (auto loop_body = hollowmere_desktop::profiles::launcher_loop_command(spec.name)) co_return loop_body(args);
  if (auto launcher_body = hollowmere_desktop::profiles::launcher_command(spec.name)) {
    hollowmere_desktop::profiles::CommandHost host{
        [](std::string name, Json payload) {
          write_line(Json{{"event", std::move(name)}, {"payload", std::move(payload)}});
        },
        [&probe](asio::awaitable<void> task) { return probe.calls->spawn(std::move(task)); }};
    host.google.endpoints = probe.google;
    auto running = launcher_body(host, std::move(args));
    commands::Answer done = co_await std::move(running);
    co_return done;
  }
  if (auto entry_body = hollowmere_desktop::profiles::launch_entries::loop_command(spec.name))
    co_return entry_body(args);
  auto body = onboarding::plugin_command(spec.name);
  if (!body) co_return commands::Answer::error(std::string(spec.name) + " is not run by the probe");
  auto running = body(probe.sessions, std::move(args));
  commands::Answer done = co_await std::move(running);
  co_return done;
}

asio::awaitable<void> call(Probe& probe, Json id, std::string name, Json args) {
  commands::Answer result = commands::Answer::error("command " + name + " did not finish");
  try {
    const commands::CommandSpec* spec = commands::find(name);
    if (!spec) {
      result = commands::Answer::error("unknown command " + name);
    } else if (auto read = commands::read_arguments(*spec, args); !read) {
      result = commands::Answer::error(read.error().what());
    } else {
      Json accepted = std::move(read).value();
      auto running = run_body(probe, *spec, std::move(accepted));
      result = co_await std::move(running);
    }
  } catch (const std::exception& e) {
    result = commands::Answer::error(e.what());
  }
  answer(id, result);
}

asio::awaitable<void> close_open_sign_ins(Probe& probe) {
  auto drain = probe.sessions.drain();
  auto open = co_await std::move(drain);
  for (auto& session : open) {
    auto stop = onboarding::stop_plugin_auth(std::move(session));
    co_await std::move(stop);
  }
}

asio::awaitable<void> finish_all(common::TaskGroup& calls, Probe& probe) {
  co_await calls.wait_empty();
  co_await close_open_sign_ins(probe);
}

std::optional<std::chrono::milliseconds> milliseconds_of(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::chrono::milliseconds(std::stoll(text));
}

int usage() {
  std::fprintf(stderr,
               "usage: hm-desktop-probe [--plugin-catalog <plugins.json>] [--platform <name>] "
               "[--manifest <settings.toml>] [--google-endpoints <authorization> <token>] [--raw-file-base <url>] "
               "[--agent-lookup-limit-ms <n>] [--plugin-request-limit-ms <n>] [--search-limit-ms <n>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  common::process::spawn::init_signals();
  common::logging::init(common::logging::Console::None);
  hollowmere_desktop::dadudari::CommandContext installer;
  common::profiles::google_oauth::Endpoints google;
  onboarding::UpdateCheckSettings checks;
  common::search::RuntimeLimits search_limits;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--platform" && i + 1 < argc) {
      installer.platform = argv[++i];
    } else if (arg == "--manifest" && i + 1 < argc) {
      try {
        installer.manifest_text = common::file_read::read_all(argv[++i]);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "hm-desktop-probe: %s\n", e.what());
        return 2;
      }
    } else if (arg == "--plugin-catalog" && i + 1 < argc) {
      try {
        onboarding::plugin_install::replace_catalog(onboarding::plugin_install::read_catalog_file(argv[++i]));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "hm-desktop-probe: %s\n", e.what());
        return 2;
      }
    } else if (arg == "--google-endpoints" && i + 2 < argc) {
      google.authorization = argv[++i];
      google.token = argv[++i];
    } else if (arg == "--raw-file-base" && i + 1 < argc) {
      checks.raw_file_base = argv[++i];
    } else if ((arg == "--agent-lookup-limit-ms" || arg == "--plugin-request-limit-ms" || arg == "--search-limit-ms") &&
               i + 1 < argc) {
      const auto limit = milliseconds_of(argv[++i]);
      if (!limit) return usage();
      if (arg == "--agent-lookup-limit-ms") checks.agent_lookup_limit = *limit;
      else if (arg == "--plugin-request-limit-ms") checks.plugin_request_limit = *limit;
      else search_limits.search = *limit;
    } else {
      return usage();
    }
  }

  onboarding::set_update_check_settings(checks);
  onboarding::search_settings::set_runtime_limits(search_limits);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  Probe probe;
  probe.installer = std::move(installer);
  probe.google = google;
  {
    common::TaskGroup calls(io.get_executor(), "probe calls");
    probe.calls = &calls;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      Json message;
      try {
        if (line.size() > kMaxCallLine) throw std::runtime_error("call line too long");
        message = common::json_text::parse_json(line);
        if (!message.is_object() || !message.contains("command") || !message["command"].is_string())
          throw std::runtime_error("a call is an object with a text \"command\"");
      } catch (const std::exception& e) {
        write_line(Json{{"id", nullptr}, {"ok", false}, {"value", std::string("unreadable call: ") + e.what()}});
        continue;
      }
      Json id = message.value("id", Json(nullptr));
      std::string name = message["command"].get<std::string>();
      Json args = message.value("args", Json::object());
      asio::post(io, [&calls, &probe, id = std::move(id), name = std::move(name), args = std::move(args)]() mutable {
        calls.spawn(call(probe, std::move(id), std::move(name), std::move(args)));
      });
    }
    auto finished = asio::co_spawn(io, finish_all(calls, probe), asio::use_future);
    finished.get();
  }
  work.reset();
  runtime.join();
  common::process::registry::ChildRegistry::global()->kill_all();
  common::logging::flush();
  return 0;
}
