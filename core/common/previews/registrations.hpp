#pragma once

// The registration file state/preview-cleanup-ports.json: the ports of the
// server previews and the listener recorded for each, so that a run that
// ended without clean-up (a crash, a forced kill) has them stopped at the
// next start. Its form is a compact JSON array in ascending port order, each
// port once, each port's listeners in ascending order:
//   [{"port":3000,"listeners":[{"pid":4242,"start_time":91234}]}]
// A missing file means no ports; an empty list deletes the file.

#include "common/previews/types.hpp"
#include "common/record.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace common::previews::types {
// The file's records (found by the record reader through their namespace).
void read_record(const record::Value& v, Listener& out);
void read_record(const record::Value& v, PortListeners& out);
}  // namespace common::previews::types

namespace common::previews::registrations {

// Sorted by port, the entries of one port merged, listeners sorted and once each.
std::vector<types::PortListeners> normalised(std::vector<types::PortListeners> ports);
// The file's text for normalised ports.
std::string file_form(const std::vector<types::PortListeners>& ports);

// The registration file's path in the state folder.
std::filesystem::path registration_path();
// Sets the active path (the first clean-up of the process does, and the
// first after the data folder has moved) and returns it; until then, and
// while the data folder is another than the active path's, persist_active
// writes nothing.
std::filesystem::path activate_path();
std::optional<std::filesystem::path> active_path();

// Records the ports at the active path, owner-only and atomically (the file
// is deleted for none). Failures are logged, never thrown.
void persist_active(std::vector<types::PortListeners> ports);

// The ports stored at `path`, none when the file is missing. Throws
// common::Error "read {path}" or "parse {path}" over the cause.
std::vector<types::PortListeners> read_at(const std::filesystem::path& path);
// A missing file is success. Throws common::Error "remove {path}".
void remove_at(const std::filesystem::path& path);

}  // namespace common::previews::registrations
