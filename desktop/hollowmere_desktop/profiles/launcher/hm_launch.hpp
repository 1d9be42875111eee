#pragma once

// Starting hm-launch for one launch: the plan and who asked for it written
// as a launch profile file (it holds the agent's keys, so it lies in
// hm-launch's private folder, owner-only), hm-launch started on it, its
// standard error read and its exit awaited for a while so that a launch that
// fails is reported with hm-launch's own message. The file goes when
// hm-launch has exited, or when the program ends.

#include "hm_launcher/terminal_choice.hpp"
#include "hollowmere_desktop/profiles/launcher/plan.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hollowmere_desktop::profiles::launcher::hm_launch {

inline constexpr std::string_view kLauncherProgram = "hm-launch";
inline constexpr std::string_view kLauncherOverrideVar = "HOLLOWMERE_HM_LAUNCH_BIN";
// hm-launch ends half a second after its terminal started; one that takes
// longer is left running and watched by a task of its own.
inline constexpr std::chrono::seconds kExitWait{15};
// What is kept of hm-launch's standard error.
inline constexpr std::size_t kStderrLimit = 16 * 1024;

struct LaunchContext {
  std::string agent;  // the launch target as given
  std::optional<std::string> profile_id;
  std::optional<std::string> launch_target;
  std::optional<std::string> session_id;

  static LaunchContext profile(const ProfileDef& profile, std::string_view target, std::optional<std::string> session);
  static LaunchContext direct(std::string_view target, std::optional<std::string> session);
};

// The launch profile record as one line of compact JSON, its sixteen members
// in hm-launch's order. Throws "serialize hm-launch profile" (a path that is
// not UTF-8).
std::string profile_text(const LaunchPlan& plan, const LaunchContext& context, hm_launcher::TerminalChoice terminal);

// Writes the text as "profile-<uuid>.json" in `dir`: created exclusively,
// 0600, no link followed. Throws "write <path>"; a file it created is removed.
std::filesystem::path write_profile_file(const std::filesystem::path& dir, std::string_view text);

// Starts a task in the owner's group; false when the owner no longer takes
// tasks (its exit began).
using KeepWatching = std::function<bool(boost::asio::awaitable<void>)>;

// The text hm-launch's error report leads with ("hm-launch: <message>"),
// without its causes; empty when it printed nothing.
std::string launcher_message(std::string_view stderr_text);

// Writes the file, starts hm-launch and awaits its exit for at most
// kExitWait. Throws common::Error: "create <dir>", "serialize hm-launch
// profile", "write <file>", the finder's errors, "invoke hm-launch at
// <path>", or hm-launch's own message when it exits unsuccessfully. Every
// failure leaves no file behind.
boost::asio::awaitable<void> spawn(LaunchPlan plan, LaunchContext context, KeepWatching keep_watching);

}  // namespace hollowmere_desktop::profiles::launcher::hm_launch
