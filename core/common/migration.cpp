/*
 * Brings a data folder written in an older layout up to date: state logs move into "state", and
 * old keys in the settings and profile files are renamed, moved or dropped. run_at holds one
 * migration lock while it works in two looks: collect finds changes without locking the files,
 * then lock_targets and collect_locked read them again under their own locks. The finders only
 * return Change values; apply_change touches the live files, and only after create_backup has
 * copied every source. A failed backup cancels the run, while one failed change costs only that
 * change. A settings file already in the current form yields no change.
 */
#include "common/migration.hpp"

#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/error.hpp"
#include "common/file_lock.hpp"
#include "common/file_replace.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/migration/profile_migration.hpp"
#include "common/profiles/schema.hpp"
#include "common/unicode.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <system_error>

#ifndef HM_VERSION
#error "HM_VERSION must name the program version"
#endif

namespace common::migration {

namespace fs = std::filesystem;

namespace {

// Lies below the target "common", so the default filter "info,common=debug" lets these lines
// through from debug upwards.
constexpr std::string_view kMigrationTarget = "common::migration";

void warn(std::string_view message, std::initializer_list<logging::Field> fields) {
  logging::get(kMigrationTarget)->warn(logging::with_fields(message, fields));
}

// Whether something is at the path (a dangling symbolic link counts).
bool exists_here(const fs::path& path) {
  // lstat looks at the name itself and does not follow a link. Whatever makes it fail, a folder
  // that may not be searched included, reads as nothing there.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A change that cannot be made leaves its file as it is; the run goes on.
void change_failed(const fs::path& path, const std::exception& e) {
  warn("failed to apply configuration migration", {logging::debug("path", path), logging::display("error", e.what())});
}

// Creates the folder and its missing parents (default permissions). Throws
// OsError, also when something else than a folder stands there.
void create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // The type is asked for separately, so that the result does not hang on how create_directories
  // treats an existing file. A symbolic link to a folder passes, since is_directory follows it.
  if (!ec && !fs::is_directory(path)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw OsError(ec.value());
}

// An explicit chmod sets exactly this mode whatever the umask, and also tightens a file or folder
// that was there before.
void set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw_os_error("set permissions on " + path.string(), errno);
}

// Closes the descriptor on every way out, exceptions included; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Streams the contents into a new file that is owner-only from its creation.
void copy_contents(const fs::path& from, const fs::path& to) {
  Fd in;
  in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw OsError(errno);
  Fd out;
  // O_EXCL makes an existing target an error, so a copy cannot overwrite an earlier one or write
  // through a link.
  out.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out.fd < 0) throw OsError(errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno);
    if (n == 0) break;
    // write may take less than it was given: if 4096 of 65536 bytes go out, the next round starts
    // at buf + 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw OsError(errno);
      done += w;
    }
  }
  // Closed by hand because some file systems report a failed write only here, and the destructor
  // could not pass that on. The descriptor is set to -1 on both paths, or the destructor would
  // close the number a second time, when another thread may already own it.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    throw OsError(errno);
  }
  out.fd = -1;
}

// The path below `base`, or nothing when it does not lie inside it.
std::optional<fs::path> relative_inside(const fs::path& path, const fs::path& base) {
  // The comparison is purely on the text of the paths, component by component, without resolving
  // links. With base "/d", "/d/state/x" gives "state/x", while "/data/x" gives nothing because
  // "data" is not "d".
  fs::path p = path.lexically_normal();
  fs::path b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;  // the trailing separator of "a/"
    if (pi == p.end() || *pi != *bi) return std::nullopt;
    ++pi;
  }
  fs::path rest;
  for (; pi != p.end(); ++pi) {
    // Normalising leaves ".." only at the front of a relative path: for base ".." and path
    // "../../a" the second ".." would climb out of the base.
    if (*pi == "..") return std::nullopt;
    rest /= *pi;
  }
  // The base itself is not inside the base, so the result, when there is one, names something
  // below it.
  if (rest.empty()) return std::nullopt;
  return rest;
}

// A whole decimal number of 32 bits, with an optional leading "+".
std::optional<uint32_t> backup_number(std::string_view name) {
  // One sign at most: "+7" gives 7, but "++7" fails the digit check below. Leading zeros count as
  // digits, so "007" is 7 too.
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  for (char c : name)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  // The digits are already checked, so what can still fail is the range: "4294967296" does not fit
  // 32 bits and gives nothing.
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

// The day in local time, with month and day padded to two digits so that the folder names sort by
// date.
std::string local_date_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

// ---- legacy settings keys ----

Json* object_member(Json& object, std::string_view key) {
  // Gives null for a missing key, a value of another type and a parent that is no object alike, so
  // callers make one check before going a level deeper.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Removes each key present; true when any was.
bool remove_keys(Json& object, std::initializer_list<std::string_view> keys) {
  bool any = false;
  // The removal stands on the left of ||, so it runs for each key; the other way round, the first
  // hit would leave the later keys in place.
  for (std::string_view key : keys) any = json::swap_remove(object, key) || any;
  return any;
}

bool migrate_settings_document(Json& root) {
  bool changed = false;
  // Accepts the null that object_member returns for a missing section, and collects in `changed`
  // whether the file needs a rewrite.
  auto fold = [&](Json* object, std::string_view current, std::initializer_list<std::string_view> legacy) {
    if (object != nullptr && move_alias(*object, current, legacy)) changed = true;
  };

  // Sections get their current names before anything looks inside them. {"bridge":
  // {"rate_limit_retry": {"delay": 5}}} becomes "api_bridge" here, "retry_429" further down and
  // "delay_seconds" last; in another order the inner old names would not be found in this pass.
  fold(&root, "api_bridge", {"bridge"});
  fold(&root, "local_agent_api", {"localAgentApi", "local_api"});
  fold(&root, "search_tool", {"searchTool"});
  fold(&root, "service_side", {"serviceSide"});
  fold(&root, "remote", {"im_remote"});

  if (json::swap_remove(root, "working_dir")) changed = true;

  // An existing "default_workspace" wins and the launcher's value is then dropped. The value is
  // moved out before its key is removed, as the removal destroys it.
  if (Json* launcher = object_member(root, "launcher"); launcher != nullptr && launcher->contains("workspace")) {
    Json workspace = std::move((*launcher)["workspace"]);
    json::swap_remove(*launcher, "workspace");
    if (!root.contains("default_workspace")) root["default_workspace"] = std::move(workspace);
    changed = true;
  }

  if (Json* toolchain = object_member(root, "dadudari")) {
    fold(toolchain, "portable_toolchain", {"portableToolchain"});
    auto mode = toolchain->find("toolchain_mode");
    // Runs after the alias is folded, so a value under either spelling, false included, beats the
    // mode. "toolchain_mode" stays in the file, but the new key keeps this branch from running
    // again.
    if (!toolchain->contains("portable_toolchain") && mode != toolchain->end() && *mode == "managed") {
      (*toolchain)["portable_toolchain"] = true;
      changed = true;
    }
  }

  if (Json* integrations = object_member(root, "integrations")) {
    if (remove_keys(*integrations,
                    {"mcp_auto_install", "skill_auto_install", "auto_install_mcp", "auto_install_skills"}))
      changed = true;
    // An empty object alone is no reason to rewrite the file.
    if (integrations->empty()) json::swap_remove(root, "integrations");
  }

  fold(object_member(root, "proxy"), "http_proxy", {"url"});

  if (Json* bridge = object_member(root, "api_bridge")) {
    fold(bridge, "retry_429", {"rate_limit_retry"});
    fold(bridge, "replace_provider_web_search", {"replaceProviderWebSearch"});
    if (Json* retry = object_member(*bridge, "retry_429")) {
      fold(retry, "delay_seconds", {"delay"});
      fold(retry, "max_retries", {"retries"});
    }
  }

  if (Json* search = object_member(root, "search_tool")) {
    fold(search, "stdio_path", {"stdioPath", "command"});
    fold(search, "max_results", {"maxResults", "num_results"});
    fold(search, "search_context_size", {"searchContextSize"});
    if (Json* sources = object_member(*search, "sources")) {
      // Goes over the values, so it serves an array of sources as well as an object keyed by name;
      // entries that are not objects are left as they are.
      for (Json& source : *sources) {
        if (!source.is_object()) continue;
        fold(&source, "api_key", {"apiKey", "key"});
        fold(&source, "api_key_env", {"apiKeyEnv", "keyEnv"});
        fold(&source, "base_url", {"baseUrl", "url"});
      }
    }
  }

  if (Json* service = object_member(root, "service_side")) {
    fold(service, "image_input", {"imageInput"});
    if (Json* image = object_member(*service, "image_input")) {
      fold(image, "profile_id", {"profileId"});
      fold(image, "api_type", {"apiType"});
    }
  }

  if (Json* remote = object_member(root, "remote")) {
    if (Json* channels = object_member(*remote, "channels")) {
      for (Json& channel : *channels) {
        if (!channel.is_object()) continue;
        // The order of the old names is their rank: with both "agentId" and "agent" present and no
        // "agent_id", the value of "agentId" is kept.
        fold(&channel, "agent_id", {"agentId", "agent"});
        fold(&channel, "profile_id", {"profileId", "profile"});
        if (remove_keys(channel, {"workspace", "workspace_path", "workspacePath"})) changed = true;
      }
    }
  }

  return changed;
}

// ---- the run ----

fs::path settings_file(const fs::path& data) { return data / "settings.json"; }

// Reads only. The order of the list, state logs, then settings, then profiles, is also the order
// in which changes are backed up and applied.
std::vector<Change> collect(const fs::path& data) {
  std::vector<Change> changes = legacy_state_changes(data);
  for (Change& change : legacy_settings_changes(data)) changes.push_back(std::move(change));
  for (Change& change : profile_migration::profile_changes(data)) changes.push_back(std::move(change));
  return changes;
}

// The locks of the files that the first look found to rewrite, taken in the
// order running programs take them: the profiles' first, then the settings'
// (and released the other way round). A file whose lock cannot be taken is
// not rewritten.
struct TargetLocks {
  // Declared before `settings` because members are destroyed in reverse order, which lets go of
  // the settings' lock first.
  std::vector<profiles::schema::LockedProfileFile> held_profiles;
  // Profiles to look at again, in file order. A file whose name is no profile
  // id has no lock; nothing but the migration writes it.
  std::vector<fs::path> profiles;
  std::optional<file_lock::ExclusiveFileLock> settings;
};

// Takes only the paths from the first look; the contents found then are discarded and computed
// anew by collect_locked. Moves take no lock here.
TargetLocks lock_targets(const fs::path& data, const std::vector<Change>& changes) {
  TargetLocks locks;
  bool settings = false;
  for (const Change& change : changes) {
    const auto* write = std::get_if<Change::Write>(&change.kind);
    if (write == nullptr) continue;
    if (write->path == settings_file(data)) {
      settings = true;
      continue;
    }
    std::string id = write->path.stem().string();
    if (profiles::schema::is_valid_id(id)) {
      try {
        locks.held_profiles.push_back(profiles::schema::LockedProfileFile::acquire_at(write->path.parent_path(), id));
      } catch (const std::exception& e) {
        change_failed(write->path, e);
        // Skipping the push below keeps the file out of the second look, so it is not rewritten
        // without its lock.
        continue;
      }
    }
    locks.profiles.push_back(write->path);
  }
  if (settings) {
    fs::path lock_path = config::settings_lock_path(settings_file(data));
    try {
      with_context("lock " + lock_path.string(),
                   [&] { locks.settings.emplace(file_lock::ExclusiveFileLock::acquire(lock_path)); });
    } catch (const std::exception& e) {
      // The optional stays empty, which tells collect_locked to leave the settings out; locked
      // profiles still go ahead.
      change_failed(settings_file(data), e);
    }
  }
  return locks;
}

// The changes read again under the locks, from the files as they are now.
std::vector<Change> collect_locked(const fs::path& data, const TargetLocks& locks) {
  // Looked up for all state logs again, whatever the first look found, since moves do not depend
  // on the locks taken.
  std::vector<Change> changes = legacy_state_changes(data);
  if (locks.settings)
    for (Change& change : legacy_settings_changes(data)) changes.push_back(std::move(change));
  if (!locks.profiles.empty()) {
    // Read once and only when there are profiles to look at; the same token goes to each of them.
    std::optional<std::string> token = profile_migration::local_agent_api_token(data);
    for (const fs::path& file : locks.profiles)
      if (auto change = profile_migration::profile_change(file, token)) changes.push_back(std::move(*change));
  }
  return changes;
}

}  // namespace

// The file that the change replaces or takes away, which is therefore the one to back up.
const fs::path& Change::source() const {
  if (const auto* write = std::get_if<Write>(&kind)) return write->path;
  return std::get<Move>(kind).from;
}

// Only the last folder gets mode 0700; missing parents made on the way keep default permissions. A
// caller that needs every level private calls this once for each.
void create_private_dir(const fs::path& path) {
  with_context("create " + path.string(), [&] { create_folders(path); });
  set_mode(path, 0700);
}

void make_private_file(const fs::path& path) { set_mode(path, 0600); }

void apply_change(const Change& change) {
  if (const auto* write = std::get_if<Change::Write>(&change.kind)) {
    with_context("write migrated " + write->path.string(),
                 [&] { file_replace::write_private(write->path, write->contents); });
    return;
  }
  const auto& move = std::get<Change::Move>(change.kind);
  // Checked first because rename would silently replace an existing file.
  if (exists_here(move.to)) {
    // The current log wins; the legacy copy is in the backup.
    if (::unlink(move.from.c_str()) != 0) throw_os_error("remove migrated " + move.from.string(), errno);
    return;
  }
  // rename does not create folders, so "state" must exist by now.
  create_private_dir(move.to.parent_path());
  if (::rename(move.from.c_str(), move.to.c_str()) != 0)
    throw_os_error("move " + move.from.string() + " to " + move.to.string(), errno);
}

// Renames the first old key present to `current`, unless that key already has a value, and removes
// the other old keys. {"apiKey": "a", "key": "b"} becomes {"api_key": "a"}. Returns true even when
// a value was only dropped, as the object changed then too.
bool move_alias(Json& object, std::string_view current, std::initializer_list<std::string_view> legacy) {
  if (!object.is_object()) return false;
  bool present = false;
  for (std::string_view key : legacy) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    present = true;
    Json value = std::move(*it);
    json::swap_remove(object, key);
    if (!object.contains(current)) object[std::string(current)] = std::move(value);
  }
  return present;
}

// Goes by the names alone and reads no contents: "workspaces.jsonl" in the data folder is to
// become "state/workspaces.jsonl".
std::vector<Change> legacy_state_changes(const fs::path& data) {
  std::vector<Change> changes;
  for (std::string_view name : {"workspaces.jsonl", "workspace-threads.jsonl"}) {
    fs::path legacy = data / name;
    if (exists_here(legacy)) changes.push_back(Change::move(legacy, data / "state" / name));
  }
  return changes;
}

// Reports trouble with the file as a warning and an empty list instead of throwing, so unusable
// settings stay untouched and do not hold up the other changes.
std::vector<Change> legacy_settings_changes(const fs::path& data) {
  fs::path path = settings_file(data);
  std::optional<std::string> text;
  try {
    text = config::detail::read_text_if_exists(path);
  } catch (const std::exception& e) {
    warn("skipping unreadable settings during migration",
         {logging::debug("path", path), logging::display("error", e.what())});
    return {};
  }
  if (!text) return {};
  // Text that is not UTF-8 cannot be read as settings at all.
  if (!unicode::is_valid_utf8(*text)) {
    warn("skipping unreadable settings during migration",
         {logging::debug("path", path), logging::display("error", "stream did not contain valid UTF-8")});
    return {};
  }

  Json document;
  try {
    document = json_text::parse_json(*text);
  } catch (const std::exception& e) {
    warn("skipping invalid settings during migration",
         {logging::debug("path", path), logging::display("error", e.what())});
    return {};
  }
  // Without a renamed or removed key there is no change to return, so a file that merely has
  // another layout is not reformatted.
  if (!document.is_object() || !migrate_settings_document(document)) return {};

  std::string contents;
  try {
    contents = json::pretty(document);
  } catch (const std::exception& e) {
    warn("skipping unserializable settings migration",
         {logging::debug("path", path), logging::display("error", e.what())});
    return {};
  }
  return {Change::write(path, std::move(contents))};
}

// The two literals are joined at compile time, so HM_VERSION must be defined as a quoted string.
std::string version_dir_name() { return "v" HM_VERSION; }

// Continues after the highest number and fills no gaps: beside "1", "3" and "notes" the new folder
// is "4", and in an empty folder it is "1". The migration lock held by run_at keeps two runs from
// picking the same number.
fs::path next_backup_dir(const fs::path& date_dir) {
  DIR* dir = ::opendir(date_dir.c_str());
  if (dir == nullptr) throw_os_error("read " + date_dir.string(), errno);
  // 64 bits: a folder named 4294967295 is followed by 4294967296, not by 0.
  uint64_t highest = 0;
  bool found = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (!unicode::is_valid_utf8(name)) continue;
    if (auto number = backup_number(name)) {
      if (!found || *number > highest) highest = *number;
      found = true;
    }
  }
  ::closedir(dir);
  fs::path next = date_dir / std::to_string(found ? highest + 1 : 1);
  create_private_dir(next);
  return next;
}

// Builds migration-backups/v<version>/<date>/<number>, one level per call so that each is
// owner-only. Throws on the first file that cannot be copied, leaving the copies made so far.
fs::path create_backup(const fs::path& data, const std::vector<Change>& changes) {
  fs::path root = data / "migration-backups";
  create_private_dir(root);
  fs::path version_dir = root / version_dir_name();
  create_private_dir(version_dir);
  fs::path date_dir = version_dir / local_date_today();
  create_private_dir(date_dir);
  fs::path backup = next_backup_dir(date_dir);

  for (const Change& change : changes) {
    const fs::path& source = change.source();
    auto relative = relative_inside(source, data);
    if (!relative) throw Error(source.string() + " is outside " + data.string());
    // Keeps the path below the data folder, so files of the same name from different folders do
    // not collide.
    fs::path target = backup / *relative;
    create_private_dir(target.parent_path());
    with_context("back up " + source.string() + " to " + target.string(), [&] { copy_contents(source, target); });
    make_private_file(target);
  }
  return backup;
}

void run() { run_at(config::data_dir()); }

// Failing to create the data folder or to take the migration lock is thrown to the caller; a
// failed backup or change is only logged.
void run_at(const fs::path& data) {
  with_context("create data directory " + data.string(), [&] { create_folders(data); });
  auto migration_lock = with_context("lock migrations in " + data.string(),
                                     [&] { return file_lock::ExclusiveFileLock::acquire(data / "migration.lock"); });

  // The first look takes no lock, so an up-to-date folder gains no lock files.
  std::vector<Change> found = collect(data);
  if (found.empty()) return;

  // Look again under the locks of the files to rewrite, so that a change a
  // running program makes meanwhile is read, not overwritten. A file that
  // only now needs a rewrite is left for the next start.
  TargetLocks locks = lock_targets(data, found);
  std::vector<Change> changes = collect_locked(data, locks);
  // May be empty although the first look found something: another program may have rewritten the
  // file meanwhile, or its lock was refused. Returning here avoids an empty backup folder.
  if (changes.empty()) return;

  fs::path backup;
  try {
    backup = create_backup(data, changes);
  } catch (const std::exception& e) {
    warn("skipping configuration migration because backup failed", {logging::display("error", e.what())});
    return;
  }

  // Each change has its own try, so a failure leaves that file for a later run, which finds it
  // again by its old form.
  for (const Change& change : changes) {
    try {
      apply_change(change);
    } catch (const std::exception& e) {
      change_failed(change.source(), e);
    }
  }
  logging::get(kMigrationTarget)
      ->info(logging::with_fields("completed configuration migration", {logging::debug("backup", backup)}));
}

}  // namespace common::migration
