#include "server/web_server/api_bridge/completion.hpp"

#include "hm_ai_api_bridge/error.hpp"
#include "hm_ai_api_bridge/translator.hpp"
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"
#include "server/web_server/api_bridge/protocol.hpp"
#include "server/web_server/api_bridge/upstream.hpp"
#include "server/web_server/api_bridge/usage_tap.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace server::web_server::api_bridge::completion {

namespace asio = boost::asio;
namespace client = http::client;
namespace json = hm_ai_api_bridge::json;
namespace ev = hm_ai_api_bridge::stream::event;
namespace um = hm_ai_api_bridge::universal::model;
using bridge_recording::RecordedPayload;
using hm_ai_api_bridge::error::ApiBridgeError;

namespace {

// The message of a reader's failure without its kind's prefix.
std::string reader_message(const common::Error& e) {
  if (const auto* bridge = dynamic_cast<const ApiBridgeError*>(&e)) return bridge->detail();
  return e.what();
}

uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

void opt_count(json::Writer& w, std::string_view name, const std::optional<uint64_t>& count) {
  w.key(name);
  if (count) w.u64(*count);
  else w.null();
}

void opt_text(json::Writer& w, std::string_view name, const std::optional<std::string>& text) {
  w.key(name);
  if (text) w.string(*text);
  else w.null();
}

// The usage under the format's three names; each count null when unknown,
// the whole usage null when there is none.
void write_usage(json::Writer& w, const std::optional<um::Usage>& usage, const std::array<std::string_view, 3>& names) {
  w.key("usage");
  if (!usage) {
    w.null();
    return;
  }
  w.begin_object();
  opt_count(w, names[0], usage->input_tokens);
  opt_count(w, names[1], usage->output_tokens);
  opt_count(w, names[2], usage->total_tokens);
  w.end_object();
}

std::string_view name_or_function(const std::string& name) {
  return name.empty() ? std::string_view("function") : std::string_view(name);
}

// A format's words for how an answer ended: stopped, cut at the length,
// calling tools, filtered, failed. Any call makes it a tool call.
struct FinishWords {
  std::string_view stop, length, tool_call, content_filter, error;
};

std::string_view finish_text(const ResponseParts& parts, const FinishWords& words) {
  if (!parts.tool_calls.empty()) return words.tool_call;
  if (!parts.finish_reason) return words.stop;
  switch (*parts.finish_reason) {
    case um::FinishReason::Length:
      return words.length;
    case um::FinishReason::ToolCall:
      return words.tool_call;
    case um::FinishReason::ContentFilter:
      return words.content_filter;
    case um::FinishReason::Error:
      return words.error;
    case um::FinishReason::Stop:
    case um::FinishReason::Unknown:
      break;
  }
  return words.stop;
}

}  // namespace

common::Result<json::Value> transform_upstream_response(json::Value value, bool code_assist) {
  if (!code_assist) return value;
  auto* outer = value.as_object();
  if (!outer) return common::failure(common::Error("Google Code Assist response must be a JSON object"));
  if (value.find("candidates")) return value;
  std::optional<std::string> trace;
  if (const auto* id = value.find("traceId"); id && id->as_string()) trace = *id->as_string();
  json::Value answer = json::Value::object();
  if (auto* inner = value.find("response")) {
    if (!inner->is_object())
      return common::failure(common::Error("Google Code Assist response field must be a JSON object"));
    answer = std::move(*inner);
  } else {
    answer.set("candidates", json::Value::array());
  }
  if (trace && !answer.find("responseId")) answer.set("responseId", *trace);
  if (!answer.find("candidates")) answer.set("candidates", json::Value::array());
  return answer;
}

asio::awaitable<std::variant<Events, http::Response>> decode_completion_response(
    client::Response response, hm_ai_api_bridge::providers::ProviderBridgeAdapter& adapter,
    const ActiveBridgeRecord* record, bool code_assist, BridgeProtocol upstream, UsageTap* usage) {
  const auto status = static_cast<std::uint16_t>(response.status());
  std::string body;
  std::optional<std::string> unread;
  try {
    body = co_await response.read_all(kUpstreamErrorBodyLimit);
  } catch (const common::Error& e) {
    unread = "failed to read upstream response: " + std::string(e.what());
  }
  if (unread) {
    if (record) record->error(*unread);
    co_return record_json_error(record, http::Status::bad_gateway, *unread);
  }
  if (record) record->server_response(status, RecordedPayload::from_bytes(body));
  if (usage) usage->see_bytes(body);

  // Only an answer something edits is built into a value; the rest is
  // checked and handed to the decoder as text.
  const bool repair = upstream == BridgeProtocol::OpenAiChat && adapter.normalizes_chat_responses();
  std::string text;
  std::optional<std::string> failure;
  try {
    if (code_assist || repair) {
      auto transformed = transform_upstream_response(json::Value::parse(body), code_assist);
      if (!transformed) {
        failure = transformed.error().message();
      } else {
        auto& value = *transformed;
        if (repair) adapter.normalize_chat_response(value);
        text = value.text();
      }
    } else {
      text = json::Raw::parse(body).text;
    }
  } catch (const common::Error& e) {
    failure = "upstream returned invalid JSON: " + reader_message(e);
  }
  if (failure) co_return record_json_error(record, http::Status::bad_gateway, *failure);

  Events events;
  try {
    events = translator_for(upstream).decode_response(text);
  } catch (const common::Error& e) {
    failure = e.what();
  }
  if (failure) co_return record_json_error(record, http::Status::bad_gateway, *failure);
  adapter.transform_upstream_events(events);
  co_return events;
}

void apply_agent_model(Events& events, const std::optional<std::string>& agent_model) {
  if (!agent_model) return;
  for (auto& event : events)
    if (auto* start = event.get<ev::ResponseStart>()) start->model = *agent_model;
}

std::string stringify_json(const json::Raw& value) {
  if (value.is_null()) return {};
  if (value.text.starts_with('"')) {
    try {
      auto parsed = json::Value::parse(value.text);
      if (const auto* s = parsed.as_string()) return *s;
    } catch (const common::Error&) {
      return {};
    }
  }
  return value.text;
}

ResponseParts collect_response_parts(std::span<const hm_ai_api_bridge::stream::UniversalEvent> events) {
  ResponseParts parts;
  for (const auto& event : events)
    if (const auto* error = event.get<ev::Error>())
      parts.failure = error->message.empty() ? std::string("upstream answer failed") : error->message;
  auto response = um::UniversalResponse::from_events(events);
  parts.usage = response.usage;
  parts.response_id = response.id;
  parts.model = response.model;
  parts.finish_reason = response.finish_reason;
  const auto add_call = [&](const std::string& id, const std::string& name, const json::Raw& arguments) {
    parts.tool_calls.push_back(ToolCallParts{id, name, stringify_json(arguments)});
  };
  const auto add_reasoning = [&](const std::optional<std::string>& text, const std::optional<std::string>& signature) {
    if (text) parts.reasoning += *text;
    if (text || (signature && !signature->empty()))
      parts.signed_reasoning.push_back(
          {text.value_or(""), signature && !signature->empty() ? signature : std::nullopt});
  };
  for (const auto& item : response.items) {
    if (const auto* message = item.get<um::item::Message>()) {
      if (!parts.message_id) parts.message_id = message->id;
      for (const auto& block : message->content) {
        if (const auto* text = block.get<um::block::Text>()) parts.text += text->text;
        else if (const auto* call = block.get<um::block::ToolCall>()) add_call(call->id, call->name, call->arguments);
        else if (const auto* reasoning = block.get<um::block::Reasoning>())
          add_reasoning(reasoning->text, reasoning->encrypted);
      }
    } else if (const auto* call = item.get<um::item::ToolCall>()) {
      add_call(call->id, call->name, call->arguments);
    } else if (const auto* reasoning = item.get<um::item::Reasoning>()) {
      add_reasoning(reasoning->text, reasoning->encrypted);
    }
  }
  const bool any_signed =
      std::ranges::any_of(parts.signed_reasoning, [](const auto& r) { return r.signature.has_value(); });
  if (!any_signed) parts.signed_reasoning.clear();
  // A client tells calls apart by their ids, so calls that came without one
  // must not share the same.
  std::size_t unnamed = 0;
  for (auto& call : parts.tool_calls) {
    if (!call.id.empty()) continue;
    call.id = unnamed == 0 ? std::string("call_bridge") : "call_bridge_" + std::to_string(unnamed);
    ++unnamed;
  }
  return parts;
}

std::string events_to_openai_chat_response(const ResponseParts& parts) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id").string(parts.response_id ? *parts.response_id : "chatcmpl_bridge");
  w.key("object").string("chat.completion");
  w.key("created").u64(unix_seconds());
  opt_text(w, "model", parts.model);
  w.key("choices").begin_array().begin_object();
  w.key("index").u64(0);
  w.key("message").begin_object();
  w.key("role").string("assistant");
  w.key("content");
  // Text said beside a call is kept: a client shows it before the call runs.
  if (parts.tool_calls.empty() || !parts.text.empty()) w.string(parts.text);
  else w.null();
  if (!parts.tool_calls.empty()) {
    w.key("tool_calls").begin_array();
    for (const auto& call : parts.tool_calls) {
      w.begin_object();
      w.key("id").string(call.id);
      w.key("type").string("function");
      w.key("function").begin_object();
      w.key("name").string(name_or_function(call.name));
      w.key("arguments").string(call.arguments);
      w.end_object().end_object();
    }
    w.end_array();
  }
  if (!parts.reasoning.empty()) w.key("reasoning_content").string(parts.reasoning);
  w.end_object();
  const std::string_view finish = finish_text(parts, {"stop", "length", "tool_calls", "content_filter", "error"});
  w.key("finish_reason").string(finish);
  w.end_object().end_array();
  write_usage(w, parts.usage, {"prompt_tokens", "completion_tokens", "total_tokens"});
  w.end_object();
  return out;
}

std::string events_to_openai_response(const ResponseParts& parts) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id").string(parts.response_id ? *parts.response_id : "resp_bridge");
  w.key("object").string("response");
  w.key("created_at").u64(unix_seconds());
  w.key("status").string("completed");
  opt_text(w, "model", parts.model);
  w.key("output").begin_array();
  const auto reasoning_item = [&](std::string_view id, std::string_view text,
                                  const std::optional<std::string>& signature) {
    w.begin_object();
    w.key("type").string("reasoning");
    w.key("id").string(id);
    w.key("content").begin_array().begin_object();
    w.key("type").string("reasoning_text");
    w.key("text").string(text);
    w.end_object().end_array();
    // The upstream's signature of the thinking, which the client sends back
    // as it got it on the next turn.
    if (signature) w.key("encrypted_content").string(*signature);
    w.end_object();
  };
  if (!parts.signed_reasoning.empty()) {
    for (std::size_t i = 0; i < parts.signed_reasoning.size(); ++i)
      reasoning_item(i == 0 ? std::string("rs_bridge") : "rs_bridge_" + std::to_string(i),
                     parts.signed_reasoning[i].text, parts.signed_reasoning[i].signature);
  } else if (!parts.reasoning.empty()) {
    reasoning_item("rs_bridge", parts.reasoning, std::nullopt);
  }
  if (!parts.text.empty() || parts.tool_calls.empty()) {
    w.begin_object();
    w.key("type").string("message");
    w.key("id").string(parts.message_id ? *parts.message_id : "msg_bridge");
    w.key("status").string("completed");
    w.key("role").string("assistant");
    w.key("content").begin_array().begin_object();
    w.key("type").string("output_text");
    w.key("text").string(parts.text);
    w.key("annotations").begin_array().end_array();
    w.end_object().end_array();
    w.end_object();
  }
  for (const auto& call : parts.tool_calls) {
    w.begin_object();
    w.key("type").string("function_call");
    w.key("id").string(call.id.starts_with("fc_") ? call.id : "fc_" + call.id);
    w.key("call_id").string(call.id);
    w.key("name").string(name_or_function(call.name));
    w.key("arguments").string(call.arguments);
    w.key("status").string("completed");
    w.end_object();
  }
  w.end_array();
  write_usage(w, parts.usage, {"input_tokens", "output_tokens", "total_tokens"});
  w.end_object();
  return out;
}

std::string events_to_anthropic_response(const ResponseParts& parts) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id").string(parts.message_id ? *parts.message_id : parts.response_id ? *parts.response_id : "msg_bridge");
  w.key("type").string("message");
  w.key("role").string("assistant");
  opt_text(w, "model", parts.model);
  w.key("content").begin_array();
  if (!parts.text.empty() || parts.tool_calls.empty()) {
    w.begin_object();
    w.key("type").string("text");
    w.key("text").string(parts.text);
    w.end_object();
  }
  for (const auto& call : parts.tool_calls) {
    w.begin_object();
    w.key("type").string("tool_use");
    w.key("id").string(call.id);
    w.key("name").string(name_or_function(call.name));
    w.key("input");
    std::optional<json::Raw> input;
    try {
      if (!call.arguments.empty()) input = json::Raw::parse(call.arguments);
    } catch (const common::Error&) {
      input.reset();
    }
    w.raw(input ? *input : json::Raw::string(call.arguments));
    w.end_object();
  }
  w.end_array();
  const std::string_view stop = finish_text(parts, {"end_turn", "max_tokens", "tool_use", "content_filter", "error"});
  w.key("stop_reason").string(stop);
  w.key("stop_sequence").null();
  w.key("usage").begin_object();
  const auto count = [&](const std::optional<uint64_t> um::Usage::*member) {
    return parts.usage ? (*parts.usage).*member : std::nullopt;
  };
  w.key("input_tokens").u64(count(&um::Usage::input_tokens).value_or(0));
  w.key("output_tokens").u64(count(&um::Usage::output_tokens).value_or(0));
  w.end_object();
  w.end_object();
  return out;
}

http::Response translated_completion_events_response(Events events, BridgeProtocol client,
                                                     const std::optional<std::string>& agent_model,
                                                     const ActiveBridgeRecord* record) {
  apply_agent_model(events, agent_model);
  auto parts = collect_response_parts(events);
  // An answer that says it failed is no answer: the client sees why.
  if (parts.failure) return record_json_error(record, http::Status::bad_gateway, *parts.failure);
  std::string body;
  switch (client) {
    case BridgeProtocol::OpenAiResponses:
      body = events_to_openai_response(parts);
      break;
    case BridgeProtocol::OpenAiChat:
      body = events_to_openai_chat_response(parts);
      break;
    case BridgeProtocol::Anthropic:
      body = events_to_anthropic_response(parts);
      break;
    case BridgeProtocol::Gemini:
      body = hm_ai_api_bridge::translator::gemini_generate_content::response::encode_response(events).text();
      break;
  }
  if (record) record->bridge_response(200, RecordedPayload::from_bytes(body));
  return http::json_text(http::Status::ok, std::move(body));
}

}  // namespace server::web_server::api_bridge::completion
