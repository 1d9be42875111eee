#include "common/process/registry.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/plugins/channel.hpp"
#include "common/unicode.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace common::process::registry {

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("common::process::registry"); }

std::string debug_pid(std::optional<pid_t> pid) {
  return pid ? "Some(" + std::to_string(*pid) + ")" : std::string("None");
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A session's subreaper takes in the orphans of a desktop session in place of
// process 1. The systemd user manager is the one found on desktops.
bool is_session_subreaper(const table::ProcessInfo& process) { return process.name == "systemd"; }

}  // namespace

std::string_view debug_name(ProcessKind kind) {
  switch (kind) {
    case ProcessKind::ChannelPlugin: return "ChannelPlugin";
    case ProcessKind::AcpAgent: return "AcpAgent";
    case ProcessKind::Pty: return "Pty";
    case ProcessKind::Tunnel: return "Tunnel";
    case ProcessKind::SearchProvider: return "SearchProvider";
  }
  return "";
}

std::string_view label(ProcessKind kind) {
  switch (kind) {
    case ProcessKind::ChannelPlugin: return "channel_plugin";
    case ProcessKind::AcpAgent: return "acp_agent";
    case ProcessKind::Pty: return "pty";
    case ProcessKind::Tunnel: return "tunnel";
    case ProcessKind::SearchProvider: return "search_provider";
  }
  return "";
}

std::shared_ptr<ChildRegistry> ChildRegistry::global() {
  static std::shared_ptr<ChildRegistry> registry = std::make_shared<ChildRegistry>();
  return registry;
}

std::uint64_t ChildRegistry::register_child(ProcessKind kind, std::string label, spawn::Child child) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  logger()->info("[child-registry] register id={} kind={} label={} pid={}", id, debug_name(kind), label,
                 debug_pid(child.id()));
  entries_.emplace(id, Entry{std::move(child), std::move(label), kind});
  return id;
}

std::optional<spawn::Child> ChildRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  logger()->info("[child-registry] remove id={} kind={} label={}", id, debug_name(it->second.kind),
                 it->second.label);
  spawn::Child child = std::move(it->second.child);
  entries_.erase(it);
  return child;
}

void ChildRegistry::kill_registered_descendants(std::uint64_t id, const Entry& entry, pid_t root) {
  const table::Snapshot snapshot = table::snapshot();
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, info] : snapshot)
    if (info.parent) children[*info.parent].push_back(pid);

  std::vector<pid_t> found;
  std::set<pid_t> seen;
  std::vector<pid_t> stack;
  auto push_children = [&](pid_t parent) {
    auto it = children.find(parent);
    if (it == children.end()) return;
    stack.insert(stack.end(), it->second.begin(), it->second.end());
    children.erase(it);
  };
  push_children(root);
  while (!stack.empty()) {
    pid_t pid = stack.back();
    stack.pop_back();
    if (!seen.insert(pid).second) continue;
    found.push_back(pid);
    push_children(pid);
  }

  const pid_t self = ::getpid();
  size_t killed = 0;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    auto info = snapshot.find(*it);
    if (*it == self || info == snapshot.end()) continue;
    logger()->info("[child-registry] killing descendant root_pid={} kind={} label={} pid={} name={}", root,
                   debug_name(entry.kind), entry.label, *it, info->second.name);
    try {
      table::signal_checked(info->second, SIGKILL);
      ++killed;
    } catch (const Error&) {
      logger()->info("[child-registry] failed to kill descendant root_pid={} pid={}", root, *it);
    }
  }
  if (killed > 0)
    logger()->info("[child-registry] killed {} descendant(s) for id={} kind={} label={} pid={}", killed, id,
                   debug_name(entry.kind), entry.label, root);
}

void ChildRegistry::kill_all() {
  std::map<std::uint64_t, Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  logger()->info("[child-registry] kill_all: {} child(ren)", taken.size());
  for (auto& [id, entry] : taken) {
    auto pid = entry.child.id();
    if (pid) kill_registered_descendants(id, entry, *pid);
    try {
      entry.child.kill();
      logger()->info("[child-registry] killed id={} kind={} label={} pid={}", id, debug_name(entry.kind),
                     entry.label, debug_pid(pid));
    } catch (const Error& e) {
      logger()->info("[child-registry] start_kill failed id={} label={}: {}", id, entry.label, e.what());
    }
  }
}

std::string process_cmdline(const table::ProcessInfo& process) {
  std::string out;
  for (size_t i = 0; i < process.args.size(); ++i) {
    if (i) out.push_back(' ');
    out += unicode::from_utf8_lossy(process.args[i]);
  }
  return out;
}

bool command_references_plugin_dir(std::string_view normalised_cmdline, const std::filesystem::path& dir) {
  std::string text = unicode::to_lower(unicode::from_utf8_lossy(dir.string()));
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return false;
  return normalised_cmdline.find(text + "/") != std::string_view::npos;
}

bool has_orphaned_candidate_ancestor(pid_t pid, const table::Snapshot& snapshot, const std::set<pid_t>& candidates,
                                     std::map<pid_t, bool>& memo) {
  if (auto known = memo.find(pid); known != memo.end()) return known->second;
  bool answer = true;
  auto self = snapshot.find(pid);
  if (self != snapshot.end() && self->second.parent && *self->second.parent != 1) {
    auto parent = snapshot.find(*self->second.parent);
    if (parent != snapshot.end() && !is_session_subreaper(parent->second)) {
      answer = candidates.count(parent->first) ? has_orphaned_candidate_ancestor(parent->first, snapshot, candidates, memo)
                                               : false;
    }
  }
  memo[pid] = answer;
  return answer;
}

void orphan_sweep() {
  std::vector<std::string> plugin_dirs;
  for (const auto& [id, plugin] : plugins::channel::discover())
    if (plugin.source == plugins::PluginSource::Project) plugin_dirs.push_back(plugin.dir.string());
  const std::filesystem::path plugin_root = config::data_dir() / "plugins";

  const table::Snapshot snapshot = table::snapshot();
  const pid_t self = ::getpid();
  const uid_t me = ::getuid();

  static constexpr std::string_view kAdapterMarks[] = {
      "@agentclientprotocol/", "@agentclientprotocol\\", "@zed-industries/claude-code-acp",
      "@zed-industries\\claude-code-acp", "@zed-industries/codex-acp", "@zed-industries\\codex-acp",
      "claude-agent-acp", "gemini-acp", "qwen-code-acp"};

  struct Candidate {
    pid_t pid;
    std::string_view reason;
    std::string cmd;
  };
  std::vector<Candidate> candidates;
  std::set<pid_t> candidate_ids;
  for (const auto& [pid, info] : snapshot) {
    // Another user's processes are theirs to manage, whatever their command.
    if (pid == self || info.uid != me || info.zombie) continue;
    std::string cmd = process_cmdline(info);
    std::string lower = unicode::to_lower(cmd);
    std::string slashed = lower;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string name = unicode::to_lower(info.name);
    std::string_view reason;
    if (command_references_plugin_dir(slashed, plugin_root) ||
        std::any_of(plugin_dirs.begin(), plugin_dirs.end(),
                    [&](const std::string& d) { return command_references_plugin_dir(slashed, d); }))
      reason = "plugin";
    bool adapter = std::any_of(std::begin(kAdapterMarks), std::end(kAdapterMarks),
                               [&](std::string_view mark) { return lower.find(mark) != std::string::npos; }) ||
                   name.find("codex-acp") != std::string::npos || ends_with(name, "-acp") ||
                   ends_with(name, "-acp.exe");
    if (adapter) reason = "agent-acp";
    if (reason.empty()) continue;
    candidates.push_back({pid, reason, std::move(cmd)});
    candidate_ids.insert(pid);
  }

  std::map<pid_t, bool> memo;
  size_t killed = 0;
  for (const auto& c : candidates) {
    if (c.pid == self || !has_orphaned_candidate_ancestor(c.pid, snapshot, candidate_ids, memo)) continue;
    const auto& info = snapshot.at(c.pid);
    logger()->info("[child-registry] orphan_sweep: killing pid={} ppid={} kind={} cmd={}", c.pid,
                   debug_pid(info.parent), c.reason, c.cmd);
    try {
      table::signal_checked(info, SIGKILL);
      ++killed;
    } catch (const Error&) {
      logger()->info("[child-registry] orphan_sweep: failed to kill pid={}", c.pid);
    }
  }
  if (killed > 0) logger()->info("[child-registry] orphan_sweep: killed {} orphan(s)", killed);
}

}  // namespace common::process::registry
