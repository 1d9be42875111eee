/*
 * Chooses npm's registry, finds executables that npm installed, and puts a directory on the user's
 * PATH for later terminals. The registry comes from two environment variables and then
 * settings.json, where a missing or unusable source falls through to the next. The PATH part picks
 * a start-up file from SHELL, writes the directory relative to $HOME where it can, and appends a
 * block unless the file mentions it already. No state is kept between calls: environment, settings
 * and profile are read afresh.
 */
#include "common/process/env_npm.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace common::process::env {

namespace fs = std::filesystem;

namespace {

// An unset, blank or non-UTF-8 value counts as absent, so the caller goes on to its next source.
std::optional<std::string> registry_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !unicode::is_valid_utf8(value)) return std::nullopt;
  auto trimmed = unicode::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An empty file gives an empty string; nullopt means that the file could not be opened or read.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// `path` without "." components and trailing separators.
fs::path plain(const fs::path& path) {
  auto normal = path.lexically_normal();
  // Normalizing keeps a trailing separator as an empty last component, which would upset the
  // comparison in below(): "/a/b/" becomes "/a/b", while the root "/" stays as it is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The part of `dir` below `home`, when it lies there.
std::optional<fs::path> below(const fs::path& home, const fs::path& dir) {
  auto h = plain(home);
  auto d = plain(dir);
  // Compares whole components, not characters, so "/home/me2" does not count as below "/home/me".
  // Equal paths give an empty rest.
  auto [hi, di] = std::mismatch(h.begin(), h.end(), d.begin(), d.end());
  if (hi != h.end()) return std::nullopt;
  fs::path rest;
  for (; di != d.end(); ++di) rest /= *di;
  return rest;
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

// `d` goes between double quotes as it is, so it must come escaped, with a leading $HOME left bare
// to expand. The first newline parts the block from a last line without one. The colons around
// $PATH let one pattern match an entry at the start, middle or end.
std::string block(Shell shell, const std::string& d) {
  if (shell == Shell::Fish) {
    return "\n# Hollowmere Dadudari PATH\n"
           "if not contains -- \"" + d + "\" $PATH\n"
           "  set -gx PATH $PATH \"" + d + "\"\n"
           "end\n";
  }
  return "\n# Hollowmere Dadudari PATH\n"
         "case \":$PATH:\" in\n"
         "  *:\"" + d + "\":*) ;;\n"
         "  *) export PATH=\"$PATH:" + d + "\" ;;\n"
         "esac\n";
}

}  // namespace

std::optional<std::string> npm_registry_url() {
  if (auto url = registry_from_env("DADUDARI_NPM_REGISTRY")) return url;
  if (auto url = registry_from_env("HOLLOWMERE_NPM_REGISTRY")) return url;
  auto text = read_text(config::settings_path());
  if (!text) return std::nullopt;
  // Exceptions are off: malformed text gives a discarded value and leads to nullopt like any other
  // unusable setting.
  auto document = Json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  auto dadudari = document.find("dadudari");
  if (dadudari == document.end() || !dadudari->is_object()) return std::nullopt;
  auto source = dadudari->find("source");
  if (source == dadudari->end() || !source->is_string()) return std::nullopt;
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

fs::path acp_agents_dir() { return config::data_dir() / "plugins"; }

fs::path resolve_npm_bin_in_dir(const fs::path& dir, std::string_view name) {
  auto link = dir / "node_modules" / ".bin" / name;
  std::error_code ec;
  // exists() follows the link, so a link whose target is gone is reported as not found too.
  if (!fs::exists(link, ec)) {
    throw Error(fmt::format("npm binary '{}' not found at {}. Run onboarding to install it.", name, quoted(link)));
  }
  auto real = fs::canonical(link, ec);
  if (ec) throw Error(fmt::format("cannot resolve symlink {}: {}", quoted(link), OsError(ec.value()).what()));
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
  // Matched as a substring, so "/usr/bin/zsh" works; an unset SHELL ends at ~/.profile.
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
    // $HOME is joined on after escaping, since an escaped dollar would be literal: /home/me/a$b
    // becomes $HOME/a\$b.
    d = rest->empty() ? "$HOME" : "$HOME/" + escape(rest->string());
  } else {
    d = escape(dir.string());
  }

  auto existing = read_text(profile).value_or("");
  // Looks for the form written below and for the plain path a user may have typed; this is what
  // makes repeated calls append once.
  if (existing.find(d) != std::string::npos || existing.find(dir.string()) != std::string::npos) return;

  auto parent = profile.parent_path();
  fs::create_directories(parent, ec);
  if (ec) throw Error("creating shell profile dir " + quoted(parent), std::make_exception_ptr(OsError(ec.value())));
  int fd = ::open(profile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw_os_error("opening shell profile " + quoted(profile), errno);
  auto text = block(shell, d);
  std::string_view rest = text;
  // write() may take part of the text, so the loop goes on with what is left.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno.
      int err = errno;
      ::close(fd);
      throw_os_error("updating shell profile " + quoted(profile), err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing can be the first to report a failed write, so its error counts as well.
  if (::close(fd) != 0 && errno != EINTR) throw_os_error("updating shell profile " + quoted(profile), errno);
}

}  // namespace common::process::env
