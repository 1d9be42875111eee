#pragma once

// Brings a data directory written by an older release to the current layout.
// Both programs run it once at start, before anything else reads settings.json.
// A run collects every pending change (legacy state logs, legacy settings keys,
// legacy model profiles), copies every file they touch into a fresh numbered
// backup folder, and only then applies them. There is no version marker: each
// run looks for the legacy files and keys themselves.
//
// Locks: "migration.lock" keeps two starting programs apart for the whole run.
// A program that is already running may still write settings.json or a
// profile, so the files a run rewrites are read and written back under their
// own locks: each profile's lock first, then settings.json.lock, never the
// other way round.

#include "common/json.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common::migration {

// One pending change of a file inside the data directory.
struct Change {
  // Replace the file's contents.
  struct Write {
    std::filesystem::path path;
    std::string contents;
    bool operator==(const Write&) const = default;
  };
  // Move a file to its new place.
  struct Move {
    std::filesystem::path from;
    std::filesystem::path to;
    bool operator==(const Move&) const = default;
  };

  std::variant<Write, Move> kind;

  static Change write(std::filesystem::path path, std::string contents) {
    return Change{Write{std::move(path), std::move(contents)}};
  }
  static Change move(std::filesystem::path from, std::filesystem::path to) {
    return Change{Move{std::move(from), std::move(to)}};
  }

  // The file backed up before the change is applied: the written path, or the
  // file being moved.
  const std::filesystem::path& source() const;

  bool operator==(const Change&) const = default;
};

// Applies one change; throws common::Error ("write migrated {}", "remove
// migrated {}", "move {} to {}", or a folder step) and undoes nothing. A move
// whose target exists already only removes the source.
void apply_change(const Change& change);

// Creates the folder with its missing parents, then makes it 0700. Throws
// "create {}", "set permissions on {}".
void create_private_dir(const std::filesystem::path& path);
// Makes a file 0600. Throws "set permissions on {}".
void make_private_file(const std::filesystem::path& path);

// Folds legacy keys of an object into `current`, in order: each one present is
// removed (swap removal, as everywhere in settings.json) and its value kept
// under `current` when that key is missing then (appended last). True when
// any legacy key was present.
bool move_alias(Json& object, std::string_view current, std::initializer_list<std::string_view> legacy);

// Moves of "workspaces.jsonl" and "workspace-threads.jsonl" at the top of the
// data directory into "state", for each that exists.
std::vector<Change> legacy_state_changes(const std::filesystem::path& data);

// The rewrite of "settings.json" without its legacy keys, or nothing. An
// unreadable document (text that is not UTF-8 too) or an invalid one is
// logged and left alone.
std::vector<Change> legacy_settings_changes(const std::filesystem::path& data);

// "v<program version>": the folder of this version's backups.
std::string version_dir_name();

// Creates, inside `date_dir`, the folder numbered one more than the highest
// number found there (1 when none; numbers are read as 32-bit, the next one is
// counted in 64 bits) and returns its path. Throws "read {}", "create {}", ...
std::filesystem::path next_backup_dir(const std::filesystem::path& date_dir);

// Copies every change's source into a new backup folder
// migration-backups/v<version>/<local date>/<n> at its path relative to the
// data directory (folders 0700, copies 0600) and returns that folder. Throws
// on the first failed step; what was copied stays.
std::filesystem::path create_backup(const std::filesystem::path& data, const std::vector<Change>& changes);

// One run over the data directory of common::config::data_dir(); a refused
// data directory throws that function's error and nothing is looked at.
void run();

// One run over `data`. Throws only when the folder cannot be created ("create
// data directory {}") or the migration lock not taken ("lock migrations in
// {}"); every other failure is logged and leaves the files it concerns as they
// were.
void run_at(const std::filesystem::path& data);

}  // namespace common::migration
