#include "common/config/workspaces.hpp"

#include "common/agent_state.hpp"
#include "common/config.hpp"
#include "common/config/path_texts.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/record.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <unistd.h>

namespace common::config {

namespace fs = std::filesystem;

namespace {

// The text a path is stored as. A path that is not UTF-8 is refused, as the
// launcher's writer refuses it ("path contains invalid UTF-8 characters"):
// the settings writer would store U+FFFD in its place, a path that names
// nothing and that no later call could match or remove.
Json path_text(const fs::path& path) { return record::write(path); }

bool names(const Json& item, const fs::path& path) {
  return item.is_string() && settings_path_matches(item.get_ref<const std::string&>(), path);
}

void remove_entries_naming(Json& document, const fs::path& path) {
  auto it = document.find("workspaces");
  if (it == document.end() || !it->is_array()) return;
  it->erase(std::remove_if(it->begin(), it->end(), [&](const Json& item) { return names(item, path); }), it->end());
}

std::string_view remove_error_text(RemoveWorkspaceError::Kind kind) {
  switch (kind) {
    case RemoveWorkspaceError::Kind::DefaultWorkspace:
      return "cannot remove the default workspace";
    case RemoveWorkspaceError::Kind::BuiltInWorkspace:
      return "cannot remove the built-in workspace";
    case RemoveWorkspaceError::Kind::NotRegistered:
      return "workspace is not registered";
    case RemoveWorkspaceError::Kind::Settings:
      break;
  }
  return {};
}

}  // namespace

bool workspace_paths_equal(const fs::path& a, const fs::path& b) {
  if (paths_equal_lexically(a, b)) return true;
  std::error_code ec_a;
  std::error_code ec_b;
  fs::path ca = fs::canonical(a, ec_a);
  fs::path cb = fs::canonical(b, ec_b);
  return !ec_a && !ec_b && paths_equal_lexically(ca, cb);
}

bool settings_path_matches(std::string_view stored, const fs::path& path) {
  return workspace_paths_equal(expand_home(unicode::trim(stored)), path);
}

bool any_entry_names(const Json& list, const fs::path& path) {
  // What settings_path_matches gives for each text entry, with the path
  // resolved once and the entries through one CanonicalPaths (their folders
  // read once each), rather than both resolved again for every entry.
  std::vector<std::string> entries;
  entries.reserve(list.size());
  for (const Json& item : list) {
    if (!item.is_string()) continue;
    std::string_view text = unicode::trim(item.get_ref<const std::string&>());
    entries.push_back(expand_home_text(text));
    if (texts_equal_lexically(entries.back(), path.native())) return true;
  }
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) return false;
  CanonicalPaths canonical(entries);
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    auto entry_resolved = canonical.resolve_text(entry);
    return entry_resolved && texts_equal_lexically(*entry_resolved, resolved.native());
  });
}

namespace {

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

std::optional<std::string> canonical_text_or_none(std::string_view path) {
  auto canonical = canonical_or_none(fs::path(path));
  if (!canonical) return std::nullopt;
  return canonical->native();
}

WorkspacePathKey key_of(std::string_view path, std::optional<std::string> canonical) {
  WorkspacePathKey key{lexical_text(path), std::nullopt};
  if (canonical) key.resolved = lexical_text(std::move(*canonical));
  return key;
}

// A path whose last component a folder's listing can answer for, cut into
// that folder (as std::filesystem::path::parent_path gives it) and the name;
// nothing for "a/.", "a/..", "a/" and a bare name, which resolve as they are.
struct InFolder {
  std::string_view folder;
  std::string_view name;
};
std::optional<InFolder> in_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t end = path.find_last_not_of('/', slash);
  return InFolder{end == std::string_view::npos ? path.substr(0, 1) : path.substr(0, end + 1), name};
}

// Below this many paths in one folder, a look-up each is cheaper than reading it.
constexpr std::size_t kListedFolderPaths = 16;
// A folder of many more entries than the list names in it is not read: the
// listing would cost more than the look-ups it saves.
constexpr std::size_t kEntriesPerListedPath = 16;

}  // namespace

CanonicalPaths::CanonicalPaths(std::span<const fs::path> paths) {
  std::vector<std::string_view> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths) texts.emplace_back(path.native());
  read_folders(texts);
}

CanonicalPaths::CanonicalPaths(std::span<const std::string> paths) {
  std::vector<std::string_view> texts(paths.begin(), paths.end());
  read_folders(texts);
}

void CanonicalPaths::read_folders(std::span<const std::string_view> paths) {
  TextMap<std::size_t> in_folders;
  for (std::string_view path : paths) {
    if (auto at = in_folder(path)) {
      auto it = in_folders.find(at->folder);
      if (it == in_folders.end()) it = in_folders.emplace(std::string(at->folder), 0).first;
      ++it->second;
    }
  }
  for (const auto& [folder, count] : in_folders) {
    if (count < kListedFolderPaths) continue;
    // A folder that can be read but not searched would list names whose
    // look-up fails: such a folder is asked path by path.
    if (::access(folder.c_str(), R_OK | X_OK) != 0) continue;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    TextMap<Entry> entries;
    const std::size_t limit = count * kEntriesPerListedPath;
    entries.reserve(count);
    bool whole = true;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entries.size() == limit) {
        whole = false;
        break;
      }
      const Entry type = entry->d_type == DT_LNK       ? Entry::Link
                         : entry->d_type == DT_UNKNOWN ? Entry::Unknown
                                                       : Entry::Other;
      entries.emplace(entry->d_name, type);
    }
    if (errno != 0) whole = false;
    ::closedir(dir);
    if (whole) listed_.emplace(folder, std::move(entries));
  }
}

std::optional<fs::path> CanonicalPaths::resolve(const fs::path& path) {
  auto text = resolve_text(path.native());
  if (!text) return std::nullopt;
  return fs::path(std::move(*text));
}

std::optional<std::string> CanonicalPaths::resolve_text(std::string_view path) {
  const auto at = in_folder(path);
  if (!at) return canonical_text_or_none(path);
  Entry type = Entry::Unknown;
  if (auto listing = listed_.find(at->folder); listing != listed_.end()) {
    auto entry = listing->second.find(at->name);
    if (entry == listing->second.end()) return std::nullopt;
    type = entry->second;
  }
  if (type == Entry::Unknown) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(fs::path(path), error);
    if (error || !fs::exists(status)) return std::nullopt;
    type = fs::is_symlink(status) ? Entry::Link : Entry::Other;
  }
  if (type == Entry::Link) return canonical_text_or_none(path);
  auto folder = folders_.find(at->folder);
  if (folder == folders_.end())
    folder = folders_.emplace(std::string(at->folder), canonical_text_or_none(at->folder)).first;
  if (!folder->second) return canonical_text_or_none(path);
  const std::string& base = *folder->second;
  std::string out;
  out.reserve(base.size() + 1 + at->name.size());
  out.append(base);
  if (!base.ends_with('/')) out.push_back('/');
  out.append(at->name);
  return out;
}

WorkspacePathKey WorkspacePathKey::of(const fs::path& path) {
  auto canonical = canonical_or_none(path);
  return key_of(path.native(), canonical ? std::optional(canonical->native()) : std::nullopt);
}

WorkspacePathKey WorkspacePathKey::of(const fs::path& path, CanonicalPaths& paths) {
  return of_text(path.native(), paths);
}

WorkspacePathKey WorkspacePathKey::of_text(std::string_view path, CanonicalPaths& paths) {
  return key_of(path, paths.resolve_text(path));
}

bool WorkspacePathKey::same_place(const WorkspacePathKey& other) const {
  return lexical == other.lexical || (resolved && other.resolved && *resolved == *other.resolved);
}

bool WorkspacePathSet::contains(const WorkspacePathKey& key) const {
  return lexical_.contains(key.lexical) || (key.resolved && resolved_.contains(*key.resolved));
}

void WorkspacePathSet::reserve(std::size_t places) {
  lexical_.reserve(places);
  resolved_.reserve(places);
}

bool WorkspacePathSet::insert(const WorkspacePathKey& key) { return insert(WorkspacePathKey(key)); }

bool WorkspacePathSet::insert(WorkspacePathKey&& key) {
  // Each key hashed once: a list's keys are mostly new.
  if (key.resolved && resolved_.contains(*key.resolved)) return false;
  if (!lexical_.insert(std::move(key.lexical)).second) return false;
  if (key.resolved) resolved_.insert(std::move(*key.resolved));
  return true;
}

void push_unique_workspace_path(std::vector<fs::path>& list, const fs::path& path) {
  if (std::none_of(list.begin(), list.end(), [&](const fs::path& p) { return workspace_paths_equal(p, path); }))
    list.push_back(path);
}

void add_workspace_to_settings(Json& document, const fs::path& path) {
  if (!document.is_object()) throw Error("settings.json root must be a JSON object");
  if (!document.contains("workspaces")) document["workspaces"] = Json::array();
  Json& workspaces = document["workspaces"];
  if (!workspaces.is_array()) throw Error("settings.json workspaces must be an array");
  Json text = path_text(path);
  if (any_entry_names(workspaces, path)) return;
  workspaces.push_back(std::move(text));
}

void register_workspace_path(const fs::path& path) {
  mutate_settings_json([&](Json& document) { add_workspace_to_settings(document, path); });
}

void reorder_workspaces_in_settings(Json& document, std::span<const fs::path> order) {
  WorkspaceSettings current = workspace_settings_from_json(document);
  fs::path builtin = builtin_workspaces_dir();
  auto skipped = [&](const fs::path& p) {
    return workspace_paths_equal(p, current.default_workspace) || workspace_paths_equal(p, builtin);
  };
  std::vector<fs::path> reordered;
  for (const fs::path& wanted : order) {
    if (skipped(wanted)) continue;
    auto it = std::find_if(current.workspaces.begin(), current.workspaces.end(),
                           [&](const fs::path& p) { return workspace_paths_equal(p, wanted); });
    if (it != current.workspaces.end()) push_unique_workspace_path(reordered, *it);
  }
  for (const fs::path& registered : current.workspaces)
    if (!skipped(registered)) push_unique_workspace_path(reordered, registered);
  Json list = Json::array();
  for (const fs::path& p : reordered) list.push_back(path_text(p));
  document["workspaces"] = std::move(list);
}

void reorder_workspace_paths(std::span<const fs::path> order) {
  mutate_settings_json([&](Json& document) { reorder_workspaces_in_settings(document, order); });
}

void set_default_workspace_in_settings(Json& document, const fs::path& path) {
  document["default_workspace"] = path_text(path);
  remove_entries_naming(document, path);
}

void set_default_workspace_path(const fs::path& path) {
  mutate_settings_json([&](Json& document) { set_default_workspace_in_settings(document, path); });
}

RemoveWorkspaceError::RemoveWorkspaceError(Kind kind) : Error(std::string(remove_error_text(kind))), kind_(kind) {}

RemoveWorkspaceError::RemoveWorkspaceError(const Error& settings_error)
    : Error(settings_error.message(), settings_error.cause()), kind_(Kind::Settings) {}

RemoveWorkspaceError::RemoveWorkspaceError(const std::exception& settings_error)
    : Error(settings_error.what()), kind_(Kind::Settings) {}

void remove_workspace_from_settings(Json& document, const fs::path& path) {
  using Kind = RemoveWorkspaceError::Kind;
  WorkspaceSettings current = workspace_settings_from_json(document);
  if (workspace_paths_equal(path, current.default_workspace)) throw RemoveWorkspaceError(Kind::DefaultWorkspace);
  if (workspace_paths_equal(path, builtin_workspaces_dir())) throw RemoveWorkspaceError(Kind::BuiltInWorkspace);
  if (std::none_of(current.workspaces.begin(), current.workspaces.end(),
                   [&](const fs::path& p) { return workspace_paths_equal(p, path); }))
    throw RemoveWorkspaceError(Kind::NotRegistered);

  remove_entries_naming(document, path);
  if (auto launcher = document.find("launcher"); launcher != document.end() && launcher->is_object()) {
    if (auto legacy = launcher->find("workspace"); legacy != launcher->end() && names(*legacy, path))
      *legacy = path_text(current.default_workspace);
  }
  try {
    agent_state::remove_workspace_references_from_settings(document, path);
  } catch (const Error& e) {
    throw RemoveWorkspaceError(e);
  }
}

void remove_registered_workspace(const fs::path& path) {
  try {
    mutate_settings_json([&](Json& document) { remove_workspace_from_settings(document, path); });
  } catch (const RemoveWorkspaceError&) {
    throw;
  } catch (const Error& e) {
    throw RemoveWorkspaceError(e);
  } catch (const std::exception& e) {
    throw RemoveWorkspaceError(e);
  }
}

}  // namespace common::config
