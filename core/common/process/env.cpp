#include "common/process/env.hpp"

#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/logging.hpp"
#include "common/toolchain.hpp"
#include "common/unicode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace common::process::env {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("common::process::env"); }

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(sep);
    out += parts[i];
  }
  return out;
}

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The map holds text: names and values that are not UTF-8 are converted
// with replacement characters.
EnvMap process_environment() {
  EnvMap out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out[unicode::from_utf8_lossy(entry.substr(0, eq))] = unicode::from_utf8_lossy(entry.substr(eq + 1));
  }
  return out;
}

EnvMap parse_env0(const std::string& raw) {
  static const char* const kDropped[] = {"_", "PWD", "SHLVL", "OLDPWD", "ZSH_EVAL_CONTEXT"};
  EnvMap out;
  for (const auto& piece : split(unicode::from_utf8_lossy(raw), '\0')) {
    auto eq = piece.find('=');
    if (piece.empty() || eq == std::string::npos || eq == 0) continue;
    std::string name = piece.substr(0, eq);
    if (std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped)) continue;
    out[name] = piece.substr(eq + 1);
  }
  return out;
}

enum class Read { Done, TimedOut };

// Reads the shell's output until it has exited and its pipe is drained (a
// background job of a start-up file may hold the pipe open for good), or
// until the deadline.
Read read_output(spawn::Child& shell, spawn::Fd& out, Clock::time_point deadline, std::string& text) {
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  char buf[8192];
  bool exited = false;
  for (;;) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Read::Done;  // end of file
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Read::Done;
    if (exited) return Read::Done;  // exited and drained
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Read::TimedOut;
    pollfd p{out.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (shell.try_wait()) exited = true;
  }
}

// Waits for the shell's exit until the deadline; nullopt when it passed.
std::optional<spawn::ExitStatus> wait_until(spawn::Child& shell, Clock::time_point deadline) {
  for (;;) {
    if (auto status = shell.try_wait()) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(10 * 1000);
  }
}

std::optional<EnvMap> probe_login_shell(const std::string& shell, const EnvMap& process_env,
                                        std::chrono::milliseconds limit) {
  if (!exists(shell)) return std::nullopt;
  std::optional<spawn::Child> child;
  try {
    child = spawn::Command(shell)
                .args({"-ilc", "env -0"})
                .env_clear()
                .envs(process_env)
                .set_stdin(spawn::Stdio::Null)
                .set_stdout(spawn::Stdio::Pipe)
                .set_stderr(spawn::Stdio::Null)
                .process_group(0)
                .spawn();
  } catch (const Error& e) {
    logger()->info("[env] failed to probe {}: {}", shell, e.cause() ? describe(e.cause()) : e.message());
    return std::nullopt;
  }
  const pid_t pgid = *child->id();
  const auto deadline = Clock::now() + limit;
  spawn::Fd out = child->take_stdout();
  std::string raw;
  std::optional<spawn::ExitStatus> status;
  if (read_output(*child, out, deadline, raw) == Read::Done) status = wait_until(*child, deadline);
  if (!status) {
    // A start-up file that never returns must not hold up every child start.
    ::kill(-pgid, SIGKILL);
    child->wait();
    logger()->info("[env] shell {} did not finish within {} ms", shell, limit.count());
    return std::nullopt;
  }
  if (!status->success()) {
    logger()->info("[env] shell {} exited with non-zero status", shell);
    return std::nullopt;
  }
  EnvMap vars = parse_env0(raw);
  if (!vars.count("PATH") || vars.size() <= 5) return std::nullopt;
  logger()->info("[env] probed {} vars from {}", vars.size(), shell);
  return vars;
}

}  // namespace

void enrich_unix_path_fallback(EnvMap& env) {
  const std::string original = toolchain::path_value(env).value_or("");
  std::vector<std::string> entries = split(original, ':');
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    if (std::find(entries.begin(), entries.end(), dir) == entries.end() && exists(dir)) entries.push_back(dir);
  }
  if (auto home = env.find("HOME"); home != env.end()) {
    const fs::path nvm = fs::path(home->second) / ".nvm";
    std::optional<std::string> alias;
    try {
      alias = std::string(unicode::trim(unicode::from_utf8_lossy(file_read::read_all(nvm / "alias" / "default"))));
    } catch (const Error&) {
    }
    std::error_code ec;
    fs::directory_iterator it(nvm / "versions" / "node", ec);
    if (alias && !ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().string().find(*alias) == std::string::npos) continue;
        fs::path bin = it->path() / "bin";
        std::string bin_text = unicode::from_utf8_lossy(bin.string());
        if (is_dir(bin) && original.find(bin_text) == std::string::npos) entries.insert(entries.begin(), bin_text);
      }
    }
  }
  toolchain::set_path_value(env, join(entries, ':'));
}

namespace detail {

std::vector<std::string> shell_candidates(const EnvMap& process_env) {
  std::vector<std::string> out;
  if (auto it = process_env.find("SHELL"); it != process_env.end()) out.push_back(it->second);
  out.push_back("/bin/zsh");
  out.push_back("/bin/bash");
  return out;
}

EnvMap probe(const ProbeInput& input) {
  EnvMap env = input.process_env;
  if (input.has_terminal) {
    enrich_unix_path_fallback(env);
    return env;
  }
  for (const auto& shell : input.shells) {
    if (auto vars = probe_login_shell(shell, input.process_env, input.limit)) {
      for (auto& [name, value] : *vars) env[name] = std::move(value);
      return env;
    }
  }
  enrich_unix_path_fallback(env);
  return env;
}

EnvMap child_env_from(const EnvMap& enriched, const ToolchainSettings& settings) {
  EnvMap env = enriched;
  if (settings.portable_toolchain) {
    if (auto git = toolchain::managed_git_bin_dir()) toolchain::prepend_path(env, *git);
    if (auto node = toolchain::managed_node_bin_dir()) toolchain::prepend_path(env, *node);
  }
  const fs::path npm = managed_npm_bin_dir();
  if (settings.managed && env::exists(npm)) {
    const std::string npm_text = unicode::from_utf8_lossy(npm.string());
    std::vector<std::string> entries;
    for (auto& e : split(toolchain::path_value(env).value_or(""), ':'))
      if (!unicode::trim(e).empty()) entries.push_back(std::move(e));
    if (std::find(entries.begin(), entries.end(), npm_text) == entries.end()) entries.insert(entries.begin(), npm_text);
    toolchain::set_path_value(env, join(entries, ':'));
  }
  return env;
}

}  // namespace detail

EnvMap probe_enriched_env() {
  detail::ProbeInput input;
  input.process_env = process_environment();
  input.has_terminal = ::isatty(0) || ::isatty(1) || ::isatty(2);
  input.shells = detail::shell_candidates(input.process_env);
  return detail::probe(input);
}

const EnvMap& enriched_env() {
  static const EnvMap env = [] {
    EnvMap probed = probe_enriched_env();
    size_t entries = 0;
    if (auto path = toolchain::path_value(probed)) entries = split(*path, ':').size();
    logger()->info("[env] enriched environment ({} vars, PATH has {} entries)", probed.size(), entries);
    return probed;
  }();
  return env;
}

fs::path managed_npm_bin_dir() { return config::data_dir() / "plugins" / "node_modules" / ".bin"; }

ToolchainSettings read_toolchain_settings() {
  auto view = config::ensure_loaded();
  return ToolchainSettings{view->toolchain_mode == config::ToolchainMode::Managed, view->portable_toolchain};
}

EnvMap child_env() { return detail::child_env_from(enriched_env(), read_toolchain_settings()); }

spawn::Command command(std::string program) {
  spawn::Command cmd(std::move(program));
  cmd.env_clear().envs(child_env());
  return cmd;
}

}  // namespace common::process::env
