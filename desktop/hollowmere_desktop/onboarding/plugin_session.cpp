/*
 * Starts a plug-in's sign-in helper under node and exchanges newline-ended JSON messages with it.
 * resolve_auth_plugin picks the script and sign-in method, spawn_node_session turns that into a
 * PluginSession whose handshake is already done, and plugin_request then sends one message and
 * reads lines until the answer with the same id arrives. Session state is the read buffer, the id
 * counter and the registry id: leftover bytes stay in the buffer between reads, ids tell answers
 * apart, and the registry id says whether there is still a child to kill. shutdown_plugin_session
 * ends the helper and waits for its exit, while the destructor only kills it.
 */
#include "hollowmere_desktop/onboarding/plugin_session.hpp"

#include "common/channels/plugin_paths.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/plugins/channel.hpp"
#include "common/process/env.hpp"
#include "common/process/registry.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <signal.h>

#include <variant>

namespace hollowmere_desktop::onboarding::plugin_session {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Json;
using common::process::registry::ChildRegistry;
using common::process::spawn::Stdio;

namespace {

std::shared_ptr<spdlog::logger> plugin_session_logger() {
  return common::logging::get("hollowmere_desktop::onboarding::plugin_session");
}

// An end of stream before the line was complete still yields that line.
asio::awaitable<std::optional<std::string>> read_line(PluginSession& session) {
  // async_read_until may read past the newline, and n counts only up to and including it. With
  // "a\nb" in the buffer n is 2, so "a" is returned and "b" stays for the next call; that is why
  // the buffer lives in the session.
  auto [ec, n] =
      co_await asio::async_read_until(session.reader, session.buffer, '\n', asio::as_tuple(asio::use_awaitable));
  std::size_t take = n;
  if (ec == asio::error::eof) {
    // An empty optional means the stream has ended with nothing left, which the callers report as
    // the helper having gone.
    if (session.buffer.size() == 0) co_return std::nullopt;
    take = session.buffer.size();
  } else if (ec) {
    // not_found is what async_read_until reports when the buffer has reached its maximum size,
    // kMaxLine, without a newline in it.
    throw common::Error(ec == asio::error::not_found ? "line too long" : ec.message());
  }
  std::string line(asio::buffers_begin(session.buffer.data()), asio::buffers_begin(session.buffer.data()) + take);
  session.buffer.consume(take);
  // The newline goes first and then a carriage return, so "{}\r\n" and "{}\n" both give "{}".
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!common::unicode::is_valid_utf8(line)) throw common::Error("stream did not contain valid UTF-8");
  co_return line;
}

// Whole frames only: a write that takes no bytes is an error.
asio::awaitable<void> write_frame(PluginSession& session, std::string line) {
  // asio::buffer only points at the text. The line is a by-value parameter, so it lives in the
  // coroutine frame until the write has ended.
  auto [ec, n] = co_await asio::async_write(session.writer, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) throw common::Error(ec.message());
  if (n != line.size()) throw common::Error("write accepted no bytes");
}

// Builds one message as one line. dump() without an indent prints no line breaks and escapes those
// inside strings, so the added newline is the only one and marks the end of the message.
std::string frame(std::uint64_t id, std::string_view method, Json params) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["method"] = std::string(method);
  out["params"] = std::move(params);
  return out.dump() + "\n";
}

// One request serialized and written whole; a failure names its step and
// keeps its cause.
asio::awaitable<void> send_request(PluginSession& session, std::uint64_t id, std::string method, Json params,
                                   std::string serializing, std::string writing) {
  std::string line;
  try {
    line = frame(id, method, std::move(params));
  } catch (...) {
    common::rethrow_with_context(std::move(serializing));
  }
  // Serializing and writing are caught apart because each has its own context text. A write
  // failure is carried out of the handler and becomes the cause of the new Error.
  std::exception_ptr failure;
  try {
    auto write = write_frame(session, std::move(line));
    co_await std::move(write);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw Error(std::move(writing), failure);
}

std::string error_text(const Json& error, std::string_view fallback) {
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Read to the end, whatever comes: a helper whose standard error is closed on
// it fails its next write (a Node.js helper ends on that EPIPE). A line that
// is no UTF-8 is logged with its bytes escaped; one longer than kMaxLine
// comes in pieces.
asio::awaitable<void> log_stderr(std::string plugin_id, asio::posix::stream_descriptor pipe) {
  asio::streambuf buffer(kMaxLine);
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(pipe, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    const bool whole = !ec;
    // not_found means a full buffer rather than an end, so reading goes on. For another error the
    // bytes still held are logged first; the next round then finds the buffer empty and returns.
    if (ec && ec != asio::error::not_found && buffer.size() == 0) co_return;
    const std::size_t taken = whole ? n : buffer.size();
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + taken);
    buffer.consume(taken);
    // A whole line has at least its newline, so this pop_back has a character to take.
    if (whole) line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (common::unicode::is_valid_utf8(line)) plugin_session_logger()->debug("[onboarding:{}] {}", plugin_id, line);
    else plugin_session_logger()->debug("[onboarding:{}] {}", plugin_id, common::quoted(line));
  }
}

// Sends request 1 and reads until its answer comes. Blank lines and messages with another id are
// skipped, but a line that is not JSON ends the handshake with an error. There is no time limit in
// here; spawn_node_session races this coroutine against a timer.
asio::awaitable<void> handshake(PluginSession& session) {
  auto send = send_request(session, 1, "initialize", Json::object(), "serializing initialize", "writing initialize");
  co_await std::move(send);
  std::exception_ptr failure;
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await read_line(session);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) throw Error("reading initialize response", failure);
    if (!line) throw Error(fmt::format("'{}' exited before initialize completed", session.plugin_id));
    if (common::unicode::trim(*line).empty()) continue;
    Json message;
    try {
      message = common::json_text::parse_json(*line);
    } catch (...) {
      common::rethrow_with_context("parsing initialize response");
    }
    if (!is_response_to(message, 1)) continue;
    if (auto error = message.find("error"); error != message.end()) throw Error(error_text(*error, "init error"));
    co_return;
  }
}

// An operation's end as a value: `||` waits for the other branch when one
// ends with an exception, so a branch that fails must not throw.
template <class T>
struct Settled {
  T value{};
  std::exception_ptr failure;
};
// Stands in for the result of an operation that returns void, since Settled<void> could not have a
// value member.
struct Done {};

template <class T>
asio::awaitable<Settled<T>> settled(asio::awaitable<T> operation) {
  Settled<T> out;
  try {
    out.value = co_await std::move(operation);
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

// The overload for void operations, which have no result to store. Overload resolution prefers it
// to the template.
asio::awaitable<Settled<Done>> settled(asio::awaitable<void> operation) {
  Settled<Done> out;
  try {
    co_await std::move(operation);
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

// The timer is a local of the coroutine, so it lives exactly as long as the wait. When the other
// branch of a race wins, the wait is cancelled and ends with an exception.
asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, time);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string_view start_method(AuthMethod method) {
  return method == AuthMethod::QrCode ? "login_qr_start" : "login_pair_start";
}
std::string_view wait_method(AuthMethod method) {
  return method == AuthMethod::QrCode ? "login_qr_wait" : "login_pair_wait";
}
std::string_view code_key(AuthMethod method) { return method == AuthMethod::QrCode ? "qrcodeUrl" : "pairingCode"; }

// Both descriptors start out unassigned; spawn_node_session gives them the pipe ends once the
// child exists.
PluginSession::PluginSession(asio::any_io_executor executor, std::string id)
    : plugin_id(std::move(id)),
      writer(executor),
      reader(executor),
      stderr_logger(executor, "plugin sign-in helper standard error") {}

PluginSession::~PluginSession() {
  // shutdown_plugin_session clears registry_id when it takes the child out, so a session shut down
  // in that way is not killed a second time here.
  if (registry_id) ChildRegistry::global()->kill(*registry_id);
}

bool is_response_to(const Json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  // The sign is tested before the cast: -1 cast to an unsigned 64-bit number would become
  // 18446744073709551615 and could equal a real id.
  if (it->is_number_integer())
    return it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) == id;
  return false;
}

ResolvedAuthPlugin resolve_auth_plugin(std::string_view plugin_id) {
  auto plugin = common::plugins::channel::find(plugin_id);
  if (!plugin) throw Error(fmt::format("plugin '{}' not found or not built", plugin_id));
  const fs::path script = plugin->dir / "dist" / "auth-standalone.js";
  // With an error code, exists() returns false on a file system error instead of throwing, so such
  // an error also ends in the "not found" message.
  std::error_code ec;
  if (!fs::exists(script, ec))
    throw Error(fmt::format("auth script not found for plugin '{}' at {}", plugin_id, common::quoted(script)));
  std::optional<AuthMethod> method;
  if (plugin->manifest.capabilities.auth) {
    // The manifest's order decides: methods of ["pairing_code", "qrcode_login"] give PairingCode.
    // Words other than these two are passed over.
    for (const auto& word : plugin->manifest.capabilities.auth->methods) {
      if (word == "qrcode_login") method = AuthMethod::QrCode;
      if (word == "pairing_code") method = AuthMethod::PairingCode;
      if (method) break;
    }
  }
  if (!method) throw Error(fmt::format("plugin '{}' has no supported auth method", plugin_id));
  return ResolvedAuthPlugin{std::string(plugin_id), script, plugin->dir, *method};
}

// Takes the plug-in by value so that its strings outlive the suspensions below. The order is
// directories, child, registry, pipes, handshake, and the session is returned only after the last
// of them has succeeded.
asio::awaitable<std::unique_ptr<PluginSession>> spawn_node_session(ResolvedAuthPlugin plugin) {
  auto dirs = common::channels::plugin_paths::prepare_plugin_runtime_dirs(plugin.plugin_id);
  if (!dirs)
    throw Error(fmt::format("preparing runtime directories for plugin '{}'", plugin.plugin_id), dirs.error_ptr());

  auto command = common::process::env::command("node");
  command.arg(plugin.script_path.string())
      .current_dir(plugin.root)
      .env("HOLLOWMERE_PLUGIN_STATE_DIR", dirs->state_dir.string())
      .set_stdin(Stdio::Pipe)
      .set_stdout(Stdio::Pipe)
      .set_stderr(Stdio::Pipe);
  std::optional<common::process::spawn::Child> child;
  try {
    child.emplace(command.spawn());
  } catch (...) {
    common::rethrow_with_context(fmt::format("failed to spawn node for plugin '{}'", plugin.plugin_id));
  }
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_unique<PluginSession>(ex, plugin.plugin_id);
  // The pid and the three pipe ends are taken now because the child itself is moved into the
  // registry just below.
  session->pid = child->id();
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  session->registry_id = ChildRegistry::global()->register_child(
      common::process::registry::ProcessKind::ChannelPlugin, "sign-in helper " + plugin.plugin_id, std::move(*child));
  // From here on, dropping the session kills the helper.
  if (!in) throw Error("stdin unavailable");
  if (!out) throw Error("stdout unavailable");
  // release() gives up the descriptor, so the asio stream becomes the one owner that closes it.
  session->writer.assign(in.release());
  session->reader.assign(out.release());
  if (err) {
    asio::posix::stream_descriptor pipe(ex, err.release());
    session->stderr_logger.spawn(log_stderr(plugin.plugin_id, std::move(pipe)));
  }

  // Index 0 means the handshake ended, well or badly, and index 1 that the 20 seconds ran out.
  // `||` cancels the loser and waits for it, so the handshake no longer uses the session when an
  // exception destroys it.
  auto answer = settled(handshake(*session));
  auto limit = sleep_for(kHandshakeLimit);
  auto answered = co_await (std::move(answer) || std::move(limit));
  if (answered.index() == 0 && std::get<0>(answered).failure) std::rethrow_exception(std::get<0>(answered).failure);
  if (answered.index() == 1)
    throw Error(
        fmt::format("plugin '{}' did not answer initialize within {} s", plugin.plugin_id, kHandshakeLimit.count()));
  co_return session;
}

asio::awaitable<Json> plugin_request_inner(PluginSession& session, std::string method, Json params) {
  // The first request gets id 2, as the handshake has used 1. Exchanges on one session must not
  // overlap: they share the buffer, and each drops answers that carry another id.
  const std::uint64_t id = session.next_id++;
  auto send = send_request(session, id, method, std::move(params), "serializing request",
                           fmt::format("writing request '{}'", method));
  co_await std::move(send);
  std::exception_ptr failure;
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await read_line(session);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) throw Error("reading response", failure);
    if (!line) throw Error(fmt::format("plugin request '{}' ended without a response", method));
    if (common::unicode::trim(*line).empty()) continue;
    Json message;
    try {
      message = common::json_text::parse_json(*line);
    } catch (...) {
      common::rethrow_with_context("parsing response");
    }
    if (!is_response_to(message, id)) continue;
    if (auto error = message.find("error"); error != message.end())
      throw Error(error_text(*error, "unknown plugin error"));
    auto result = message.find("result");
    co_return result == message.end() ? Json(nullptr) : *result;
  }
}

asio::awaitable<Json> plugin_request(PluginSession& session, std::string method, Json params,
                                     common::Cancellation cancel) {
  // Copied first because method is moved into the exchange, and the cancellation message still
  // needs the name.
  const std::string name = method;
  auto exchange = cancel.bind(settled(plugin_request_inner(session, std::move(method), std::move(params))));
  // An exchange that succeeded returns its value even if the cancellation was raised meanwhile. If
  // the session is used again after a cancelled request 2, a late answer to 2 is skipped by the
  // loop waiting for 3.
  Settled<Json> done = co_await std::move(exchange);
  // The exchange the cancellation cut short failed for that reason alone.
  if (done.failure && cancel.requested()) throw Error(fmt::format("plugin request '{}' was cancelled", name));
  if (done.failure) std::rethrow_exception(done.failure);
  co_return std::move(done.value);
}

asio::awaitable<void> shutdown_plugin_session(PluginSession& session) {
  const std::uint64_t id = session.next_id++;
  try {
    // The answer to "shutdown" is not read; the id is there only because frame() writes one.
    auto write = write_frame(session, frame(id, "shutdown", Json::object()));
    co_await std::move(write);
  } catch (const std::exception&) {
    // The helper may be gone already; it is killed next in any case.
  }
  if (!session.registry_id) co_return;
  // remove() takes the child out of the registry, and clearing the id stops the destructor from
  // killing it again. A null child means there is nothing left to end here.
  auto child = ChildRegistry::global()->remove(*session.registry_id);
  session.registry_id.reset();
  if (!child) co_return;
  // co_await is not allowed inside a catch handler, so the outcome of kill() is kept in a flag and
  // the wait comes after it.
  bool signalled = false;
  try {
    child->kill();
    signalled = true;
  } catch (const std::exception&) {
    // Already reaped or gone.
  }
  if (!signalled) co_return;
  try {
    // Waiting collects the exit status, without which the killed child would remain as a zombie
    // process.
    co_await child->async_wait();
  } catch (const std::exception&) {
    // Its status does not matter.
  }
}

}  // namespace hollowmere_desktop::onboarding::plugin_session
