#pragma once

// The choices a chat socket makes before a message, a resume or a mode
// change reaches its conversation: the route's agent and profile, which of
// an agent's own sessions to resume and where, whether a client's cached
// copy of a session is out of date. A user message's are one call,
// `select_message`, whose value the delivery applies; the others serve a
// resume request, a mode frame and the preview's chat. Nothing is kept here:
// every call reads the settings and the route's runtime afresh; what is
// remembered lives in the browser-chat channel and the thread manager.

#include "common/agent_state.hpp"
#include "common/config/view.hpp"
#include "common/workspace/manager/bindings.hpp"
#include "common/workspace/threads/runtime.hpp"
#include "server/chat/input.hpp"
#include "server/chat/system_texts.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace server::web_server::ws_chat {

using common::Json;
using common::channels::types::ChannelInput;
using common::routing::RouteKey;

using SettingsSnapshot = std::pair<common::config::Config, common::agent_state::AgentsPrefsFile>;

struct WebSessionResume {
  std::string agent_id;  // canonical
  std::string session_id;
  std::string workspace;
  std::optional<std::string> profile_id;
  bool operator==(const WebSessionResume&) const = default;
};

// What a user message resolves to before anything of it is applied: each read
// of the route's thread, session and settings the message needs, made once,
// and the texts its choices give.
namespace selected {
using common::workspace::threads::runtime::HostBinding;
using common::workspace::threads::runtime::WorkspaceId;

// Where a new session's thread goes: a directory, beside the route's live
// thread with its workspace and host, the route's defaults, or nowhere as the
// lookup of the live thread failed.
struct InDirectory {
  std::string workspace;
};
struct BesideLive {
  WorkspaceId workspace_id;
  HostBinding host;
};
using ThreadPlace = std::variant<InDirectory, BesideLive, common::workspace::manager::DefaultBinding, common::Error>;

struct NewSession {
  ThreadPlace place;
};
// Nothing to attach when the route already runs the session or it could not
// be resolved (the route was told why).
struct ResumeSession {
  std::optional<WebSessionResume> choice;
};
// The route's own session; a thread is made in the directory only for a
// route that has none attached.
struct CurrentSession {
  std::optional<std::string> create_in;
};
using Session = std::variant<NewSession, ResumeSession, CurrentSession>;

// The host a message's agent and profile ask for, or the text refusing an
// agent nobody knows; nothing unless the message names both.
struct Refused {
  std::string text;
};
using Launch = std::variant<std::monostate, HostBinding, Refused>;
}  // namespace selected

struct MessageSelection {
  RouteKey route;
  // To record as the route's agent; none when it could not be resolved.
  std::optional<std::string> route_agent;
  // The message waits for the session it asks for (a new one, or one the
  // route is not on).
  bool deferred = false;
  selected::Session session;
  // Applied after a new or the current session, never after a resume.
  selected::Launch launch;
  std::optional<std::string> mode_text;
  ChannelInput input;
  // What the route records for the message.
  std::vector<Json> content;
};

// The one choice of a user message on `route`; only the resume's refusal of
// an unknown agent is sent from here, through `texts`.
boost::asio::awaitable<MessageSelection> select_message(const AppState& state, const SystemTexts& texts, RouteKey route,
                                                        input::frame::Message message);

// The launch host of a message naming an agent (as written) and a profile.
selected::Launch select_launch(const std::optional<std::string>& profile_id, const std::optional<std::string>& agent);

// What the route is told of a mode a client asks for, given as written and
// by its canonical name when it has one: known modes are no longer applied to
// anything.
std::string session_mode_text(const std::string& mode, const std::optional<std::string>& canonical);

boost::asio::awaitable<std::optional<SettingsSnapshot>> read_config_and_prefs_snapshot();

boost::asio::awaitable<std::optional<std::string>> resolve_web_session_agent(const AppState& state,
                                                                             const RouteKey& route,
                                                                             std::optional<std::string> requested);
// The preview's chat records its route's agent in one call: resolved as
// above, then recorded.
boost::asio::awaitable<void> remember_web_route_agent(const AppState& state, const RouteKey& route,
                                                      std::optional<std::string> requested);
boost::asio::awaitable<std::optional<WebSessionResume>> resolve_web_session_resume(
    const AppState& state, const RouteKey& route, const SystemTexts& texts, std::optional<std::string> agent,
    std::optional<std::string> profile_id, std::string session_id, std::optional<std::string> workspace);
boost::asio::awaitable<bool> route_session_cache_is_stale(const AppState& state, const RouteKey& route,
                                                          std::string session_id,
                                                          std::optional<std::uint64_t> cache_updated_at);
void apply_web_session_mode(const SystemTexts& texts, const std::string& mode);

// The host appended when given and not listed yet.
std::vector<std::string> agent_ids_with_bound_host(std::vector<std::string> ids,
                                                   const std::optional<std::string>& host);

// The last change of an agent's own session in `workspace` (archived
// sessions included), in the store's unit; none when it is not listed or
// its time is no unsigned integer.
boost::asio::awaitable<std::optional<std::uint64_t>> native_session_updated_at(const AppState& state,
                                                                               std::string agent_id,
                                                                               std::string workspace,
                                                                               std::string session_id);

// The route's live runtime state, when the lookup gives one; a failed
// lookup counts as none.
boost::asio::awaitable<std::optional<common::workspace::threads::runtime::ThreadRuntimeState>> resolved_route_state(
    const AppState& state, const RouteKey& route);

}  // namespace server::web_server::ws_chat
