/*
 * Runs plug-in sign-ins against their helper processes. A start ends the plug-in's earlier
 * sign-in, spawns a helper, publishes it in the map and makes the first exchange; a wait finds it
 * there, makes the second and removes it. One lock guards the map and another each helper, and the
 * map's lock is let go before a helper's is taken. Other calls can run during a `co_await`, so
 * ending a sign-in after an exchange first checks that the map still holds the same one.
 */
#include "hollowmere_desktop/onboarding/auth_sessions.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

namespace hollowmere_desktop::onboarding {

namespace asio = boost::asio;
using common::Json;
using plugin_session::AuthMethod;

namespace {

// The earlier entry of that id, taken out.
asio::awaitable<std::optional<PluginAuthSession>> take(OnboardingSessions& state, const std::string& plugin_id) {
  auto guard = co_await state.lock.lock();
  auto it = state.sessions.find(plugin_id);
  if (it == state.sessions.end()) co_return std::nullopt;
  PluginAuthSession taken = std::move(it->second);
  state.sessions.erase(it);
  co_return taken;
}

// Does nothing when the entry was cancelled or replaced meanwhile: whoever took it out of the map
// also stops it.
asio::awaitable<void> end_if_current(OnboardingSessions& state, const std::string& plugin_id,
                                     const PluginAuthSession& session) {
  auto removed = co_await remove_plugin_auth_if_current(state, plugin_id, session);
  if (!removed) co_return;
  auto stop = stop_plugin_auth(std::move(*removed));
  co_await std::move(stop);
}

asio::awaitable<Json> request_on(const PluginAuthSession& session, std::string method, Json params) {
  // Held until the reply is in, so two exchanges on one helper cannot interleave and a stop waits
  // for the running one.
  auto guard = co_await session.helper->lock.lock();
  auto request =
      plugin_session::plugin_request(*session.helper->session, std::move(method), std::move(params), session.cancel);
  Json result = co_await std::move(request);
  co_return result;
}

bool already_connected(const Json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("alreadyConnected");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

bool has_code(const Json& result, AuthMethod method) {
  if (!result.is_object()) return false;
  auto it = result.find(std::string(plugin_session::code_key(method)));
  return it != result.end() && it->is_string() && !it->get<std::string>().empty();
}

}  // namespace

asio::awaitable<std::vector<PluginAuthSession>> OnboardingSessions::drain() {
  auto guard = co_await lock.lock();
  std::vector<PluginAuthSession> out;
  for (auto& [id, session] : sessions) out.push_back(std::move(session));
  sessions.clear();
  co_return out;
}

asio::awaitable<Json> plugin_auth_start(OnboardingSessions& state, std::string plugin_id, Json params) {
  // Comes before the earlier sign-in is taken out, so an exception here leaves that one running.
  auto plugin = plugin_session::resolve_auth_plugin(plugin_id);
  if (auto earlier = co_await take(state, plugin_id)) {
    auto stop = stop_plugin_auth(std::move(*earlier));
    co_await std::move(stop);
  }

  auto spawn = plugin_session::spawn_node_session(plugin);
  auto helper = co_await std::move(spawn);
  PluginAuthSession session;
  session.helper = std::make_shared<PluginAuthSession::Helper>();
  session.helper->session = std::move(helper);
  session.method = plugin.method;

  std::optional<PluginAuthSession> displaced;
  {
    auto guard = co_await state.lock.lock();
    auto [it, inserted] = state.sessions.try_emplace(plugin_id, session);
    // Two starts of one plug-in can both find the map empty and both spawn a helper. The later one
    // to get here puts its own in and stops the other, whose start then finds a different helper
    // in the map and leaves it alone.
    if (!inserted) {
      displaced = std::move(it->second);
      it->second = session;
    }
  }
  if (displaced) {
    auto stop = stop_plugin_auth(std::move(*displaced));
    co_await std::move(stop);
  }

  Json result;
  // A `co_await` may not stand in a catch handler, so the failure is kept and the clean-up runs
  // after it.
  std::exception_ptr failure;
  try {
    auto request = request_on(session, std::string(plugin_session::start_method(plugin.method)), std::move(params));
    result = co_await std::move(request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await end_if_current(state, plugin_id, session);
    std::rethrow_exception(failure);
  }
  // Without a code to show, or with the account already connected, no wait needs to follow, so the
  // helper is ended now.
  if (!has_code(result, plugin.method) || already_connected(result)) co_await end_if_current(state, plugin_id, session);
  co_return result;
}

asio::awaitable<Json> plugin_auth_wait(OnboardingSessions& state, std::string plugin_id, Json params) {
  std::optional<PluginAuthSession> found;
  {
    auto guard = co_await state.lock.lock();
    // Copied, not taken out: plugin_auth_cancel must still find the entry while the wait is
    // running.
    if (auto it = state.sessions.find(plugin_id); it != state.sessions.end()) found = it->second;
  }
  if (!found) throw common::Error(fmt::format("auth session for '{}' not started", plugin_id));
  Json result;
  std::exception_ptr failure;
  try {
    auto request = request_on(*found, std::string(plugin_session::wait_method(found->method)), std::move(params));
    result = co_await std::move(request);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await end_if_current(state, plugin_id, *found);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

asio::awaitable<void> plugin_auth_cancel(OnboardingSessions& state, std::string plugin_id) {
  if (auto taken = co_await take(state, plugin_id)) {
    auto stop = stop_plugin_auth(std::move(*taken));
    co_await std::move(stop);
  }
}

asio::awaitable<void> stop_plugin_auth(PluginAuthSession session) {
  // Must come before the lock: a running exchange holds that lock, and the signal is what asks it
  // to give up.
  session.cancel.cancel();
  auto guard = co_await session.helper->lock.lock();
  if (session.helper->session) {
    auto shutdown = plugin_session::shutdown_plugin_session(*session.helper->session);
    co_await std::move(shutdown);
  }
}

asio::awaitable<std::optional<PluginAuthSession>> remove_plugin_auth_if_current(OnboardingSessions& state,
                                                                                const std::string& plugin_id,
                                                                                const PluginAuthSession& session) {
  auto guard = co_await state.lock.lock();
  auto it = state.sessions.find(plugin_id);
  // The helper's address is the identity; an equal plug-in id may already belong to a newer start.
  if (it == state.sessions.end() || it->second.helper != session.helper) co_return std::nullopt;
  PluginAuthSession removed = std::move(it->second);
  state.sessions.erase(it);
  co_return removed;
}

}  // namespace hollowmere_desktop::onboarding
