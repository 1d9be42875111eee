#include "hm_launcher/terminal_config.hpp"

#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/error.hpp"
#include "hm_launcher/executable.hpp"
#include "hm_launcher/paths.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace hm_launcher::terminal_config {
namespace {

// The programs of the automatic order, in it.
constexpr std::array<std::string_view, 9> kSystemTerminalPrograms{"xdg-terminal-exec",
                                                                  "x-terminal-emulator",
                                                                  "gnome-terminal",
                                                                  "konsole",
                                                                  "xfce4-terminal",
                                                                  "kitty",
                                                                  "alacritty",
                                                                  "wezterm",
                                                                  "xterm"};

constexpr std::array kSpecificTerminals{
    TerminalChoice::GnomeTerminal, TerminalChoice::Konsole,   TerminalChoice::Xfce4Terminal, TerminalChoice::Xterm,
    TerminalChoice::Kitty,         TerminalChoice::Alacritty, TerminalChoice::Wezterm};

[[noreturn]] void refuse_foreign(std::string_view where, TerminalChoice choice) {
  throw common::Error(fmt::format("{} terminal '{}' is not supported on this platform", where, terminal_id(choice)));
}

// The stored value, when "launcher" is an object holding "terminal".
const common::Json* stored_terminal(const common::Json& root) {
  if (!root.is_object()) return nullptr;
  auto launcher = root.find("launcher");
  if (launcher == root.end() || !launcher->is_object()) return nullptr;
  auto terminal = launcher->find("terminal");
  return terminal == launcher->end() ? nullptr : &*terminal;
}

}  // namespace

TerminalChoice terminal_from_config_value(const common::Json& value, const fs::path& settings_path) {
  std::string where = paths::display(settings_path);
  if (!value.is_string())
    throw common::Error(fmt::format("settings config {} launcher.terminal must be a string", where));
  const auto& text = value.get_ref<const std::string&>();
  auto choice = terminal_from_id(text);
  if (!choice) throw common::Error(fmt::format("settings config {} has unknown launcher.terminal '{}'", where, text));
  if (terminal_is_foreign(*choice)) refuse_foreign("settings config " + where, *choice);
  return *choice;
}

bool command_in_path(std::string_view name) { return executable::find_program_in_path(name).has_value(); }

bool iterm2_installed() {
  fs::path home = common::config::home_dir() / "Applications";
  std::error_code ec;
  for (const fs::path& app : {fs::path("/Applications/iTerm.app"), fs::path("/Applications/iTerm 2.app"),
                              home / "iTerm.app", home / "iTerm 2.app"})
    if (fs::exists(app, ec)) return true;
  return false;
}

bool system_terminal_available() {
  for (auto program : kSystemTerminalPrograms)
    if (command_in_path(program)) return true;
  return false;
}

TerminalChoice detect_default_terminal() {
  if (system_terminal_available()) return TerminalChoice::SystemTerminal;
  for (auto choice : kSpecificTerminals)
    if (command_in_path(terminal_id(choice))) return choice;
  return TerminalChoice::SystemTerminal;
}

common::Json& launcher_config_mut(common::Json& root) {
  common::Json& launcher = root["launcher"];
  if (!launcher.is_object()) launcher = common::Json::object();
  return launcher;
}

TerminalChoice read_or_initialize_terminal(common::Json& root, TerminalChoice detected, const fs::path& settings_path) {
  if (const auto* stored = stored_terminal(root)) return terminal_from_config_value(*stored, settings_path);
  launcher_config_mut(root)["terminal"] = std::string(terminal_id(detected));
  return detected;
}

TerminalChoice resolve_terminal_choice(std::optional<TerminalChoice> explicit_choice, Persist persist) {
  if (explicit_choice) {
    if (terminal_is_foreign(*explicit_choice)) refuse_foreign("launch profile", *explicit_choice);
    return *explicit_choice;
  }
  fs::path settings = common::config::settings_path();
  common::Json document = common::config::read_settings_json();
  if (const auto* stored = stored_terminal(document)) return terminal_from_config_value(*stored, settings);

  TerminalChoice detected = detect_default_terminal();
  if (persist == Persist::No) return detected;
  return common::config::mutate_settings_json(
      [&](common::Json& root) { return read_or_initialize_terminal(root, detected, settings); });
}

}  // namespace hm_launcher::terminal_config
