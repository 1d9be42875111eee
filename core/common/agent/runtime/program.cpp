#include "common/agent/runtime/program.hpp"

#include "common/agent/install.hpp"
#include "common/agent_detection/availability.hpp"
#include "common/agent_detection/resolve.hpp"
#include "common/blocking.hpp"
#include "common/cancellation.hpp"
#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/install_callbacks.hpp"
#include "common/logging.hpp"
#include "common/process/env.hpp"
#include "common/quote.hpp"
#include "common/resources/agents.hpp"
#include "common/task_group.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

namespace common::agent::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& path) { return unicode::from_utf8_lossy(path.native()); }

const resources::AgentDef* catalog_entry(std::string_view agent_id) {
  const auto& agents = *resources::kAgents;
  auto found =
      std::find_if(agents.begin(), agents.end(), [&](const resources::AgentDef& def) { return def.id == agent_id; });
  return found == agents.end() ? nullptr : &*found;
}

asio::awaitable<std::optional<agent_detection::AgentCandidate>> selected_executable(std::string agent_id,
                                                                                    std::string mode) {
  try {
    auto availability = co_await agent_availability::resolve_agent_availability(
        agent_id, mode, agent_availability::AgentScanPolicy::RescanIfUnselected, false, true);
    co_return availability.selected;
  } catch (const std::exception& e) {
    // A failed scan only means nothing is selected; the toolchain rules decide what follows.
    logging::get("common::agent")->debug("[{}-agent] executable selection failed: {}", agent_id, e.what());
    co_return std::nullopt;
  }
}

// What npm said last, for the next report. npm's lines come on the
// installing task, which may run on another thread of the executor.
class LastLine {
 public:
  void set(std::string line) {
    // A line of a screen's width: npm can print a whole stack or a
    // minified source line, and a report is read as a status.
    std::string kept = unicode::from_utf8_lossy(unicode::trim(line));
    if (kept.empty()) return;
    if (kept.size() > kReportedLineBytes) {
      std::size_t end = kReportedLineBytes;
      while (end > 0 && (static_cast<unsigned char>(kept[end]) & 0xC0) == 0x80) --end;
      kept.resize(end);
      kept += "…";
    }
    std::lock_guard lock(mutex_);
    line_ = std::move(kept);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return line_;
  }

 private:
  static constexpr std::size_t kReportedLineBytes = 200;
  mutable std::mutex mutex_;
  std::string line_;
};

asio::awaitable<void> keep_failure(asio::awaitable<void> task, std::shared_ptr<std::exception_ptr> failure) {
  try {
    co_await std::move(task);
  } catch (...) {
    *failure = std::current_exception();
  }
}

asio::awaitable<void> install_adapter(std::string npm_package, std::chrono::milliseconds install_limit,
                                      std::shared_ptr<LastLine> last) {
  const Clock::time_point deadline = Clock::now() + install_limit;
  auto overdue = [deadline] { return Clock::now() >= deadline; };
  try {
    auto installing = install::auto_install_npm_agent_with_progress_and_cancel(
        npm_package, [last](std::string line) { last->set(std::move(line)); }, overdue);
    co_await std::move(installing);
  } catch (...) {
    if (!overdue()) throw;
    rethrow_with_context(fmt::format("npm install {} did not finish within {}", npm_package,
                                     fmt::format("{}s", install_limit.count() / 1000.0)));
  }
}

// A listener's failure is its own: the install goes on.
asio::awaitable<void> tell(const InstallReport& report, AdapterInstall news) {
  if (!report) co_return;
  try {
    co_await report(std::move(news));
  } catch (const boost::system::system_error&) {
    throw;  // a cancellation of the start is the start's
  } catch (const std::exception& e) {
    logging::get("common::agent")->debug("[{}-agent] install report failed: {}", news.agent_id, e.what());
  }
}

// The install in a group of its own beside a timer: its end and the next
// report are awaited together, and both only look at state. A start that is
// cancelled leaves at once, and the group's end stops npm.
asio::awaitable<void> install_reported_serially(std::string agent_id, std::string npm_package,
                                                std::chrono::milliseconds install_limit, InstallReport report) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [started] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  };
  auto news = [&](AdapterInstall::State state, std::string text) {
    return AdapterInstall{agent_id, npm_package, state, elapsed(), std::move(text)};
  };
  auto last = std::make_shared<LastLine>();
  auto failure = std::make_shared<std::exception_ptr>();
  auto starting = tell(report, news(AdapterInstall::State::Running, ""));
  co_await std::move(starting);
  {
    TaskGroup group(ex, "adapter install");
    group.spawn(keep_failure(install_adapter(npm_package, install_limit, last), failure));
    asio::steady_timer timer(ex);
    for (;;) {
      timer.expires_after(kInstallReportPeriod);
      auto race = group.wait_empty() || timer.async_wait(asio::use_awaitable);
      auto woke = co_await std::move(race);
      if (woke.index() == 0) break;
      auto going = tell(report, news(AdapterInstall::State::Running, last->get()));
      co_await std::move(going);
    }
  }
  if (*failure) {
    std::string why;
    try {
      std::rethrow_exception(*failure);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown error";
    }
    auto failing = tell(report, news(AdapterInstall::State::Failed, std::move(why)));
    co_await std::move(failing);
    std::rethrow_exception(*failure);
  }
  auto finishing = tell(report, news(AdapterInstall::State::Installed, ""));
  co_await std::move(finishing);
}

asio::awaitable<void> install_reported(std::string agent_id, std::string npm_package,
                                       std::chrono::milliseconds install_limit, InstallReport report) {
  auto op = serially(
      install_reported_serially(std::move(agent_id), std::move(npm_package), install_limit, std::move(report)));
  co_await std::move(op);
}

}  // namespace

asio::awaitable<std::string> resolve_npm_acp_entry(std::string agent_id, std::string npm_package,
                                                   std::optional<std::string> bin_name, InstallReport report) {
  auto resolving = resolve_npm_acp_entry(std::move(agent_id), std::move(npm_package), std::move(bin_name),
                                         kAdapterInstallLimit, std::move(report));
  auto entry = co_await std::move(resolving);
  co_return entry;
}

asio::awaitable<std::string> resolve_npm_acp_entry(std::string agent_id, std::string npm_package,
                                                   std::optional<std::string> bin_name,
                                                   std::chrono::milliseconds install_limit, InstallReport report) {
  std::string bin = bin_name ? *bin_name : install::npm_package_bin_name(npm_package);
  if (!install::npm_package_installed(npm_package, bin)) {
    logging::get("common::agent")->info("[{}-agent] auto-installing {} ...", agent_id, npm_package);
    auto installing = install_reported(agent_id, npm_package, install_limit, std::move(report));
    co_await std::move(installing);
  }
  fs::path entry = with_context(fmt::format("Resolving ACP agent '{}' (npm: {})", agent_id, npm_package),
                                [&] { return process::env::resolve_acp_agent_bin(bin); });
  co_return text_of(entry);
}

asio::awaitable<ResolvedAgentProgram> resolve_agent_program(std::string agent_id, InstallReport report) {
  const resources::AgentDef* def = catalog_entry(agent_id);
  if (!def) throw Error(fmt::format("No resource definition for agent '{}'", agent_id));
  const resources::AgentAcpConfig& acp = def->acp;

  if (def->built_in) {
    if (const char* override_path = std::getenv("HOLLOWMERE_HM_AGENT_PATH")) {
      fs::path path(override_path);
      std::error_code ec;
      if (!path.empty() && fs::is_regular_file(path, ec)) co_return ResolvedAgentProgram{"node", {text_of(path)}, {}};
      throw Error(fmt::format("HOLLOWMERE_HM_AGENT_PATH is not a file: {}", quoted(path)));
    }
    if (!acp.npm_package) throw Error(fmt::format("built-in agent '{}' declares no npm package", agent_id));
    std::string entry = co_await resolve_npm_acp_entry(agent_id, *acp.npm_package, acp.bin_name, report);
    co_return ResolvedAgentProgram{"node", {std::move(entry)}, {}};
  }

  config::ToolchainMode mode = config::ensure_loaded()->toolchain_mode;
  bool managed = mode == config::ToolchainMode::Managed;
  std::optional<agent_detection::AgentCandidate> selected =
      co_await selected_executable(agent_id, std::string(mode.label()));
  if (!selected && managed) throw Error(agent_detection::managed_agent_missing_message(agent_id));
  if (acp.npm_package) {
    std::string entry = co_await resolve_npm_acp_entry(agent_id, *acp.npm_package, acp.bin_name, report);
    co_return ResolvedAgentProgram{"node", {std::move(entry)}, std::move(selected)};
  }
  if (selected) co_return ResolvedAgentProgram{selected->path, acp.args, std::move(selected)};
  if (acp.install_cmd) {
    auto probe = [program = acp.program] { return install::is_program_available(program); };
    bool available = co_await blocking::run(std::move(probe));
    if (!available) {
      logging::get("common::agent")->info("[{}-agent] auto-installing via install cmd ...", agent_id);
      co_await install::auto_install_agent_cmd_with_output(*acp.install_cmd, agent_id);
    }
  }
  co_return ResolvedAgentProgram{acp.program, acp.args, std::nullopt};
}

void append_agent_runtime_env(EnvList& env, std::string_view agent_id) {
  const resources::AgentDef* def = catalog_entry(agent_id);
  if (!def || !def->built_in) return;
  fs::path data = config::data_dir();
  std::erase_if(env, [](const auto& entry) {
    return entry.first == "HOLLOWMERE_DATA_DIR" || entry.first == "HOLLOWMERE_AGENT_DIR";
  });
  env.emplace_back("HOLLOWMERE_AGENT_DIR", text_of(data / "agents" / std::string(agent_id)));
  env.emplace_back("HOLLOWMERE_DATA_DIR", text_of(data));
}

std::optional<std::string> selected_agent_path_env(const std::optional<std::string>& selected_path,
                                                   const std::map<std::string, std::string>& child_env) {
  if (!selected_path) return std::nullopt;
  fs::path parent = fs::path(*selected_path).parent_path();
  if (parent.empty()) return std::nullopt;
  std::vector<std::string> dirs{parent.string()};
  if (auto path = child_env.find("PATH"); path != child_env.end()) {
    std::string_view rest = path->second;
    while (true) {
      size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // A folder whose name holds the separator cannot be put on a PATH.
  if (dirs.front().find(':') != std::string::npos) return std::nullopt;
  std::string joined;
  for (const std::string& dir : dirs) {
    if (!joined.empty() || &dir != &dirs.front()) joined += ':';
    joined += dir;
  }
  return joined;
}

std::optional<std::pair<std::string, std::string>> selected_agent_executable_env(
    std::string_view agent_id, const std::optional<std::string>& selected_path,
    const std::map<std::string, std::string>& child_env, const EnvList& extra) {
  if (agent_id != "codex" || !selected_path || child_env.contains("CODEX_PATH")) return std::nullopt;
  if (std::any_of(extra.begin(), extra.end(), [](const auto& entry) { return entry.first == "CODEX_PATH"; })) {
    return std::nullopt;
  }
  return std::pair<std::string, std::string>("CODEX_PATH", *selected_path);
}

}  // namespace common::agent::runtime
