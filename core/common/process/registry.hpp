#pragma once

// Long-lived children must not outlive the program: the registry owns their
// handles so that kill_all can end every one with its descendants at exit,
// and the orphan sweep ends those an earlier run left behind.

#include "common/process/spawn.hpp"
#include "common/process/table.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace common::process::registry {

enum class ProcessKind : std::uint8_t { ChannelPlugin, AcpAgent, Pty, Tunnel, SearchProvider };

// "ChannelPlugin", ...: the form log lines of the registry use.
std::string_view debug_name(ProcessKind kind);
// "channel_plugin", ...: the form of the supervisor's snapshots and events.
std::string_view label(ProcessKind kind);

class ChildRegistry {
 public:
  // The one registry of the process, made on first use.
  static std::shared_ptr<ChildRegistry> global();

  // Takes the child; returns its registry id (never reused in a process).
  std::uint64_t register_child(ProcessKind kind, std::string label, spawn::Child child);
  // Hands the child back, or nothing for an id not registered.
  std::optional<spawn::Child> remove(std::uint64_t id);
  // Takes one child out and kills it as kill_all does. False for an id not
  // registered (already removed).
  bool kill(std::uint64_t id);
  // Kills every registered child with its descendants and the rest of the
  // group or session it leads (SIGKILL, not waited for). Each tree is first
  // held with SIGSTOP, so that no parent restarts a job while it is killed.
  // Blocks its thread while the process table is read.
  void kill_all();

 private:
  struct Entry {
    spawn::Child child;
    std::string label;
    ProcessKind kind;
  };
  void kill_tree(std::uint64_t id, const Entry& entry, pid_t root);
  void kill_entry(std::uint64_t id, Entry& entry);

  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
};

// Kills every process below this one, registered or not, each held with
// SIGSTOP first as kill_all holds a tree: the last resort of an exit whose
// own stop could not end. Takes no lock of the registry's.
void kill_everything_below();

// Kills the plug-in processes, agent-protocol adapters and marked children
// (owner_mark.hpp) of an earlier run whose parent chain no longer leads to a
// living owner. Only processes of this user are touched, each one re-checked
// right before the signal. Blocking; run once at start, before any child.
void orphan_sweep();

// Whether the candidate `pid` is orphaned: its parent is gone, is process 1
// or a session's subreaper (a systemd user manager), or is itself an orphaned
// candidate or an orphaned process that has ended or is ending. `memo` keeps the answers.
bool has_orphaned_candidate_ancestor(pid_t pid, const table::Snapshot& snapshot, const std::set<pid_t>& candidates,
                                     std::map<pid_t, bool>& memo);

// Whether the command line (lower-cased, "/" for "\") names a path inside `dir`.
bool command_references_plugin_dir(std::string_view normalised_cmdline, const std::filesystem::path& dir);

// The arguments, each as UTF-8 with replacement, joined with single spaces.
std::string process_cmdline(const table::ProcessInfo& process);

}  // namespace common::process::registry
