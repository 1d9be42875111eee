#include "common/agent_detection/scan.hpp"

#include "common/blocking.hpp"
#include "common/cancellation.hpp"
#include "common/error.hpp"
#include "common/process/env.hpp"
#include "common/resources/agents.hpp"
#include "common/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace common::agent_detection {

namespace asio = boost::asio;
namespace fs = std::filesystem;

process::spawn::Command command_for_version_check(const std::string& program, const std::string& version_arg) {
  process::spawn::Command command = process::env::command(program);
  command.arg(version_arg);
  return command;
}

asio::awaitable<std::optional<std::string>> command_version(std::string program, std::string version_arg,
                                                            std::chrono::milliseconds limit) {
  const std::optional<CapturedOutput> captured =
      co_await run_captured(command_for_version_check(program, version_arg), limit);
  if (!captured) co_return std::nullopt;
  for (const std::string* stream : {&captured->out, &captured->err}) {
    std::vector<std::string> lines = nonblank_lines(*stream);
    if (lines.empty()) continue;
    std::string version = std::move(lines.front());
    if (version.size() > kVersionTextLimit) {
      // Cut at a character boundary; the line is valid UTF-8.
      std::size_t end = kVersionTextLimit;
      while (end > 0 && (static_cast<unsigned char>(version[end]) & 0xC0) == 0x80) --end;
      version.resize(end);
    }
    co_return version;
  }
  co_return std::nullopt;
}

asio::awaitable<AgentDetection> scan_agent(std::string agent_id, AgentCommandSpec spec,
                                           PackageManagerCandidateDirs package_manager_dirs,
                                           std::chrono::milliseconds version_limit) {
  const std::vector<CandidatePathEntry> entries =
      co_await agent_command_paths(agent_id, spec.program, std::move(package_manager_dirs));
  std::vector<AgentCandidate> candidates;
  for (size_t index = 0; index < entries.size(); ++index) {
    const CandidatePathEntry& entry = entries[index];
    AgentCandidate candidate;
    candidate.realpath = canonicalize_to_string(entry.path);
    candidate.source = classify_source(entry.path, candidate.realpath);
    candidate.package = package_for_source(spec, candidate.source);
    candidate.version = co_await command_version(entry.path.native(), spec.version_arg, version_limit);
    candidate.rank = candidate_rank(static_cast<std::uint32_t>(index), entry.from_login_shell, candidate.source,
                                    entry.path, candidate.realpath);
    candidate.source_label = source_label_for_candidate(spec, candidate.source, entry.path, candidate.realpath);
    candidate.path = path_text(entry.path);
    candidate.is_user_default = entry.from_login_shell && index == 0;
    candidates.push_back(std::move(candidate));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const AgentCandidate& a, const AgentCandidate& b) { return a.rank < b.rank; });
  AgentDetection detection;
  auto chosen = std::find_if(candidates.begin(), candidates.end(), system_choosable);
  if (chosen != candidates.end()) {
    detection.default_candidate = *chosen;
    detection.system_selected = *chosen;
  }
  detection.candidates = std::move(candidates);
  co_return detection;
}

namespace {

// Every agent at once, on one strand: the group's launch must end before any
// scan resumes.
asio::awaitable<std::map<std::string, AgentDetection>> scan_all(
    std::vector<std::pair<std::string, AgentCommandSpec>> agents, PackageManagerCandidateDirs dirs) {
  auto executor = co_await asio::this_coro::executor;
  using Task = decltype(asio::co_spawn(executor, scan_agent({}, {}, {}, kVersionProbeLimit), asio::deferred));
  std::vector<Task> tasks;
  for (const auto& [id, spec] : agents)
    tasks.push_back(asio::co_spawn(executor, scan_agent(id, spec, dirs), asio::deferred));
  // One failing task cancels the others.
  auto [order, failures, detections] = co_await asio::experimental::make_parallel_group(std::move(tasks))
                                           .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  for (size_t i : order) {
    if (failures[i]) std::rethrow_exception(failures[i]);
  }
  std::map<std::string, AgentDetection> result;
  for (size_t i : order) result.insert_or_assign(agents[i].first, std::move(detections[i]));
  co_return result;
}

}  // namespace

asio::awaitable<std::map<std::string, AgentDetection>> scan_agents(AgentSourceCatalog catalog,
                                                                   CommandSpecLookup lookup) {
  std::vector<std::pair<std::string, AgentCommandSpec>> agents;
  for (const resources::AgentDef& def : resources::kAgents) {
    if (def.direct_only || !def.supports_current_platform()) continue;
    agents.emplace_back(def.id, lookup(catalog, def.id));
  }
  const PackageManagerCandidateDirs dirs = co_await package_manager_candidate_dirs();
  auto scanning = common::serially(scan_all(std::move(agents), dirs));
  auto result = co_await std::move(scanning);
  co_return result;
}

asio::awaitable<AgentDetectionFile> scan_and_persist(CommandSpecLookup lookup) {
  const AgentSourceCatalog catalog = source_catalog();
  auto scanning = scan_agents(catalog, std::move(lookup));
  std::map<std::string, AgentDetection> agents = co_await std::move(scanning);
  AgentDetectionFile file;
  file.scanned_at_unix_ms = now_unix_ms();
  file.agents = std::move(agents);
  // The lock may be another process's for a while: waited for on the blocking
  // pool. The work is named (run() keeps a reference to it) and holds copies
  // (it runs on if this task is cancelled).
  auto work = [file] {
    auto lock = lock_detected_agents();
    write_detected_agents(file);
    return true;
  };
  co_await blocking::run(work);
  co_return file;
}

asio::awaitable<AgentDetection> scan_agent_and_persist(std::string agent_id) {
  const AgentSourceCatalog catalog = source_catalog();
  AgentCommandSpec spec = agent_command_spec(catalog, agent_id);
  PackageManagerCandidateDirs dirs = co_await package_manager_candidate_dirs();
  AgentDetection detection = co_await scan_agent(agent_id, std::move(spec), std::move(dirs));
  // Read, change and write as one step, so that a scan of another agent
  // finishing at the same time, here or in another process, keeps its entry.
  auto work = [agent_id, detection] {
    return update_detected_agents([&](AgentDetectionFile& file) {
      file.schema_version = kDetectionSchemaVersion;
      file.platform = std::string(kDetectionPlatform);
      file.scanned_at_unix_ms = now_unix_ms();
      file.agents.insert_or_assign(agent_id, detection);
    });
  };
  co_await blocking::run(work);
  co_return detection;
}

AgentCandidate manual_candidate_from_path(const fs::path& path, std::string label) {
  AgentCandidate candidate;
  candidate.path = path_text(path);
  candidate.realpath = canonicalize_to_string(path);
  candidate.source = "manual_path";
  candidate.source_label = std::move(label);
  candidate.rank = 0;
  candidate.is_user_default = true;
  return candidate;
}

asio::awaitable<AgentCandidate> manual_candidate_with_version(std::string agent_id, fs::path path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw Error("executable path is not a file: " + path_text(path));
  const AgentCommandSpec spec = agent_command_spec(source_catalog(), agent_id);
  AgentCandidate candidate = manual_candidate_from_path(path, "Manual path");
  candidate.version = co_await command_version(path.native(), spec.version_arg);
  co_return candidate;
}

UnixMillis now_unix_ms() { return common::time::unix_millis_now(); }

}  // namespace common::agent_detection
