/*
 * Answers the usage query by handing the reading and summing of the log to a pool, so that the
 * coroutine waits without holding up its thread. Bad query values are refused before the log is
 * looked for, and a range that makes no sense is refused only later, by the work on the pool.
 */
#include "server/usage/routes.hpp"

#include "common/time.hpp"
#include "server/http/query.hpp"
#include "server/http/request.hpp"
#include "server/resources/reply.hpp"
#include "server/usage/log.hpp"
#include "server/usage/totals.hpp"

namespace server::usage {

namespace {

std::optional<std::string> get(const http::query::Values& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

boost::asio::awaitable<http::Reply> usage_handler(web_server::SharedAppState state, http::Request& request) {
  auto values = http::query::read(request.query, {"from", "to", "offset_minutes"});
  if (!values) co_return http::text(http::Status::bad_request, values.error().message());
  if (!state->usage_log) co_return http::text(http::Status::service_unavailable, "usage is not counted");
  // The work holds its own directory and query values, so it needs neither `request` nor `state`
  // while it runs on the pool.
  std::function<http::Response()> work = [dir = state->usage_log->dir(), query = std::move(*values)] {
    auto answer = usage_totals(dir, get(query, "from"), get(query, "to"), get(query, "offset_minutes"),
                               common::time::unix_millis_now());
    if (!answer) return http::text(http::Status::bad_request, answer.error().message());
    return http::json(http::Status::ok, *answer);
  };
  auto task = resources::on_pool("read the usage log", std::move(work));
  auto reply = co_await std::move(task);
  co_return reply;
}

}  // namespace

std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state) {
  // An empty result says that the route is not this one; both method and path must match.
  if (route.method != http::Verb::get || route.path != kUsagePath) return std::nullopt;
  return [state](http::Request& r) { return usage_handler(state, r); };
}

}  // namespace server::usage
