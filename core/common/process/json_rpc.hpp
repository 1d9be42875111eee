#pragma once

// A JSON-RPC 2.0 peer over a line transport, in neither role: the client of
// coding agents and the agent side towards channel plug-ins both build on it
// with their own methods.
//
// Our requests carry integer ids from 0 up; the peer's ids (numbers, strings,
// null; 0 among them) are answered as given. Incoming notifications run one
// after another in arrival order, answers to our requests are matched in
// that same order, and incoming requests are served side by side, so a
// request that waits (for a user, say) holds back nothing else. A
// notification handler that waits for an answer from the same peer holds the
// connection: it must not.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/process/acp_transport.hpp"
#include "common/result.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace common::process::json_rpc {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// A JSON-RPC error: one the peer answered, one we answer, or the failure of
// a request of ours that got no answer. Its text is the message, followed by
// ": " and the data when there is data (a string as it is, else compact JSON).
class RpcError : public Error {
 public:
  RpcError(std::int64_t code, std::string message, std::optional<Json> data = std::nullopt);

  std::int64_t code() const { return code_; }
  const std::string& rpc_message() const { return rpc_message_; }
  const std::optional<Json>& data() const { return data_; }
  // {"code","message"[,"data"]}
  Json to_json() const;
  // Reads an error object as a peer sent it; what does not fit becomes an
  // internal error that shows the object.
  static RpcError from_json(const Json& error);

  static RpcError method_not_found(std::string_view method);
  static RpcError invalid_params(Json data);
  static RpcError internal(Json data);
  // An internal error in another's place: its message on the wire is the
  // other's whole text, and it keeps the other's step and cause.
  static RpcError in_place_of(const Error& error);

 private:
  RpcError(const Error& in_place_of, std::int64_t code);

  std::int64_t code_;
  std::string rpc_message_;
  std::optional<Json> data_;
};

// A request of ours whose answer did not come within the caller's limit.
class TimedOut : public RpcError {
 public:
  TimedOut(std::string_view method, Clock::duration limit);
};

// Handlers get the params as sent (null when absent). A request handler's
// value is the result; an RpcError it throws is answered as it is, any other
// exception as an internal error with its text. A stop of the connection
// reaches them as total cancellation.
using RequestHandler = std::function<boost::asio::awaitable<Json>(Json params)>;
using NotificationHandler = std::function<boost::asio::awaitable<void>(Json params)>;

using OtherRequestHandler = std::function<boost::asio::awaitable<Json>(std::string method, Json params)>;
using OtherNotificationHandler = std::function<boost::asio::awaitable<void>(std::string method, Json params)>;

struct Handlers {
  // Requests of other methods go to other_requests, or without it are
  // answered with method-not-found.
  std::map<std::string, RequestHandler, std::less<>> requests;
  // Notifications of other methods go to other_notifications, or are dropped.
  std::map<std::string, NotificationHandler, std::less<>> notifications;
  OtherRequestHandler other_requests;
  OtherNotificationHandler other_notifications;
};

// Shared by whoever sends over it; every operation may be called from any
// task. The connection works only while run() runs.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `name` prefixes the log lines of the connection.
  static std::shared_ptr<Connection> create(std::string name, acp_transport::LineTransport transport,
                                            Handlers handlers);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection's own work: reads and dispatches what the peer sends and
  // writes what is sent, until the peer's output ends (returns) or reading or
  // writing fails (throws that error). Either way, and on cancellation, the
  // connection is then closed: requests still waiting fail with "response to
  // `{method}` never received: {reason}", later sends fail, the requests
  // being served are cancelled and the transport is closed. Called once.
  boost::asio::awaitable<void> run();

  // Sends a request and waits for its answer: the result, or the peer's
  // error thrown as RpcError. A request that cannot be sent, or whose answer
  // never comes because the connection closed, throws an internal RpcError
  // naming the method; with `limit`, no answer by then throws TimedOut (a
  // later answer is dropped).
  boost::asio::awaitable<Json> request(std::string method, Json params,
                                       std::optional<Clock::duration> limit = std::nullopt);
  // Queues a notification for writing and returns; throws an internal
  // RpcError naming the method when the connection is closed.
  void notify(std::string method, Json params);

  bool closed() const;
  const std::string& name() const { return name_; }

 private:
  // The peer's result, or its error (an RpcError).
  using Answer = Result<Json>;
  struct Pending {
    std::string method;
    sync::ReplySender<Answer> reply;
  };
  class PendingGuard;

  Connection(std::string name, acp_transport::LineTransport transport, Handlers handlers,
             sync::Sender<std::string> lines, sync::Receiver<std::string> out);

  boost::asio::awaitable<std::exception_ptr> read_loop(acp_transport::LineReader& reader, TaskGroup& served);
  boost::asio::awaitable<std::exception_ptr> write_loop(acp_transport::LineWriter& writer,
                                                        sync::Receiver<std::string>& lines);
  boost::asio::awaitable<void> dispatch(std::string line, TaskGroup& served);
  boost::asio::awaitable<void> serve(Json id, std::string method, Json params);
  boost::asio::awaitable<Answer> wait_answer(sync::Reply<Answer>& reply, std::string_view method,
                                             std::optional<Clock::duration> limit);
  void answer(const Json& id, Answer answer);
  void respond(const Json& id, const Json& result);
  void respond_error(const Json& id, const RpcError& error);
  void send_line(std::string line);
  void forget(std::int64_t id);
  void close(std::string reason);
  RpcError send_failure(std::string_view method) const;

  const std::string name_;
  Handlers handlers_;
  std::optional<acp_transport::LineTransport> transport_;
  sync::Sender<std::string> out_;
  std::optional<sync::Receiver<std::string>> out_rx_;

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::string close_reason_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, Pending> pending_;
};

}  // namespace common::process::json_rpc
