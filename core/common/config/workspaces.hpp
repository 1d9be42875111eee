#pragma once

#include "common/error.hpp"
#include "common/json.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The workspace registry in settings.json: "workspaces", the registered
// working directories in the user's order, beside "default_workspace"; the
// built-in folder <data dir>/workspaces is always a workspace too.
//
// Every change is one locked update of settings.json; the *_in_settings steps
// work on a document whose lock the caller holds. Failures throw
// common::Error with the store's or the step's text; nothing is written then.
namespace common::config {

// Whether two paths name the same place: equal component by component
// (repeated and trailing separators and inner "." do not matter, case does),
// or else both resolve on disk to the same canonical path. A path that does
// not resolve compares by its components only. No trimming, no "~" expansion.
bool workspace_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// A path text stored in the settings, trimmed and "~"-expanded, compared with
// workspace_paths_equal.
bool settings_path_matches(std::string_view stored, const std::filesystem::path& path);

// Whether a text entry of a "workspaces" list matches the path as
// settings_path_matches says.
bool any_entry_names(const Json& list, const std::filesystem::path& path);

// Appends the path unless the list holds one equal to it.
void push_unique_workspace_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

// std::filesystem::canonical for many paths, each folder resolved once: a
// path whose last component is no link resolves to its folder's canonical
// form and that name, so that the paths of one folder cost one look-up each
// rather than one a component.
class CanonicalPaths {
 public:
  CanonicalPaths() = default;
  // For the paths of one list: a folder that holds many of them is read once,
  // its entries answering what a look-up of each path would (whether it is
  // there, and a link), instead of one look-up a path.
  explicit CanonicalPaths(std::span<const std::filesystem::path> paths);
  // The same for the paths' texts.
  explicit CanonicalPaths(std::span<const std::string> paths);

  // The canonical form, or nothing where std::filesystem::canonical fails.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path);
  // The same for a path's text.
  std::optional<std::string> resolve_text(std::string_view path);

 private:
  // An entry's type as the folder's listing gives it.
  enum class Entry : unsigned char { Other, Link, Unknown };
  // Looked up by the folder and name texts cut out of each path.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <class Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

  void read_folders(std::span<const std::string_view> paths);

  TextMap<std::optional<std::string>> folders_;
  TextMap<TextMap<Entry>> listed_;
};

// What workspace_paths_equal compares, worked out once: the path's components
// and, when it resolves on disk, those of its canonical form. Two paths are
// equal exactly when their keys are the same place.
struct WorkspacePathKey {
  std::string lexical;
  std::optional<std::string> resolved;

  static WorkspacePathKey of(const std::filesystem::path& path);
  // The same key, resolved through `paths` (for the paths of one list).
  static WorkspacePathKey of(const std::filesystem::path& path, CanonicalPaths& paths);
  static WorkspacePathKey of_text(std::string_view path, CanonicalPaths& paths);
  bool same_place(const WorkspacePathKey& other) const;
};

// Paths with their answer of workspace_paths_equal against all of them at
// once, so that a list of n paths is checked with n look-ups on disk rather
// than n squared.
class WorkspacePathSet {
 public:
  // False, and nothing kept, when the set holds a path equal to this one.
  bool insert(const WorkspacePathKey& key);
  bool insert(WorkspacePathKey&& key);
  // Room for this many places without rehashing.
  void reserve(std::size_t places);
  bool contains(const WorkspacePathKey& key) const;

 private:
  std::unordered_set<std::string> lexical_;
  std::unordered_set<std::string> resolved_;
};

// Appends the path's text to "workspaces" (created when missing) unless a
// text entry already names the same place. "settings.json root must be a JSON
// object", "settings.json workspaces must be an array", "path contains
// invalid UTF-8 characters".
void add_workspace_to_settings(Json& document, const std::filesystem::path& path);
void register_workspace_path(const std::filesystem::path& path);

// "workspaces" rebuilt: the registered entries the order names, then the
// other registered ones in their old order; never the default or the
// built-in folder, no place twice, "~" forms written expanded.
void reorder_workspaces_in_settings(Json& document, std::span<const std::filesystem::path> order);
void reorder_workspace_paths(std::span<const std::filesystem::path> order);

// "default_workspace" set to the path, which leaves "workspaces"; the old
// default is not registered in its place. A path that is not UTF-8 is
// refused as registration refuses it.
void set_default_workspace_in_settings(Json& document, const std::filesystem::path& path);
void set_default_workspace_path(const std::filesystem::path& path);

// Why a workspace was not removed; the text is the message.
class RemoveWorkspaceError : public Error {
 public:
  enum class Kind {
    DefaultWorkspace,  // "cannot remove the default workspace"
    BuiltInWorkspace,  // "cannot remove the built-in workspace"
    NotRegistered,     // "workspace is not registered"
    Settings,          // the settings store's or the launcher clean-up's error
  };
  explicit RemoveWorkspaceError(Kind kind);
  // Kind::Settings: the error's own message and cause chain.
  explicit RemoveWorkspaceError(const Error& settings_error);
  explicit RemoveWorkspaceError(const std::exception& settings_error);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Removes every entry naming the path, points a legacy "launcher"."workspace"
// at the default, and clears the agents' workspace choices naming it. The
// default, the built-in folder and unregistered paths are refused.
void remove_workspace_from_settings(Json& document, const std::filesystem::path& path);
void remove_registered_workspace(const std::filesystem::path& path);

}  // namespace common::config
