/*
 * Reads, checks and rewrites the launcher preferences in settings.json, and tells which terminals
 * can be used on this machine. A read goes from the file's text to a node tree, then to Json, then
 * to a LauncherPrefsFile; the strict readers throw, and prefs_from_settings and read_prefs_file
 * turn that into an empty record. A write goes through update_prefs_in_settings inside
 * mutate_settings_json, so it starts from the settings handed to that call and not from an earlier
 * read. The setters finish their checks before they write.
 */
#include "hollowmere_desktop/profiles/terminal.hpp"

#include "common/config/store.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "hm_launcher/terminal_config.hpp"
#include "hm_launcher/workspace.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace hollowmere_desktop::profiles::terminal {
namespace {

using common::Json;
using hm_launcher::TerminalChoice;

auto terminal_logger() { return common::logging::get("hollowmere_desktop"); }

// from_id searches this table, so a choice left out of it could not be read back from its stored
// id. all_choices hands out a view of it, which stays valid because the array has static storage.
constexpr std::array<TerminalChoice, 14> kChoices{
    TerminalChoice::Terminal,
    TerminalChoice::Iterm2,
    TerminalChoice::PowerShell,
    TerminalChoice::PowerShell7,
    TerminalChoice::WindowsTerminalPowerShell,
    TerminalChoice::WindowsTerminalPowerShell7,
    TerminalChoice::SystemTerminal,
    TerminalChoice::GnomeTerminal,
    TerminalChoice::Konsole,
    TerminalChoice::Xfce4Terminal,
    TerminalChoice::Xterm,
    TerminalChoice::Kitty,
    TerminalChoice::Alacritty,
    TerminalChoice::Wezterm,
};

// Indexed by the enum's value, so the order has to match CompatibilityBridgeMode: Auto is 0, On is
// 1, Off is 2. Changing the order on one side alone would give stored modes another meaning.
constexpr std::array<std::string_view, 3> kModeIds{"auto", "on", "off"};

// Null is not accepted here; read_launcher_prefs filters it out first. An object with an unknown
// key, such as {"fast": null}, falls through to the type error at the end.
CompatibilityBridgeMode read_mode(const Json& value) {
  if (value.is_string()) {
    if (auto mode = mode_from_id(value.get_ref<const std::string&>())) return *mode;
    throw common::Error(
        fmt::format("unknown variant `{}`, expected one of `auto`, `on`, `off`", value.get_ref<const std::string&>()));
  }
  // The externally tagged form of a unit value: {"auto": null}.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    if (auto mode = mode_from_id(value.begin().key())) return *mode;
  throw common::Error(fmt::format("invalid type: {}, expected one of `auto`, `on`, `off`", value.type_name()));
}

// Text that names no known terminal passes, so an update of the other member writes it back
// unchanged.
std::optional<std::string> read_terminal(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw common::Error(fmt::format("invalid type: {}, expected a string", value.type_name()));
  return value.get<std::string>();
}

using common::json_text::Node;

// The "launcher" value the settings view reads: of repeated ones, the last.
const Node* launcher_member(const Node& document) {
  if (document.kind != Node::Kind::Object) return nullptr;
  const Node* found = nullptr;
  // No early exit: a later member replaces an earlier one, which matches what to_json keeps. The
  // result points into the document, which has to outlive it.
  for (const auto& member : document.members)
    if (member.key == "launcher") found = &member.value;
  return found;
}

// Gives the first of the two keys that occurs twice, trying "terminal" first; other members may
// repeat. With "terminal" given as "kitty" and then "xterm", the result is "terminal" and the
// whole record is refused.
std::optional<std::string> repeated_pref_member(const Node& launcher) {
  if (launcher.kind != Node::Kind::Object) return std::nullopt;
  for (std::string_view key : {"terminal", "compatibility_bridge"}) {
    int seen = 0;
    for (const auto& member : launcher.members)
      if (member.key == key && ++seen == 2) return std::string(key);
  }
  return std::nullopt;
}

}  // namespace

std::string_view mode_id(CompatibilityBridgeMode mode) { return kModeIds[static_cast<std::size_t>(mode)]; }

std::optional<CompatibilityBridgeMode> mode_from_id(std::string_view id) {
  // The position found is the enum's value: "on" is at 1, which is On.
  for (std::size_t i = 0; i < kModeIds.size(); ++i)
    if (kModeIds[i] == id) return static_cast<CompatibilityBridgeMode>(i);
  return std::nullopt;
}

// One bad member fails the whole record: {"terminal": "kitty", "compatibility_bridge": "fast"}
// throws, and the terminal is lost with it. Members with other names are ignored.
LauncherPrefsFile read_launcher_prefs(const Json& launcher) {
  LauncherPrefsFile out;
  // Both elements have to be there, with null for one that is not set: ["kitty", null] sets the
  // terminal only.
  if (launcher.is_array()) {
    if (launcher.size() != 2)
      throw common::Error(
          fmt::format("invalid length {}, expected a struct LauncherPrefsFile with 2 elements", launcher.size()));
    out.terminal = read_terminal(launcher[0]);
    if (!launcher[1].is_null()) out.compatibility_bridge = read_mode(launcher[1]);
    return out;
  }
  if (!launcher.is_object())
    throw common::Error(fmt::format("invalid type: {}, expected struct LauncherPrefsFile", launcher.type_name()));
  if (auto it = launcher.find("terminal"); it != launcher.end()) out.terminal = read_terminal(*it);
  if (auto it = launcher.find("compatibility_bridge"); it != launcher.end() && !it->is_null())
    out.compatibility_bridge = read_mode(*it);
  return out;
}

// A value that is not set is left out rather than written as null, because merge_pref_field takes
// absence as the order to remove the member.
Json write_launcher_prefs(const LauncherPrefsFile& prefs) {
  Json out = Json::object();
  if (prefs.terminal) out["terminal"] = *prefs.terminal;
  if (prefs.compatibility_bridge) out["compatibility_bridge"] = std::string(mode_id(*prefs.compatibility_bridge));
  return out;
}

std::span<const TerminalChoice> all_choices() { return kChoices; }

std::optional<TerminalChoice> from_id(std::string_view id) {
  for (TerminalChoice choice : kChoices)
    if (hm_launcher::terminal_id(choice) == id) return choice;
  return std::nullopt;
}

std::string_view label(TerminalChoice choice) {
  switch (choice) {
    case TerminalChoice::Terminal:
      return "Terminal.app";
    case TerminalChoice::Iterm2:
      return "iTerm2";
    case TerminalChoice::PowerShell:
      return "PowerShell";
    case TerminalChoice::PowerShell7:
      return "PowerShell 7";
    case TerminalChoice::WindowsTerminalPowerShell:
      return "Windows Terminal / PowerShell";
    case TerminalChoice::WindowsTerminalPowerShell7:
      return "Windows Terminal / PowerShell 7";
    case TerminalChoice::SystemTerminal:
      return "System terminal";
    case TerminalChoice::GnomeTerminal:
      return "GNOME Terminal";
    case TerminalChoice::Konsole:
      return "Konsole";
    case TerminalChoice::Xfce4Terminal:
      return "XFCE Terminal";
    case TerminalChoice::Xterm:
      return "xterm";
    case TerminalChoice::Kitty:
      return "Kitty";
    case TerminalChoice::Alacritty:
      return "Alacritty";
    case TerminalChoice::Wezterm:
      return "WezTerm";
  }
  return "";
}

bool supported_here(TerminalChoice choice) { return !hm_launcher::terminal_is_foreign(choice); }

bool command_in_path(std::string_view name) { return hm_launcher::terminal_config::command_in_path(name); }

bool is_installed(TerminalChoice choice) {
  // Comes first so that a foreign choice's id is never looked up on PATH.
  if (!supported_here(choice)) return false;
  if (choice == TerminalChoice::SystemTerminal) return hm_launcher::terminal_config::system_terminal_available();
  // Each other Linux choice is the program of its own id.
  return command_in_path(hm_launcher::terminal_id(choice));
}

// Settings without a launcher member are ordinary and give the empty record without a log line;
// only a member that is there and cannot be read is logged.
LauncherPrefsFile prefs_from_settings(const Json& settings) {
  if (!settings.is_object()) return {};
  const auto launcher = settings.find("launcher");
  if (launcher == settings.end()) return {};
  try {
    return read_launcher_prefs(*launcher);
  } catch (const std::exception& e) {
    terminal_logger()->warn("[launcher] settings.json launcher prefs parse error: {}", e.what());
    return {};
  }
}

LauncherPrefsFile read_prefs_file() {
  // Declared outside the try block because the launcher pointer and the conversion below still use
  // the tree.
  common::json_text::Node document;
  try {
    const auto text = common::config::detail::read_text_if_exists(common::config::settings_path());
    if (!text) return {};
    document = common::json_text::parse(*text);
  } catch (const std::exception&) {
    return {};
  }
  // The parsed document keeps only the last of a repeated member, so the
  // record's own members are counted in the text's tree.
  if (const auto* launcher = launcher_member(document))
    if (auto repeated = repeated_pref_member(*launcher)) {
      terminal_logger()->warn("[launcher] settings.json launcher prefs parse error: duplicate field `{}`", *repeated);
      return {};
    }
  return prefs_from_settings(common::json_text::to_json(document));
}

// An unset, unknown or uninstalled terminal falls back for this call only, so one that is
// installed again later is used again. The fallback itself is not checked for being available.
TerminalChoice read_preference() {
  const auto stored = read_prefs_file().terminal;
  if (stored)
    if (auto choice = from_id(*stored); choice && supported_here(*choice) && is_installed(*choice)) return *choice;
  return TerminalChoice::SystemTerminal;
}

// The member is set or erased by name, so the target has to be an object; update_prefs_in_settings
// makes it one first.
void merge_pref_field(Json& target, const Json& source, std::string_view key) {
  const std::string name(key);
  if (auto it = source.find(name); it != source.end()) {
    target[name] = *it;
  } else {
    target.erase(name);
  }
}

// Both members are written back whichever one changed. With {"terminal": 7,
// "compatibility_bridge": "on"} the read fails on the 7, so setting the mode to off removes the
// terminal and leaves "off".
void update_prefs_in_settings(Json& settings, const std::function<void(LauncherPrefsFile&)>& change) {
  LauncherPrefsFile prefs = prefs_from_settings(settings);
  change(prefs);
  const Json record = write_launcher_prefs(prefs);
  Json& launcher = settings["launcher"];
  // The old value was read into the record above, so replacing the array form here loses nothing:
  // ["kitty", "on"] becomes an object with the same two settings. An object is kept, and its other
  // members with it.
  if (!launcher.is_object()) launcher = Json::object();
  merge_pref_field(launcher, record, "terminal");
  merge_pref_field(launcher, record, "compatibility_bridge");
}

// Does not ask whether the choice is installed; set_terminal does that before it calls this.
void write_preference(TerminalChoice choice) {
  common::config::mutate_settings_json([&](Json& settings) {
    update_prefs_in_settings(settings,
                             [&](LauncherPrefsFile& prefs) { prefs.terminal = hm_launcher::terminal_id(choice); });
  });
}

void write_compatibility_bridge_preference(CompatibilityBridgeMode mode) {
  common::config::mutate_settings_json([&](Json& settings) {
    update_prefs_in_settings(settings, [&](LauncherPrefsFile& prefs) { prefs.compatibility_bridge = mode; });
  });
}

std::filesystem::path canonical_workspace_path(const std::filesystem::path& path) {
  return hm_launcher::workspace::canonical_workspace_path(path);
}

// The checks go from unknown to unsupported to not installed, so the message names the first
// reason that applies, and a refusal leaves the settings untouched.
void set_terminal(std::string_view terminal_id) {
  const auto choice = from_id(terminal_id);
  if (!choice) throw common::Error(fmt::format("unknown terminal: '{}'", terminal_id));
  if (!supported_here(*choice))
    throw common::Error(fmt::format("terminal '{}' is not supported on this platform", terminal_id));
  if (!is_installed(*choice)) throw common::Error(fmt::format("terminal '{}' is not installed", terminal_id));
  write_preference(*choice);
}

void set_compatibility_bridge(std::string_view mode) {
  const auto parsed = mode_from_id(mode);
  if (!parsed) throw common::Error(fmt::format("unknown compatibility bridge mode: '{}'", mode));
  write_compatibility_bridge_preference(*parsed);
}

}  // namespace hollowmere_desktop::profiles::terminal
