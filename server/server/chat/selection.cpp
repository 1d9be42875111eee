/*
 * Turns what a chat message or resume request asks for into values for others to apply: the agent,
 * the session to keep, resume or start, the launch binding and the mode text. The agent and resume
 * choices start from one view of the route, its live thread's state plus a settings snapshot, so
 * both judge the same moment. That snapshot comes from a one-entry cache shared by the whole
 * process and keyed by the settings file's path and stamp. Almost nothing is changed here; the
 * exceptions are that cache, the agent remembered for a route, and the system texts sent on a
 * refused resume or a mode request.
 */
#include "server/chat/selection.hpp"

#include "common/blocking.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/config.hpp"
#include "common/file_stamp.hpp"
#include "common/logging.hpp"
#include "common/resources/agents.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/chat/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>

namespace server::web_server::ws_chat {

namespace asio = boost::asio;
namespace manager = common::workspace::manager;
using common::workspace::threads::runtime::ThreadRuntimeState;
using common::workspace::threads::store::model::HostBinding;

namespace {

auto selection_logger() { return common::logging::get("server::web_server::ws_chat"); }

// The candidate agent of the route: the requested one, else the runtime's
// host, else the launcher's default.
std::string candidate_agent(const std::optional<std::string>& requested,
                            const std::optional<ThreadRuntimeState>& runtime, const SettingsSnapshot& settings) {
  // The id returned is still raw: both callers pass it through resolve_agent_id before using it.
  if (requested) return *requested;
  if (runtime) return runtime->host_binding.agent_id;
  return common::agent_state::resolve_default_agent(settings.second, settings.first);
}

}  // namespace

namespace {

// What identifies one version of settings.json: the settings writer replaces
// the file by rename, so any write gives another stamp.
struct SettingsFileKey {
  std::string path;
  // Two keys with the same path and no stamp compare equal, so a snapshot read while the file gave
  // no stamp is reused until a stamp appears.
  std::optional<common::FileStamp> stamp;
  bool operator==(const SettingsFileKey&) const = default;
};

SettingsFileKey settings_file_key() {
  std::string path = common::config::settings_path().string();
  auto stamp = common::file_stamp(path);
  return SettingsFileKey{std::move(path), stamp};
}

// Chat sockets open far more often than settings change, and a read parses the
// whole file on the blocking pool: the last snapshot is kept for as long as
// the file stays the version it was read from.
class SettingsSnapshotCache {
 public:
  // Returns a copy made under the lock, so a later keep() cannot change what the caller holds. A
  // set key_ implies a non-null snapshot_, because keep() stores the two together; a caller of
  // keep() must therefore not pass null.
  std::optional<SettingsSnapshot> find(const SettingsFileKey& key) {
    std::lock_guard lock(mutex_);
    if (!key_ || !(*key_ == key)) return std::nullopt;
    return *snapshot_;
  }
  // Holds one version only. When two sockets miss at once, both read and the last to finish wins;
  // if that one carries the older key, the next find() fails to match and the file is read again.
  void keep(SettingsFileKey key, std::shared_ptr<const SettingsSnapshot> snapshot) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
    snapshot_ = std::move(snapshot);
  }

 private:
  std::mutex mutex_;
  std::optional<SettingsFileKey> key_;
  std::shared_ptr<const SettingsSnapshot> snapshot_;
};

SettingsSnapshotCache& snapshot_cache() {
  static SettingsSnapshotCache cache;
  return cache;
}

}  // namespace

// Gives nullopt when the read throws. That failure is logged but not cached, so the next call
// tries again.
asio::awaitable<std::optional<SettingsSnapshot>> read_config_and_prefs_snapshot() {
  // Taken before the read: a write during the read leaves a key that no
  // longer matches, so the next socket reads again.
  SettingsFileKey key = settings_file_key();
  if (auto kept = snapshot_cache().find(key)) co_return kept;
  std::optional<SettingsSnapshot> snapshot;
  try {
    auto read = common::blocking::run([] { return common::agent_state::read_config_and_prefs(); });
    snapshot = co_await std::move(read);
  } catch (const std::exception& e) {
    selection_logger()->error(common::logging::with_fields("web chat settings snapshot task failed",
                                                           {common::logging::display("error", e.what())}));
  }
  // The snapshot is copied into the cache because this call still returns its own.
  if (snapshot) snapshot_cache().keep(std::move(key), std::make_shared<const SettingsSnapshot>(*snapshot));
  co_return snapshot;
}

// An absent thread manager, a failed lookup and a route without a live thread all give nullopt,
// and callers cannot tell them apart. The state is a value taken at this moment and does not
// follow the thread afterwards.
asio::awaitable<std::optional<ThreadRuntimeState>> resolved_route_state(const AppState& state, const RouteKey& route) {
  std::optional<ThreadRuntimeState> out;
  if (!state.threads) co_return out;
  auto runtime = co_await state.threads->resolve_route_runtime(route);
  // The first test is for a lookup that succeeded, the second for a runtime actually being there.
  if (runtime && *runtime) out = (*runtime)->state();
  co_return out;
}

namespace {

// The route's live thread and the settings, as one choice reads them.
struct RouteView {
  std::optional<ThreadRuntimeState> runtime;
  std::optional<SettingsSnapshot> settings;
};

asio::awaitable<RouteView> read_route_view(const AppState& state, const RouteKey& route) {
  RouteView view;
  view.runtime = co_await resolved_route_state(state, route);
  view.settings = co_await read_config_and_prefs_snapshot();
  co_return view;
}

// Without settings no agent is chosen, even if one was requested. An unknown agent is only logged
// here, while session_resume tells the user about it.
std::optional<std::string> session_agent(const RouteView& view, const RouteKey& route,
                                         const std::optional<std::string>& requested) {
  if (!view.settings) return std::nullopt;
  const std::string candidate = candidate_agent(requested, view.runtime, *view.settings);
  auto canonical = common::resources::resolve_agent_id(candidate);
  if (!canonical) {
    selection_logger()->warn(common::logging::with_fields(
        "web chat agent resolution failed",
        {common::logging::display("route", route.display_key()), common::logging::display("agent", candidate),
         common::logging::display("error", canonical.error())}));
    return std::nullopt;
  }
  return *canonical;
}

// An empty result means one of three things: the settings could not be read, the agent is unknown
// (the user has been told), or the live thread already runs this session with this agent and
// profile. Example: the thread runs session s1 with profile p. Asking for s1 without a profile
// takes over p and yields nothing to do; asking for s1 with profile q yields a resume.
std::optional<WebSessionResume> session_resume(const RouteView& view, const SystemTexts& texts,
                                               const std::optional<std::string>& agent,
                                               std::optional<std::string> profile_id, std::string session_id,
                                               const std::optional<std::string>& workspace) {
  const auto& runtime = view.runtime;
  if (!view.settings) return std::nullopt;
  auto canonical = common::resources::resolve_agent_id(candidate_agent(agent, runtime, *view.settings));
  if (!canonical) {
    texts.send("❌ " + canonical.error());
    return std::nullopt;
  }
  const bool same_agent = runtime && runtime->host_binding.agent_id == *canonical;
  std::optional<std::string> profile = std::move(profile_id);
  // The bound profile carries over only within the same agent; for another agent the profile stays
  // empty unless the request names one.
  if (!profile && same_agent) profile = runtime->host_binding.profile_id;
  if (runtime && runtime->session_id == session_id && same_agent &&
      (!profile || profile == runtime->host_binding.profile_id))
    return std::nullopt;
  std::string path;
  // The directory comes from the request first, then from the live thread, and from the configured
  // workspace only when the route has no thread.
  if (workspace) path = *workspace;
  else if (!runtime) path = view.settings->first.resolve_workspace().string();
  else path = runtime->cwd.string();
  return WebSessionResume{*canonical, std::move(session_id), std::move(path), std::move(profile)};
}

// An explicit directory wins without any lookup. A failed lookup travels on as the place itself,
// so the error reaches whoever applies the selection instead of turning into a default thread.
asio::awaitable<selected::ThreadPlace> new_thread_place(const AppState& state, const RouteKey& route,
                                                        const std::optional<std::string>& workspace) {
  if (workspace) co_return selected::InDirectory{*workspace};
  auto active = co_await state.threads->active_runtime_for_route(route);
  if (!active) co_return active.error();
  if (*active) {
    // This is a copy of the state, so moving its fields out leaves the running thread's own
    // untouched.
    auto current = (*active)->state();
    co_return selected::BesideLive{std::move(current.workspace_id), std::move(current.host_binding)};
  }
  co_return manager::default_route_binding_and_workspace(route);
}

}  // namespace

asio::awaitable<std::optional<std::string>> resolve_web_session_agent(const AppState& state, const RouteKey& route,
                                                                      std::optional<std::string> requested) {
  const RouteView view = co_await read_route_view(state, route);
  co_return session_agent(view, route, requested);
}

asio::awaitable<void> remember_web_route_agent(const AppState& state, const RouteKey& route,
                                               std::optional<std::string> requested) {
  auto agent = co_await resolve_web_session_agent(state, route, std::move(requested));
  // When no agent can be resolved, the one remembered earlier for the route stays.
  if (!agent) co_return;
  co_await state.web_channels->set_route_agent(route, std::move(*agent));
}

asio::awaitable<std::optional<WebSessionResume>> resolve_web_session_resume(
    const AppState& state, const RouteKey& route, const SystemTexts& texts, std::optional<std::string> agent,
    std::optional<std::string> profile_id, std::string session_id, std::optional<std::string> workspace) {
  const RouteView view = co_await read_route_view(state, route);
  co_return session_resume(view, texts, agent, std::move(profile_id), std::move(session_id), workspace);
}

asio::awaitable<MessageSelection> select_message(const AppState& state, const SystemTexts& texts, RouteKey route,
                                                 input::frame::Message message) {
  // Nothing is applied until the whole choice is made, so the route's thread
  // and settings are read once for the agent and the resume alike.
  const RouteView view = co_await read_route_view(state, route);
  // Only input and content are moved out of the message here; its agent, profile, intent and mode
  // are still read below.
  MessageSelection out{route,
                       session_agent(view, route, message.agent),
                       false,
                       selected::CurrentSession{},
                       std::monostate{},
                       std::nullopt,
                       std::move(message.input),
                       std::move(message.content)};
  if (!message.session_intent) {
    selected::CurrentSession current;
    if (message.session_workspace) {
      // A failed lookup counts as attached: no thread is made for it.
      auto attached = co_await state.threads->current_attachment(route);
      if (attached && !*attached) current.create_in = *message.session_workspace;
    }
    out.session = std::move(current);
    out.launch = select_launch(message.profile_id, message.agent);
  } else if (auto* resume = std::get_if<input::intent::Resume>(&*message.session_intent)) {
    // A resume is deferred only when the route is not already on that session. This is judged
    // apart from session_resume: the same session with another profile is not deferred, yet still
    // carries a resume. The launch stays empty, as the profile travels inside the resume.
    auto current = co_await state.web_channels->route_session_id(route);
    out.deferred = current != resume->session_id;
    out.session = selected::ResumeSession{
        session_resume(view, texts, resume->agent, message.profile_id, resume->session_id, resume->session_workspace)};
  } else {
    out.deferred = true;
    auto place = co_await new_thread_place(state, route,
                                           std::get<input::intent::New>(*message.session_intent).session_workspace);
    out.session = selected::NewSession{std::move(place)};
    out.launch = select_launch(message.profile_id, message.agent);
  }
  // The text is only stored in the selection, unlike in apply_web_session_mode, which sends it at
  // once.
  if (message.mode) out.mode_text = session_mode_text(*message.mode, message.canonical_mode);
  co_return out;
}

// Finds the time by searching the agent's whole session list for that workspace. No manager, a
// failed listing, an unlisted session and a session without a time all give nullopt.
asio::awaitable<std::optional<std::uint64_t>> native_session_updated_at(const AppState& state, std::string agent_id,
                                                                        std::string workspace, std::string session_id) {
  std::optional<std::uint64_t> at;
  if (!state.threads) co_return at;
  auto listed = co_await state.threads->list_native_sessions(std::move(agent_id), std::filesystem::path(workspace),
                                                             manager::kNoLimit, true);
  if (!listed) co_return at;
  auto found = std::find_if(listed->begin(), listed->end(),
                            [&](const manager::LaunchSession& s) { return s.session_id == session_id; });
  if (found != listed->end() && found->updated_at) at = found->updated_at;
  co_return at;
}

// Anything unknown counts as stale, so a cache is kept only when it is shown to be current. With a
// cache time of 100, a native time of 100 is current, while 101 or no time at all is stale.
asio::awaitable<bool> route_session_cache_is_stale(const AppState& state, const RouteKey& route, std::string session_id,
                                                   std::optional<std::uint64_t> cache_updated_at) {
  if (!cache_updated_at) co_return true;
  auto runtime = co_await resolved_route_state(state, route);
  if (!runtime) co_return true;
  auto native = co_await native_session_updated_at(state, runtime->host_binding.agent_id, runtime->cwd.string(),
                                                   std::move(session_id));
  co_return !native || *native > *cache_updated_at;
}

// A binding needs both agent and profile; with either one missing, no launch choice is made. An
// unknown agent becomes a Refused with the text for the user, not an error to handle here.
selected::Launch select_launch(const std::optional<std::string>& profile_id, const std::optional<std::string>& agent) {
  if (!agent || !profile_id) return std::monostate{};
  auto canonical = common::resources::resolve_agent_id(*agent);
  if (!canonical) return selected::Refused{fmt::format("❌ Unknown agent `{}`.", *agent)};
  return HostBinding{*canonical, profile_id};
}

// Neither text changes a mode: a recognised one is answered with the notice that it is no longer
// set per route, any other with the list of valid names.
std::string session_mode_text(const std::string& mode, const std::optional<std::string>& canonical) {
  if (canonical)
    return fmt::format("Session mode `{}` is no longer a route-level setting; switch host/profile instead.",
                       *canonical);
  return fmt::format("❌ Unknown mode `{}`. Valid: default, plan, acceptEdits, bypassPermissions, dontAsk.", mode);
}

void apply_web_session_mode(const SystemTexts& texts, const std::string& mode) {
  texts.send(session_mode_text(mode, input::canonical_web_session_mode(mode)));
}

// Keeps the given order and appends the host only if it is absent: a, b with host c gives a, b, c,
// while host b leaves the list as it was.
std::vector<std::string> agent_ids_with_bound_host(std::vector<std::string> ids,
                                                   const std::optional<std::string>& host) {
  if (host && std::find(ids.begin(), ids.end(), *host) == ids.end()) ids.push_back(*host);
  return ids;
}

}  // namespace server::web_server::ws_chat
