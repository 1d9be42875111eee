#pragma once

// The terminal a launch opens: the launch profile's choice, else the
// setting "launcher"."terminal" of settings.json, which the first launch
// without one writes from what is installed.

#include "common/json.hpp"
#include "hm_launcher/persist.hpp"
#include "hm_launcher/terminal_choice.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace hm_launcher::terminal_config {

// An explicit choice as it is (a foreign one refused: "launch profile
// terminal '{}' is not supported on this platform"); otherwise the stored
// setting, validated; otherwise the detected terminal, stored under the
// settings lock unless another process stored one first (whose value then
// wins). With Persist::No the detected terminal is used and nothing written.
TerminalChoice resolve_terminal_choice(std::optional<TerminalChoice> explicit_choice, Persist persist);

// A stored setting: a known spelling (a foreign one refused with "settings
// config {path} terminal '{}' is not supported on this platform"); "settings
// config {path} has unknown launcher.terminal '{}'"; "settings config {path}
// launcher.terminal must be a string".
TerminalChoice terminal_from_config_value(const common::Json& value, const std::filesystem::path& settings_path);

// The first available of system-terminal (any terminal program of the
// automatic order on PATH) and the specific terminals; system-terminal when
// none is.
TerminalChoice detect_default_terminal();

// Whether any terminal program of system-terminal's automatic order is on PATH.
bool system_terminal_available();
// Whether the program is an executable file on PATH.
bool command_in_path(std::string_view name);
// Whether iTerm is installed (macOS; not consulted on Linux).
bool iterm2_installed();

// The document's "launcher" object, added when missing and replaced when it
// is not an object.
common::Json& launcher_config_mut(common::Json& root);

// The step run on the locked, freshly read settings: a stored value wins
// (validated), else `detected` is set. Throws the validation error, which
// leaves the file unwritten.
TerminalChoice read_or_initialize_terminal(common::Json& root, TerminalChoice detected,
                                           const std::filesystem::path& settings_path);

}  // namespace hm_launcher::terminal_config
