#pragma once

namespace hm_tui {

// Which producer wrote the status message; a later success of the same
// producer clears only its own message. The four state streams keep the
// numbers 0 to 3.
enum class StatusSource { Channels = 0, Tunnels = 1, AgentHosts = 2, Sessions = 3, Settings = 5, Chat = 6, Status = 8 };

}  // namespace hm_tui
