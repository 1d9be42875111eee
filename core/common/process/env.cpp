#include "common/process/env.hpp"

#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/json.hpp"
#include "common/json_outside.hpp"
#include "common/logging.hpp"
#include "common/process/run.hpp"
#include "common/quote.hpp"
#include "common/toolchain/layout.hpp"
#include "common/unicode.hpp"
#include "common/url_userinfo.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

extern char** environ;

namespace common::process::env {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> process_env_logger() { return logging::get("common::process::env"); }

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

enum class Read { Done, TimedOut, TooLong };

// Reads the shell's output until it has exited and its pipe is drained (a
// background job of a start-up file may hold the pipe open for good), until
// the deadline, or until it is longer than kLoginShellOutputLimit.
Read read_output(spawn::Child& shell, spawn::Fd& out, Clock::time_point deadline, std::string& text) {
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  char buf[8192];
  bool exited = false;
  for (;;) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kLoginShellOutputLimit) return Read::TooLong;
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
    // Left unreaped: a flood after the exit still ends the shell's group by
    // its id, which is the shell's own until then.
    if (shell.ended()) exited = true;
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
    process_env_logger()->info("[env] failed to probe {}: {}", shell, e.cause() ? describe(e.cause()) : e.message());
    return std::nullopt;
  }
  const pid_t pgid = *child->id();
  const auto deadline = Clock::now() + limit;
  spawn::Fd out = child->take_stdout();
  std::string raw;
  std::optional<spawn::ExitStatus> status;
  const Read read = read_output(*child, out, deadline, raw);
  if (read == Read::Done) status = wait_until(*child, deadline);
  if (!status) {
    // A start-up file that never returns (or never stops printing) must not
    // hold up every child start.
    ::kill(-pgid, SIGKILL);
    child->wait();
    if (read == Read::TooLong) {
      process_env_logger()->info("[env] shell {} printed more than {} bytes", shell, kLoginShellOutputLimit);
    } else {
      process_env_logger()->info("[env] shell {} did not finish within {} ms", shell, limit.count());
    }
    return std::nullopt;
  }
  if (!status->success()) {
    process_env_logger()->info("[env] shell {} exited with non-zero status", shell);
    return std::nullopt;
  }
  EnvMap vars = parse_env0(raw);
  if (!vars.count("PATH") || vars.size() <= 5) return std::nullopt;
  process_env_logger()->info("[env] probed {} vars from {}", vars.size(), shell);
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

bool program_on_path(const EnvMap& env, std::string_view program) {
  for (const auto& dir : split(toolchain::path_value(env).value_or(""), ':')) {
    if (unicode::trim(dir).empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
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
  } else if (!program_on_path(env, "node")) {
    // A machine with no Node.js of its own runs npm and the agents npm
    // installed on the managed one, after everything the person has.
    if (auto node = toolchain::managed_node_bin_dir()) {
      auto path = toolchain::path_value(env).value_or("");
      const std::string node_text = unicode::from_utf8_lossy(node->string());
      toolchain::set_path_value(env, path.empty() ? node_text : path + ":" + node_text);
    }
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

namespace {

// The home and data directory this process serves, as its own environment
// names them now.
std::pair<std::string, std::string> served_home() {
  const char* home = std::getenv("HOME");
  const char* data = std::getenv("HOLLOWMERE_DATA_DIR");
  return {home ? home : "", data ? data : ""};
}

}  // namespace

const EnvMap& enriched_env() {
  // A process that moves to another home (a test program gives each case its
  // own) probes again: the login shell's environment carries the home it ran
  // in, and a child given the one left behind writes its files there, making
  // that folder anew. Earlier maps are kept, as callers hold references.
  static std::mutex mutex;
  static std::deque<std::pair<std::pair<std::string, std::string>, EnvMap>> probes;
  std::lock_guard lock(mutex);
  auto home = served_home();
  if (probes.empty() || probes.back().first != home) {
    EnvMap probed = probe_enriched_env();
    size_t entries = 0;
    if (auto path = toolchain::path_value(probed)) entries = split(*path, ':').size();
    process_env_logger()->info("[env] enriched environment ({} vars, PATH has {} entries)", probed.size(), entries);
    probes.emplace_back(std::move(home), std::move(probed));
  }
  return probes.back().second;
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

// ---------------------------------------------------------------------------
// npm and the user's PATH

namespace {

std::optional<std::string> registry_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !unicode::is_valid_utf8(value)) return std::nullopt;
  auto trimmed = unicode::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_text(const fs::path& path) {
  try {
    return file_read::read_all(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `path` without "." components and trailing separators.
fs::path plain(const fs::path& path) {
  auto normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The part of `dir` below `home`, when it lies there.
std::optional<fs::path> below(const fs::path& home, const fs::path& dir) {
  auto h = plain(home);
  auto d = plain(dir);
  auto [hi, di] = std::mismatch(h.begin(), h.end(), d.begin(), d.end());
  if (hi != h.end()) return std::nullopt;
  fs::path rest;
  for (; di != d.end(); ++di) rest /= *di;
  return rest;
}

// Whether `text` names `entry` whole, as a PATH entry or a word: "$HOME/bin"
// is not named by "$HOME/bin2" or "$HOME/bin/old". A trailing "/" is allowed.
bool names_path_entry(std::string_view text, std::string_view entry) {
  if (entry.empty()) return false;
  auto edge = [](char c) { return std::string_view(":\"'=; \t\r\n()").find(c) != std::string_view::npos; };
  for (auto at = text.find(entry); at != std::string_view::npos; at = text.find(entry, at + 1)) {
    auto end = at + entry.size();
    if (end < text.size() && text[end] == '/') ++end;
    if ((at == 0 || edge(text[at - 1])) && (end == text.size() || edge(text[end]))) return true;
  }
  return false;
}

enum class Shell { Posix, Fish };

// Inside fish's double quotes only backslash, double quote and dollar are special.
std::string escape_for_fish(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

std::string block(Shell shell, const std::string& d) {
  if (shell == Shell::Fish) {
    return "\n# Hollowmere Dadudari PATH\n"
           "if not contains -- \"" +
           d +
           "\" $PATH\n"
           "  set -gx PATH $PATH \"" +
           d +
           "\"\n"
           "end\n";
  }
  return "\n# Hollowmere Dadudari PATH\n"
         "case \":$PATH:\" in\n"
         "  *:\"" +
         d +
         "\":*) ;;\n"
         "  *) export PATH=\"$PATH:" +
         d +
         "\" ;;\n"
         "esac\n";
}

}  // namespace

std::optional<std::string> npm_registry_url() {
  if (auto url = registry_from_env("DADUDARI_NPM_REGISTRY")) return url;
  if (auto url = registry_from_env("HOLLOWMERE_NPM_REGISTRY")) return url;
  auto text = read_text(config::settings_path());
  if (!text) return std::nullopt;
  auto parsed = json_outside::try_parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& document = *parsed;
  auto start_kit = document.find("dadudari");
  if (start_kit == document.end() || !start_kit->is_object()) return std::nullopt;
  auto source = start_kit->find("source");
  if (source == start_kit->end() || !source->is_string()) return std::nullopt;
  const auto& choice = source->get_ref<const std::string&>();
  if (choice == "global") return std::string(kGlobalNpmRegistry);
  if (choice == "cn") return std::string(kChinaNpmRegistry);
  return std::nullopt;
}

std::vector<std::string> npm_registry_args() {
  auto url = npm_registry_url();
  if (!url) return {};
  return {"--registry", std::move(*url)};
}

asio::awaitable<spawn::Command> npm_process(std::vector<std::string> args, fs::path cwd) {
  auto probe = command("node");
  probe.args({"-p", "process.execPath"}).set_stdin(spawn::Stdio::Null);
  auto run = run::captured(std::move(probe), kNodeProbeLimit);
  auto answer = co_await std::move(run);
  const bool answered = answer && !answer->truncated;
  auto exec_path = fs::path(std::string(unicode::trim(unicode::from_utf8_lossy(answered ? answer->out : ""))));
  auto node_dir = exec_path.parent_path();
  if (node_dir.empty()) throw Error("cannot determine node install directory");

  const std::vector<fs::path> candidates = {
      node_dir / "node_modules" / "npm" / "bin" / "npm-cli.js",
      node_dir / "../lib/node_modules/npm/bin/npm-cli.js",
      "/opt/homebrew/lib/node_modules/npm/bin/npm-cli.js",
      "/usr/local/lib/node_modules/npm/bin/npm-cli.js",
      // Debian's own npm package.
      "/usr/share/nodejs/npm/bin/npm-cli.js",
  };
  std::optional<fs::path> script;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      script = candidate;
      break;
    }
  }
  if (!script) {
    std::string list;
    for (const auto& candidate : candidates) list += (list.empty() ? "" : ", ") + quoted(candidate);
    throw Error("npm-cli.js not found in any of: [" + list + "] \u2014 is npm installed with Node.js?");
  }

  std::string joined;
  for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
  process_env_logger()->info(url_userinfo::mask(fmt::format("[npm] node {} {}", script->string(), joined)));

  auto npm = command("node");
  npm.arg(script->string()).args(args).current_dir(std::move(cwd));
  npm.set_stdout(spawn::Stdio::Pipe).set_stderr(spawn::Stdio::Pipe);
  co_return npm;
}

fs::path acp_agents_dir() { return config::data_dir() / "plugins"; }

fs::path resolve_npm_bin_in_dir(const fs::path& dir, std::string_view name) {
  auto link = dir / "node_modules" / ".bin" / name;
  std::error_code ec;
  if (!fs::exists(link, ec)) {
    throw Error(fmt::format("npm binary '{}' not found at {}. Run onboarding to install it.", name, quoted(link)));
  }
  auto real = fs::canonical(link, ec);
  if (ec) throw_os_error(fmt::format("cannot resolve symlink {}", quoted(link)), ec.value());
  return real;
}

fs::path resolve_acp_agent_bin(std::string_view name) { return resolve_npm_bin_in_dir(acp_agents_dir(), name); }

std::string escape_double_quoted_shell_path(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '`' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

void ensure_user_path_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw OsError(ec.value());

  const char* shell_var = std::getenv("SHELL");
  std::string_view shell_name = shell_var ? shell_var : "";
  auto home = config::home_dir();
  Shell shell = Shell::Posix;
  fs::path profile;
  if (shell_name.find("zsh") != std::string_view::npos) {
    profile = home / ".zshrc";
  } else if (shell_name.find("bash") != std::string_view::npos) {
    profile = home / ".bashrc";
  } else if (shell_name.find("fish") != std::string_view::npos) {
    // fish reads neither ~/.profile nor POSIX syntax.
    shell = Shell::Fish;
    profile = home / ".config" / "fish" / "config.fish";
  } else {
    profile = home / ".profile";
  }

  auto escape = shell == Shell::Fish ? escape_for_fish : escape_double_quoted_shell_path;
  std::string d;
  if (auto rest = below(home, dir)) {
    d = rest->empty() ? "$HOME" : "$HOME/" + escape(rest->string());
  } else {
    d = escape(dir.string());
  }

  auto existing = read_text(profile).value_or("");
  if (names_path_entry(existing, d) || names_path_entry(existing, dir.string())) return;

  auto parent = profile.parent_path();
  fs::create_directories(parent, ec);
  if (ec) throw Error("creating shell profile dir " + quoted(parent), std::make_exception_ptr(OsError(ec.value())));
  int fd = ::open(profile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw_os_error("opening shell profile " + quoted(profile), errno);
  auto text = block(shell, d);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw_os_error("updating shell profile " + quoted(profile), err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) throw_os_error("updating shell profile " + quoted(profile), errno);
}

}  // namespace common::process::env
