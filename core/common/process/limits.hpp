#pragma once

// Limits of the process that a program sets once at its start.

#include <cstdint>

namespace common::process::limits {

// Raises the soft limit of open descriptors to the hard limit: a desktop
// session's usual 1,024 is far below what the service's sockets, pipes and
// files may need. Returns the soft limit now in force (0 when unknown).
std::uint64_t raise_open_file_limit();

}  // namespace common::process::limits
