#include "server/web_server/api_bridge/handler.hpp"

#include "common/ascii.hpp"
#include "common/config/store.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "hm_ai_api_bridge/error.hpp"
#include "server/web_server/api_bridge/body.hpp"
#include "server/web_server/api_bridge/caller.hpp"
#include "server/web_server/api_bridge/completion.hpp"
#include "server/web_server/api_bridge/fallback.hpp"
#include "server/web_server/api_bridge/images/request_images.hpp"
#include "server/web_server/api_bridge/images/tool_rounds.hpp"
#include "server/web_server/api_bridge/model.hpp"
#include "server/web_server/api_bridge/normalization.hpp"
#include "server/web_server/api_bridge/passthrough.hpp"
#include "server/web_server/api_bridge/request.hpp"
#include "server/web_server/api_bridge/thinking_signatures.hpp"
#include "server/web_server/api_bridge/translated_stream.hpp"
#include "server/web_server/api_bridge/upstream.hpp"
#include "server/web_server/api_bridge/usage_tap.hpp"
#include "server/web_server/api_bridge/web_search.hpp"
#include "server/web_server/api_bridge/web_search_loop.hpp"

namespace server::web_server::api_bridge {

namespace asio = boost::asio;
namespace client = http::client;
namespace schema = common::profiles::schema;
namespace logging = common::logging;
using common::Json;
using hm_ai_api_bridge::error::ApiBridgeError;
using hm_ai_api_bridge::providers::ProviderBridgeAdapter;

common::Json& BridgeCall::document() {
  if (!parsed) {
    // The route checked the text: it reads.
    auto read = api_bridge::body::read(text);
    if (auto* document = std::get_if<Json>(&read)) parsed = std::move(*document);
    else parsed.emplace();
  }
  return *parsed;
}

std::optional<std::string> BridgeCall::requested_model() const {
  if (parsed) return wire_model(*parsed);
  return checked_model;
}

namespace {

auto bridge_route_logger() { return logging::get("server::web_server::api_bridge"); }

std::string optional_debug(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string quoted;
  hm_ai_api_bridge::json::append_quoted(quoted, *value);
  return "Some(" + quoted + ")";
}

// What one call has resolved before it sends anything.
struct Resolved {
  UpstreamEndpoint endpoint;
  std::optional<ProfileBridgePreference> preference;
  ProviderBridgeAdapter adapter;
  std::optional<std::string> key_override;
  std::optional<BridgeModelMapping> mapping;
};

std::variant<Resolved, http::Response> resolve(const AppState& state, const BridgeCall& call) {
  const auto* record = call.record ? &*call.record : nullptr;
  auto endpoint = upstream_endpoint(call.profile_id, call.target_api_type);
  if (!endpoint) return record_json_error(record, endpoint.error());
  Resolved r{std::move(*endpoint), std::nullopt, {}, std::nullopt, std::nullopt};
  const auto& profile = r.endpoint.profile;
  // A Google sign-in is the user's own account: the legacy routes, which
  // check no key, do not let any local process spend it.
  if (r.endpoint.code_assist && !call.manual_scope) {
    if (auto refused = validate_local_bridge_client(state, *call.headers)) {
      if (record)
        record->bridge_response(refused->result_int(), bridge_recording::RecordedPayload::from_bytes(refused->body()));
      return std::move(*refused);
    }
  }
  r.preference =
      bridge_route_preference(profile, call.route_scope, protocol_name(call.client_protocol), call.target_api_type);
  if (call.manual_scope) {
    if (auto checked = validate_manual_scope(*call.manual_scope); !checked)
      return record_json_error(record, checked.error());
  }
  r.adapter = provider_adapter_for_profile(profile, r.endpoint.api_kind, call.target_api_type);
  if (call.manual_scope) {
    // Not the caller's key (that is the bridge token): the profile's own, or
    // none at all.
    auto key = profile.credentials.find("api_key");
    r.key_override = key != profile.credentials.end() ? key->second : std::string();
  }
  const auto requested = call.requested_model();
  r.mapping = bridge_model_mapping(profile, r.preference ? &*r.preference : nullptr, call.target_api_type, requested);
  if (call.requested_profile) {
    // A fallback answers with a model of its own under the name the client asked for.
    // One with no model of its own is asked for the client's.
    if (!r.mapping) {
      auto own = fallback_model(profile, call.target_api_type);
      if (own || requested) r.mapping = BridgeModelMapping{own ? *own : *requested, requested.value_or(*own), {}};
    }
    if (r.mapping && requested) r.mapping->fake_model_id = *requested;
  }
  return r;
}

// Both forwarding lines name the call alike; a translated one also its two
// models. Built only when the filter keeps the line: every call passes here.
//
// What follows the request's id is, far more often than not, what the
// thread's last call had (one agent, one profile, one address): those
// fields are kept as they were written, with what they were made from, and
// written again only when any of it differs. The fields are plain
// functions of their texts, so the line is the same either way.
struct ForwardingTail {
  bool made = false;
  bool passthrough = false;
  bool stream = false;
  std::string profile_id;
  std::optional<std::string> route_scope;
  std::optional<std::string> manual_scope;
  std::string target_api_type;
  std::string url;
  std::optional<std::string> bridge_model;
  std::optional<std::string> agent_model;
  std::string text;

  bool holds(const BridgeCall& call, const std::optional<std::string>& bridge, const std::optional<std::string>& agent,
             const ResolvedUpstreamRoute& route, bool through) const {
    return made && passthrough == through && stream == route.stream && profile_id == call.profile_id &&
           route_scope == call.route_scope && manual_scope == call.manual_scope &&
           target_api_type == call.target_api_type && url == route.url && bridge_model == bridge &&
           agent_model == agent;
  }
};

void log_forwarding(const BridgeCall& call, const Resolved& resolved, const ResolvedUpstreamRoute& route,
                    bool passthrough) {
  thread_local ForwardingTail tail;
  std::optional<std::string> bridge_model;
  std::optional<std::string> agent_model;
  if (!passthrough && resolved.mapping) {
    bridge_model = resolved.mapping->upstream_model;
    agent_model = resolved.mapping->fake_model_id;
  }
  if (!tail.holds(call, bridge_model, agent_model, route, passthrough)) {
    tail.made = false;
    tail.text.clear();
    logging::append_fields(tail.text, {logging::display("profile_id", call.profile_id),
                                       logging::display("route_scope", optional_debug(call.route_scope)),
                                       logging::display("manual_scope", optional_debug(call.manual_scope)),
                                       logging::display("target_api_type", call.target_api_type),
                                       logging::display("upstream", redacted_url(route.url))});
    if (!passthrough)
      logging::append_fields(tail.text, {logging::display("bridge_model", optional_debug(bridge_model)),
                                         logging::display("agent_model", optional_debug(agent_model))});
    logging::append_fields(tail.text, {logging::display("stream", route.stream ? "true" : "false")});
    tail.passthrough = passthrough;
    tail.stream = route.stream;
    tail.profile_id = call.profile_id;
    tail.route_scope = call.route_scope;
    tail.manual_scope = call.manual_scope;
    tail.target_api_type = call.target_api_type;
    tail.url = route.url;
    tail.bridge_model = std::move(bridge_model);
    tail.agent_model = std::move(agent_model);
    tail.made = true;
  }
  std::string line(passthrough ? "API bridge passthrough forwarding request" : "API bridge forwarding request");
  line.reserve(line.size() + 13 + call.request_id.size() + tail.text.size());
  logging::append_field(line, "request_id", call.request_id);
  line += tail.text;
  // The line is made: handed on as it is, not through a format.
  bridge_route_logger()->log(spdlog::level::info, spdlog::string_view_t(line));
}

// Builds, logs and sends: the provider's answer whatever its status, or the
// client's error answer.
asio::awaitable<std::variant<client::Response, http::Response>> send(const AppState& state, const BridgeCall& call,
                                                                     const Resolved& resolved,
                                                                     PreparedUpstreamBody prepared, bool passthrough) {
  const auto* record = call.record ? &*call.record : nullptr;
  UpstreamRequestInputs inputs;
  // Only a recorded call has a use for its metadata.
  if (record) {
    const auto summary = prepared.route.summary();
    inputs.metadata = bridge_record_metadata(call.profile_id, call.route_scope, call.manual_scope, call.target_api_type,
                                             call.client_protocol, resolved.endpoint.api_kind, &summary, passthrough);
  }
  inputs.body = std::move(prepared.body);
  inputs.text = std::move(prepared.text);
  inputs.key_override = resolved.key_override;
  inputs.preference = resolved.preference ? &*resolved.preference : nullptr;
  inputs.record = call.record;
  inputs.oauth = call.oauth;
  inputs.withheld = call.withheld;
  inputs.passthrough = passthrough;
  auto built =
      co_await build_upstream_request(state, resolved.endpoint, prepared.route, *call.headers, std::move(inputs));
  if (auto* answer = std::get_if<http::Response>(&built)) co_return std::move(*answer);
  auto request = std::get<PreparedUpstreamRequest>(std::move(built));

  if (bridge_route_logger()->should_log(logging::Level::info))
    log_forwarding(call, resolved, prepared.route, passthrough);
  auto context = retry_context(call.request_id, call.profile_id, call.route_scope, call.target_api_type,
                               call.client_protocol, prepared.route);
  std::optional<std::string> transport_error;
  std::optional<std::chrono::seconds> silent_for;
  try {
    auto answer = co_await send_upstream_request_with_rate_limit_retry(request.client, std::move(request.request),
                                                                       std::move(context), call.answer_limit);
    std::optional<FallOverReason> carried;
    if (call.attempt) {
      call.attempt->status = answer.status();
      call.attempt->fall_over = fall_over_reason(answer);
      if (call.later_profile_waits && !call.attempt->judged && answer.status() >= 200 && answer.status() <= 299) {
        call.attempt->judged = true;
        auto judging = judge_answer_start(answer);
        carried = co_await std::move(judging);
        call.attempt->fall_over = carried;
      }
    }
    if (carried)
      // Not handed on as an answer: its error would be counted and translated as one.
      co_return record_json_error(record, http::Status::service_unavailable,
                                  "upstream bridge endpoint answered HTTP " + std::to_string(answer.status()) +
                                      " with an error: " + carried->text);
    if (auto refused = refuse_redirect(answer, record)) co_return std::move(*refused);
    co_return answer;
  } catch (const UpstreamSilent& e) {
    silent_for = e.limit();
  } catch (const client::TransportError& e) {
    transport_error = e.what();
  }
  if (silent_for) {
    const auto seconds = std::to_string(silent_for->count());
    // Left out as a rate-limited one is, so that the next call does not wait for it too.
    if (call.attempt) call.attempt->fall_over = FallOverReason{"silent for " + seconds + " s", kDefaultFallOverPause};
    co_return record_json_error(record, http::Status::gateway_timeout,
                                "upstream bridge endpoint did not begin its answer within " + seconds + " s");
  }
  if (call.attempt) call.attempt->fall_over = FallOverReason{"unreachable", std::nullopt};
  co_return record_json_error(record, http::Status::bad_gateway,
                              "failed to reach upstream bridge endpoint: " + *transport_error);
}

// Whether the route's model runs a provider's web search itself.
bool native_web_search(const BridgeCall& call, const Resolved& r) {
  const auto model = r.mapping ? std::optional(r.mapping->upstream_model) : call.requested_model();
  return resolved_bridge_model_capabilities(r.endpoint.profile, call.target_api_type, model,
                                            r.mapping ? &r.mapping->capabilities : nullptr)
      .web_search;
}

// A body of the upstream's own format still goes through the translation
// when the host must answer its web searches. One that does not decode
// needs nothing.
bool host_search_needs_translation(const AppState& state, const BridgeCall& call, const Resolved& r) {
  if (!state.host_search_available) return false;
  if (!state.replace_provider_web_search && native_web_search(call, r)) return false;
  try {
    return server_tools::request_needs_web_search_fallback(decode_agent_text(call.client_protocol, call.text));
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<server_tools::WebSearchFallback> prepare_host_search(const AppState& state, const BridgeCall& call,
                                                                   const Resolved& r, UniversalRequest& request) {
  if (!state.host_search_available || !server_tools::request_needs_web_search_fallback(request)) return std::nullopt;
  if (!state.replace_provider_web_search && native_web_search(call, r) &&
      r.endpoint.api_kind == BridgeProtocol::Anthropic)
    return std::nullopt;
  auto fallback = server_tools::prepare_web_search_fallback(request);
  if (fallback)
    bridge_route_logger()->info(
        "{}", logging::with_fields(
                  "API bridge injected host web search fallback tool",
                  {logging::display("request_id", call.request_id), logging::display("profile_id", call.profile_id),
                   logging::display("target_api_type", call.target_api_type),
                   logging::display("client_protocol", std::string(protocol_name(call.client_protocol))),
                   logging::display("upstream_protocol", std::string(protocol_name(r.endpoint.api_kind))),
                   logging::display("original_stream", fallback->original_stream ? "true" : "false")}));
  return fallback;
}

// The host search's follow-up requests go out as the call's first one did.
class ResendLikeTheFirst final : public server_tools::UpstreamSender {
 public:
  ResendLikeTheFirst(const AppState& state, const BridgeCall& call, const Resolved& resolved)
      : state_(state), call_(call), resolved_(resolved) {}
  asio::awaitable<std::variant<client::Response, http::Response>> resend(PreparedUpstreamBody prepared) override {
    auto sent = co_await send(state_, call_, resolved_, std::move(prepared), false);
    co_return sent;
  }

 private:
  const AppState& state_;
  const BridgeCall& call_;
  const Resolved& resolved_;
};

// Several OpenAI-compatible servers ignore "stream" and answer with the
// whole JSON body. One without a content type is taken for a stream.
bool answered_whole(const client::Response& upstream) {
  const auto type = upstream.header("content-type");
  if (!type) return false;
  const auto lowered = common::ascii::lower(*type);
  return lowered.find("json") != std::string::npos && lowered.find("event-stream") == std::string::npos;
}

// A whole answer to a streamed request, given as the client's stream: its
// events, or, when it cannot be read, the stream's error event.
asio::awaitable<http::Reply> whole_answer_as_stream(client::Response upstream, ProviderBridgeAdapter& adapter,
                                                    BridgeProtocol upstream_protocol, BridgeProtocol client_protocol,
                                                    const std::optional<std::string>& agent_model, bool code_assist,
                                                    const ActiveBridgeRecord* record, UsageTap* usage) {
  if (usage) usage->answered_whole();
  auto decoded = co_await completion::decode_completion_response(std::move(upstream), adapter, record, code_assist,
                                                                 upstream_protocol, usage);
  completion::Events events;
  if (auto* refused = std::get_if<http::Response>(&decoded)) {
    const Json error = Json::parse(refused->body(), nullptr, false);
    std::string message = "upstream returned an unreadable answer";
    if (error.is_object() && error.contains("error") && error["error"].is_object())
      message = error["error"].value("message", message);
    events.emplace_back(hm_ai_api_bridge::stream::event::Error{std::nullopt, std::move(message)});
  } else {
    events = std::get<completion::Events>(std::move(decoded));
    if (thinking_signatures::kept_for(upstream_protocol, client_protocol)) thinking_signatures::remember(events);
    hm_ai_api_bridge::translator::keep_for_client(events, wire_format(upstream_protocol), wire_format(client_protocol));
  }
  co_return translated_events_stream_response(std::move(events), client_protocol, agent_model, record);
}

// What the answer spent goes to the usage log under the call's profile and agent.
std::shared_ptr<UsageTap> usage_tap(const AppState& state, const BridgeCall& call, const Resolved& r,
                                    const ResolvedUpstreamRoute& route, std::optional<std::string> requested_model) {
  if (!state.usage_log) return nullptr;
  usage::UsageEntry entry;
  entry.profile = call.profile_id;
  entry.requested_profile = call.requested_profile;
  entry.fell_over = call.requested_profile.has_value();
  entry.provider = r.endpoint.profile.provider;
  entry.agent = agent_of_scope(call.route_scope);
  entry.workspace = call.workspace;
  entry.model = r.mapping ? std::optional(r.mapping->upstream_model) : route.model ? route.model : requested_model;
  entry.streamed = route.stream;
  return std::make_shared<UsageTap>(state.usage_log, std::move(entry), r.endpoint.api_kind);
}

// The client's own body for the adapters that read it: without one, none
// is read.
const Json& client_body_for(BridgeCall& call, const ProviderBridgeAdapter& adapter) {
  static const Json none;
  if (std::holds_alternative<hm_ai_api_bridge::providers::NoAdapter>(adapter.variant())) return none;
  return call.document();
}

// The names of the tools the client declared, for an adapter that repairs
// the provider's calls.
void declare_tools(ProviderBridgeAdapter& adapter, const UniversalRequest& request) {
  if (!adapter.repairs_answers()) return;
  std::vector<std::string> names;
  names.reserve(request.tools.size());
  for (const auto& tool : request.tools) names.push_back(tool.name);
  adapter.declare_tools(std::move(names));
}

// A chat part that normalising rewrites (see normalize_target_request).
bool normalized_chat_part(const Json& part) {
  if (!part.is_object()) return false;
  auto type = part.find("type");
  if (type == part.end() || !type->is_string()) return false;
  const auto& kind = type->get_ref<const std::string&>();
  return kind == "image_url" || kind == "input_image" || kind == "input_text";
}

// Whether the edits of a passed-through body (the mapped model, normalising,
// the adapter's fixes) leave its document as the client sent it, so that the
// client's text is what writing it would give. Unsure is no: the document is
// written then.
bool left_as_sent(const Json& body, const Resolved& r) {
  if (!std::holds_alternative<hm_ai_api_bridge::providers::NoAdapter>(r.adapter.variant())) return false;
  if (!body.is_object()) return true;
  if (r.mapping) {
    auto model = body.find("model");
    if (model == body.end() || !model->is_string() || *model != r.mapping->upstream_model ||
        body.contains("__hm_model"))
      return false;
  }
  switch (r.endpoint.api_kind) {
    case BridgeProtocol::OpenAiResponses:
      return true;
    case BridgeProtocol::Anthropic:
      return body.contains("max_tokens");
    case BridgeProtocol::Gemini:
      // Its route's members are taken out.
      return false;
    case BridgeProtocol::OpenAiChat:
      break;
  }
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return true;
  for (const auto& message : *messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (const auto& part : *content)
      if (normalized_chat_part(part)) return false;
  }
  return true;
}

// The client's body with the mapped model, normalised and adapted, sent as
// it is; the provider's answer handed back as it came.
asio::awaitable<http::Reply> passthrough_call(const AppState& state, BridgeCall& call, Resolved& resolved) {
  const auto* record = call.record ? &*call.record : nullptr;
  if (resolved.adapter.repairs_answers()) {
    // Only to learn its tools' names: a body the translator cannot read
    // still goes as it came.
    try {
      declare_tools(resolved.adapter, decode_agent_text(call.client_protocol, call.text));
    } catch (const std::exception&) {
    }
  }
  // The adapters that read the client's own body get it as it arrived.
  Json received;
  if (!std::holds_alternative<hm_ai_api_bridge::providers::NoAdapter>(resolved.adapter.variant()))
    received = call.document();
  auto requested_model = call.requested_model();
  Json body = std::move(call.document());
  const bool as_sent = left_as_sent(body, resolved) && body::written_compact(call.text);
  if (resolved.mapping) apply_wire_model(body, resolved.mapping->upstream_model);
  auto finished = finish_upstream_body(resolved.endpoint, call.client_protocol, received, resolved.adapter,
                                       std::move(body), record);
  if (auto* answer = std::get_if<http::Response>(&finished)) co_return std::move(*answer);
  auto prepared = std::get<PreparedUpstreamBody>(std::move(finished));
  if (as_sent) prepared.text = std::move(call.text);
  const bool stream = prepared.route.stream;
  auto tap = usage_tap(state, call, resolved, prepared.route, std::move(requested_model));
  auto sent = co_await send(state, call, resolved, std::move(prepared), true);
  if (auto* answer = std::get_if<http::Response>(&sent)) co_return std::move(*answer);
  auto upstream = std::get<client::Response>(std::move(sent));
  if (resolved.adapter.repairs_answers() && upstream.status() >= 200 && upstream.status() <= 299) {
    // The body went as the client sent it; the answer is repaired as a
    // translated one is.
    std::optional<std::string> agent_model;
    if (resolved.mapping) agent_model = resolved.mapping->fake_model_id;
    const auto protocol = resolved.endpoint.api_kind;
    if (stream && answered_whole(upstream)) {
      auto answer = co_await whole_answer_as_stream(std::move(upstream), resolved.adapter, protocol, protocol,
                                                    agent_model, false, record, tap.get());
      co_return answer;
    }
    if (stream) {
      TranslatedStream translated{
          protocol,      protocol, std::move(resolved.adapter), std::move(agent_model), false, std::move(call.record),
          std::move(tap)};
      co_return translated_stream_response(std::move(upstream), std::move(translated));
    }
    auto decoded = co_await completion::decode_completion_response(std::move(upstream), resolved.adapter, record, false,
                                                                   protocol, tap.get());
    if (auto* answer = std::get_if<http::Response>(&decoded)) co_return std::move(*answer);
    co_return completion::translated_completion_events_response(std::get<completion::Events>(std::move(decoded)),
                                                                protocol, agent_model, record);
  }
  if (stream && answered_whole(upstream) && upstream.status() >= 200 && upstream.status() <= 299) {
    auto answer = co_await whole_answer_as_stream(std::move(upstream), resolved.adapter, resolved.endpoint.api_kind,
                                                  call.client_protocol, std::nullopt, false, record, tap.get());
    co_return answer;
  }
  if (stream) co_return passthrough::passthrough_response(std::move(upstream), std::move(call.record), std::move(tap));
  auto buffered = co_await passthrough::buffered_passthrough_response(std::move(upstream), record, std::move(tap));
  co_return buffered;
}

// The branches a translated call seldom takes, and its whole answer, run
// in frames of their own: a coroutine's frame holds every local of every
// branch, and a call holds its frame for as long as it waits for the
// provider's answer, thousands of them at once when a crowd of streams opens.
asio::awaitable<http::Reply> host_search_answer(const AppState& state, BridgeCall& call, Resolved& resolved,
                                                UniversalRequest request, server_tools::WebSearchFallback search,
                                                client::Response upstream, std::optional<std::string> agent_model) {
  server_tools::WebSearchConversation conversation{std::move(request),   std::move(search),    state.search_runtime,
                                                   &resolved.endpoint,   call.request_id,      call.profile_id,
                                                   call.target_api_type, call.client_protocol, &call.document(),
                                                   &resolved.adapter,    agent_model,          call.record};
  ResendLikeTheFirst sender(state, call, resolved);
  auto answer = co_await server_tools::translated_web_search_fallback_response(std::move(conversation),
                                                                               std::move(upstream), sender);
  co_return answer;
}

asio::awaitable<http::Reply> image_tool_answer(const AppState& state, BridgeCall& call, Resolved& resolved,
                                               UniversalRequest request, images::ImageToolRuntime tools,
                                               client::Response upstream, std::optional<std::string> agent_model) {
  const auto* record = call.record ? &*call.record : nullptr;
  images::ImageToolRounds rounds;
  rounds.resend =
      [&](const UniversalRequest& grown) -> asio::awaitable<std::variant<client::Response, http::Response>> {
    auto again =
        encode_fallback_upstream_request(resolved.endpoint, call.client_protocol,
                                         client_body_for(call, resolved.adapter), resolved.adapter, grown, record);
    if (auto* answer = std::get_if<http::Response>(&again)) co_return std::move(*answer);
    auto prepared_again = std::get<PreparedUpstreamBody>(std::move(again));
    auto sent_again = co_await send(state, call, resolved, std::move(prepared_again), false);
    co_return sent_again;
  };
  rounds.adapter = &resolved.adapter;
  rounds.record = call.record;
  rounds.client_protocol = call.client_protocol;
  rounds.upstream_protocol = resolved.endpoint.api_kind;
  rounds.code_assist = resolved.endpoint.code_assist;
  rounds.agent_model = std::move(agent_model);
  rounds.request_id = call.request_id;
  rounds.profile_id = call.profile_id;
  rounds.target_api_type = call.target_api_type;
  auto answer = co_await images::translated_image_tool_response(std::move(upstream), std::move(request),
                                                                std::move(tools), std::move(rounds));
  co_return answer;
}

asio::awaitable<http::Reply> whole_translated_answer(const BridgeCall& call, Resolved& resolved,
                                                     client::Response upstream,
                                                     const std::optional<std::string>& agent_model, UsageTap* tap) {
  const auto* record = call.record ? &*call.record : nullptr;
  const auto upstream_protocol = resolved.endpoint.api_kind;
  auto decoded = co_await completion::decode_completion_response(std::move(upstream), resolved.adapter, record,
                                                                 resolved.endpoint.code_assist, upstream_protocol, tap);
  if (auto* answer = std::get_if<http::Response>(&decoded)) co_return std::move(*answer);
  auto events = std::get<completion::Events>(std::move(decoded));
  if (thinking_signatures::kept_for(upstream_protocol, call.client_protocol)) thinking_signatures::remember(events);
  hm_ai_api_bridge::translator::keep_for_client(events, wire_format(upstream_protocol),
                                                wire_format(call.client_protocol));
  co_return completion::translated_completion_events_response(std::move(events), call.client_protocol, agent_model,
                                                              record);
}

asio::awaitable<http::Reply> translated_call(const AppState& state, BridgeCall& call, Resolved& resolved) {
  const auto* record = call.record ? &*call.record : nullptr;
  UniversalRequest request;
  std::optional<std::string> decode_error;
  try {
    request = decode_agent_text(call.client_protocol, call.text);
  } catch (const ApiBridgeError& e) {
    decode_error = e.what();
  }
  if (decode_error) co_return record_json_error(record, http::Status::bad_request, *decode_error);
  if (thinking_signatures::kept_for(resolved.endpoint.api_kind, call.client_protocol))
    thinking_signatures::restore(request, call.request_id);
  if (resolved.mapping) request.model = resolved.mapping->upstream_model;
  auto image_record = call.record;
  auto images = co_await images::resolve_request_images(state, request, std::move(image_record));
  if (!images) co_return record_json_error(record, images.error());
  // The host search replaces the inspection tool: one service-side loop per call.
  auto host_search = prepare_host_search(state, call, resolved, request);
  std::optional<images::ImageToolRuntime> image_tools;
  if (auto* runtime = host_search || !*images ? nullptr : &**images; runtime && runtime->inject_tool(request)) {
    bridge_route_logger()->info(
        "{}", logging::with_fields(
                  "API bridge injected service-side attachment inspection tool",
                  {logging::display("request_id", call.request_id), logging::display("profile_id", call.profile_id),
                   logging::display("target_api_type", call.target_api_type)}));
    image_tools = std::move(*runtime);
  }
  // The service's own tools too, whose calls its loops answer.
  declare_tools(resolved.adapter, request);
  auto finished =
      encode_fallback_upstream_request(resolved.endpoint, call.client_protocol, client_body_for(call, resolved.adapter),
                                       resolved.adapter, request, record);
  if (auto* answer = std::get_if<http::Response>(&finished)) co_return std::move(*answer);
  auto prepared = std::get<PreparedUpstreamBody>(std::move(finished));
  const bool stream = prepared.route.stream;
  auto tap = usage_tap(state, call, resolved, prepared.route, request.model);
  auto sent = co_await send(state, call, resolved, std::move(prepared), false);
  if (auto* answer = std::get_if<http::Response>(&sent)) co_return std::move(*answer);
  auto upstream = std::get<client::Response>(std::move(sent));
  if (upstream.status() < 200 || upstream.status() > 299) {
    auto answer = co_await upstream_error_response_with_hint(std::move(upstream), call.record, std::nullopt);
    co_return answer;
  }
  std::optional<std::string> agent_model;
  if (resolved.mapping) agent_model = resolved.mapping->fake_model_id;
  if (host_search) {
    auto answer = co_await host_search_answer(state, call, resolved, std::move(request), std::move(*host_search),
                                              std::move(upstream), std::move(agent_model));
    co_return answer;
  }
  const auto upstream_protocol = resolved.endpoint.api_kind;
  const bool code_assist = resolved.endpoint.code_assist;
  if (image_tools) {
    auto answer = co_await image_tool_answer(state, call, resolved, std::move(request), std::move(*image_tools),
                                             std::move(upstream), std::move(agent_model));
    co_return answer;
  }
  if (stream && answered_whole(upstream)) {
    auto answer = co_await whole_answer_as_stream(std::move(upstream), resolved.adapter, upstream_protocol,
                                                  call.client_protocol, agent_model, code_assist, record, tap.get());
    co_return answer;
  }
  if (stream) {
    TranslatedStream translated{upstream_protocol,      call.client_protocol, std::move(resolved.adapter),
                                std::move(agent_model), code_assist,          std::move(call.record),
                                std::move(tap)};
    co_return translated_stream_response(std::move(upstream), std::move(translated));
  }
  auto answer = co_await whole_translated_answer(call, resolved, std::move(upstream), agent_model, tap.get());
  co_return answer;
}

}  // namespace

std::variant<PreparedUpstreamBody, http::Response> finish_upstream_body(const UpstreamEndpoint& endpoint,
                                                                        BridgeProtocol client_protocol,
                                                                        const Json& client_body,
                                                                        const ProviderBridgeAdapter& adapter, Json body,
                                                                        const ActiveBridgeRecord* record) {
  std::optional<ResolvedUpstreamRoute> route;
  const auto route_now = [&]() -> std::optional<http::Response> {
    auto resolved = resolve_upstream_route(endpoint, body);
    if (!resolved) return record_json_error(record, resolved.error());
    route = std::move(*resolved);
    return std::nullopt;
  };
  const auto kind = endpoint.api_kind;
  if (kind == BridgeProtocol::Gemini)
    if (auto failed = route_now()) return std::move(*failed);
  normalize_target_request(body, kind);
  try {
    prepare_upstream_request(adapter, kind, client_protocol, client_body, body);
  } catch (const common::Error& e) {
    // A body the adapter cannot read goes on as it is, for the provider to judge.
    bridge_route_logger()->debug(
        "{}", logging::with_fields("API bridge adapter skipped a body", {logging::display("error", e.what())}));
  }
  if (kind != BridgeProtocol::Gemini)
    if (auto failed = route_now()) return std::move(*failed);
  return PreparedUpstreamBody{std::move(body), std::move(*route)};
}

std::variant<PreparedUpstreamBody, http::Response> encode_fallback_upstream_request(
    const UpstreamEndpoint& endpoint, BridgeProtocol client_protocol, const Json& client_body,
    const ProviderBridgeAdapter& adapter, const UniversalRequest& request, const ActiveBridgeRecord* record) {
  Json body;
  try {
    body = encode_upstream_request(endpoint.api_kind, request);
  } catch (const common::Error& e) {
    return record_json_error(record, http::Status::unprocessable_entity, e.what());
  }
  return finish_upstream_body(endpoint, client_protocol, client_body, adapter, std::move(body), record);
}

namespace {

// The call and what it resolved stay in the frame of the caller, which
// awaits the attempt at once: handed on by value, every field of both was
// moved at each step, and a moved-from call is of no use to the caller.
asio::awaitable<http::Reply> one_attempt(const AppState& state, BridgeCall& call, Resolved& r, bool may_pass_through) {
  // Same format on both sides: nothing to translate. Code Assist always
  // needs its envelope.
  const bool passthrough = may_pass_through && call.client_protocol == r.endpoint.api_kind && !r.endpoint.code_assist &&
                           !images::body_needs_resolution(state, call.client_protocol, call.document()) &&
                           !host_search_needs_translation(state, call, r);
  if (passthrough) {
    auto answer = co_await passthrough_call(state, call, r);
    co_return answer;
  }
  auto answer = co_await translated_call(state, call, r);
  co_return answer;
}

std::string profile_name(const ProfileDef& profile) {
  return profile.label.empty() ? profile.id : profile.label + " (" + profile.id + ")";
}

// A later attempt's copy of the call. The route's document goes to the
// attempt unshared, and the call left for a fall-over reads its own from the
// text when it needs one, so that a chain whose first profile answers costs
// no copy of it.
BridgeCall next_attempt(BridgeCall& call) {
  if (call.text.empty() || !call.parsed) return call;
  if (!call.checked_model) call.checked_model = wire_model(*call.parsed);
  auto parsed = std::move(call.parsed);
  call.parsed.reset();
  BridgeCall attempt = call;
  attempt.parsed = std::move(parsed);
  return attempt;
}

// The profile, then its fallbacks while a provider is out and nothing has
// gone to the client yet. A fallback's answer is translated as any call,
// so that the client sees its own format and model name; a fallback's
// profile is read only when it is asked.
asio::awaitable<http::Reply> walk_chain(const AppState& state, BridgeCall call, Resolved first) {
  const auto chain = fallback_chain(first.endpoint.profile);
  const std::string request_id = call.request_id;
  const std::string first_name = profile_name(first.endpoint.profile);
  auto& pauses = FallOverPauses::shared();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < chain.size(); ++i)
    if (!pauses.paused(chain[i])) order.push_back(i);
  if (order.empty()) order.push_back(0);
  std::vector<PassedProfile> passed;  // in order
  const auto scope = call.route_scope;
  const auto workspace = call.workspace;
  std::optional<http::Reply> last_answer;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const std::string& id = chain[order[n]];
    const bool last = n + 1 == order.size();
    if (!passed.empty() || order[n] != 0) {
      // Before each later attempt: the client may have gone meanwhile.
      auto state_of_call = co_await asio::this_coro::cancellation_state;
      if (state_of_call.cancelled() != asio::cancellation_type::none) break;
    }
    std::optional<ProfileDef> loaded;
    if (order[n] != 0) {
      loaded = schema::load(id);
      // One deleted since it was named is passed over.
      if (!loaded) continue;
    }
    const std::string name = loaded ? profile_name(*loaded) : first_name;
    BridgeCall attempt = last ? std::move(call) : next_attempt(call);
    auto outcome = std::make_shared<AttemptOutcome>();
    attempt.attempt = outcome;
    // The last profile has nobody to hand over to: the client's own limit bounds it.
    if (!last) {
      attempt.answer_limit = common::config::ensure_loaded()->fallback_attempt_timeout();
      attempt.later_profile_waits = true;
    }
    std::optional<Resolved> resolved;
    if (!loaded) {
      resolved.emplace(std::move(first));
    } else {
      auto target = fallback_target(*loaded, attempt.target_api_type, attempt.client_protocol);
      if (!target) {
        passed.push_back({name, "unusable (no API kind enabled)"});
        continue;
      }
      attempt.requested_profile = attempt.profile_id;
      attempt.profile_id = id;
      attempt.target_api_type = *target;
      auto again = resolve(state, attempt);
      if (auto* refused = std::get_if<http::Response>(&again)) {
        passed.push_back({name, "unusable (" + std::string(refused->body().substr(0, 200)) + ")"});
        if (last) last_answer = std::move(*refused);
        continue;
      }
      resolved.emplace(std::get<Resolved>(std::move(again)));
    }
    const auto record = attempt.record;
    std::optional<http::Reply> answered;
    std::exception_ptr failure;
    try {
      auto got = co_await one_attempt(state, attempt, *resolved, !loaded);
      answered.emplace(std::move(got));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      auto state_of_call = co_await asio::this_coro::cancellation_state;
      if (record && state_of_call.cancelled() != asio::cancellation_type::none) {
        Json value = Json::object();
        value["fallback"] = "the client left while " + name + " was asked; no later profile was";
        record->service_side(value);
      }
      std::rethrow_exception(failure);
    }
    auto answer = std::move(*answered);
    if (outcome->fall_over && outcome->fall_over->pause) pauses.pause(id, *outcome->fall_over->pause);
    if (outcome->fall_over && !last) {
      passed.push_back({name, outcome->fall_over->text});
      // What the client gets should no later profile be left to ask.
      last_answer = std::move(answer);
      bridge_route_logger()->info(
          "{}", logging::with_fields("API bridge falling over to the next profile",
                                     {logging::display("request_id", request_id), logging::display("profile_id", id),
                                      logging::display("reason", outcome->fall_over->text)}));
      continue;
    }
    if (!passed.empty()) {
      std::string note;
      for (const auto& step : passed) note += (note.empty() ? "" : ", ") + step.reason + " at " + step.name;
      note += ", answered by " + name;
      bridge_route_logger()->warn("{}", logging::with_fields("API bridge call fell over: " + note,
                                                             {logging::display("request_id", request_id),
                                                              logging::display("requested_profile", chain.front()),
                                                              logging::display("answered_by", id)}));
      if (record) {
        Json value = Json::object();
        value["fallback"] = note;
        record->service_side(value);
      }
      auto text = fall_over_chat_text(passed, name);
      auto telling = tell_chats_of_fall_over(state, agent_of_scope(scope), workspace, chain.front(), std::move(text));
      co_await std::move(telling);
    } else if (outcome->status >= 400 && outcome->status <= 499 && !outcome->fall_over) {
      // The request's own fault: another provider would refuse it too.
      if (record) {
        Json value = Json::object();
        value["fallback"] = "not fallen over: HTTP " + std::to_string(outcome->status) + " is the request's own fault";
        record->service_side(value);
      }
    }
    co_return answer;
  }
  if (last_answer) co_return std::move(*last_answer);
  co_return json_error(http::Status::bad_gateway, "no profile of the fallback chain could answer");
}

}  // namespace

asio::awaitable<http::Reply> bridge_handler(SharedAppState state, BridgeCall call) {
  auto resolved = resolve(*state, call);
  if (auto* answer = std::get_if<http::Response>(&resolved)) co_return std::move(*answer);
  auto r = std::get<Resolved>(std::move(resolved));
  if (!r.endpoint.profile.fallback_profiles.empty()) {
    auto answer = co_await walk_chain(*state, std::move(call), std::move(r));
    co_return answer;
  }
  auto answer = co_await one_attempt(*state, call, r, true);
  co_return answer;
}

}  // namespace server::web_server::api_bridge
