#include "common/process/registry.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/plugins/channel.hpp"
#include "common/process/owner_mark.hpp"
#include "common/unicode.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace common::process::registry {

namespace {

std::shared_ptr<spdlog::logger> registry_logger() { return logging::get("common::process::registry"); }

std::string debug_pid(std::optional<pid_t> pid) {
  return pid ? "Some(" + std::to_string(*pid) + ")" : std::string("None");
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A session's subreaper takes in the orphans of a desktop session in place of
// process 1. The systemd user manager is the one found on desktops.
bool is_session_subreaper(const table::ProcessInfo& process) { return process.name == "systemd"; }

namespace tree {

using Keep = std::function<bool(const table::ProcessInfo&)>;

// Process ids by parent id, in one snapshot.
class Family {
 public:
  explicit Family(const table::Snapshot& snapshot) : snapshot_(snapshot) {
    for (const auto& [pid, info] : snapshot)
      if (info.parent) children_[*info.parent].push_back(pid);
  }

  // Appends `root` and then the processes below it, depth first, unless
  // already listed; a process `keep` refuses is left out with all below it.
  void add(pid_t root, const Keep& keep) {
    std::vector<pid_t> stack{root};
    while (!stack.empty()) {
      pid_t pid = stack.back();
      stack.pop_back();
      auto info = snapshot_.find(pid);
      if (info == snapshot_.end() || !keep(info->second) || !seen_.insert(pid).second) continue;
      found_.push_back(pid);
      if (auto it = children_.find(pid); it != children_.end())
        stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
  }
  // In the order of discovery: each process after its parent.
  const std::vector<pid_t>& found() const { return found_; }

 private:
  const table::Snapshot& snapshot_;
  std::map<pid_t, std::vector<pid_t>> children_;
  std::set<pid_t> seen_;
  std::vector<pid_t> found_;
};

// How long a tree may take to come to a halt (a process in an uninterruptible
// wait stops only when the wait ends) before it is killed as it stands.
constexpr std::chrono::seconds kHaltLimit{2};

// Holds every process of a tree with SIGSTOP, so that none can start another
// while the tree is killed: a parent killed after its job could restart the
// job first. `members` lists the tree's processes in a snapshot. Snapshot
// after snapshot, the ones still running are stopped, until one shows them
// all at a halt (a process that was forking when its signal came has its new
// child by then). Returns what is to be killed, each process before its
// parent: any held process that left the tree meanwhile, then the tree.
template <class Members>
std::vector<table::ProcessInfo> halt(const Members& members) {
  using Key = std::pair<pid_t, std::uint64_t>;
  std::map<Key, table::ProcessInfo> held;
  const auto give_up = std::chrono::steady_clock::now() + kHaltLimit;
  for (;;) {
    const table::Snapshot snapshot = table::snapshot();
    const std::vector<pid_t> found = members(snapshot);
    bool settled = true;
    for (pid_t pid : found) {
      const auto& info = snapshot.at(pid);
      if (info.zombie || info.stopped) continue;
      settled = false;
      if (!held.try_emplace({pid, info.start_time}, info).second) continue;
      try {
        table::signal_checked(info, SIGSTOP);
      } catch (const Error&) {
        // Gone meanwhile: the next snapshot tells.
      }
    }
    if (settled || std::chrono::steady_clock::now() >= give_up) {
      for (pid_t pid : found) held.erase({pid, snapshot.at(pid).start_time});
      std::vector<table::ProcessInfo> order;
      for (auto& [key, info] : held) {
        auto now = table::read_process(key.first);
        if (now && !now->zombie && now->start_time == key.second) order.push_back(std::move(*now));
      }
      for (auto it = found.rbegin(); it != found.rend(); ++it)
        if (!snapshot.at(*it).zombie) order.push_back(snapshot.at(*it));
      return order;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tree

}  // namespace

std::string_view debug_name(ProcessKind kind) {
  switch (kind) {
    case ProcessKind::ChannelPlugin:
      return "ChannelPlugin";
    case ProcessKind::AcpAgent:
      return "AcpAgent";
    case ProcessKind::Pty:
      return "Pty";
    case ProcessKind::Tunnel:
      return "Tunnel";
    case ProcessKind::SearchProvider:
      return "SearchProvider";
  }
  return "";
}

std::string_view label(ProcessKind kind) {
  switch (kind) {
    case ProcessKind::ChannelPlugin:
      return "channel_plugin";
    case ProcessKind::AcpAgent:
      return "acp_agent";
    case ProcessKind::Pty:
      return "pty";
    case ProcessKind::Tunnel:
      return "tunnel";
    case ProcessKind::SearchProvider:
      return "search_provider";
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
  registry_logger()->info("[child-registry] register id={} kind={} label={} pid={}", id, debug_name(kind), label,
                          debug_pid(child.id()));
  entries_.emplace(id, Entry{std::move(child), std::move(label), kind});
  return id;
}

std::optional<spawn::Child> ChildRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  registry_logger()->info("[child-registry] remove id={} kind={} label={}", id, debug_name(it->second.kind),
                          it->second.label);
  spawn::Child child = std::move(it->second.child);
  entries_.erase(it);
  return child;
}

void ChildRegistry::kill_tree(std::uint64_t id, const Entry& entry, pid_t root) {
  const pid_t self = ::getpid();
  const auto root_info = table::read_process(root);
  const bool leads_group = root_info && root_info->group == root && root != ::getpgrp();
  const bool leads_session = root_info && root_info->session == root && root != ::getsid(0);
  // One signal holds the whole group, forks under way included; the rounds
  // of the halt catch what left it.
  if (leads_group) ::kill(-root, SIGSTOP);
  auto not_self = [self](const table::ProcessInfo& p) { return p.pid != self; };
  auto members = [&](const table::Snapshot& snapshot) {
    tree::Family family(snapshot);
    family.add(root, not_self);
    // Processes of the child's group or session whose parent went before.
    for (const auto& [pid, info] : snapshot)
      if ((leads_group && info.group == root) || (leads_session && info.session == root)) family.add(pid, not_self);
    return family.found();
  };

  size_t killed = 0;
  for (const auto& info : tree::halt(members)) {
    if (info.pid == root) continue;  // through its handle, last
    registry_logger()->info("[child-registry] killing descendant root_pid={} kind={} label={} pid={} name={}", root,
                            debug_name(entry.kind), entry.label, info.pid, info.name);
    try {
      table::signal_checked(info, SIGKILL);
      ++killed;
    } catch (const Error&) {
      registry_logger()->info("[child-registry] failed to kill descendant root_pid={} pid={}", root, info.pid);
    }
  }
  if (killed > 0)
    registry_logger()->info("[child-registry] killed {} descendant(s) for id={} kind={} label={} pid={}", killed, id,
                            debug_name(entry.kind), entry.label, root);
  if (leads_group) ::kill(-root, SIGKILL);
}

void ChildRegistry::kill_all() {
  std::map<std::uint64_t, Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  registry_logger()->info("[child-registry] kill_all: {} child(ren)", taken.size());
  for (auto& [id, entry] : taken) kill_entry(id, entry);
}

void kill_everything_below() {
  const pid_t self = ::getpid();
  auto below = [self](const table::Snapshot& snapshot) {
    tree::Family family(snapshot);
    for (const auto& [pid, info] : snapshot)
      if (info.parent == self) family.add(pid, [](const table::ProcessInfo&) { return true; });
    return family.found();
  };
  size_t killed = 0;
  for (const auto& info : tree::halt(below)) {
    try {
      table::signal_checked(info, SIGKILL);
      ++killed;
    } catch (const Error&) {
      // Gone meanwhile.
    }
  }
  registry_logger()->info("[child-registry] killed {} process(es) below this one", killed);
}

bool ChildRegistry::kill(std::uint64_t id) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    entry.emplace(std::move(it->second));
    entries_.erase(it);
  }
  kill_entry(id, *entry);
  return true;
}

void ChildRegistry::kill_entry(std::uint64_t id, Entry& entry) {
  auto pid = entry.child.id();
  if (pid) kill_tree(id, entry, *pid);
  try {
    entry.child.kill();
    registry_logger()->info("[child-registry] killed id={} kind={} label={} pid={}", id, debug_name(entry.kind),
                            entry.label, debug_pid(pid));
  } catch (const Error& e) {
    registry_logger()->info("[child-registry] start_kill failed id={} label={}: {}", id, entry.label, e.what());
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
    // A parent on its way out hands its children on as it ends: whether they
    // are orphaned is its own parent's question. Such a parent is no
    // candidate itself: ended processes are passed over, and an ending one's
    // mark may no longer be readable.
    if (parent != snapshot.end() && !is_session_subreaper(parent->second)) {
      answer = candidates.count(parent->first) || parent->second.zombie || parent->second.exiting
                   ? has_orphaned_candidate_ancestor(parent->first, snapshot, candidates, memo)
                   : false;
    }
  }
  memo[pid] = answer;
  return answer;
}

std::string child_owner_mark() { return config::data_dir().string(); }

bool process_environment_has(pid_t pid, std::string_view name, std::string_view value) {
  // An environment is at most a few pages; one far longer is nothing of ours.
  constexpr std::size_t kMaxEnvironment = 1 << 20;
  std::string wanted(name);
  wanted.push_back('=');
  wanted.append(value);
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return false;
  std::string entry;
  std::size_t read = 0;
  while (std::getline(in, entry, '\0')) {
    read += entry.size() + 1;
    if (read > kMaxEnvironment) return false;
    if (entry == wanted) return true;
  }
  return false;
}

namespace {

// The parent `pid` has once the ending ones above it are gone: a parent on its
// way out hands its children to its own parent's reaper a moment later (the
// killed run's agent, ending as the next start looks, leaves its child to the
// subreaper that took the agent in), and no look comes after that hand-over.
// An ending candidate stops the walk, being answered for itself.
std::optional<pid_t> taking_parent(pid_t pid, const table::Snapshot& snapshot, const std::set<pid_t>& candidates) {
  std::optional<pid_t> parent = snapshot.at(pid).parent;
  // A chain read across a reused id could loop; a real one is shorter.
  for (std::size_t step = 0; parent && step < snapshot.size(); ++step) {
    auto at = snapshot.find(*parent);
    if (at == snapshot.end() || candidates.count(*parent) || !(at->second.zombie || at->second.exiting)) break;
    parent = at->second.parent;
  }
  return parent;
}

// One look at the process table, killing what it finds orphaned. Returns
// whether another look is due: a candidate was kept because its parent looked
// alive, and that parent has ended since. The look reads each process's
// environment after the table, so a killed run's agent that ends meanwhile (as
// it does once the run's end closes its input) is no candidate by then, and
// its child, still its child in the table, looked owned.
bool sweep_once(const std::vector<std::string>& plugin_dirs, const std::filesystem::path& plugin_root,
                const std::string& owner_mark) {
  const uid_t me = ::getuid();
  // Other users' processes are only looked at as parents: their stat files
  // say all the ancestor walk needs.
  const table::Snapshot snapshot = table::snapshot_of(me);
  const pid_t self = ::getpid();

  static constexpr std::string_view kAdapterMarks[] = {"@agentclientprotocol/",
                                                       "@agentclientprotocol\\",
                                                       "@zed-industries/claude-code-acp",
                                                       "@zed-industries\\claude-code-acp",
                                                       "@zed-industries/codex-acp",
                                                       "@zed-industries\\codex-acp",
                                                       "claude-agent-acp",
                                                       "gemini-acp",
                                                       "qwen-code-acp"};

  struct Candidate {
    pid_t pid;
    std::string_view reason;
    std::string cmd;
  };
  std::vector<Candidate> candidates;
  std::set<pid_t> candidate_ids;
  for (const auto& [pid, info] : snapshot) {
    // Another user's processes are theirs to manage, whatever their command,
    // and a kernel thread is nobody's.
    if (pid == self || info.uid != me || info.zombie || info.kernel) continue;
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
    if (reason.empty() && process_environment_has(pid, kChildOwnerEnv, owner_mark)) reason = "marked";
    if (reason.empty()) continue;
    candidates.push_back({pid, reason, std::move(cmd)});
    candidate_ids.insert(pid);
  }

  std::map<pid_t, bool> memo;
  // An orphan goes to the nearest subreaper above it, which need not be
  // process 1 or the session's systemd: a container's init or a test harness
  // takes it in as well, and is then above this program too. A child with our
  // mark was started by a run of ours, so one whose parent is above this
  // program was taken in there; a plug-in or an adapter without the mark may
  // be the user's own, started from the shell that started us.
  std::set<pid_t> above;
  for (auto at = snapshot.find(self);
       at != snapshot.end() && at->second.parent && above.insert(*at->second.parent).second;)
    at = snapshot.find(*at->second.parent);
  for (const auto& c : candidates) {
    const auto parent = taking_parent(c.pid, snapshot, candidate_ids);
    if (parent && above.count(*parent) && !candidate_ids.count(*parent) &&
        (c.reason == "marked" || process_environment_has(c.pid, kChildOwnerEnv, owner_mark)))
      memo[c.pid] = true;
  }
  std::map<pid_t, const Candidate*> by_pid;
  for (const auto& c : candidates) by_pid[c.pid] = &c;
  // What an orphan started goes with it, unless another user runs it.
  auto ours = [&](const table::ProcessInfo& p) { return p.pid != self && p.uid == me; };
  size_t killed = 0;
  size_t descendants = 0;
  std::vector<pid_t> kept;
  for (const auto& c : candidates) {
    if (c.pid == self) continue;
    if (!has_orphaned_candidate_ancestor(c.pid, snapshot, candidate_ids, memo)) {
      kept.push_back(c.pid);
      continue;
    }
    const auto& first = snapshot.at(c.pid);
    // An orphan below another is killed with that one's tree.
    if (first.parent && candidate_ids.count(*first.parent)) continue;
    // The tree as the first look found it: a process of it whose parent has
    // ended since (an orphan on its way out as the sweep began, its children
    // handed to process 1) goes all the same.
    tree::Family at_first(snapshot);
    at_first.add(c.pid, ours);
    auto members = [&](const table::Snapshot& now) {
      tree::Family family(now);
      for (pid_t pid : at_first.found()) {
        auto still = now.find(pid);
        if (still != now.end() && still->second.start_time == snapshot.at(pid).start_time) family.add(pid, ours);
      }
      return family.found();
    };
    for (const auto& info : tree::halt(members)) {
      auto candidate = by_pid.find(info.pid);
      const bool is_candidate = candidate != by_pid.end() && snapshot.at(info.pid).start_time == info.start_time;
      if (is_candidate) {
        registry_logger()->info("[child-registry] orphan_sweep: killing pid={} ppid={} kind={} cmd={}", info.pid,
                                debug_pid(snapshot.at(info.pid).parent), candidate->second->reason,
                                candidate->second->cmd);
      } else {
        registry_logger()->info("[child-registry] orphan_sweep: killing descendant pid={} of pid={} name={}", info.pid,
                                c.pid, info.name);
      }
      try {
        table::signal_checked(info, SIGKILL);
        ++(is_candidate ? killed : descendants);
      } catch (const Error&) {
        registry_logger()->info("[child-registry] orphan_sweep: failed to kill pid={}", info.pid);
      }
    }
  }
  if (killed > 0) registry_logger()->info("[child-registry] orphan_sweep: killed {} orphan(s)", killed);
  if (descendants > 0)
    registry_logger()->info("[child-registry] orphan_sweep: killed {} descendant(s) of orphans", descendants);
  for (pid_t pid : kept) {
    // The process that owns it: the first ancestor that is no candidate and
    // had not ended.
    auto owner = snapshot.find(pid);
    do {
      owner = snapshot.find(owner->second.parent.value_or(0));
    } while (owner != snapshot.end() &&
             (candidate_ids.count(owner->first) || owner->second.zombie || owner->second.exiting));
    if (owner == snapshot.end()) continue;
    const auto now = table::read_process(owner->first);
    if (!now || now->zombie || now->exiting || now->start_time != owner->second.start_time) return true;
  }
  return false;
}

}  // namespace

void orphan_sweep() {
  std::vector<std::string> plugin_dirs;
  for (const auto& [id, plugin] : plugins::channel::discover())
    if (plugin.source == plugins::PluginSource::Project) plugin_dirs.push_back(plugin.dir.string());
  const std::filesystem::path plugin_root = config::data_dir() / "plugins";
  const std::string owner_mark = child_owner_mark();
  // A few looks at most: each one after the first follows a parent that ended.
  constexpr int kLooks = 4;
  for (int look = 0; look < kLooks && sweep_once(plugin_dirs, plugin_root, owner_mark); ++look) {
  }
}

}  // namespace common::process::registry
