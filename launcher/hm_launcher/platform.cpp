#include "hm_launcher/platform.hpp"

#include "common/error.hpp"
#include "common/random.hpp"
#include "hm_launcher/executable.hpp"
#include "hm_launcher/paths.hpp"
#include "hm_launcher/platform/desktop_templates.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace hm_launcher::platform {
namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void refuse(const fs::path& dir, const std::string& why) {
  throw common::Error(fmt::format("refusing launch script folder {}: {}", paths::display(dir), why));
}

// A real directory of this user that nobody else may enter.
void check_private(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) common::throw_os_error("inspect " + paths::display(dir), errno);
  if (!S_ISDIR(st.st_mode)) refuse(dir, "not a directory");
  if (st.st_uid != ::geteuid()) refuse(dir, fmt::format("owned by uid {}", st.st_uid));
  if ((st.st_mode & 077) != 0) refuse(dir, fmt::format("mode {:04o} is wider than 0700", st.st_mode & 07777));
}

void make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw common::Error(fmt::format("create {}: {}", paths::display(dir), std::system_category().message(errno)));
}

bool shell_safe(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == ',' ||
              c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool shell_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The label as one double-quoted word that the shell prints literally.
std::string echo_word(std::string_view label) {
  std::string out = "\"";
  for (char c : label) {
    if (c == '"') {
      out += '\'';
      continue;
    }
    if (c == '$' || c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// An AppleScript test of whether the named application runs.
std::string app_script(std::string_view probe) {
  std::string name;
  for (char c : probe) {
    if (c == '\\' || c == '"') name += '\\';
    name += c;
  }
  return shell_quote("application \"" + name + "\" is running");
}

}  // namespace

fs::path private_runtime_dir() {
  if (const char* runtime = non_empty_env("XDG_RUNTIME_DIR")) {
    fs::path dir(runtime);
    check_private(dir);
    return dir;
  }
  const char* tmp = non_empty_env("TMPDIR");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / fmt::format("hollowmere-{}", ::geteuid());
  make_dir(dir);
  check_private(dir);
  return dir;
}

namespace {

// "hollowmere/launch/<leaf>" under $XDG_RUNTIME_DIR, else "launch/<leaf>"
// under the private temporary folder; each level made 0700. With
// `no_links`, each level must be a real directory of this user.
fs::path private_launch_dir(const char* leaf, bool no_links) {
  bool runtime = non_empty_env("XDG_RUNTIME_DIR") != nullptr;
  fs::path dir = private_runtime_dir();
  for (const char* part : {runtime ? "hollowmere" : nullptr, "launch", leaf}) {
    if (part == nullptr) continue;
    dir /= part;
    make_dir(dir);
    struct stat st {};
    if (no_links && (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()))
      throw common::Error(fmt::format("refusing launch folder {}: not a directory of this user", paths::display(dir)));
  }
  return dir;
}

}  // namespace

fs::path launch_script_temp_dir() { return private_launch_dir("scripts", false); }

fs::path launch_profile_dir() { return private_launch_dir("profiles", true); }

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  if (shell_safe(text)) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '!') {
      out += "'\\";
      out += c;
      out += '\'';
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string command_with_unix_args(std::string_view command, const std::vector<std::string>& args) {
  std::vector<std::string> words = executable::split_command_words(command);
  words.insert(words.end(), args.begin(), args.end());
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += shell_quote(word);
  }
  return line;
}

std::string build_bash_script(const plan::ExecutionPlan& plan) {
  std::string script = "#!/bin/bash\nrm -- \"$0\"\nset -e\n";
  script += "echo " + echo_word("# Hollowmere launch: " + plan.window_label) + "\n";
  for (const auto& [name, value] : plan.env)
    if (shell_identifier(name)) script += "export " + name + "=" + shell_quote(value) + "\n";
  script +=
      "unset NO_COLOR\n"
      "if [ -z \"${TERM:-}\" ] || [ \"$TERM\" = \"dumb\" ]; then export TERM=xterm-256color; fi\n"
      "export COLORTERM=${COLORTERM:-truecolor}\n"
      "export CLICOLOR=${CLICOLOR:-1}\n";
  script += "cd " + shell_quote(paths::display(plan.workspace)) + "\n";

  std::string command = command_with_unix_args(plan.command, plan.args);
  if (plan.macos_app_probe) {
    script += desktop_templates::fill(desktop_templates::templates().macos.app_probe,
                                      {{"command", command}, {"app_script", app_script(*plan.macos_app_probe)}});
  } else if (!plan.cleanup_paths.empty()) {
    // The agent's failure must reach "status=$?" rather than end the script.
    script += "set +e\n" + command + "\nstatus=$?\n";
    for (const auto& path : plan.cleanup_paths) script += "rm -f -- " + shell_quote(paths::display(path)) + "\n";
    script += "exit \"$status\"\n";
  } else {
    script += "exec " + command + "\n";
  }
  return script;
}

void remove_stale_launch_scripts(const fs::path& dir, fs::file_time_type now) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("script-") || !name.ends_with(".sh")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code time_ec;
    const auto changed = fs::last_write_time(it->path(), time_ec);
    if (time_ec || now - changed <= kStaleScriptAge) continue;
    ::unlink(it->path().c_str());
  }
}

fs::path write_launch_script(const plan::ExecutionPlan& plan, const fs::path& dir) {
  remove_stale_launch_scripts(dir);
  fs::path path = dir / ("script-" + common::random::uuid_v4() + ".sh");
  std::string text = build_bash_script(plan);
  std::string shown = paths::display(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) common::throw_os_error("write launch script " + shown, errno);
  auto fail = [&](const std::string& step, int code) {
    ::close(fd);
    ::unlink(path.c_str());
    common::throw_os_error(step + " " + shown, code);
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write launch script", errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, 0700) != 0) fail("chmod launch script", errno);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    common::throw_os_error("write launch script " + shown, code);
  }
  return path;
}

}  // namespace hm_launcher::platform
