/*
 * Finds the executables that may be an agent's program and describes each one by source kind, rank
 * and label. The main path is agent_command_paths: it asks the login shell first, then tries the
 * folders already gathered in PackageManagerCandidateDirs, the fixed folders and the managed one.
 * Outside programs run through run_captured, which turns a failed probe into an empty result but
 * lets cancellation through. Paths are compared by normalize_path_key, so a link and its target
 * count as one file. The ranking and labelling functions take a source kind such as
 * classify_source returns. Nothing is cached between calls.
 */
#include "common/agent_detection/discovery.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/process/env.hpp"
#include "common/unicode.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

namespace common::agent_detection {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using process::spawn::Command;
using process::spawn::Stdio;

namespace {

std::string lossy(std::string_view bytes) { return unicode::from_utf8_lossy(bytes); }

// The folder a path lies in; nothing for the empty path and a root alone
// (a single relative name lies in the empty path).
std::optional<fs::path> parent_of(const fs::path& path) {
  // The standard library gives "/" as the parent of "/", so without this test a climb would stay
  // at the root for ever. With it, "/usr" gives "/" and "/" gives nothing.
  if (path.empty() || (path.has_root_path() && path.relative_path().empty())) return std::nullopt;
  return path.parent_path();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void append(std::vector<fs::path>& to, const std::vector<fs::path>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

std::vector<std::string> nonblank_lines(std::string_view bytes) {
  // The decoded text must outlive the views cut from it below; the lines returned are copies of
  // their own.
  const std::string text = lossy(bytes);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed ends at the end of the text. start then becomes size + 1, so
    // the loop has to test with < and not with !=. "a\n\n b" gives "a" and "b".
    if (end == std::string::npos) end = text.size();
    std::string_view line = unicode::trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

asio::awaitable<std::optional<CapturedOutput>> run_captured(Command command, std::chrono::milliseconds limit) {
  // A program that asks a question reads end of file at once instead of waiting for an answer
  // until the limit.
  command.set_stdin(Stdio::Null);
  try {
    auto run = process::run::captured(std::move(command), limit, process::run::Ending::Kill);
    auto captured = co_await std::move(run);
    co_return captured;
  } catch (const boost::system::system_error& e) {
    // Cancellation has to leave the coroutine: swallowed here, a cancelled scan would go on to its
    // next probe. Other system errors, and Error below, fall through to the empty result.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const Error&) {
  }
  co_return std::nullopt;
}

asio::awaitable<std::vector<fs::path>> output_lines(Command command, std::chrono::milliseconds limit) {
  const std::optional<CapturedOutput> captured = co_await run_captured(std::move(command), limit);
  std::vector<fs::path> paths;
  // A failing exit status counts only when nothing was printed. A shell that ends with status 1
  // after printing "/usr/bin/x" still yields that path.
  if (!captured || (!captured->status.success() && captured->out.empty())) co_return paths;
  for (std::string& line : nonblank_lines(captured->out)) paths.emplace_back(std::move(line));
  co_return paths;
}

asio::awaitable<std::vector<std::string>> command_stdout_lines(std::chrono::milliseconds limit, std::string program,
                                                               std::vector<std::string> args) {
  Command command = process::env::command(std::move(program));
  command.args(args);
  std::vector<std::string> lines;
  for (const fs::path& path : co_await output_lines(std::move(command), limit)) lines.push_back(path_text(path));
  co_return lines;
}

std::string login_shell_lookup_script(std::string_view program) {
  // The name enters the script once, through shell_command_word; after that "$name" in double
  // quotes keeps it one word. The colon added after $PATH lets every round cut off one entry up to
  // a colon, so the loop ends. PATH "/a::/b" becomes "/a::/b:" and is walked as "/a", "." and
  // "/b", since an empty entry means the current folder. Each match is printed, not just the
  // first.
  return "name=" + shell_command_word(program) +
         ";\n"
         "path_dirs=$PATH:\n"
         "while [ -n \"$path_dirs\" ]; do\n"
         "  dir=${path_dirs%%:*}\n"
         "  path_dirs=${path_dirs#*:}\n"
         "  [ -n \"$dir\" ] || dir=.\n"
         "  candidate=\"$dir/$name\"\n"
         "  if [ -x \"$candidate\" ] && [ ! -d \"$candidate\" ]; then\n"
         "    printf '%s\\n' \"$candidate\"\n"
         "  fi\n"
         "done";
}

asio::awaitable<std::vector<fs::path>> unix_shell_paths(std::string program) {
  const char* shell = std::getenv("SHELL");
  // The null test comes first because neither the check nor the string may be given a null
  // pointer. An unset SHELL, or one that is not valid UTF-8, gives /bin/sh.
  std::string chosen = shell && unicode::is_valid_utf8(shell) ? shell : "/bin/sh";
  Command command = process::env::command(std::move(chosen));
  // -l reads the login profile and -i the interactive start-up files. Folders that a user adds to
  // PATH only in a file such as .bashrc would be missed without -i.
  command.arg("-lic").arg(login_shell_lookup_script(program));
  std::vector<fs::path> paths = co_await output_lines(std::move(command), kLoginShellLookupLimit);
  // Start-up files print what they like ("Welcome back!", nvm's "Now using
  // node ..."); only the lookup's own lines name executables.
  std::erase_if(paths, [](const fs::path& path) {
    struct stat st {};
    // The order matters, as st may be read only after stat has succeeded. stat follows links, so a
    // link to an executable file stays and a link to a folder goes. A hit from the "." entry, such
    // as "./x", is dropped for being relative.
    return !path.is_absolute() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
           ::access(path.c_str(), X_OK) != 0;
  });
  co_return paths;
}

asio::awaitable<std::vector<fs::path>> npm_candidate_dirs() {
  std::vector<fs::path> dirs;
  std::vector<std::string> prefix_args{"prefix", "-g"};
  const std::vector<std::string> prefixes =
      co_await command_stdout_lines(kPackageManagerQueryLimit, "npm", std::move(prefix_args));
  // npm prints the prefix and not its executable folder: "/usr/local" becomes "/usr/local/bin".
  for (const std::string& prefix : prefixes) dirs.push_back(fs::path(prefix) / "bin");
  std::vector<std::string> root_args{"root", "-g"};
  const std::vector<std::string> roots =
      co_await command_stdout_lines(kPackageManagerQueryLimit, "npm", std::move(root_args));
  for (const std::string& root : roots) {
    // The global root is <prefix>/lib/node_modules.
    auto parent = parent_of(root);
    // Two steps up from "/usr/local/lib/node_modules" is "/usr/local", which gives
    // "/usr/local/bin" again. That repeat is harmless, as package_manager_candidate_dirs keeps one
    // of each. A root with fewer than two levels above it adds nothing.
    auto grandparent = parent ? parent_of(*parent) : std::nullopt;
    if (grandparent) dirs.push_back(*grandparent / "bin");
  }
  co_return dirs;
}

asio::awaitable<std::vector<fs::path>> global_bin_command_candidate_dirs(std::string program,
                                                                         std::vector<std::string> args) {
  std::vector<std::string> lines =
      co_await command_stdout_lines(kPackageManagerQueryLimit, std::move(program), std::move(args));
  // These commands print the executable folder itself, so the lines are used as they are, without
  // "bin" added.
  co_return std::vector<fs::path>(lines.begin(), lines.end());
}

asio::awaitable<std::vector<fs::path>> homebrew_candidate_dirs() { co_return std::vector<fs::path>{}; }

std::vector<fs::path> PackageManagerCandidateDirs::candidate_paths(std::string_view program) const {
  std::vector<fs::path> paths;
  for (const fs::path& dir : dirs) append(paths, program_candidates_in_dir(dir, program));
  return dedupe_paths(paths);
}

// The queries run in sequence, each under its own limit. npm is asked twice and the other three
// once, so with every one of them hanging the limits add up to 5 x 4000 ms = 20 seconds. Ask once
// and pass the result to agent_command_paths for each agent.
asio::awaitable<PackageManagerCandidateDirs> package_manager_candidate_dirs() {
  std::vector<fs::path> dirs = co_await npm_candidate_dirs();
  const std::pair<const char*, std::vector<std::string>> managers[] = {
      {"bun", {"pm", "bin", "-g"}}, {"pnpm", {"bin", "-g"}}, {"yarn", {"global", "bin"}}};
  for (const auto& [program, args] : managers) {
    std::vector<fs::path> found = co_await global_bin_command_candidate_dirs(program, args);
    append(dirs, found);
  }
  std::vector<fs::path> homebrew = co_await homebrew_candidate_dirs();
  append(dirs, homebrew);
  co_return PackageManagerCandidateDirs{dedupe_paths(dirs)};
}

std::vector<fs::path> system_candidate_paths(std::string_view program) {
  const fs::path home = config::home_dir();
  // The order of this list decides the order of the paths returned, and through it the rank base
  // of what is found here. Repeats among the folders are left for the caller to remove.
  const fs::path dirs[] = {home / ".bun" / "bin",  home / ".local" / "bin",   home / ".npm-global" / "bin",
                           home / ".yarn" / "bin", home / "Library" / "pnpm", "/opt/homebrew/bin",
                           "/usr/local/bin",       "/opt/homebrew/sbin",      "/usr/bin"};
  std::vector<fs::path> paths;
  for (const fs::path& dir : dirs) append(paths, program_candidates_in_dir(dir, program));
  return paths;
}

std::vector<fs::path> managed_candidate_paths(std::string_view program) {
  return program_candidates_in_dir(process::env::managed_npm_bin_dir(), program);
}

std::vector<fs::path> codex_app_paths() { return {}; }

std::vector<fs::path> program_candidates_in_dir(const fs::path& dir, std::string_view program) {
  // A relative program stays inside dir; an absolute one would replace dir altogether, by the
  // rules of the path operator.
  fs::path joined = dir / program;
  struct stat st {};
  // stat fails for a link whose target is gone, so a dangling link gives no candidate.
  if (::stat(joined.c_str(), &st) != 0) return {};
  return {joined};
}

std::string path_text(const fs::path& path) { return lossy(path.native()); }

std::optional<std::string> canonicalize_to_string(const fs::path& path) {
  std::error_code ec;
  // With the error code, a missing file or a loop of links is reported in ec rather than thrown.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return path_text(resolved);
}

std::string normalize_path_key(const fs::path& path) { return canonicalize_to_string(path).value_or(path_text(path)); }

std::vector<fs::path> dedupe_paths(const std::vector<fs::path>& paths) {
  std::set<std::string> seen;
  std::vector<fs::path> kept;
  for (const fs::path& path : paths) {
    // insert reports true only for a key not seen before. If /usr/local/bin/x links to
    // /opt/x/bin/x, both have the key /opt/x/bin/x and the one listed first is kept, under the
    // path it was given with and not the canonical one.
    if (seen.insert(normalize_path_key(path)).second) kept.push_back(path);
  }
  return kept;
}

std::vector<CandidatePathEntry> dedupe_agent_command_paths(const std::vector<CandidatePathEntry>& entries) {
  std::map<std::string, size_t> index_of_key;
  std::vector<CandidatePathEntry> kept;
  for (const CandidatePathEntry& entry : entries) {
    // The map holds each key's position in kept, which only grows, so positions stay valid. For a
    // new key, kept.size() is the place the entry is about to take. A (not from the shell), B,
    // then a link to A found by the shell gives A marked as from the shell, then B.
    auto [it, fresh] = index_of_key.try_emplace(normalize_path_key(entry.path), kept.size());
    if (fresh) kept.push_back(entry);
    else kept[it->second].from_login_shell = kept[it->second].from_login_shell || entry.from_login_shell;
  }
  return kept;
}

// The arguments are taken by value because the coroutine suspends while the shell runs, and a
// reference could outlive what it refers to.
asio::awaitable<std::vector<CandidatePathEntry>> agent_command_paths(std::string agent_id, std::string program,
                                                                     PackageManagerCandidateDirs package_manager_dirs) {
  std::vector<CandidatePathEntry> entries;
  std::set<std::string> seen;
  auto take = [&](const std::vector<fs::path>& paths, bool from_login_shell) {
    for (const fs::path& path : paths) {
      // seen is shared by all calls of take, so the first source that reaches a file fixes both
      // its position and its flag. The shell's finds must therefore be taken first: after the
      // others, a file that they list too would lose its from_login_shell mark.
      if (seen.insert(normalize_path_key(path)).second) entries.push_back({path, from_login_shell});
    }
  };
  const std::vector<fs::path> from_shell = co_await unix_shell_paths(program);
  take(from_shell, true);
  take(package_manager_dirs.candidate_paths(program), false);
  take(system_candidate_paths(program), false);
  take(managed_candidate_paths(program), false);
  if (agent_id == "codex") take(codex_app_paths(), false);
  co_return dedupe_agent_command_paths(entries);
}

// The tests go from the most specific to the most general and the first match decides. p is the
// path as found, r the resolved one, or p again when there is none. /usr/local/bin/x resolving to
// /usr/local/lib/node_modules/x/cli.js is "npm_global", but a file below /Cellar/ is
// "homebrew_formula" even inside a node_modules folder, because that test comes earlier.
std::string classify_source(const fs::path& path, const std::optional<std::string>& realpath) {
  const std::string p = path_text(path);
  const std::string& r = realpath ? *realpath : p;
  const std::string d = path_text(config::data_dir());
  if (p.starts_with(d) || r.starts_with(d)) return "npm_managed";
  if (contains(p, ".bun/bin") || contains(r, ".bun/install/global")) return "bun_global";
  if (contains(r, "/Cellar/") || contains(r, "\\Cellar\\")) return "homebrew_formula";
  if (contains(r, "/Caskroom/") || contains(r, "\\Caskroom\\")) return "homebrew_cask";
  if (contains(p, ".app\\Contents\\") || contains(r, ".app\\Contents\\")) return "app_bundled";
  if (contains(r, "/lib/node_modules/") || contains(r, "\\node_modules\\")) return "npm_global";
  if (contains(p, ".local/bin") || contains(r, ".local/share")) return "native";
  return "path";
}

bool is_homebrew_prefix_path(const fs::path& path, const std::optional<std::string>& realpath) {
  const std::string p = path_text(path);
  const std::string& r = realpath ? *realpath : p;
  // The closing slash keeps a folder such as /usr/localx from matching. Everything below
  // /usr/local/ counts, whoever installed it.
  for (std::string_view prefix : {"/opt/homebrew/", "/usr/local/"}) {
    if (p.starts_with(prefix) || r.starts_with(prefix)) return true;
  }
  return false;
}

std::uint32_t candidate_rank(std::uint32_t base, bool from_login_shell, std::string_view source, const fs::path& path,
                             const std::optional<std::string>& realpath) {
  // The offsets put candidates into groups, and base orders them within a group as long as it
  // stays below 1000. With base 3, a shell find ranks 3, an npm global copy 1003 under /usr/local/
  // and 2003 elsewhere, and a managed copy 10003. The managed and app-bundled tests must stay
  // ahead of from_login_shell, or a managed copy on the user's PATH would rank among the first.
  std::uint32_t offset = 4000;
  if (source == "app_bundled") offset = 20000;
  else if (source == "npm_managed") offset = 10000;
  else if (from_login_shell) offset = 0;
  else if (source == "homebrew_formula" || source == "homebrew_cask") offset = 1000;
  else if (is_homebrew_prefix_path(path, realpath)) offset = 1000;
  else if (source == "native") offset = 3000;
  else if (source == "npm_global" || source == "bun_global") offset = 2000;
  return base + offset;
}

std::string source_label_for_candidate(const AgentCommandSpec& spec, std::string_view source, const fs::path& path,
                                       const std::optional<std::string>& realpath) {
  // This comes before the lookup in spec, so it wins even over a label the spec sets for
  // "npm_global".
  if (source == "npm_global" && is_homebrew_prefix_path(path, realpath)) return "npm global (Homebrew prefix)";
  // A source that the spec lists without a label falls through to the defaults, and a kind unknown
  // to both ends as "PATH".
  if (auto it = spec.sources.find(source); it != spec.sources.end() && it->second.label) return *it->second.label;
  static const std::pair<std::string_view, std::string_view> kDefaults[] = {
      {"npm_managed", "Hollowmere npm"},        {"bun_global", "Bun global"},
      {"homebrew_formula", "Homebrew formula"}, {"homebrew_cask", "Homebrew cask"},
      {"app_bundled", "Bundled app"},           {"npm_global", "npm global"},
      {"native", "Native installer"},           {"path", "PATH"}};
  for (const auto& [kind, label] : kDefaults) {
    if (kind == source) return std::string(label);
  }
  return "PATH";
}

std::optional<std::string> comparable_version(std::string_view text) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_version_char = [&](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_' ||
           c == '+';
  };
  // Everything before the first digit is skipped: "v1.2.3" gives "1.2.3", and "tool 0.30.0-Beta.1
  // (x)" gives "0.30.0-beta.1", as the space ends the run.
  size_t start = 0;
  while (start < text.size() && !is_digit(text[start])) ++start;
  if (start == text.size()) return std::nullopt;
  size_t end = start;
  while (end < text.size() && is_version_char(text[end])) ++end;
  std::string_view run = text.substr(start, end - start);
  constexpr std::string_view kEdges = ".-_+";
  size_t first = run.find_first_not_of(kEdges);
  if (first == std::string_view::npos) return std::nullopt;
  // The run starts with a digit, so only its end can lose characters: "2.0.1." becomes "2.0.1".
  run = run.substr(first, run.find_last_not_of(kEdges) - first + 1);
  std::string token(run);
  for (char& c : token) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return token;
}

std::optional<bool> candidate_update_available(const AgentCandidate& candidate,
                                               const std::optional<std::string>& latest) {
  if (!candidate.version || !latest) return std::nullopt;
  auto installed = comparable_version(*candidate.version);
  auto wanted = comparable_version(*latest);
  if (!installed || !wanted) return std::nullopt;
  // Equality of the cleaned texts decides: "v1.2.3" and "1.2.3" give false, while "1.2" and
  // "1.2.0" give true, as does an installed version newer than the latest one.
  return *installed != *wanted;
}

}  // namespace common::agent_detection
