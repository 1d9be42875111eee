#pragma once

// The two launcher choices only the desktop program keeps, in the `launcher`
// member of settings.json: the terminal hm-launch opens an agent in, and the
// compatibility-bridge mode. Read leniently (a damaged member reads as not
// set and never stops a launch), written through the locked read-modify-write
// of settings.json. Also the workspace check the launch and the views share.

#include "common/json.hpp"
#include "hm_launcher/terminal_choice.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hollowmere_desktop::profiles::terminal {

using hm_launcher::TerminalChoice;

enum class CompatibilityBridgeMode { Auto, On, Off };

std::string_view mode_id(CompatibilityBridgeMode mode);
// Exactly "auto", "on" or "off".
std::optional<CompatibilityBridgeMode> mode_from_id(std::string_view id);

struct LauncherPrefsFile {
  std::optional<std::string> terminal;  // a terminal id as stored, not checked
  std::optional<CompatibilityBridgeMode> compatibility_bridge;
  bool operator==(const LauncherPrefsFile&) const = default;
};

// The record from the `launcher` value: an object, or the two-element array
// (terminal, mode). Throws common::Error with the reader's reason.
LauncherPrefsFile read_launcher_prefs(const common::Json& launcher);
// "terminal" then "compatibility_bridge", each only when set.
common::Json write_launcher_prefs(const LauncherPrefsFile& prefs);

// The fourteen choices in their order.
std::span<const TerminalChoice> all_choices();
// The choice with exactly this canonical id (no trimming, no aliases).
std::optional<TerminalChoice> from_id(std::string_view id);
std::string_view label(TerminalChoice choice);
// One of the eight Linux choices.
bool supported_here(TerminalChoice choice);
// Whether a regular file of that name with an execute bit is on PATH; looked
// up afresh at every call.
bool command_in_path(std::string_view name);
bool is_installed(TerminalChoice choice);

// Never fails: an unreadable member logs "[launcher] settings.json launcher
// prefs parse error: ..." and gives the empty record.
LauncherPrefsFile prefs_from_settings(const common::Json& settings);
// The same over settings.json; an unreadable file is the empty record.
LauncherPrefsFile read_prefs_file();
// The stored terminal when it is a Linux choice that is installed, else
// "system-terminal". The stored value is never changed here.
TerminalChoice read_preference();

// Each is one locked update of settings.json; throws common::Error with the
// store's text. Writing one member normalises the other (an unreadable one
// is removed).
void write_preference(TerminalChoice choice);
void write_compatibility_bridge_preference(CompatibilityBridgeMode mode);
// The edit both writers make inside the update.
void update_prefs_in_settings(common::Json& settings, const std::function<void(LauncherPrefsFile&)>& change);
// Copies `key` of `source` into `target` (in its place, or at the end), or
// removes it from `target` when `source` has none.
void merge_pref_field(common::Json& target, const common::Json& source, std::string_view key);

// The canonical existing directory. Throws "workspace does not exist: <path>"
// over the system error, or "workspace is not a directory: <canonical path>".
std::filesystem::path canonical_workspace_path(const std::filesystem::path& path);

// The window's setters: the refusal texts of their own, or the store's.
// Neither sends a notice; the caller of the mode setter does.
void set_terminal(std::string_view terminal_id);
void set_compatibility_bridge(std::string_view mode);

}  // namespace hollowmere_desktop::profiles::terminal
