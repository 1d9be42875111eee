/*
 * Finds the executable of a helper program that ships with the main one. An environment variable,
 * when set, decides alone; otherwise a list of candidate paths is built, first around the running
 * program and then in the source tree, and the first regular file wins. When none is found, the
 * places searched go to the log and the caller gets a short error.
 */
#include "common/sidecar.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"

#include <cstdlib>

#ifndef HM_CORE_SOURCE_DIR
#error "HM_CORE_SOURCE_DIR must name the core library's source directory"
#endif

namespace common::sidecar {

namespace fs = std::filesystem;

namespace {

auto sidecar_logger() { return logging::get("common::sidecar"); }

#if defined(__x86_64__)
constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
constexpr std::string_view kTargetTriple = "aarch64-unknown-linux-gnu";
#else
#error "unknown target triple"
#endif

// Drops "." and the empty part a trailing slash leaves, so "/a/./b/" equals "/a/b". ".." is kept,
// so "/a/x/.." and "/a" stay different.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  // With the error code a missing or unreachable path is simply false rather than an exception, so
  // the search moves on.
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without the program's own path only the source tree's directories are searched.
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace

// Compares spelling only and never touches the disk; the first entry keeps its place, which
// matters because order is priority.
void push_unique(std::vector<fs::path>& paths, const fs::path& path) {
  // The root "/" is a component of its own, so absolute and relative differ.
  auto mine = components(path);
  for (const auto& p : paths)
    if (components(p) == mine) return;
  paths.push_back(path);
}

// Directories come before names: {a, b} with {x, y} gives a/x, a/y, b/x, b/y, so a nearer
// directory wins whichever name matches.
std::vector<fs::path> candidate_paths(const std::vector<fs::path>& dirs, const std::vector<std::string>& names) {
  std::vector<fs::path> out;
  for (const auto& dir : dirs)
    for (const auto& name : names) out.push_back(dir / name);
  return out;
}

namespace detail {

std::vector<fs::path> search_candidates(std::string_view name, const std::optional<fs::path>& running,
                                        const fs::path& core_source_dir) {
  std::vector<std::string> names{std::string(name)};
  // The plain name is tried first, then for example "tool-x86_64-unknown-linux-gnu".
  std::string with_triple = std::string(name) + "-" + std::string(kTargetTriple);
  if (with_triple != names.front()) names.push_back(with_triple);

  std::vector<fs::path> dirs;
  if (running && running->has_parent_path()) {
    const fs::path e = running->parent_path();
    push_unique(dirs, e);
    push_unique(dirs, e / "resources");
    push_unique(dirs, e / "_up_" / "resources");
    push_unique(dirs, e / ".." / "Resources");
    push_unique(dirs, e / ".." / "Resources" / "_up_" / "resources");
  }
  const fs::path root = core_source_dir / "..";
  push_unique(dirs, root / "target" / "debug");
  push_unique(dirs, root / "target" / "release");
  push_unique(dirs, root / "desktop" / "binaries");
  return candidate_paths(dirs, names);
}

fs::path find_in(std::string_view name, std::string_view override_var, const std::optional<fs::path>& running,
                 const fs::path& core_source_dir) {
  // Copied because getenv needs a terminated string, which a string_view does not promise.
  const std::string var(override_var);
  if (const char* value = ::getenv(var.c_str())) {
    fs::path given(value);
    if (is_file(given)) return given;
    // There is no falling back to the search: a wrong path, or a variable set to nothing, is an
    // error.
    throw Error(var + " is not a file: " + given.string());
  }
  auto candidates = search_candidates(name, running, core_source_dir);
  for (const auto& c : candidates)
    if (is_file(c)) return c;
  std::string searched;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i) searched += ", ";
    searched += candidates[i].string();
  }
  // The person reads one sentence; the list of places is for whoever looks
  // into a packaging fault.
  sidecar_logger()->warn("[sidecar] {} not found; searched: {}", name, searched);
  throw Error(not_found_message(name, var));
}

std::string not_found_message(std::string_view name, std::string_view override_var) {
  return std::string(name) +
         " is missing beside the desktop program: scripts/run.sh hollowmere-desktop builds it there, or set " +
         std::string(override_var) + " to its path.";
}

}  // namespace detail

fs::path find(std::string_view name, std::string_view override_var) {
  return detail::find_in(name, override_var, running_program(), fs::path(HM_CORE_SOURCE_DIR));
}

}  // namespace common::sidecar
