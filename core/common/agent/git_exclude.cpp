#include "common/agent/git_exclude.hpp"

#include "common/agent/project_files.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

namespace common::agent::git_exclude {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeading = "# Files Hollowmere writes for the coding agents it starts here";

// A path that a ".git" file or a "commondir" file names, relative to the
// folder that file is in.
std::optional<fs::path> named_folder(const fs::path& file, std::string_view prefix, const fs::path& base) {
  auto text = project_files::read_text(file);
  if (!text) return std::nullopt;
  std::string_view value = unicode::trim(*text);
  if (!value.starts_with(prefix)) return std::nullopt;
  value = unicode::trim(value.substr(prefix.size()));
  if (value.empty()) return std::nullopt;
  fs::path named(value);
  return named.is_absolute() ? named : base / named;
}

std::optional<WorkTree> work_tree_at(const fs::path& dir) {
  const fs::path dot_git = dir / ".git";
  std::error_code ec;
  const fs::file_status st = fs::status(dot_git, ec);
  std::optional<fs::path> git_dir;
  if (fs::is_directory(st)) {
    git_dir = dot_git;
  } else if (fs::is_regular_file(st)) {
    // A linked worktree or a submodule: "gitdir: <its git folder>".
    git_dir = named_folder(dot_git, "gitdir:", dir);
    if (!git_dir) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // As git itself asks, a git folder holds its HEAD: an empty ".git" (a
  // sandbox's mount point left in a shared folder such as /tmp, say) would
  // make every project below it one work tree, and its exclude list ours.
  if (!fs::is_regular_file(*git_dir / "HEAD", ec)) return std::nullopt;
  // A linked worktree reads the exclude list of the repository it belongs to.
  fs::path common = named_folder(*git_dir / "commondir", "", *git_dir).value_or(*git_dir);
  return WorkTree{dir, (common / "info" / "exclude").lexically_normal()};
}

}  // namespace

std::optional<WorkTree> find_work_tree(const fs::path& folder) {
  std::error_code ec;
  fs::path dir = fs::absolute(folder, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (!dir.has_filename()) dir = dir.parent_path();
  for (;;) {
    try {
      if (auto tree = work_tree_at(dir)) return tree;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (dir == dir.root_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::string pattern_for(const fs::path& relative) {
  std::string out = "/";
  for (char c : relative.generic_string()) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
    out += c;
  }
  // Trailing blanks of a pattern are dropped unless escaped.
  size_t blanks = 0;
  while (blanks < out.size() && out[out.size() - 1 - blanks] == ' ') ++blanks;
  if (blanks > 0) {
    out.resize(out.size() - blanks);
    for (size_t i = 0; i < blanks; ++i) out += "\\ ";
  }
  return out;
}

void exclude(const fs::path& project, std::span<const fs::path> files) {
  const auto tree = find_work_tree(project);
  if (!tree) return;
  try {
    const std::string existing = project_files::read_text(tree->exclude).value_or("");
    std::set<std::string, std::less<>> listed;
    for (size_t start = 0; start < existing.size();) {
      size_t end = existing.find('\n', start);
      if (end == std::string::npos) end = existing.size();
      std::string_view line(existing.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      listed.emplace(line);
      start = end + 1;
    }
    std::vector<std::string> added;
    for (const fs::path& file : files) {
      std::error_code ec;
      const fs::path relative = fs::absolute(file, ec).lexically_normal().lexically_relative(tree->top);
      if (ec || relative.empty() || *relative.begin() == "..") continue;
      std::string pattern = pattern_for(relative);
      if (listed.insert(pattern).second) added.push_back(std::move(pattern));
    }
    if (added.empty()) return;
    std::string text = existing;
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    if (!listed.contains(kHeading)) text += std::string(kHeading) + '\n';
    for (const std::string& pattern : added) text += pattern + '\n';
    project_files::create_parent(tree->exclude);
    project_files::write_text(tree->exclude, text, 0644);
  } catch (const std::exception& e) {
    logging::get("common::agent")
        ->warn("[integrations] could not add files to the exclude list {}: {}", quoted(tree->exclude), e.what());
  }
}

}  // namespace common::agent::git_exclude
