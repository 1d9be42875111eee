#pragma once

// The client's summary of one chat connection, changed only by folding the
// service's chat events into it in arrival order (and by the chat commands
// of the program, which write members directly). Never fails.

#include "common/json.hpp"
#include "hm_client/events/chat.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hm_client::state::chat {

struct PendingPermission {
  std::string request_id;
  common::Json request;
};

struct ChatCommandMenu {
  common::Json system_commands;
  common::Json agent_commands;
};

struct ChatMultiAgentTurn {
  common::Json turn;
  std::vector<common::Json> agents;
};

struct ChatState {
  std::vector<events::chat::AgentInfo> agents;
  std::vector<std::string> system_texts;
  std::optional<std::string> channel_id;
  std::optional<std::string> default_agent;
  std::optional<std::pair<std::string, std::string>> ready_agent;
  std::optional<std::string> session_id;
  std::optional<ChatMultiAgentTurn> multi_agent_turn;
  // Both present or both absent, with the same id.
  std::optional<std::string> permission_request_id;
  std::optional<PendingPermission> pending_permission;
  std::optional<std::string> last_error;
  std::optional<common::Json> session_mode;
  std::optional<ChatCommandMenu> command_menu;
  // The install of an agent's adapter while it runs or after it failed; an
  // agent that became ready leaves nothing here.
  std::optional<events::chat::event::AgentInstall> agent_install;
  bool turn_active = false;

  void apply_event(events::chat::ChatEvent event);
  void clear_permission();
};

}  // namespace hm_client::state::chat
