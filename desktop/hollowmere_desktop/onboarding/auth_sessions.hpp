#pragma once

// The window's plug-in sign-ins: at most one per plug-in, each with its own
// helper process, started, waited for once, cancelled, replaced by a newer
// start, or ended all together when onboarding finishes. The map's lock is
// never held while a helper is spoken to or stopped.

#include "common/json.hpp"
#include "common/sync.hpp"
#include "hollowmere_desktop/onboarding/plugin_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hollowmere_desktop::onboarding {

// One sign-in; copies share everything, and two copies are the same sign-in
// when they share `session`.
struct PluginAuthSession {
  struct Helper {
    common::sync::Mutex lock;  // held for one whole exchange
    std::unique_ptr<plugin_session::PluginSession> session;
  };
  std::shared_ptr<Helper> helper;
  common::Cancellation cancel;
  plugin_session::AuthMethod method = plugin_session::AuthMethod::QrCode;
};

struct OnboardingSessions {
  common::sync::Mutex lock;
  std::map<std::string, PluginAuthSession> sessions;  // by plug-in id

  // Takes every sign-in out, leaving the map empty.
  boost::asio::awaitable<std::vector<PluginAuthSession>> drain();
};

// The helper's start result, unchanged. Throws common::Error with the
// failing step's message.
boost::asio::awaitable<common::Json> plugin_auth_start(OnboardingSessions& state, std::string plugin_id,
                                                       common::Json params);
// The helper's wait result, unchanged; the sign-in ends after it either way.
// Throws "auth session for '<id>' not started" without a sign-in.
boost::asio::awaitable<common::Json> plugin_auth_wait(OnboardingSessions& state, std::string plugin_id,
                                                      common::Json params);
// Ends the plug-in's sign-in, if any.
boost::asio::awaitable<void> plugin_auth_cancel(OnboardingSessions& state, std::string plugin_id);

// Raises the cancel signal, waits for a running exchange to let go, ends
// the helper. Never fails.
boost::asio::awaitable<void> stop_plugin_auth(PluginAuthSession session);

// Removes the entry of `plugin_id` only when it is `session` itself.
boost::asio::awaitable<std::optional<PluginAuthSession>> remove_plugin_auth_if_current(
    OnboardingSessions& state, const std::string& plugin_id, const PluginAuthSession& session);

}  // namespace hollowmere_desktop::onboarding
