/*
 * Works out the data directory from HOLLOWMERE_DATA_DIR or the user's home, and derives the
 * settings, state and workspace paths from it. data_dir() locates the path anew on each call; when
 * the home is the shared /tmp fallback, claim_shared_dir makes and checks the folders below it
 * before the path is handed out. DataDirVariables keeps the variables' values so that a caller can
 * tell whether they still read the same.
 */
#include "common/config.hpp"

#include "common/error.hpp"
#include "common/file_replace.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace common::config {

namespace fs = std::filesystem;

namespace {

// The value of a variable when it is set, non-empty and UTF-8.
const char* usable(const char* value) {
  if (value == nullptr || *value == '\0' || !unicode::is_valid_utf8(value)) return nullptr;
  return value;
}

std::optional<std::string> passwd_home() {
  // sysconf gives -1 when it knows no limit; the buffer then starts at 4096 bytes.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit: 4096 doubles up to 1 MiB, after which the lookup gives
    // up with nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // Copied, since pw_dir points into `buf`.
    return std::string(found->pw_dir);
  }
}

detail::Home current_home() {
  const char* home = std::getenv("HOME");
  const char* profile = std::getenv("USERPROFILE");
  // The user database is asked only when neither variable gives a home.
  if (usable(home) || usable(profile)) return detail::resolve_home(home, profile, std::nullopt);
  return detail::resolve_home(home, profile, passwd_home());
}

// Where the data directory is, before the fallback check.
struct Place {
  fs::path path;
  // The shared fallback home when the path lies under it.
  std::optional<fs::path> shared_home;
};

// HOLLOWMERE_DATA_DIR trimmed, empty when it is unset or not usable.
std::string_view configured_data_dir() {
  if (const char* value = usable(std::getenv("HOLLOWMERE_DATA_DIR"))) return unicode::trim(value);
  return {};
}

bool placed_under_home(std::string_view configured) {
  // "~x/y" is not expanded: it counts as a plain path.
  return configured.empty() || configured == "~" || configured.starts_with("~/");
}

Place locate_data_dir() {
  std::string_view configured = configured_data_dir();
  if (!placed_under_home(configured)) return {fs::path(configured), std::nullopt};
  detail::Home home = current_home();
  fs::path path = configured.empty()  ? home.dir / ".hollowmere"
                  : configured == "~" ? home.dir
                                      : home.dir / configured.substr(2);
  if (!home.shared_fallback) return {std::move(path), std::nullopt};
  return {std::move(path), std::move(home.dir)};
}

[[noreturn]] void refuse(const fs::path& dir, const std::string& why) {
  throw Error("refusing data dir " + quoted(dir) + ": " + why);
}

}  // namespace

namespace detail {

Home resolve_home(const char* home, const char* userprofile, const std::optional<std::string>& passwd) {
  if (const char* h = usable(home)) return {h, false};
  if (const char* p = usable(userprofile)) return {p, false};
  if (passwd && !passwd->empty() && unicode::is_valid_utf8(*passwd)) return {*passwd, false};
  return {"/tmp", true};
}

void claim_shared_dir(const fs::path& home, const fs::path& dir) {
  // Made here, not found: a folder that someone else made first, or a link
  // they planted, is seen below before anything is read from it.
  fs::path below = dir.lexically_relative(home);
  // For home "/tmp", "/tmp/.hollowmere" gives ".hollowmere" and passes; "/tmp" itself gives "."
  // and "/tmp/../etc" gives "../etc", both refused.
  if (below.empty() || below == "." || *below.begin() == "..")
    refuse(dir, "not a folder of its own below " + quoted(home));
  fs::path prefix = home;
  for (const auto& component : below) {
    if (component.empty() || component == ".") continue;
    prefix /= component;
    // EEXIST is normal from the second call on; whether the existing entry will do is decided by
    // the lstat below.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      throw Error("refusing data dir " + quoted(dir), std::make_exception_ptr(OsError(errno)));
    struct stat st {};
    // lstat, not stat: a link is seen as a link and fails S_ISDIR even when it leads to a
    // directory. Each level passes before the next is made inside it.
    if (::lstat(prefix.c_str(), &st) != 0)
      throw Error("refusing data dir " + quoted(dir), std::make_exception_ptr(OsError(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      refuse(dir, prefix == dir ? std::string("not a directory owned by this user")
                                : quoted(prefix) + " is not a directory owned by this user");
    }
  }
}

}  // namespace detail

fs::path data_dir() {
  Place place = locate_data_dir();
  if (place.shared_home) detail::claim_shared_dir(*place.shared_home, place.path);
  return place.path;
}

bool data_dir_follows_environment() {
  // False when the path rests on the user database or the /tmp fallback, which no variable reveals
  // a change of.
  if (!placed_under_home(configured_data_dir())) return true;
  return usable(std::getenv("HOME")) != nullptr || usable(std::getenv("USERPROFILE")) != nullptr;
}

namespace {

// The position here is also the index into values_, in now() and still_hold() alike.
constexpr std::array<const char*, 3> kDataDirVariables = {"HOLLOWMERE_DATA_DIR", "HOME", "USERPROFILE"};

}  // namespace

DataDirVariables DataDirVariables::now() {
  DataDirVariables taken;
  for (std::size_t i = 0; i < kDataDirVariables.size(); ++i)
    if (const char* value = std::getenv(kDataDirVariables[i])) taken.values_[i].emplace(value);
  taken.follows_ = data_dir_follows_environment();
  return taken;
}

bool DataDirVariables::still_hold() const {
  if (!follows_) return false;
  for (std::size_t i = 0; i < kDataDirVariables.size(); ++i) {
    const char* value = std::getenv(kDataDirVariables[i]);
    // Unset and empty differ: a variable that was unset and is now "" no longer holds.
    if (values_[i] ? value == nullptr || *values_[i] != value : value != nullptr) return false;
  }
  return true;
}

fs::path home_dir() { return current_home().dir; }

fs::path expand_home(std::string_view text) {
  if (text == "~") return home_dir();
  if (text.starts_with("~/")) return home_dir() / text.substr(2);
  return fs::path(text);
}

fs::path settings_path() { return data_dir() / "settings.json"; }

fs::path settings_lock_path(const fs::path& path) {
  fs::path out = path;
  // += adds no separator: "settings.json" becomes "settings.json.lock" beside it, where /= would
  // name a child.
  out += ".lock";
  return out;
}

// Only names the path, without making "state"; throws when data_dir() refuses the directory.
fs::path state_file(std::string_view name) { return data_dir() / "state" / name; }

fs::path builtin_workspaces_dir() { return data_dir() / "workspaces"; }

}  // namespace common::config
