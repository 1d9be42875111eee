#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the data directory is and its fixed skeleton. The path functions read
// the environment afresh at every call and touch no files, except that the
// shared "/tmp" fallback is claimed first (see data_dir()).
namespace common::config {

// The settings document that a missing settings.json stands for (22 bytes).
inline constexpr std::string_view kDefaultSettings = "{\n  \"workspaces\": []\n}";

// HOLLOWMERE_DATA_DIR (trimmed, "~" expanded) when it is non-blank UTF-8,
// else home_dir()/.hollowmere. Every reader and writer of the data directory
// goes through this one function.
//
// Under the "/tmp" fallback home, a folder every user can make, the folder is
// created (0700) when missing and then used only when it is a real directory
// (not a symbolic link) owned by this user; otherwise this throws
// common::Error ("refusing data dir \"/tmp/.hollowmere\": not a directory
// owned by this user") and nothing there is read or written. So do the
// functions below that name a place inside it.
std::filesystem::path data_dir();

// Whether data_dir() is decided by the values of HOME, USERPROFILE and
// HOLLOWMERE_DATA_DIR alone, so that while they stay the same so does its
// answer: false when it would consult the password database or claim a
// folder under the shared fallback home, which can change under it.
bool data_dir_follows_environment();

// The values of the variables data_dir() reads, taken at one moment, for a
// path made from data_dir() and kept: while they keep these values
// data_dir() gives the same answer, if it followed them alone when they
// were taken. Cheaper to ask than data_dir() itself, which every bridged
// call would otherwise build again.
class DataDirVariables {
 public:
  // Taken before anything is made from data_dir(), so that what is kept is
  // never older than the values.
  static DataDirVariables now();

  // Whether something made from data_dir() when these were taken still
  // holds: the variables have the same values and data_dir() followed them
  // alone.
  bool still_hold() const;

 private:
  std::array<std::optional<std::string>, 3> values_;
  bool follows_ = false;
};

// HOME, else USERPROFILE (each only when set, non-empty and UTF-8), else the
// password database's entry for this user, else "/tmp".
std::filesystem::path home_dir();

// "~" is home_dir(), "~/rest" is home_dir()/rest; any other text is a path as
// it stands ("~user" is not expanded, relative paths stay relative).
std::filesystem::path expand_home(std::string_view text);

std::filesystem::path settings_path();
// `path` with ".lock" appended to its last component.
std::filesystem::path settings_lock_path(const std::filesystem::path& path);
std::filesystem::path state_file(std::string_view name);
std::filesystem::path builtin_workspaces_dir();

namespace detail {

struct Home {
  std::filesystem::path dir;
  // True for the "/tmp" last resort, a folder other users can write to.
  bool shared_fallback = false;
};

// home_dir() from the values of HOME and USERPROFILE (nullptr when unset) and
// the password database's home directory.
Home resolve_home(const char* home, const char* userprofile, const std::optional<std::string>& passwd_home);

// The check data_dir() makes of a folder under the shared fallback home:
// every folder from `home` down to `dir` is created 0700 when missing, then
// must be a real directory owned by this user. Throws common::Error
// ("refusing data dir {dir}: ...").
void claim_shared_dir(const std::filesystem::path& home, const std::filesystem::path& dir);

}  // namespace detail

}  // namespace common::config
