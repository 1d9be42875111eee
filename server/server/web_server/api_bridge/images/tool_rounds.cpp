#include "server/web_server/api_bridge/images/tool_rounds.hpp"

#include "common/logging.hpp"
#include "hm_ai_api_bridge/translator.hpp"
#include "server/web_server/api_bridge/completion.hpp"
#include "server/web_server/api_bridge/protocol.hpp"
#include "server/web_server/api_bridge/translated_stream.hpp"
#include "server/web_server/api_bridge/upstream.hpp"

namespace server::web_server::api_bridge::images {

namespace asio = boost::asio;
namespace client = http::client;
namespace logging = common::logging;
namespace model = hm_ai_api_bridge::universal::model;

asio::awaitable<http::Reply> translated_image_tool_response(client::Response upstream, model::UniversalRequest request,
                                                            ImageToolRuntime runtime, ImageToolRounds rounds) {
  const auto* record = rounds.record ? &*rounds.record : nullptr;
  bool round_done = false;
  for (;;) {
    auto decoded = co_await completion::decode_completion_response(std::move(upstream), *rounds.adapter, record,
                                                                   rounds.code_assist, rounds.upstream_protocol);
    if (auto* answer = std::get_if<http::Response>(&decoded)) co_return std::move(*answer);
    auto events = std::get<completion::Events>(std::move(decoded));
    auto answer = model::UniversalResponse::from_events(events);
    auto appended = co_await runtime.append_tool_results(request, std::move(answer));
    if (!appended) co_return record_json_error(record, appended.error());
    if (!*appended) {
      hm_ai_api_bridge::translator::keep_for_client(events, wire_format(rounds.upstream_protocol),
                                                    wire_format(rounds.client_protocol));
      if (runtime.stream())
        co_return translated_events_stream_response(std::move(events), rounds.client_protocol, rounds.agent_model,
                                                    record);
      co_return completion::translated_completion_events_response(std::move(events), rounds.client_protocol,
                                                                  rounds.agent_model, record);
    }
    if (round_done)
      co_return record_json_error(record, http::Status::bad_gateway,
                                  "attachment inspection exceeded the maximum internal tool-call rounds");
    round_done = true;
    logging::get("server::web_server::api_bridge")
        ->info("{}", logging::with_fields("API bridge consumed service-side attachment inspection tool call",
                                          {logging::display("request_id", rounds.request_id),
                                           logging::display("profile_id", rounds.profile_id),
                                           logging::display("target_api_type", rounds.target_api_type),
                                           logging::display("round", "1")}));
    auto sent = co_await rounds.resend(request);
    if (auto* failed = std::get_if<http::Response>(&sent)) co_return std::move(*failed);
    upstream = std::get<client::Response>(std::move(sent));
    if (upstream.status() < 200 || upstream.status() > 299) {
      auto error_record = rounds.record;
      std::optional<std::string> hint(kAttachmentInspectionHint);
      auto reply =
          co_await upstream_error_response_with_hint(std::move(upstream), std::move(error_record), std::move(hint));
      co_return reply;
    }
  }
}

}  // namespace server::web_server::api_bridge::images
