#include "common/agent_detection/resolve.hpp"

#include "common/agent_detection/availability.hpp"
#include "common/agent_detection/discovery.hpp"
#include "common/agent_detection/scan.hpp"
#include "common/agent_detection/sources.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"

#include <algorithm>

namespace common::agent_detection {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent_state::AgentExecutablePreference;

namespace {

// The configured executable, when its file exists (links followed).
std::optional<AgentExecutablePreference> configured_preference(std::string_view agent_id) {
  auto preference = agent_state::resolve_agent_executable(agent_state::read_prefs(), agent_id);
  if (!preference) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(preference->path, ec)) return std::nullopt;
  return preference;
}

}  // namespace

bool is_managed_mode(std::string_view toolchain_mode) {
  std::string_view mode = unicode::trim(toolchain_mode);
  constexpr std::string_view kManaged = "managed";
  return mode.size() == kManaged.size() && std::equal(mode.begin(), mode.end(), kManaged.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

std::string settings_toolchain_mode() {
  return config::ensure_loaded()->toolchain_mode == config::ToolchainMode::Managed ? "managed" : "system";
}

std::optional<AgentCandidate> candidate_for_path(const AgentDetection& detection, const fs::path& path) {
  const std::string key = normalize_path_key(path);
  for (const AgentCandidate& candidate : detection.candidates) {
    if (candidate.realpath.value_or(candidate.path) == key) return candidate;
  }
  return std::nullopt;
}

std::optional<AgentCandidate> configured_candidate_from_detection(std::string_view agent_id, const fs::path& path) {
  auto detection = agent_availability::cached_detection(agent_id);
  if (!detection) return std::nullopt;
  return candidate_for_path(*detection, path);
}

AgentCandidate candidate_from_executable_preference(AgentExecutablePreference preference) {
  AgentCandidate candidate;
  candidate.path = path_text(preference.path);
  candidate.realpath = preference.realpath ? std::optional<std::string>(path_text(*preference.realpath))
                                           : canonicalize_to_string(preference.path);
  candidate.version = std::move(preference.version);
  candidate.source = std::move(preference.source);
  candidate.source_label = std::move(preference.source_label);
  candidate.package = std::move(preference.package);
  candidate.rank = preference.rank;
  candidate.is_user_default = true;
  return candidate;
}

AgentExecutablePreference executable_preference_from_candidate_path(const AgentCandidate& candidate,
                                                                    const fs::path& path) {
  AgentExecutablePreference preference;
  preference.path = path;
  if (candidate.realpath) preference.realpath = fs::path(*candidate.realpath);
  preference.version = candidate.version;
  preference.source = candidate.source;
  preference.source_label = candidate.source_label;
  preference.package = candidate.package;
  preference.rank = candidate.rank;
  return preference;
}

std::optional<AgentCandidate> configured_candidate(std::string_view agent_id) {
  auto preference = configured_preference(agent_id);
  if (!preference) return std::nullopt;
  if (auto stored = configured_candidate_from_detection(agent_id, preference->path)) return stored;
  return candidate_from_executable_preference(std::move(*preference));
}

asio::awaitable<std::optional<AgentCandidate>> configured_candidate_with_version(std::string agent_id) {
  auto preference = configured_preference(agent_id);
  if (!preference) co_return std::nullopt;
  if (auto stored = configured_candidate_from_detection(agent_id, preference->path)) co_return stored;
  AgentCandidate candidate = candidate_from_executable_preference(std::move(*preference));
  if (candidate.version) co_return candidate;
  std::optional<AgentCommandSpec> spec;
  try {
    spec = agent_command_spec(source_catalog(), agent_id);
  } catch (const Error&) {
    co_return std::nullopt;
  }
  candidate.version = co_await command_version(candidate.path, spec->version_arg);
  co_return candidate;
}

std::optional<AgentCandidate> usable_system_selection(const AgentDetection& detection) {
  if (detection.system_selected && system_choosable(*detection.system_selected)) return detection.system_selected;
  return std::nullopt;
}

std::optional<AgentCandidate> preferred_managed_candidate(std::string_view agent_id, const AgentDetection& detection,
                                                          std::string_view toolchain_mode) {
  if (is_managed_mode(toolchain_mode)) {
    if (!source_package(agent_id, "npm_global")) return std::nullopt;
    auto managed = std::find_if(detection.candidates.begin(), detection.candidates.end(),
                                [](const AgentCandidate& c) { return c.source == "npm_managed"; });
    if (managed == detection.candidates.end()) return std::nullopt;
    return *managed;
  }
  return usable_system_selection(detection);
}

std::optional<AgentCandidate> selected_candidate_for_mode(std::string_view agent_id, std::string_view toolchain_mode) {
  return agent_availability::resolve_cached_agent_availability(agent_id, toolchain_mode, false).selected;
}

std::optional<AgentCandidate> selected_candidate(std::string_view agent_id) {
  return selected_candidate_for_mode(agent_id, settings_toolchain_mode());
}

std::string resolve_agent_command_for_mode_strict(std::string_view agent_id, std::string_view command,
                                                  std::string_view toolchain_mode) {
  if (const resources::AgentDef* def = resources::agent_by_id(agent_id); def && def->direct_only) {
    return std::string(command);
  }
  auto selected = selected_candidate_for_mode(agent_id, toolchain_mode);
  if (!selected) {
    if (is_managed_mode(toolchain_mode)) throw Error(managed_agent_missing_message(agent_id));
    return std::string(command);
  }
  std::string executable = shell_command_word(selected->path);
  auto words = unicode::split_white_space(command);
  if (words.size() < 2) return executable;
  // Everything from the second word on, trailing white space included.
  return executable + " " + std::string(command.substr(static_cast<size_t>(words[1].data() - command.data())));
}

std::string resolve_agent_command_strict(std::string_view agent_id, std::string_view command) {
  return resolve_agent_command_for_mode_strict(agent_id, command, settings_toolchain_mode());
}

std::string managed_agent_missing_message(std::string_view agent_id) {
  const resources::AgentDef* def = resources::agent_by_id(agent_id);
  return (def ? def->display_name : std::string(agent_id)) +
         " is not installed in the Hollowmere managed toolchain. Install it with Dadudari, or switch Settings > "
         "General > Agent Toolchain to System to use a local installation.";
}

}  // namespace common::agent_detection
