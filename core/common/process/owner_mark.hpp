#pragma once

// The mark of the children a run leaves to the orphan sweep by their
// environment: tunnel processes and terminal sessions run the user's own
// programs, so only the mark tells the ones an earlier run started from the
// user's own.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace common::process::registry {

// Set in the environment of each tunnel process and terminal session to the
// data directory the run serves.
inline constexpr std::string_view kChildOwnerEnv = "HOLLOWMERE_CHILD_OF";

// The value of kChildOwnerEnv for children of this data directory.
std::string child_owner_mark();

// Whether the environment the process started with holds `name`=`value`;
// false when it cannot be read.
bool process_environment_has(pid_t pid, std::string_view name, std::string_view value);

}  // namespace common::process::registry
