/*
 * Runs the host's web searches between upstream answers until one asks for none, and turns that
 * last answer into the client's reply. Each pass decodes an answer to events, lets
 * append_web_search_results search and extend the request, then encodes the grown request and
 * sends it through the UpstreamSender. The conversation carries the request from pass to pass, so
 * each follow-up holds the earlier answers and results as well. A failure at any step ends the
 * loop with an error reply.
 */
#include "server/web_server/api_bridge/web_search_loop.hpp"

#include "common/logging.hpp"
#include "hm_ai_api_bridge/translator.hpp"
#include "server/web_server/api_bridge/completion.hpp"
#include "server/web_server/api_bridge/protocol.hpp"
#include "server/web_server/api_bridge/translated_stream.hpp"
#include "server/web_server/api_bridge/upstream.hpp"

#include <utility>

namespace server::web_server::api_bridge::server_tools {

namespace client = http::client;
namespace logging = common::logging;

namespace {

auto web_search_loop_logger() { return logging::get("server::web_server::api_bridge"); }

}  // namespace

boost::asio::awaitable<http::Reply> translated_web_search_fallback_response(WebSearchConversation conversation,
                                                                            client::Response first,
                                                                            UpstreamSender& sender) {
  // The conversation was taken by value and lives in the coroutine frame, so this reference and
  // the record pointer below stay valid across each co_await. The endpoint, client body and
  // adapter are plain pointers that the caller must set and keep alive until the reply is made, as
  // it must the sender.
  auto& c = conversation;
  const auto* record = c.record ? &*c.record : nullptr;
  const auto& endpoint = *c.endpoint;
  HostWebSearchProvider provider(c.runtime);
  std::optional<client::Response> current(std::move(first));
  for (std::uint64_t index = 0;; ++index) {
    auto decoded = co_await completion::decode_completion_response(std::move(*current), *c.adapter, record,
                                                                   endpoint.code_assist, endpoint.api_kind);
    // The moved-from answer is destroyed before the searches start; the end of the pass puts the
    // next one in its place.
    current.reset();
    if (auto* answer = std::get_if<http::Response>(&decoded)) co_return std::move(*answer);
    auto events = std::get<completion::Events>(std::move(decoded));
    // The events are still needed after this: if the answer turns out to be the last, the client's
    // reply is built from them and not from the response.
    auto response = UniversalResponse::from_events(events);
    const std::uint64_t round = index + 1;
    auto appended = co_await append_web_search_results(c.request, std::move(response), c.fallback.search_defaults,
                                                       provider, record, round);
    if (!appended) co_return record_json_error(record, appended.error());
    if (!*appended) {
      hm_ai_api_bridge::translator::keep_for_client(events, wire_format(endpoint.api_kind),
                                                    wire_format(c.client_protocol));
      if (c.fallback.original_stream)
        co_return translated_events_stream_response(std::move(events), c.client_protocol, c.agent_model, record);
      co_return completion::translated_completion_events_response(std::move(events), c.client_protocol, c.agent_model,
                                                                  record);
    }
    events.clear();
    web_search_loop_logger()->info("{}", logging::with_fields("API bridge consumed host web search fallback tool call",
                                                              {logging::display("request_id", c.request_id),
                                                               logging::display("profile_id", c.profile_id),
                                                               logging::display("target_api_type", c.target_api_type),
                                                               logging::display("round", std::to_string(round))}));
    // With a limit of 4, a fourth answer that calls the host tool has index 3, and 3 + 1 >= 4 ends
    // in a 502. So at most three follow-ups go upstream.
    if (index + 1 >= kFallbackRounds) co_return record_json_error(record, http::Status::bad_gateway, kTooManyRounds);
    auto finished =
        encode_fallback_upstream_request(endpoint, c.client_protocol, *c.client_body, *c.adapter, c.request, record);
    if (auto* answer = std::get_if<http::Response>(&finished)) co_return std::move(*answer);
    auto prepared = std::get<PreparedUpstreamBody>(std::move(finished));
    auto sent = co_await sender.resend(std::move(prepared));
    // The sender has already recorded this error answer, so it is returned as it is, without
    // record_json_error.
    if (auto* answer = std::get_if<http::Response>(&sent)) co_return std::move(*answer);
    auto upstream = std::get<client::Response>(std::move(sent));
    if (upstream.status() < 200 || upstream.status() > 299) {
      auto answer =
          co_await upstream_error_response_with_hint(std::move(upstream), c.record, std::string(kFallbackHint));
      co_return answer;
    }
    current.emplace(std::move(upstream));
  }
}

}  // namespace server::web_server::api_bridge::server_tools
