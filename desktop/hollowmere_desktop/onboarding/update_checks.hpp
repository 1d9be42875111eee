#pragma once

// Whether newer versions of the agents and catalog plug-ins are published:
// the agents' registry (npm or Homebrew) against the version the chosen
// executable reported, and the version at a catalog plug-in's pinned revision
// (its package.json, else plugin.json, on GitHub's raw-file service) against
// the installed copy. Rows are installer item reports; nothing is installed,
// stored or cached.

#include "common/json.hpp"
#include "common/resources/plugins.hpp"
#include "hollowmere_desktop/dadudari/plan.hpp"
#include "hollowmere_desktop/dadudari/report.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::http::client {
class Client;
}

namespace hollowmere_desktop::onboarding {

// Where the checks look and how long they wait. The program uses the
// defaults; the test probe points them at loopback stand-ins.
struct UpdateCheckSettings {
  // GitHub's raw-file service, put in place of
  // "https://raw.githubusercontent.com" in a pinned file's address.
  std::string raw_file_base = "https://raw.githubusercontent.com";
  // One agent's lookup, and the npm request's and brew's own limits.
  std::chrono::milliseconds agent_lookup_limit{30000};
  // Each request for a plug-in's metadata.
  std::chrono::milliseconds plugin_request_limit{8000};
};
void set_update_check_settings(UpdateCheckSettings settings);
UpdateCheckSettings update_check_settings();

// ---- the version rules ----

// The first word (letters, digits, "." and "-") that, without its leading
// "v"s, reads as <digits>.<digits or empty>.<digit...>; the whole word after
// the "v"s.
std::optional<std::string> extract_semver(std::string_view text);
// "@scope/tool@2.1.0" gives "@scope/tool"; "tool@next" gives "tool".
std::string npm_package_name(std::string_view spec);
// "@scope/tool@2.1.0" gives "2.1.0"; none without a non-empty version.
std::optional<std::string> requested_package_version(std::string_view spec);

// ---- plug-ins ----

// The version at the entry's pinned revision: package.json's, else (404 or
// no version) plugin.json's. None when no address can be formed. Throws
// "build plugin metadata client", "fetch plugin metadata <url>", "plugin
// metadata status <url>" or "parse plugin metadata <url>".
boost::asio::awaitable<std::optional<std::string>> github_plugin_version(common::resources::PluginDef plugin);
// The trimmed, non-empty "version" text of the JSON document at `url`; none
// for a 404. Each request within the plug-in request limit.
boost::asio::awaitable<std::optional<std::string>> github_json_version(
    std::shared_ptr<server::http::client::Client> client, std::string url);

// "channels.plugins.<id>" row, or none for an id the catalog lacks.
boost::asio::awaitable<std::optional<dadudari::DadudariItemReport>> plugin_update_report(std::string plugin_id);
// The rows of `plugin_ids`, checked at once, in the order they finish.
// Throws the first failed check's error.
boost::asio::awaitable<std::vector<dadudari::DadudariItemReport>> check_plugin_updates(
    std::vector<std::string> plugin_ids);

// ---- agents ----

// What a finished child left: its exit and both streams.
struct CommandOutput {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};
// Runs `program` with `args`, killed when `limit` passes ("version check
// timed out") or the caller stops waiting. Throws the start error's text.
boost::asio::awaitable<CommandOutput> command_output_with_timeout(std::string program, std::vector<std::string> args,
                                                                  std::chrono::milliseconds limit);

// dist-tags.latest of the package's abbreviated document, or the version the
// spec pins (no request). The registry is the one installs use, else the
// mirror for `source` "cn", else the public registry. Throws "build npm
// metadata client", "fetch npm package metadata", "npm package metadata
// status" or "parse npm package metadata".
boost::asio::awaitable<std::optional<std::string>> npm_latest_version(std::string package, std::string source);
// brew's cask or formula version for the agent's Homebrew upgrade command.
boost::asio::awaitable<std::optional<std::string>> homebrew_latest_version(std::string agent_id, std::string source);
// The npm package of the agent's source, else Homebrew for its two sources,
// else none.
boost::asio::awaitable<std::optional<std::string>> latest_version_for_agent_source(std::string agent_id,
                                                                                   std::string source,
                                                                                   dadudari::DadudariChoices choices);

// "agents.<id>.cli" row of an installed catalog agent; none otherwise.
boost::asio::awaitable<std::optional<dadudari::DadudariItemReport>> agent_update_report(
    std::string agent_id, dadudari::DadudariChoices choices);
// The rows of `agent_ids`, checked at once, in the order they finish.
boost::asio::awaitable<std::vector<dadudari::DadudariItemReport>> check_agent_updates(
    std::vector<std::string> agent_ids, dadudari::DadudariChoices choices);

// ---- agent install scan ----

// One row per chosen agent, in the order of `choices.agents`: the
// installer's scan for agents with a manifest item, else one made from the
// agent's availability. Throws "parsing dadudari/settings.toml".
boost::asio::awaitable<std::vector<dadudari::DadudariItemReport>> scan_agent_install_status(
    dadudari::DadudariChoices choices);

}  // namespace hollowmere_desktop::onboarding
