#include "hm_client/state/chat.hpp"

namespace hm_client::state::chat {

namespace ev = events::chat::event;

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

void ChatState::clear_permission() {
  permission_request_id.reset();
  pending_permission.reset();
}

void ChatState::apply_event(events::chat::ChatEvent event) {
  std::visit(Overload{
                 [this](ev::Config& e) {
                   agents = std::move(e.agents);
                   channel_id = std::move(e.channel_id);
                   default_agent = std::move(e.default_agent);
                 },
                 [this](ev::AgentReady& e) {
                   ready_agent.emplace(std::move(e.agent), std::move(e.version));
                   agent_install.reset();
                 },
                 [this](ev::AgentInstall& e) {
                   if (e.state == "installed") agent_install.reset();
                   else agent_install = std::move(e);
                 },
                 [this](ev::SessionReady& e) { session_id = std::move(e.session_id); },
                 [this](ev::SessionMode& e) { session_mode = std::move(e.session_mode); },
                 [this](ev::CommandMenu& e) {
                   command_menu = ChatCommandMenu{std::move(e.system_commands), std::move(e.agent_commands)};
                 },
                 [this](ev::PermissionRequest& e) {
                   permission_request_id = e.request_id;
                   pending_permission = PendingPermission{std::move(e.request_id), std::move(e.request)};
                 },
                 [this](ev::MultiAgentTurn& e) {
                   multi_agent_turn = ChatMultiAgentTurn{std::move(e.turn), std::move(e.agents)};
                 },
                 [this](ev::TurnStatus& e) {
                   turn_active = e.active;
                   if (e.active) return;
                   clear_permission();
                   // A start that was cancelled mid-install says no more of it.
                   if (agent_install && agent_install->state == "running") agent_install.reset();
                 },
                 [this](ev::SystemText& e) { system_texts.push_back(std::move(e.text)); },
                 [this](ev::Error& e) {
                   last_error = std::move(e.error);
                   turn_active = false;
                   clear_permission();
                   if (agent_install && agent_install->state == "running") agent_install.reset();
                 },
                 // The transcript alone draws these.
                 [](ev::SessionInfo&) {},
                 [](ev::SubagentStatus&) {},
                 [](ev::SubagentAcpNotification&) {},
                 [](ev::ReplayStart&) {},
                 [](ev::ReplayDone&) {},
                 [](ev::PreviewRefresh&) {},
                 [](ev::AcpNotification&) {},
             },
             event);
}

}  // namespace hm_client::state::chat
