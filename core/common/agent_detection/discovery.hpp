#pragma once

// Finding every executable that may be an agent's program: the user's login
// shell, the package managers' global folders, fixed folders and the managed
// toolchain; recognising one file reached by several paths; telling where a
// file came from (its source kind), its rank and label; comparing versions.
//
// Probes of outside programs never fail: a program that is missing, fails or
// runs past its time limit yields an empty list. One that runs past its limit
// is killed with its whole process group.

#include "common/agent_detection/records.hpp"
#include "common/agent_detection/sources.hpp"
#include "common/process/run.hpp"
#include "common/process/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent_detection {

inline constexpr std::chrono::milliseconds kPackageManagerQueryLimit{4000};
inline constexpr std::chrono::milliseconds kLoginShellLookupLimit{6000};

// A path with whether the user's login shell found it.
struct CandidatePathEntry {
  std::filesystem::path path;
  bool from_login_shell = false;
  bool operator==(const CandidatePathEntry&) const = default;
};

// What a program printed, once it has exited and closed both streams (or
// was ended at the capture limit of each stream).
using CapturedOutput = process::run::Captured;

// Runs the command with standard input empty, both output streams captured,
// as the leader of its own process group. Nothing when it cannot start, its
// wait fails, or `limit` passes first; then the whole group is killed and the
// program reaped. A stream that goes past process::run::kCaptureLimit ends
// the program the same way, with what it printed so far. Only cancellation
// is thrown (the group is killed then too).
boost::asio::awaitable<std::optional<CapturedOutput>> run_captured(process::spawn::Command command,
                                                                   std::chrono::milliseconds limit);

// Output decoded as UTF-8 (ill-formed sequences replaced), split at line
// feeds, each line trimmed, empty lines dropped.
std::vector<std::string> nonblank_lines(std::string_view bytes);

// The lines of the command's standard output, trimmed, empty ones dropped
// (nothing when it fails without printing anything).
boost::asio::awaitable<std::vector<std::filesystem::path>> output_lines(process::spawn::Command command,
                                                                        std::chrono::milliseconds limit);
// The same for `program` with `args` in the child environment, as texts.
boost::asio::awaitable<std::vector<std::string>> command_stdout_lines(std::chrono::milliseconds limit,
                                                                      std::string program,
                                                                      std::vector<std::string> args);

// The script the login shell runs to print every PATH entry holding an
// executable, non-directory `program`, in PATH order.
std::string login_shell_lookup_script(std::string_view program);
// The executables the user's own shell ($SHELL, else /bin/sh, as a login and
// interactive shell) would find for the program, in PATH order: of what the
// shell prints, only the absolute paths of executable regular files.
boost::asio::awaitable<std::vector<std::filesystem::path>> unix_shell_paths(std::string program);

// "<npm prefix -g>/bin", then the grandparent of "npm root -g" joined with "bin".
boost::asio::awaitable<std::vector<std::filesystem::path>> npm_candidate_dirs();
boost::asio::awaitable<std::vector<std::filesystem::path>> global_bin_command_candidate_dirs(
    std::string program, std::vector<std::string> args);
// Always empty on Linux (Homebrew's folders are among the fixed ones).
boost::asio::awaitable<std::vector<std::filesystem::path>> homebrew_candidate_dirs();

// The package managers' global executable folders, asked once per scan run.
struct PackageManagerCandidateDirs {
  std::vector<std::filesystem::path> dirs;
  // The program in each folder, in folder order, each file once.
  std::vector<std::filesystem::path> candidate_paths(std::string_view program) const;
};
// npm, bun, pnpm and yarn, one after another, each file once.
boost::asio::awaitable<PackageManagerCandidateDirs> package_manager_candidate_dirs();

// The program in the fixed folders (~/.bun/bin, ~/.local/bin, ~/.npm-global/bin,
// ~/.yarn/bin, ~/Library/pnpm, /opt/homebrew/bin, /usr/local/bin,
// /opt/homebrew/sbin, /usr/bin), in that order.
std::vector<std::filesystem::path> system_candidate_paths(std::string_view program);
// The program in the managed npm toolchain's executable folder.
std::vector<std::filesystem::path> managed_candidate_paths(std::string_view program);
// Codex desktop-app bundles; there are none on Linux.
std::vector<std::filesystem::path> codex_app_paths();
// dir/program when anything stands there (symbolic links followed), whatever it is.
std::vector<std::filesystem::path> program_candidates_in_dir(const std::filesystem::path& dir,
                                                             std::string_view program);

// A path as text, ill-formed UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);
// The absolute path with every link resolved; nothing when that fails.
std::optional<std::string> canonicalize_to_string(const std::filesystem::path& path);
// What identifies a file: its canonical path, else the path's own text.
std::string normalize_path_key(const std::filesystem::path& path);
// The first path of each key, in order.
std::vector<std::filesystem::path> dedupe_paths(const std::vector<std::filesystem::path>& paths);
// The first entry of each key, in its place, found by the login shell when any
// entry of that key was.
std::vector<CandidatePathEntry> dedupe_agent_command_paths(const std::vector<CandidatePathEntry>& entries);

// The candidate path list of one agent: the login shell's finds, then the
// package managers' folders, the fixed folders, the managed toolchain and (for
// "codex") the desktop app, each file once. An entry's position is its rank base.
boost::asio::awaitable<std::vector<CandidatePathEntry>> agent_command_paths(
    std::string agent_id, std::string program, PackageManagerCandidateDirs package_manager_dirs);

// The source kind of a path: "npm_managed", "bun_global", "homebrew_formula",
// "homebrew_cask", "app_bundled", "npm_global", "native" or "path".
std::string classify_source(const std::filesystem::path& path, const std::optional<std::string>& realpath);
// Under /opt/homebrew/ or /usr/local/.
bool is_homebrew_prefix_path(const std::filesystem::path& path, const std::optional<std::string>& realpath);
// base plus the offset of the source kind; whatever the login shell finds
// ranks first, except managed and app-bundled copies.
std::uint32_t candidate_rank(std::uint32_t base, bool from_login_shell, std::string_view source,
                             const std::filesystem::path& path, const std::optional<std::string>& realpath);
std::string source_label_for_candidate(const AgentCommandSpec& spec, std::string_view source,
                                       const std::filesystem::path& path, const std::optional<std::string>& realpath);

// The first run of version characters starting at a digit, without leading
// or trailing ".-_+", in lower case; nothing when there is no digit.
std::optional<std::string> comparable_version(std::string_view text);
// Whether the installed and the latest version differ (no ordering); nothing
// when either is unknown.
std::optional<bool> candidate_update_available(const AgentCandidate& candidate,
                                               const std::optional<std::string>& latest);

}  // namespace common::agent_detection
