#pragma once

// Carrying out a chat command: against the thread manager, the route's live
// runtime, the handover codes and the pairing of remote browsers. The
// conversation is told the outcome in one system text; the result answers
// the prompt request that carried the command.

#include "common/auth/pair.hpp"
#include "common/channels/commands.hpp"
#include "common/channels/ingress.hpp"
#include "common/channels/plugin_host.hpp"
#include "common/routing/active_turn.hpp"
#include "common/workspace/manager/handover.hpp"
#include "common/workspace/manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common::channels::prompt::handler {

// What the commands reach beyond the thread manager: the service's pending
// handovers and its pairing store.
struct CommandServices {
  std::shared_ptr<const workspace::handover::HandoverCodes> handover;
  std::shared_ptr<auth::pair::PairingStore> pairing;
};

inline constexpr std::string_view kUiManagedRefusal =
    "Use the UI to start a new chat or to change workspace, agent, profile, or session.";
inline constexpr std::string_view kPreviewRefusal =
    "Preview conversations stay in their workspace and cannot switch sessions.";
inline constexpr std::string_view kPairNeedsAllowList =
    "Pairing from this chat needs allowed_sender_ids in the channel's settings.";

// Pickups, workspace switches and session switches: what would take a
// preview conversation out of its workspace or session.
bool preview_command_changes_context(const ThreadCommand& command);

// Nothing when the profile may host `agent_id` ("direct" and its synonyms
// always may); otherwise the text that says why not.
std::optional<std::string> validate_profile_for_agent(std::string_view profile_id, std::string_view agent_id);

boost::asio::awaitable<ingress::PromptOutcome> handle_command(
    ThreadCommand command, std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager,
    plugin_host::PluginHost host, routing::ChannelTarget target, CommandServices services);

}  // namespace common::channels::prompt::handler
