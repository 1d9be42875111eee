/*
 * Runs a JSON-RPC 2.0 connection over a line transport in both roles: it sends requests and
 * matches answers by id, and serves the peer's requests and notifications. run() drives it with
 * two loops, one reading and dispatching lines, the other writing out a queue that requests,
 * notifications and replies all feed; when one loop ends, so does the other. Waiting requests sit
 * in a map under mutex_, entered before their line is queued and taken out by the answer, by the
 * caller giving up or by close(). After close(), waiting callers get an error and new requests are
 * refused.
 */
#include "common/process/json_rpc.hpp"

#include "common/check.hpp"
#include "common/json_outside.hpp"
#include "common/logging.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <utility>

namespace common::process::json_rpc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::shared_ptr<spdlog::logger> json_rpc_logger() { return logging::get("common::process::json_rpc"); }

// What a stop of the connection gives the requests it is serving to end on
// their own before they are cancelled hard.
constexpr std::chrono::milliseconds kServeStopGrace{1000};

// A string is shown without its quotes, anything else as compact JSON. Bytes that are not UTF-8
// are replaced, so building an error text does not fail on them.
std::string data_text(const Json& data) {
  if (data.is_string()) return data.get<std::string>();
  return data.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// "Invalid params" with the data "no path" reads "Invalid params: no path".
std::string error_text(const std::string& message, const std::optional<Json>& data) {
  if (!data) return message;
  return message + ": " + data_text(*data);
}

// For logs and error replies, which must get out even when they quote text that is not UTF-8.
std::string dump_lossy(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The line of a request of ours (with its id) or a notification. Params
// that cannot be JSON text (a string that is not UTF-8) are the caller's
// fault, thrown as invalid params.
std::string outgoing(const std::string& method, Json params, std::optional<std::int64_t> id) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  // The id is what makes the peer see a request; without it the same line is a notification.
  if (id) message["id"] = *id;
  message["method"] = method;
  message["params"] = std::move(params);
  try {
    // This dump is strict, unlike dump_lossy(): bad text must come back to the caller, not reach
    // the peer altered.
    return message.dump();
  } catch (const Json::exception& e) {
    throw RpcError::invalid_params(Json(e.what()));
  }
}

// Booleans, objects and arrays are refused as ids; null is let through.
bool valid_id(const Json& id) { return id.is_number() || id.is_string() || id.is_null(); }

asio::awaitable<void> expire(Clock::duration limit) {
  // A spawned coroutine by default reacts to terminal cancellation alone. This admits the partial
  // and total kinds as well, so a gentler stop also reaches the wait below.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// Boxed: || flattens a variant on its left into its own result.
template <class T>
struct Got {
  T value;
};

// `reply` is held by reference and must outlive this coroutine; request() keeps it in its own
// frame until the wait is over.
template <class T>
asio::awaitable<Got<T>> get_reply(sync::Reply<T>& reply) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  T value = co_await reply.get();
  co_return Got<T>{std::move(value)};
}

}  // namespace

// The base class gets message and data joined for logs, while rpc_message_ keeps the bare message
// for the wire. The base is initialized first, so both are read before they are moved from.
RpcError::RpcError(std::int64_t code, std::string message, std::optional<Json> data)
    : Error(error_text(message, data)), code_(code), rpc_message_(std::move(message)), data_(std::move(data)) {}

RpcError::RpcError(const Error& in_place_of, std::int64_t code)
    : Error(in_place_of.message(), in_place_of.cause()), code_(code), rpc_message_(in_place_of.what()) {}

RpcError RpcError::in_place_of(const Error& error) { return RpcError(error, kInternalError); }

Json RpcError::to_json() const {
  Json error = Json::object();
  error["code"] = code_;
  error["message"] = rpc_message_;
  if (data_) error["data"] = *data_;
  return error;
}

// An error without an integer code and a string message still has to end the request it answers,
// so it turns into an internal error that carries the odd value as text in its data.
RpcError RpcError::from_json(const Json& error) {
  if (error.is_object()) {
    auto code = error.find("code");
    auto message = error.find("message");
    if (code != error.end() && code->is_number_integer() && message != error.end() && message->is_string()) {
      std::optional<Json> data;
      // A "data" member that is null is kept as null and so stays distinct from an absent one.
      if (auto d = error.find("data"); d != error.end()) data = *d;
      return RpcError(code->get<std::int64_t>(), message->get<std::string>(), std::move(data));
    }
  }
  return RpcError(kInternalError, "Internal error", Json("malformed error: " + dump_lossy(error)));
}

RpcError RpcError::method_not_found(std::string_view method) {
  Json data = Json::object();
  data["method"] = std::string(method);
  return RpcError(kMethodNotFound, "Method not found", std::move(data));
}

RpcError RpcError::invalid_params(Json data) { return RpcError(kInvalidParams, "Invalid params", std::move(data)); }

RpcError RpcError::internal(Json data) { return RpcError(kInternalError, "Internal error", std::move(data)); }

// The limit is given in whole seconds, cut down: 2500 ms reads as 2 s.
TimedOut::TimedOut(std::string_view method, Clock::duration limit)
    : RpcError(kInternalError, "no response to `" + std::string(method) + "` within " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                   " s") {}

// Removes a request's entry when its caller stops waiting, for whatever
// reason; an answer that comes later is then dropped.
class Connection::PendingGuard {
 public:
  PendingGuard(Connection& connection, std::int64_t id) : connection_(connection), id_(id) {}
  // Harmless after a normal answer: the entry is gone by then and forget() finds nothing.
  ~PendingGuard() { connection_.forget(id_); }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  Connection& connection_;
  std::int64_t id_;
};

// The connection has to live in a shared_ptr, since run() and serve() call shared_from_this(). The
// queue exists from here on, its receiving end parked until run() takes it.
std::shared_ptr<Connection> Connection::create(std::string name, acp_transport::LineTransport transport,
                                               Handlers handlers) {
  auto [lines, out] = sync::channel<std::string>();
  return std::shared_ptr<Connection>(
      new Connection(std::move(name), std::move(transport), std::move(handlers), std::move(lines), std::move(out)));
}

Connection::Connection(std::string name, acp_transport::LineTransport transport, Handlers handlers,
                       sync::Sender<std::string> lines, sync::Receiver<std::string> out)
    : name_(std::move(name)),
      handlers_(std::move(handlers)),
      transport_(std::move(transport)),
      out_(std::move(lines)),
      out_rx_(std::move(out)) {}

Connection::~Connection() = default;

bool Connection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

asio::awaitable<void> Connection::run() {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  // Keeps the connection alive until this run ends, even if its other owners let go.
  auto self = shared_from_this();
  std::optional<acp_transport::LineTransport> transport;
  std::optional<sync::Receiver<std::string>> lines;
  {
    std::lock_guard lock(mutex_);
    // Both are moved out under the lock, so a second run() fails this check and does not share the
    // transport with the first.
    HM_CHECK(transport_ && out_rx_, "a JSON-RPC connection runs once");
    transport.swap(transport_);
    lines.swap(out_rx_);
  }
  auto ex = co_await asio::this_coro::executor;
  TaskGroup served(ex, name_ + " requests");

  // || takes the first loop that finishes without throwing, cancels the other and waits for it to
  // end. Hence the loops return their error as a value: a thrown one would not count as finishing,
  // and the other loop would run on. Afterwards neither loop uses the transport or the queue.
  auto first = co_await (read_loop(transport->reader, served) || write_loop(transport->writer, *lines));
  const std::exception_ptr error = std::visit([](const std::exception_ptr& e) { return e; }, first);
  // A stop that comes after the peer's output ended changes nothing.
  const auto state = co_await asio::this_coro::cancellation_state;
  // Cancellation alone is not enough: a reader that met the end of output returns no error, and
  // the run then ends normally.
  const bool stopped = error && state.cancelled() != asio::cancellation_type::none;

  // Comes before the wait for the served requests, because a handler may itself be waiting in
  // request(); failing the waiting requests lets it end within the grace period.
  close(stopped ? "the connection was stopped" : error ? describe(error) : "the peer closed the connection");
  auto unsent = lines->close();
  if (!unsent.empty()) json_rpc_logger()->debug("[{}] {} unsent lines dropped", name_, unsent.size());
  transport->writer.close();
  // The requests still being served must end before we do, also after a
  // stop, whose cancellation would make the wait throw at once. (Resetting
  // the cancellation state here instead would lose a cancellation that
  // comes meanwhile from whoever runs the connection.)
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    // What goes wrong while stopping is dropped, so that it does not hide the connection's own
    // outcome.
    co_await served.stop(kServeStopGrace);
  } catch (const std::exception&) {
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  // Last, with no wait after it: whoever waits for the end of the peer's
  // output hears of it only once this run's own outcome is out.
  transport->reader.close();
  // After a stop the caller sees operation_aborted, whatever error the cancelled loop returned.
  if (stopped) throw boost::system::system_error(asio::error::operation_aborted);
  if (error) std::rethrow_exception(error);
}

// Lines are handled one after the other. Notification handlers are awaited here, which keeps
// notifications in order but holds up every later line, answers included, until the handler
// returns; requests go to `served` and do not block reading.
asio::awaitable<std::exception_ptr> Connection::read_loop(acp_transport::LineReader& reader, TaskGroup& served) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::exception_ptr error;
  try {
    for (;;) {
      std::optional<std::string> line = co_await reader.next();
      // No line means that the peer's output ended, which is not an error.
      if (!line) break;
      co_await dispatch(std::move(*line), served);
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

// As the one place that writes to the transport, this sends lines whole and in the order they were
// queued.
asio::awaitable<std::exception_ptr> Connection::write_loop(acp_transport::LineWriter& writer,
                                                           sync::Receiver<std::string>& lines) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::exception_ptr error;
  try {
    for (;;) {
      std::optional<std::string> line = co_await lines.recv();
      if (!line) break;
      co_await writer.write(std::move(*line));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

// A message with a method is a request when it has an id, else a notification; one without a
// method must be an answer. Anything else gets an error reply, except blank lines, which are
// skipped.
asio::awaitable<void> Connection::dispatch(std::string line, TaskGroup& served) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) co_return;
  Json message;
  bool parsed = true;
  try {
    message = json_text::parse_json(line);
  } catch (const json_text::SyntaxError&) {
    parsed = false;
  }
  if (!parsed) {
    json_rpc_logger()->warn("[{}] unreadable message: {}", name_, line.substr(0, 200));
    // No id could be read, so the reply carries null.
    respond_error(nullptr, RpcError(kParseError, "Parse error"));
    co_return;
  }
  if (!message.is_object()) {
    respond_error(nullptr, RpcError(kInvalidRequest, "Invalid request"));
    co_return;
  }
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method != message.end()) {
    if (!method->is_string() || (id != message.end() && !valid_id(*id))) {
      respond_error(nullptr, RpcError(kInvalidRequest, "Invalid request"));
      co_return;
    }
    std::string name = method->get<std::string>();
    // Missing params reach the handler as null.
    Json params;
    if (auto p = message.find("params"); p != message.end()) params = std::move(*p);
    if (id != message.end()) {
      // The id is copied and the rest moved in, because `message` is gone once dispatch() returns
      // while serve() may still be running.
      served.spawn(serve(*id, std::move(name), std::move(params)));
      co_return;
    }
    const auto handler = handlers_.notifications.find(name);
    if (handler == handlers_.notifications.end() && !handlers_.other_notifications) {
      json_rpc_logger()->debug("[{}] notification {} ignored", name_, name);
      co_return;
    }
    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block.
    std::exception_ptr failure;
    try {
      if (handler != handlers_.notifications.end()) co_await handler->second(std::move(params));
      else co_await handlers_.other_notifications(name, std::move(params));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const auto state = co_await asio::this_coro::cancellation_state;
      // A failure under cancellation is passed on so that the read loop ends. Otherwise it is
      // logged, as a notification has no reply to carry it, and reading goes on.
      if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
      json_rpc_logger()->warn("[{}] notification {} failed: {}", name_, name, describe(failure));
    }
    co_return;
  }
  const auto result = message.find("result");
  const auto error = message.find("error");
  if (id != message.end() && (result != message.end() || error != message.end())) {
    // If the peer sends both members, the error wins.
    if (error != message.end()) answer(*id, common::failure(RpcError::from_json(*error)));
    else answer(*id, std::move(*result));
    co_return;
  }
  respond_error(nullptr, RpcError(kInvalidRequest, "Invalid request"));
}

// Answers one request of the peer. Every way out queues a result or an error, except a failure
// under cancellation, which sends nothing.
asio::awaitable<void> Connection::serve(Json id, std::string method, Json params) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto self = shared_from_this();
  const auto handler = handlers_.requests.find(method);
  const bool known = handler != handlers_.requests.end();
  if (!known && !handlers_.other_requests) {
    respond_error(id, RpcError::method_not_found(method));
    co_return;
  }
  std::optional<Json> result;
  std::exception_ptr failure;
  try {
    if (known) {
      Json value = co_await handler->second(std::move(params));
      result.emplace(std::move(value));
    } else {
      Json value = co_await handlers_.other_requests(method, std::move(params));
      result.emplace(std::move(value));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    respond(id, *result);
    co_return;
  }
  // Stopped with the connection: nothing goes out any more.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const RpcError& e) {
    // RpcError is caught ahead of its base so that the handler's own code, message and data reach
    // the peer; other exceptions become an internal error with their text as data.
    respond_error(id, e);
  } catch (const std::exception& e) {
    json_rpc_logger()->warn("[{}] request {} failed: {}", name_, method, e.what());
    respond_error(id, RpcError::internal(Json(e.what())));
  }
}

void Connection::answer(const Json& id, Answer answer) {
  std::optional<Pending> pending;
  // Requests sent from here carry integer ids, so an answer with the string "7" does not match
  // request 7.
  if (id.is_number_integer()) {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(id.get<std::int64_t>()); it != pending_.end()) {
      pending.emplace(std::move(it->second));
      // Erased before the reply is sent, so a second answer with the same id finds no entry and is
      // just logged. The sending itself happens after the lock is released.
      pending_.erase(it);
    }
  }
  if (!pending) {
    json_rpc_logger()->debug("[{}] answer to no waiting request: id {}", name_, dump_lossy(id));
    return;
  }
  pending->reply.send(std::move(answer));
}

void Connection::respond(const Json& id, const Json& result) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = result;
  std::string line;
  try {
    line = message.dump();
  } catch (const Json::exception& e) {
    // A result that cannot be JSON text is replaced by an error, so the peer still gets an answer
    // to its request.
    respond_error(id, RpcError::internal(Json(e.what())));
    return;
  }
  send_line(std::move(line));
}

void Connection::respond_error(const Json& id, const RpcError& error) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["error"] = error.to_json();
  send_line(dump_lossy(message));
}

void Connection::send_line(std::string line) {
  // A reply that can no longer go out is dropped with a log line, whereas request() and notify()
  // throw to their callers.
  if (!out_.send(std::move(line))) json_rpc_logger()->debug("[{}] connection closed, answer dropped", name_);
}

// Sends one request and waits for its answer. Without a limit the wait lasts until an answer,
// close() or cancellation.
asio::awaitable<Json> Connection::request(std::string method, Json params, std::optional<Clock::duration> limit) {
  auto [sender, reply] = sync::reply<Answer>();
  std::int64_t id = 0;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the insertion: either close() finds the new entry and fails
    // it, or this call sees the connection closed. No request can slip between the two and wait
    // for ever.
    closed = closed_;
    if (!closed) {
      id = next_id_++;
      pending_.emplace(id, Pending{method, std::move(sender)});
    }
  }
  // Thrown after the lock is released, because send_failure() takes mutex_ itself.
  if (closed) throw send_failure(method);
  // In place before the line is built, as outgoing() may throw; it also clears the entry on a
  // refused send, a timeout or a cancelled wait.
  PendingGuard guard(*this, id);
  // The entry is already in the map, so even an immediate answer finds its request.
  if (!out_.send(outgoing(method, std::move(params), id))) throw send_failure(method);
  Answer answer = co_await wait_answer(reply, method, limit);
  Json result = std::move(answer).value();
  co_return result;
}

asio::awaitable<Connection::Answer> Connection::wait_answer(sync::Reply<Answer>& reply, std::string_view method,
                                                            std::optional<Clock::duration> limit) {
  if (!limit) {
    Answer answer = co_await reply.get();
    co_return answer;
  }
  auto first = co_await (get_reply(reply) || expire(*limit));
  // Index 1 is the timer. The peer is not told that the caller gave up, so its late answer ends as
  // a debug line in answer().
  if (first.index() == 1) throw TimedOut(method, *limit);
  Answer answer = std::move(std::get<0>(first).value);
  co_return answer;
}

void Connection::notify(std::string method, Json params) {
  // Built before the closed check, so bad params are reported as such on a closed connection too.
  std::string line = outgoing(method, std::move(params), std::nullopt);
  if (closed() || !out_.send(std::move(line))) throw send_failure(method);
}

void Connection::forget(std::int64_t id) {
  // Declared before the lock and therefore destroyed after it: the reply sender goes away with
  // mutex_ already released.
  std::optional<Pending> dropped;
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    dropped.emplace(std::move(it->second));
    pending_.erase(it);
  }
}

void Connection::close(std::string reason) {
  std::map<std::int64_t, Pending> pending;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    close_reason_ = reason;
    // Taking the whole map in the same locked step as closed_ leaves no entry behind and lets the
    // replies below go out without the lock.
    pending.swap(pending_);
  }
  for (auto& [id, entry] : pending)
    entry.reply.send(
        common::failure(RpcError(kInternalError, "response to `" + entry.method + "` never received: " + reason)));
}

RpcError Connection::send_failure(std::string_view method) const {
  // Stands in when a send is refused while no close reason has been recorded. Callers must not
  // hold mutex_.
  std::string reason = "the connection is closed";
  {
    std::lock_guard lock(mutex_);
    if (!close_reason_.empty()) reason = close_reason_;
  }
  return RpcError(kInternalError, "failed to send `" + std::string(method) + "`: " + reason);
}

}  // namespace common::process::json_rpc
