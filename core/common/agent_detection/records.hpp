#pragma once

// What a scan found for each agent, and the detection file
// "agents.detected.json" in the data directory that keeps it between runs.

#include "common/file_lock.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent_detection {

// Milliseconds since the Unix epoch. The file may hold values beyond 64 bits;
// they are kept exactly, up to 128 bits.
__extension__ typedef unsigned __int128 UnixMillis;

// Decimal digits of a time stamp.
std::string to_string(UnixMillis value);
// Plain decimal digits (no sign, no leading zero unless "0") of a value below
// 2^128; nothing otherwise.
std::optional<UnixMillis> unix_millis_from_digits(std::string_view digits);

inline constexpr std::uint32_t kDetectionSchemaVersion = 2;
inline constexpr std::string_view kDetectionPlatform = "linux";
inline constexpr std::string_view kDetectionFileName = "agents.detected.json";
// The most of the detection file that is read: every agent of the catalog
// with a few candidates each takes some kilobytes.
inline constexpr std::size_t kDetectionFileLimit = std::size_t{4} << 20;

// One executable found for an agent.
struct AgentCandidate {
  std::string path;                     // as found
  std::optional<std::string> realpath;  // every symbolic link resolved
  std::optional<std::string> version;   // as the program printed it
  std::string source;                   // source kind
  std::string source_label;             // JSON "sourceLabel"
  std::uint32_t rank = 0;               // lower first
  bool is_user_default = false;         // JSON "isUserDefault": the login shell's first hit
  std::optional<std::string> package;   // npm package of the source
  bool operator==(const AgentCandidate&) const = default;
};

// Neither a managed ("npm_managed") nor an app-bundled copy: a candidate the
// system rules may choose.
bool system_choosable(const AgentCandidate& candidate);

struct AgentDetection {
  std::optional<AgentCandidate> default_candidate;  // JSON "default"
  std::optional<AgentCandidate> system_selected;    // JSON "systemSelected"
  std::vector<AgentCandidate> candidates;           // in rank order
  bool operator==(const AgentDetection&) const = default;
};

struct AgentDetectionFile {
  std::uint32_t schema_version = kDetectionSchemaVersion;
  std::string platform = std::string(kDetectionPlatform);
  UnixMillis scanned_at_unix_ms = 0;
  std::map<std::string, AgentDetection> agents;  // by agent id
  bool operator==(const AgentDetectionFile&) const = default;
};

// Candidates and detections: objects with the keys above; a candidate's
// absent optional fields are left out, a detection's absent choices are null.
void read_record(const record::Value& v, AgentCandidate& out);
Json write_record(const AgentCandidate& in);
void read_record(const record::Value& v, AgentDetection& out);
Json write_record(const AgentDetection& in);

// The file record as JSON text: pretty (two-space indentation, no final
// newline) and compact (no white space between tokens).
std::string detection_file_pretty(const AgentDetectionFile& file);
std::string detection_file_compact(const AgentDetectionFile& file);
// Reads one file record (only white space may follow it). Throws
// common::record::ReadError or common::json_text::SyntaxError. Schema version
// and platform are not checked here.
AgentDetectionFile detection_file_from_text(std::string_view text);

// <data>/agents.detected.json
std::filesystem::path detected_agents_path();

// The stored record; absent when the file is missing, unreadable, not UTF-8,
// not a valid record, or of another schema version or platform. Logs nothing.
std::optional<AgentDetectionFile> read_detected_agents();

// Replaces the file atomically (owner-only). Throws common::Error
// "create detected agents dir \"<dir>\"", "serialize detected agents" or
// "write \"<path>\"" over the cause.
void write_detected_agents(const AgentDetectionFile& file);

// <data>/agents.detected.json.lock
std::filesystem::path detected_agents_lock_path();

// Held around every write of the detection file and every read-change-write,
// by every process (the desktop program and the launcher scan too), so that
// scans finishing together do not drop each other's entries. Blocks until
// held. Throws common::Error "create detected agents dir \"<dir>\"" or
// "lock \"<path>\"" over the cause.
[[nodiscard]] file_lock::ExclusiveFileLock lock_detected_agents();

// Under the lock: reads the stored record (a fresh one when there is none or
// it cannot be used), lets `change` edit it, and writes it back. Blocking.
// Throws the lock's or write_detected_agents' error.
AgentDetectionFile update_detected_agents(const std::function<void(AgentDetectionFile&)>& change);

}  // namespace common::agent_detection
