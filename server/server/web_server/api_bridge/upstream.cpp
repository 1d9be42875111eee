/*
 * Chooses the HTTP client for an upstream call, sends the request, repeats it after a 429 and
 * shapes what the bridge's client gets when the provider redirects or fails. Every attempt goes
 * through one helper that can limit the wait for the response head, and each pause comes from the
 * Retry-After header or, failing that, from the settings. Redirect and error handling then work on
 * a response already received, which may still be a 429 once the retries are used up. The
 * functions keep no state of their own between calls.
 */
#include "server/web_server/api_bridge/upstream.hpp"

#include "common/unicode.hpp"

#include "common/clock.hpp"
#include "common/config/store.hpp"
#include "common/json_outside.hpp"
#include "common/logging.hpp"
#include "server/web_server/api_bridge/caller.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <limits>

namespace server::web_server::api_bridge {

namespace asio = boost::asio;
namespace client = http::client;
using common::Json;

namespace {

auto bridge_upstream_logger() { return common::logging::get("server::web_server::api_bridge"); }

// Begins with a colon because it is appended straight to the caller's hint.
constexpr std::string_view kContentRiskSentence =
    ": DeepSeek rejected the request with Content Exists Risk. This usually means the prompt or injected web "
    "search result triggered DeepSeek content moderation.";

// Keeps an absent value apart from any text in the log: no value gives None, while the text None
// gives Some("None").
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : std::string("None");
}

// Longer waits than this are slept as this: beyond any call's life, and
// still safe to add to a clock reading.
std::chrono::seconds sleepable(std::chrono::seconds delay) {
  return delay > common::config::kMaxRetry429Delay ? common::config::kMaxRetry429Delay : delay;
}

// The limit is the client's own wait for the head: one timer on the
// transfer's strand, nothing raced with the call.
asio::awaitable<client::Response> send_within(std::shared_ptr<client::Client> client, client::Request request,
                                              std::optional<std::chrono::seconds> limit) {
  // Without a limit the request keeps the head_within it came with.
  if (limit) request.head_within = *limit;
  try {
    auto answer = co_await client->send(std::move(request));
    co_return answer;
  } catch (const client::HeadTimeout&) {
    // No limit was given here, so there is no figure to report and the timeout goes on as it came.
    if (!limit) throw;
    throw UpstreamSilent(*limit);
  }
}

}  // namespace

UpstreamSilent::UpstreamSilent(std::chrono::seconds limit)
    : client::TransportError("no answer began within " + std::to_string(limit.count()) + " s"), limit_(limit) {}

// Both the profile and the settings must ask for the proxy; otherwise the shared client is
// returned and the executor goes unused. A proxy client is built anew on each call and belongs to
// whoever holds the returned pointer.
common::Result<std::shared_ptr<client::Client>> upstream_http_client(
    const AppState& state, const common::profiles::schema::ProfileDef& profile, const common::config::Config& settings,
    asio::any_io_executor executor) {
  if (!profile.use_settings_proxy || !settings.proxy.enabled) return state.http_client;
  const auto& url = settings.proxy.http_proxy;
  // A missing or blank URL is refused rather than answered with the shared client, which would
  // send the call past the proxy the profile asked for. The trim serves this test alone.
  if (!url || common::unicode::trim(*url).empty())
    return http::refuse(http::Status::bad_request,
                        "Settings proxy is enabled for this profile but HTTP proxy URL is empty");
  if (auto error = client::proxy_url_error(*url))
    return http::refuse(http::Status::bad_request, "invalid Settings proxy HTTP URL: " + *error);
  client::Options options;
  options.proxy = client::ProxySettings{*url, settings.proxy.no_proxy};
  // A throw while building becomes the same kind of refusal as the checks above, so the caller has
  // one failure path.
  try {
    return client::Client::create(std::move(executor), std::move(options));
  } catch (const std::exception& e) {
    return http::refuse(http::Status::bad_request, std::string("failed to build API bridge proxy client: ") + e.what());
  }
}

// Reads digits only, after trimming and one optional plus sign: "+12" gives 12, while "1.5", "-3"
// or an HTTP date gives the fallback.
std::chrono::seconds rate_limit_retry_delay(const client::HeaderList& headers, std::uint64_t delay_seconds) {
  // The setting is unsigned but the duration is built from a signed count, so larger values are
  // capped first; a plain cast could turn them negative.
  const auto fallback =
      std::chrono::seconds(delay_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(delay_seconds));
  std::optional<std::string_view> value;
  for (const auto& [name, v] : headers) {
    // The first match decides even if it turns out unusable: a later Retry-After is not tried, and
    // the fallback applies.
    if (iequals(name, "retry-after")) {
      value = v;
      break;
    }
  }
  if (!value || !is_visible_text(*value)) return fallback;
  auto text = common::unicode::trim(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit of 5 still fits
    // the unsigned maximum, while a 6 does not and gives the fallback.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    seconds = seconds * 10 + digit;
  }
  // A number that fits unsigned but not signed is capped, not replaced by the fallback.
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::chrono::seconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Copies what it needs from the route, so the context stays valid after the route is gone.
RateLimitRetryContext retry_context(std::string request_id, std::string profile_id,
                                    std::optional<std::string> route_scope, std::string target_api_type,
                                    BridgeProtocol client_protocol, const ResolvedUpstreamRoute& route) {
  RateLimitRetryContext c;
  c.request_id = std::move(request_id);
  c.profile_id = std::move(profile_id);
  c.route_scope = std::move(route_scope);
  c.target_api_type = std::move(target_api_type);
  c.client_protocol = client_protocol;
  c.upstream_url = route.url;
  c.model = route.model;
  c.stream = route.stream;
  return c;
}

// Gives a body only when a hint exists and the error message matches exactly; text that is not
// JSON, another shape or other wording gives nullopt, and the caller then passes the original body
// on.
std::optional<Json> enriched_content_risk_body(std::string_view body, const std::optional<std::string>& hint) {
  if (!hint) return std::nullopt;
  auto parsed = common::json_outside::try_parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string() ||
      message->get_ref<const std::string&>() != "Content Exists Risk")
    return std::nullopt;
  Json inner = Json::object();
  inner["message"] = *hint + std::string(kContentRiskSentence);
  inner["type"] = "hollowmere_bridge_upstream_content_risk";
  inner["code"] = "upstream_content_risk";
  // The provider's whole error object is kept beside the readable message, so none of its fields
  // are lost.
  inner["upstream_error"] = *error;
  Json out = Json::object();
  out["error"] = std::move(inner);
  return out;
}

// Only a 429 is repeated: other statuses return at once, and a transport error leaves the loop as
// an exception. The limit applies to each attempt afresh, so the whole call can last longer than
// it.
asio::awaitable<client::Response> send_upstream_request_with_rate_limit_retry(
    std::shared_ptr<client::Client> client, client::Request request, std::optional<RateLimitRetryContext> context,
    std::optional<std::chrono::seconds> answer_limit) {
  const auto settings = common::config::ensure_loaded();
  const bool enabled = settings->retry_429_enabled;
  const auto max_retries = settings->retry_429_max_retries;  // none: no limit
  // With no retry possible the request can be moved straight into the send, without the copy the
  // loop makes.
  if (!enabled || (max_retries && *max_retries == 0)) {
    auto once = co_await send_within(client, std::move(request), answer_limit);
    co_return once;
  }
  std::uint64_t retries = 0;
  for (;;) {
    // The send consumes the request, so the copy for a possible next attempt must be made before
    // it.
    client::Request copy = request;
    auto response = co_await send_within(client, std::move(request), answer_limit);
    if (response.status() != 429) co_return response;
    // Retries count the repeats, not the first send: with a maximum of 2 there are up to three
    // sends, and the third 429 goes back to the caller.
    if (max_retries && retries >= *max_retries) co_return response;
    const auto delay = rate_limit_retry_delay(response.headers(), settings->retry_429_delay_seconds);
    std::string fields;
    // The context only adds fields to the log line; retrying works the same without it.
    if (context) {
      fields = common::logging::with_fields(
          "Upstream returned 429; retrying after backoff",
          {common::logging::display("request_id", context->request_id),
           common::logging::display("profile_id", context->profile_id),
           common::logging::display("route_scope", optional_debug(context->route_scope)),
           common::logging::display("target_api_type", context->target_api_type),
           common::logging::display("client_protocol", std::string(protocol_name(context->client_protocol))),
           common::logging::display("upstream", redacted_url(context->upstream_url)),
           common::logging::display("stream", context->stream ? "true" : "false"),
           common::logging::display("model", optional_debug(context->model)),
           common::logging::display("retry", std::to_string(retries + 1)),
           common::logging::display("max_retries", max_retries ? std::to_string(*max_retries) : "None"),
           common::logging::display("delay_seconds", std::to_string(delay.count()))});
    } else {
      fields = common::logging::with_fields(
          "Upstream returned 429; retrying after backoff",
          {common::logging::display("retry", std::to_string(retries + 1)),
           common::logging::display("max_retries", max_retries ? std::to_string(*max_retries) : "None"),
           common::logging::display("delay_seconds", std::to_string(delay.count()))});
    }
    bridge_upstream_logger()->warn("{}", fields);
    {
      // Dropped unread: its connection is not worth the wait for its body.
      auto dropped = std::move(response);
    }
    // A delay of zero, as from "Retry-After: 0", sends again at once. Otherwise the timer suspends
    // this coroutine without blocking its thread; the log has the full delay, the sleep its capped
    // form.
    if (delay.count() > 0) {
      auto executor = co_await asio::this_coro::executor;
      common::Timer timer(executor);
      timer.expires_after(sleepable(delay));
      co_await timer.async_wait(asio::use_awaitable);
    }
    ++retries;
    request = std::move(copy);
  }
}

// Covers the whole 3xx range, 304 included. An empty result means the response was no redirect and
// the caller carries on with it.
std::optional<http::Response> refuse_redirect(const client::Response& upstream, const ActiveBridgeRecord* record) {
  const unsigned status = upstream.status();
  if (status < 300 || status > 399) return std::nullopt;
  const std::string message =
      "upstream answered with a redirect (HTTP " + std::to_string(status) + "), which the bridge does not follow";
  if (record) record->error(message);
  return record_json_error(record, http::Status::bad_gateway, message);
}

// Ends in one of three answers: a JSON error when the body could not be read, the enriched
// content-risk body, or the provider's bytes unchanged. All three keep the status chosen below.
asio::awaitable<http::Response> upstream_error_response_with_hint(client::Response upstream,
                                                                  std::optional<ActiveBridgeRecord> record,
                                                                  std::optional<std::string> hint) {
  // A status outside three digits is answered as 502: 429 stays 429, while 42 becomes 502.
  const unsigned status = upstream.status() >= 100 && upstream.status() <= 999 ? upstream.status() : 502;
  std::string content_type = "application/json";
  if (auto given = upstream.header("content-type"); given && is_visible_text(*given)) content_type = *given;
  std::string body;
  std::optional<std::string> read_error;
  try {
    body = co_await upstream.read_all(kUpstreamErrorBodyLimit);
  } catch (const common::Error& e) {
    // Kept as text so that the provider's status still reaches the client although its body did
    // not.
    read_error = e.what();
  }
  http::Response answer;
  answer.result(status);
  if (read_error) {
    std::string message = "failed to read upstream error body: " + *read_error;
    if (record) record->error(message);
    Json inner = Json::object();
    inner["message"] = message;
    Json out = Json::object();
    out["error"] = std::move(inner);
    if (record) record->bridge_json_response(static_cast<std::uint16_t>(status), out);
    answer.set(http::Field::content_type, content_type);
    answer.body() = common::json::compact(out);
    answer.prepare_payload();
    co_return answer;
  }
  // The provider's bytes are recorded before any rewriting, so the record shows both what came in
  // and what went out.
  if (record)
    record->server_response(static_cast<std::uint16_t>(status), bridge_recording::RecordedPayload::from_bytes(body));
  if (auto enriched = enriched_content_risk_body(body, hint)) {
    if (record) record->bridge_json_response(static_cast<std::uint16_t>(status), *enriched);
    // The enriched body is JSON whatever type the provider named.
    answer.set(http::Field::content_type, "application/json");
    answer.body() = common::json::compact(*enriched);
    answer.prepare_payload();
    co_return answer;
  }
  // Must come before the body is moved into the answer below.
  if (record)
    record->bridge_response(static_cast<std::uint16_t>(status), bridge_recording::RecordedPayload::from_bytes(body));
  answer.set(http::Field::content_type, content_type);
  answer.body() = std::move(body);
  answer.prepare_payload();
  co_return answer;
}

}  // namespace server::web_server::api_bridge
