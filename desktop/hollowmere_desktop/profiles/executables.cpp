/*
 * Lists the known copies of an agent's program, stores which one the user wants, looks up the
 * newest published version and runs updates. Each command body takes its arguments out of the JSON
 * and hands a task to answered, whose Answer it returns. Inside the tasks, catalog_agent turns the
 * given name into the catalog id, and candidate_at turns a typed path into a candidate whose
 * source decides the package or command to use. The tasks share the stored preferences and the
 * detection file, so a change made by one command shows in the next.
 */
#include "hollowmere_desktop/profiles/executables.hpp"

#include "common/agent/install.hpp"
#include "common/agent_detection/availability.hpp"
#include "common/agent_detection/discovery.hpp"
#include "common/agent_detection/resolve.hpp"
#include "common/agent_detection/scan.hpp"
#include "common/agent_detection/sources.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/install_callbacks.hpp"
#include "common/logging.hpp"
#include "common/process/env.hpp"
#include "common/process/run.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/desktop_detection.hpp"
#include "hollowmere_desktop/profiles/command_answer.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

namespace hollowmere_desktop::profiles::executables {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace detection = common::agent_detection;
namespace availability = common::agent_availability;
using commands::Answer;
using common::Json;
using common::agent_state::AgentExecutablePreference;

// Accepts an alias, so callers go on with the returned id and not the given text; otherwise
// preferences and detections could be looked up under two names.
const common::resources::AgentDef& catalog_agent(const std::string& given) {
  const auto* agent = common::resources::agent_by_alias(given);
  if (!agent) throw common::Error(fmt::format("unknown agent: '{}'", given));
  return *agent;
}

// Identifies a copy by its real file where known, so two links to one program count as the same
// copy. Without a real path the listed path has to do.
std::string candidate_key(const AgentCandidate& candidate) { return candidate.realpath.value_or(candidate.path); }

// An absent key and an explicit null mean the same to the callers: no value given.
std::optional<std::string> optional_text(const Json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || found->is_null()) return std::nullopt;
  return found->get<std::string>();
}

std::string trimmed(std::string_view text) { return std::string(common::unicode::trim(text)); }

// The error_code form makes a path that cannot be examined give false instead of throwing. A link
// to a regular file passes, because the check follows links.
bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The detected candidate of a path for the agent, from the detection file.
std::optional<AgentCandidate> detected_candidate(const std::string& agent_id, const fs::path& path) {
  // No detection file, an agent not listed in it and a path without a match all give null, which
  // candidate_at takes as the sign to build a manual candidate.
  const auto file = detection::read_detected_agents();
  if (!file) return std::nullopt;
  const auto found = file->agents.find(agent_id);
  if (found == file->agents.end()) return std::nullopt;
  return detection::candidate_for_path(found->second, path);
}

// The typed path trimmed, refused unless it is a file, with its candidate:
// the detected one (from `known`, else the detection file), else a manual
// one with its probed version.
struct PathCandidate {
  std::string path;
  AgentCandidate candidate;
};

// The parameters are taken by value because the coroutine keeps using them after it suspends, when
// a caller's temporaries may be gone.
asio::awaitable<PathCandidate> candidate_at(std::string id, std::string given,
                                            std::optional<detection::AgentDetection> known) {
  auto check = [id, given, known] {
    std::pair<std::string, std::optional<AgentCandidate>> out{trimmed(given), std::nullopt};
    // Checked before the lookup, so a path the detection file still lists is refused once its file
    // has been deleted.
    if (!is_regular_file(out.first)) throw common::Error("executable path is not a file: " + out.first);
    // A caller that has just scanned passes its result in `known`, which is used even if it has no
    // match; the file is not consulted then.
    out.second = known ? detection::candidate_for_path(*known, out.first) : detected_candidate(id, out.first);
    return out;
  };
  auto pending = common::blocking::run(std::move(check));
  auto [path, detected] = co_await std::move(pending);
  // A detected copy is returned without starting the version probe, which only a manual candidate
  // needs.
  if (detected) co_return PathCandidate{path, *detected};
  auto probing = detection::manual_candidate_with_version(id, path);
  AgentCandidate manual = co_await std::move(probing);
  co_return PathCandidate{path, std::move(manual)};
}

// With scan set the agent is looked for afresh; without it the lookup is limited to cached
// results.
asio::awaitable<Json> resolution(std::string given, bool scan) {
  const auto& agent = catalog_agent(given);
  const std::string id = agent.id;
  const std::string mode = detection::settings_toolchain_mode();
  auto resolving = availability::resolve_agent_availability(
      id, mode, scan ? availability::AgentScanPolicy::Rescan : availability::AgentScanPolicy::CacheOnly, false, scan);
  const availability::AgentAvailability found = co_await std::move(resolving);
  // Read from the preferences separately from the lookup above, so configuredPath does not depend
  // on whether that found a configured candidate.
  auto configured_path = [id] {
    const auto path = common::agent_state::resolve_agent_executable_path(common::agent_state::read_prefs(), id);
    return path ? Json(common::unicode::from_utf8_lossy(path->native())) : Json(nullptr);
  };
  auto pending_configured_path = common::blocking::run(std::move(configured_path));
  Json configured = co_await std::move(pending_configured_path);
  // The configured copy goes in first because the dedupe keeps the first of equals; in the other
  // order its detected twin would replace it.
  std::vector<AgentCandidate> listed;
  if (found.configured) listed.push_back(*found.configured);
  listed.insert(listed.end(), found.detection.candidates.begin(), found.detection.candidates.end());
  // Compared by key and not by path, so the chosen copy is marked even when the list holds it
  // under another link. With nothing selected, no entry is marked.
  const std::optional<std::string> selected_key =
      found.selected ? std::optional<std::string>(candidate_key(*found.selected)) : std::nullopt;
  Json candidates = Json::array();
  for (const auto& candidate : dedupe_agent_candidates(listed))
    candidates.push_back(candidate_view(id, candidate, selected_key && candidate_key(candidate) == *selected_key));
  co_return Json{{"agentId", id},
                 {"configuredPath", std::move(configured)},
                 {"selected", found.selected ? candidate_view(id, *found.selected, true) : Json(nullptr)},
                 {"candidates", std::move(candidates)}};
}

// Stores one of three things: a direct-only preference, a preference built from a candidate, or,
// when no path is given, an empty one.
asio::awaitable<Json> set_path(std::string given, std::optional<std::string> typed, std::optional<std::string> label) {
  const auto& agent = catalog_agent(given);
  const std::string id = agent.id;
  std::optional<AgentExecutablePreference> preference;
  // Direct-only agents skip candidate_at, so there is neither a candidate lookup nor a version
  // probe; the label is used on this branch alone.
  if (typed && agent.direct_only) {
    auto build = [id, path = trimmed(*typed), label] {
      if (!is_regular_file(path)) throw common::Error("agent path is not a valid executable file: " + path);
      return direct_only_executable_preference(id, path, label);
    };
    auto pending_build = common::blocking::run(std::move(build));
    preference = co_await std::move(pending_build);
  } else if (typed) {
    auto finding = candidate_at(id, *typed, std::nullopt);
    const PathCandidate found = co_await std::move(finding);
    preference = detection::executable_preference_from_candidate_path(found.candidate, found.path);
  }
  // Reached only after the path has passed its checks, so a refused path leaves the stored
  // preference as it was.
  auto write = [id, preference] {
    common::agent_state::write_agent_executable(id, preference);
    return true;
  };
  auto pending_write = common::blocking::run(std::move(write));
  co_await std::move(pending_write);
  co_return Json(nullptr);
}

// Answers for the copy at the typed path, whether or not it is the selected one.
asio::awaitable<Json> latest(std::string given, std::string typed) {
  const auto& agent = catalog_agent(given);
  const std::string id = agent.id;
  auto finding = candidate_at(id, typed, std::nullopt);
  const PathCandidate found = co_await std::move(finding);
  const AgentCandidate& candidate = found.candidate;
  auto looking = latest_version_for_candidate(id, candidate);
  const std::optional<std::string> newest = co_await std::move(looking);
  // Null is kept apart from false in the answer: it says that no comparison could be made, not
  // that the copy is up to date.
  const auto available = detection::candidate_update_available(candidate, newest);
  co_return Json{{"path", common::unicode::from_utf8_lossy(found.path)},
                 {"latestVersion", newest ? Json(*newest) : Json(nullptr)},
                 {"updateAvailable", available ? Json(*available) : Json(nullptr)}};
}

// Looks at the error stream first and at normal output only if that is blank. With "\nE404\n" on
// the error stream and "done" on the output the result is "E404"; if both are blank, the fixed
// text is used.
std::string first_nonblank_line(const common::process::run::Captured& run) {
  for (const std::string* stream : {&run.err, &run.out}) {
    auto lines = detection::nonblank_lines(*stream);
    if (!lines.empty()) return lines.front();
  }
  return "agent update failed";
}

// Picks the copy, finds the shell command for its source, runs it and scans again. A failing
// command throws before the second scan.
asio::awaitable<Json> update(std::string given, std::optional<std::string> typed) {
  const auto& agent = catalog_agent(given);
  const std::string id = agent.id;
  const std::string mode = detection::settings_toolchain_mode();
  // Scans first, because the command depends on the source of the copy installed now, which an
  // older detection may have wrong.
  auto resolving =
      availability::resolve_agent_availability(id, mode, availability::AgentScanPolicy::Rescan, false, true);
  const availability::AgentAvailability found = co_await std::move(resolving);
  AgentCandidate candidate;
  if (!typed) {
    if (!found.selected) throw common::Error(fmt::format("no selected executable for '{}'", id));
    candidate = *found.selected;
  } else {
    // Passes the fresh detection along, so the typed path is matched against this scan.
    auto finding = candidate_at(id, *typed, found.detection);
    PathCandidate typed_candidate = co_await std::move(finding);
    candidate = std::move(typed_candidate.candidate);
  }
  // The source's upgrade command is preferred; its install command stands in where there is no
  // separate one. A source with neither cannot be updated from here.
  auto line = detection::source_command_template(id, candidate.source, "upgrade");
  if (!line) line = detection::source_command_template(id, candidate.source, "install");
  if (!line) throw common::Error("no update command for " + candidate.source_label);
  common::logging::get("hollowmere_desktop::profiles")->info("[launcher] updating {}: {}", id, *line);
  // An update that asks a question reads the end of its input at once, and
  // one that hangs goes with its whole group, as an install the user starts does.
  auto sh = common::process::env::command("sh");
  // The l flag makes it a login shell, which reads the user's profile, so tools that are on PATH
  // only through it can be found; c runs the line.
  sh.args({"-lc", *line}).set_stdin(common::process::spawn::Stdio::Null);
  auto running = common::process::run::streamed(std::move(sh), common::install_callbacks::ignore_progress,
                                                common::install_callbacks::never_cancel,
                                                common::agent::install::kInstallCommandLimit);
  const common::process::run::Captured run = co_await std::move(running);
  // A non-zero exit becomes an error carrying one line of the output, not all of it.
  if (!run.status.success()) throw common::Error(first_nonblank_line(run));
  try {
    // Refreshes the stored detection so that later lookups from the cache see the new version.
    auto rescan = detection::scan_agent_and_persist(id);
    co_await std::move(rescan);
  } catch (const boost::system::system_error& e) {
    // Cancellation has to travel on to whoever stopped the task; other scan errors are dropped.
    // This handler must stand before the general one, which would otherwise swallow the
    // cancellation too.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // The update itself went through; the next scan sees the new copy.
  }
  co_return Json(nullptr);
}

}  // namespace

// The latest version and the update flag are left null, because finding them means asking npm; the
// latest command gives them for one copy at a time.
Json candidate_view(std::string_view agent_id, const AgentCandidate& candidate, bool selected) {
  auto command = detection::source_command_template(agent_id, candidate.source, "upgrade");
  if (!command) command = detection::source_command_template(agent_id, candidate.source, "install");
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"path", candidate.path},
              {"realpath", optional(candidate.realpath)},
              {"version", optional(candidate.version)},
              {"latestVersion", nullptr},
              {"updateAvailable", nullptr},
              {"source", candidate.source},
              {"sourceLabel", candidate.source_label},
              {"rank", candidate.rank},
              {"selected", selected},
              {"updateCommand", optional(command)}};
}

// Keeps the first of each key and the order of the rest. If /home/u/bin/x links to /opt/x and both
// are listed in that order with their real paths, only /home/u/bin/x stays.
std::vector<AgentCandidate> dedupe_agent_candidates(const std::vector<AgentCandidate>& candidates) {
  std::set<std::string> seen;
  std::vector<AgentCandidate> out;
  for (const auto& candidate : candidates)
    if (seen.insert(candidate_key(candidate)).second) out.push_back(candidate);
  return out;
}

// Starts from a manual preference and refines its source in two steps; the later step, a match
// with the detected desktop app, overrides the earlier one.
AgentExecutablePreference direct_only_executable_preference(std::string_view agent_id, const fs::path& path,
                                                            const std::optional<std::string>& label) {
  std::error_code ec;
  // A path that cannot be resolved is no error here: the preference simply goes without a real
  // path.
  const fs::path real = fs::canonical(path, ec);
  AgentExecutablePreference preference = AgentExecutablePreference::manual(path);
  if (!ec) preference.realpath = real;
  const std::string text = trimmed(common::unicode::from_utf8_lossy(path.native()));
  // A text with "!" but no slash or backslash is an app id and not a path. "Foo!App" with label "
  // Foo " gets the label "Foo"; with a blank label, or as "C:\Foo!App", it stays manual.
  if (text.find_first_of("/\\") == std::string::npos && text.find('!') != std::string::npos && label &&
      !trimmed(*label).empty()) {
    preference.source = "windows_start_apps_manual";
    preference.source_label = trimmed(*label);
  }
  const auto file = desktop_detection::read_detected_desktop_apps();
  if (!file) return preference;
  const auto app = file->apps.find(std::string(agent_id));
  if (app == file->apps.end() || !app->second.entry) return preference;
  const auto& entry = *app->second.entry;
  std::error_code entry_ec;
  const fs::path entry_real = fs::canonical(entry.path, entry_ec);
  // Either the same spelling or the same real file is a match. Both resolutions must have
  // succeeded, since two failed ones leave empty paths that would compare equal.
  if (fs::path(entry.path) == path || (!ec && !entry_ec && entry_real == real)) {
    preference.source = entry.source;
    preference.source_label = entry.source_label;
  }
  return preference;
}

// Takes the first line that npm view prints for the version field; no output gives null instead of
// an error.
asio::awaitable<std::optional<std::string>> npm_latest_version(std::string package) {
  auto asking = detection::command_stdout_lines(kNpmViewLimit, "npm", {"view", package, "version"});
  const std::vector<std::string> lines = co_await std::move(asking);
  if (lines.empty()) co_return std::nullopt;
  co_return lines.front();
}

asio::awaitable<std::optional<std::string>> latest_version_for_candidate(std::string agent_id,
                                                                         AgentCandidate candidate) {
  // Homebrew does not exist on Linux; manual and app-bundled copies have no package.
  if (candidate.source == "homebrew_formula" || candidate.source == "homebrew_cask" ||
      candidate.source == "manual_path" || candidate.source == "app_bundled")
    co_return std::nullopt;
  // The package recorded with the candidate comes before the one derived from its source. With
  // neither there is nothing to ask npm about, and the version stays unknown.
  std::optional<std::string> package = candidate.package;
  if (!package) package = detection::source_package(agent_id, candidate.source);
  if (!package) co_return std::nullopt;
  auto asking = npm_latest_version(*package);
  std::optional<std::string> newest = co_await std::move(asking);
  co_return newest;
}

asio::awaitable<Answer> resolution_body(CommandHost&, Json args) {
  const auto scan = args.find("scan");
  // Only a true boolean asks for a scan; a missing, null or other value means the cached result.
  const bool rescan = scan != args.end() && scan->is_boolean() && scan->get<bool>();
  auto work = [agent = args["agentId"].get<std::string>(), rescan] { return resolution(agent, rescan); };
  auto running = answered(std::move(work));
  Answer answer = co_await std::move(running);
  co_return answer;
}

// A missing or null executablePath is valid here and stores an empty preference.
asio::awaitable<Answer> set_path_body(CommandHost& host, Json args) {
  auto work = [agent = args["agentId"].get<std::string>(), path = optional_text(args, "executablePath"),
               label = optional_text(args, "executableSourceLabel")] { return set_path(agent, path, label); };
  auto running = answered(std::move(work));
  Answer answer = co_await std::move(running);
  // Sent after the write has finished, so a listener that reads the preferences on this event
  // finds the new value; a failed command sends nothing.
  if (answer.ok) emit_launch_config_changed(host);
  co_return answer;
}

asio::awaitable<Answer> latest_body(CommandHost&, Json args) {
  // The path is required for this command, so it is read directly and not as optional text.
  auto work = [agent = args["agentId"].get<std::string>(), path = args["executablePath"].get<std::string>()] {
    return latest(agent, path);
  };
  auto running = answered(std::move(work));
  Answer answer = co_await std::move(running);
  co_return answer;
}

// Without executablePath the selected copy is updated. The values are copied into the task, so it
// holds nothing of args.
asio::awaitable<Answer> update_body(CommandHost&, Json args) {
  auto work = [agent = args["agentId"].get<std::string>(), path = optional_text(args, "executablePath")] {
    return update(agent, path);
  };
  auto running = answered(std::move(work));
  Answer answer = co_await std::move(running);
  co_return answer;
}

}  // namespace hollowmere_desktop::profiles::executables
