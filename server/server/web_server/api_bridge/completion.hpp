#pragma once

// A translated answer that arrives whole: the provider's body read, its
// Code Assist envelope taken off, decoded into universal events, and those
// events assembled into one complete answer in the client's own format.

#include "common/result.hpp"
#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/providers.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "server/http/client.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace server::web_server::api_bridge {
class UsageTap;
}

namespace server::web_server::api_bridge::completion {

using Events = std::vector<hm_ai_api_bridge::stream::UniversalEvent>;

// Without the flag the value as it is. With it, Google's envelope taken off:
// the inner "response" (its "traceId" kept as "responseId"), or the value
// itself when it already holds "candidates". Fails, with its message, when
// the envelope is not one.
common::Result<hm_ai_api_bridge::json::Value> transform_upstream_response(hm_ai_api_bridge::json::Value value,
                                                                          bool code_assist);

// One 2xx answer of the provider, read whole and decoded, or the client's
// 502 (already recorded) when it cannot be. `usage`, when given, sees the
// answer's bytes.
boost::asio::awaitable<std::variant<Events, http::Response>> decode_completion_response(
    http::client::Response response, hm_ai_api_bridge::providers::ProviderBridgeAdapter& adapter,
    const ActiveBridgeRecord* record, bool code_assist, BridgeProtocol upstream, UsageTap* usage = nullptr);

// The model every response-start event names, when the call was mapped.
void apply_agent_model(Events& events, const std::optional<std::string>& agent_model);

struct ToolCallParts {
  std::string id;  // never empty: calls without one are numbered
  std::string name;
  std::string arguments;
};

// One answer flattened for the OpenAI and Anthropic bodies.
struct ResponseParts {
  std::optional<hm_ai_api_bridge::universal::model::Usage> usage;
  std::string text;
  std::vector<ToolCallParts> tool_calls;
  std::string reasoning;
  // Each thinking block on its own, where one came signed: the signature
  // belongs to its block's text alone, and a client sends both back.
  struct SignedReasoning {
    std::string text;
    std::optional<std::string> signature;
  };
  std::vector<SignedReasoning> signed_reasoning;
  std::optional<std::string> response_id;
  std::optional<std::string> message_id;
  std::optional<std::string> model;
  std::optional<hm_ai_api_bridge::universal::model::FinishReason> finish_reason;
  // The fold ended in a failure: its message.
  std::optional<std::string> failure;
};

ResponseParts collect_response_parts(std::span<const hm_ai_api_bridge::stream::UniversalEvent> events);

// Arguments as text: null empty, a JSON string its content, anything else
// its compact JSON.
std::string stringify_json(const hm_ai_api_bridge::json::Raw& value);

std::string events_to_openai_chat_response(const ResponseParts& parts);
std::string events_to_openai_response(const ResponseParts& parts);
std::string events_to_anthropic_response(const ResponseParts& parts);

// 200 with the whole answer in the client's format, recorded; 502 with the
// bridge error body when the answer itself reports a failure.
http::Response translated_completion_events_response(Events events, BridgeProtocol client,
                                                     const std::optional<std::string>& agent_model,
                                                     const ActiveBridgeRecord* record);

}  // namespace server::web_server::api_bridge::completion
