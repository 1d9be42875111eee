#pragma once

// A plug-in's sign-in helper (dist/auth-standalone.js under node): found,
// started in the plug-in's folder with its state folder, spoken to with
// JSON-RPC 2.0 lines over its standard input and output, and ended. Its
// standard error is logged at debug level only, and what it answers is never
// logged: both may carry the account's secrets.

#include "common/cancellation.hpp"
#include "common/json.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hollowmere_desktop::onboarding::plugin_session {

// How long a helper may take to answer "initialize".
inline constexpr std::chrono::seconds kHandshakeLimit{20};
// The longest line read from a helper.
inline constexpr std::size_t kMaxLine = 1024 * 1024;

enum class AuthMethod { QrCode, PairingCode };

std::string_view start_method(AuthMethod method);  // "login_qr_start", "login_pair_start"
std::string_view wait_method(AuthMethod method);   // "login_qr_wait", "login_pair_wait"
std::string_view code_key(AuthMethod method);      // "qrcodeUrl", "pairingCode"

struct ResolvedAuthPlugin {
  std::string plugin_id;
  std::filesystem::path script_path;
  std::filesystem::path root;
  AuthMethod method = AuthMethod::QrCode;
};

// One running helper, registered with the process-wide child registry so
// that the program's exit ends it too. Dropping it kills the helper.
struct PluginSession {
  PluginSession(boost::asio::any_io_executor executor, std::string plugin_id);
  ~PluginSession();
  PluginSession(const PluginSession&) = delete;
  PluginSession& operator=(const PluginSession&) = delete;

  std::string plugin_id;
  boost::asio::posix::stream_descriptor writer;
  boost::asio::posix::stream_descriptor reader;
  boost::asio::streambuf buffer{kMaxLine};
  std::optional<std::uint64_t> registry_id;  // while the registry holds the child
  std::optional<pid_t> pid;
  std::uint64_t next_id = 2;
  common::TaskGroup stderr_logger;
};

// The discovered channel plug-in, its script and its first understood sign-in
// method. Throws common::Error "plugin '<id>' not found or not built", "auth
// script not found for plugin '<id>' at \"<path>\"" or "plugin '<id>' has no
// supported auth method". Blocking (discovery).
ResolvedAuthPlugin resolve_auth_plugin(std::string_view plugin_id);

// The helper started and its "initialize" (id 1) answered. Throws with the
// steps' messages ("writing initialize", "'<id>' exited before initialize
// completed", "parsing initialize response", the helper's error message or
// "init error", "plugin '<id>' did not answer initialize within 20 s"); no
// helper is left running then.
boost::asio::awaitable<std::unique_ptr<PluginSession>> spawn_node_session(ResolvedAuthPlugin plugin);

// One request and its answer's "result" (null when missing), abandoned with
// "plugin request '<method>' was cancelled" once `cancel` is raised.
boost::asio::awaitable<common::Json> plugin_request(PluginSession& session, std::string method, common::Json params,
                                                    common::Cancellation cancel);
boost::asio::awaitable<common::Json> plugin_request_inner(PluginSession& session, std::string method,
                                                          common::Json params);

// The "shutdown" notice, then SIGKILL at once and the exit reaped. Never fails.
boost::asio::awaitable<void> shutdown_plugin_session(PluginSession& session);

// Whether `line` is the answer to request `id`: an object whose "id" is that
// non-negative integer (not a text, a fraction or an exponent form).
bool is_response_to(const common::Json& message, std::uint64_t id);

}  // namespace hollowmere_desktop::onboarding::plugin_session
