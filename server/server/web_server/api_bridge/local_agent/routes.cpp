#include "server/web_server/api_bridge/local_agent/routes.hpp"

#include "common/agent/launch.hpp"
#include "common/ascii.hpp"
#include "common/config/store.hpp"
#include "common/json_text.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "server/web_server/api_bridge/caller.hpp"
#include "server/web_server/api_bridge/local_agent/answer.hpp"
#include "server/web_server/api_bridge/local_agent/models.hpp"
#include "server/web_server/api_bridge/local_agent/prompt.hpp"
#include "server/web_server/api_bridge/local_agent/service.hpp"
#include "server/web_server/api_bridge/protocol.hpp"

namespace server::web_server::api_bridge::local_agent {

namespace asio = boost::asio;
using common::Json;

namespace {

constexpr std::string_view kPrefix = "/hm/local-agent/{agent_id}/{profile_id}/";
constexpr std::string_view kConversationHeader = "x-hollowmere-conversation";

std::string trimmed(std::string_view text) { return std::string(common::unicode::trim(text)); }

// What one request asks for, once read.
struct Ask {
  BridgeProtocol protocol;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  std::optional<std::string> conversation_key;
  bool stream = false;
};

asio::awaitable<http::Reply> answer_prepared(LocalAgentService& service, Prepared prepared, const Ask& ask) {
  if (!prepared) co_return json_error(prepared.error());
  auto started = start_prepared_turn(service.context(), std::move(*prepared));
  if (ask.stream) co_return stream_response_from(std::move(started), ask.protocol);
  auto answering = completion_response_from(std::move(started), ask.protocol);
  auto answer = co_await std::move(answering);
  co_return answer;
}

void set_conversation_header(http::Reply& reply, const std::string& key) {
  if (auto* response = std::get_if<http::Response>(&reply)) response->set(kConversationHeader, key);
  else if (auto* streamed = std::get_if<http::Streamed>(&reply)) streamed->head.set(kConversationHeader, key);
}

}  // namespace

common::Result<std::string> local_agent_gate(std::string_view agent_id) {
  const auto config = common::config::ensure_loaded();
  if (!config->local_agent_api.enabled)
    return http::refuse(http::Status::service_unavailable, "local agent API service is disabled");
  auto resolved = common::resources::resolve_agent_id(agent_id);
  if (!resolved) return http::refuse(http::Status::bad_request, resolved.error());
  if (!common::config::ensure_loaded()->local_agent_api.agent_enabled(*resolved))
    return http::refuse(http::Status::forbidden, "local agent API is not enabled for agent `" + *resolved +
                                                     "`; opt the agent in under Hollowmere settings");
  return *resolved;
}

common::Result<void> check_managed_profile(std::string_view profile_id) {
  const auto normalized = common::agent::launch::normalize_launch_profile_id(profile_id);
  if (common::agent::launch::profile_uses_hollowmere_credentials(normalized)) return common::Result<void>::success();
  return http::refuse(http::Status::too_many_requests,
                      "local agent API access with the direct profile is limited; use a managed profile");
}

std::optional<std::string> header_value(const http::Fields& headers, std::string_view name) {
  auto value = first_value(headers, name);
  if (!value || !is_visible_text(*value)) return std::nullopt;
  auto text = trimmed(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

std::filesystem::path request_workspace(const http::Fields& headers) {
  if (auto cwd = header_value(headers, "x-hollowmere-cwd")) return std::filesystem::path(*cwd);
  return common::config::ensure_loaded()->resolve_workspace();
}

http::Guard require_local_agent_credential(LocalAgentCredential credential) {
  return [credential](const http::Request& request) -> std::optional<http::Response> {
    static const AuthToken kNoToken;
    const AuthToken& service = credential.service_token ? *credential.service_token : kNoToken;
    return validate_local_agent_client_token(credential.local_agent_token, service, request.headers());
  };
}

std::optional<http::Response> admission_guard(const http::Request& request) {
  auto gate = local_agent_gate(request.param("agent_id"));
  if (!gate) return json_error(gate.error());
  if (auto managed = check_managed_profile(request.param("profile_id")); !managed) return json_error(managed.error());
  return std::nullopt;
}

asio::awaitable<http::Reply> handle_local_agent_request(LocalAgentService& service, std::string agent_id,
                                                        std::string profile_id, const http::Fields& headers,
                                                        const std::string& body, BridgeProtocol protocol) {
  if (auto managed = check_managed_profile(profile_id); !managed) co_return json_error(managed.error());
  Json value;
  std::optional<std::string> invalid;
  try {
    value = common::json_text::parse_json(body);
  } catch (const common::json_text::SyntaxError& e) {
    invalid = e.what();
  }
  if (invalid) co_return json_error(http::Status::bad_request, "invalid JSON request body: " + *invalid);
  std::optional<um::UniversalRequest> decoded;
  try {
    decoded = decode_agent_request(protocol, value);
  } catch (const std::exception& e) {
    invalid = e.what();
  }
  if (invalid) co_return json_error(http::Status::bad_request, *invalid);
  const auto& request = *decoded;

  Ask ask{protocol, std::nullopt, std::nullopt, std::nullopt, request.stream};
  if (request.model && !common::unicode::trim(*request.model).empty()) ask.model = trimmed(*request.model);
  const auto workspace = request_workspace(headers);
  ask.conversation_key = header_value(headers, kConversationHeader);
  ask.permission_mode = header_value(headers, "x-hollowmere-permission-mode");
  std::optional<std::string> previous;
  // The decoder keeps no unknown member, so the chain's link is read from
  // the body itself.
  if (protocol == BridgeProtocol::OpenAiResponses && value.is_object()) {
    const auto link = value.find("previous_response_id");
    if (link != value.end() && link->is_string() && !common::unicode::trim(link->get<std::string>()).empty())
      previous = trimmed(link->get<std::string>());
  }
  const std::string response_id = fresh_id("resp_");

  auto& registry = service.registry();
  std::shared_ptr<Conversation> conversation;
  bool continued = false;
  if (previous) {
    auto [found, held] = registry.lookup_response(*previous);
    if (found == ConversationRegistry::Lookup::Superseded)
      co_return json_error(http::Status::conflict, "response `" + *previous +
                                                       "` was superseded; only the latest response in a "
                                                       "conversation can be continued");
    if (found == ConversationRegistry::Lookup::NotFound)
      co_return json_error(http::Status::not_found,
                           "previous response `" + *previous +
                               "` was not found (the daemon may have restarted); retry without "
                               "previous_response_id to start a new chain");
    conversation = std::move(held);
    continued = true;
  } else if (!ask.conversation_key && protocol != BridgeProtocol::OpenAiResponses) {
    auto seed = seed_request_to_acp_prompt(request);
    if (!seed) co_return json_error(seed.error());
    LocalAgentTurn turn{agent_id, profile_id, ask.model, ask.permission_mode, workspace, std::move(*seed)};
    auto preparing = prepare_local_agent_turn(service.context(), std::move(turn));
    auto prepared = co_await std::move(preparing);
    auto answering = answer_prepared(service, std::move(prepared), ask);
    auto answer = co_await std::move(answering);
    co_return answer;
  } else if (!ask.conversation_key) {
    conversation = registry.create_for_response(agent_id, profile_id, workspace, response_id);
    service.stop_evicted_later();
  } else {
    conversation = registry.resolve_keyed(*ask.conversation_key, agent_id, profile_id, workspace);
    service.stop_evicted_later();
  }

  const auto fingerprint = instructions_fingerprint(request.instructions);
  if (conversation->instructions_changed(fingerprint)) {
    auto resetting = conversation->reset_session(Conversation::ResetForm::Instructions);
    co_await std::move(resetting);
  }
  conversation->set_instructions_fingerprint(fingerprint);
  std::optional<Json> seed;
  if (!continued) {
    auto built = seed_request_to_acp_prompt(request);
    if (!built) co_return json_error(built.error());
    seed = std::move(*built);
  }
  std::optional<Json> tail;
  if (auto built = tail_segment_to_acp_prompt(tail_input_segment(request.items)); built) tail = std::move(*built);
  if (!seed && !tail) co_return json_error(http::Status::unprocessable_entity, "request adds no new input to answer");

  ConversationTurn turn{conversation,
                        ask.model,
                        ask.permission_mode,
                        response_id,
                        std::move(seed),
                        std::move(tail),
                        protocol == BridgeProtocol::OpenAiResponses};
  auto preparing = prepare_conversation_turn(service.context(), std::move(turn));
  auto prepared = co_await std::move(preparing);
  auto answering = answer_prepared(service, std::move(prepared), ask);
  http::Reply answer = co_await std::move(answering);
  if (ask.conversation_key) set_conversation_header(answer, *ask.conversation_key);
  co_return answer;
}

namespace {

struct PostTail {
  std::string_view path;
  BridgeProtocol protocol;
};
constexpr PostTail kPostTails[] = {
    {"v1/responses", BridgeProtocol::OpenAiResponses},
    {"v1/chat/completions", BridgeProtocol::OpenAiChat},
    {"v1/messages", BridgeProtocol::Anthropic},
};

asio::awaitable<http::Reply> post_handler(SharedAppState state, BridgeProtocol protocol, http::Request& request) {
  auto gate = local_agent_gate(request.param("agent_id"));
  if (!gate) co_return json_error(gate.error());
  if (!state->local_agent) co_return json_error(http::Status::service_unavailable, "local agent API is not running");
  auto handling = handle_local_agent_request(*state->local_agent, *gate, std::string(request.param("profile_id")),
                                             request.headers(), request.message.body(), protocol);
  auto answer = co_await std::move(handling);
  co_return answer;
}

asio::awaitable<http::Reply> models_handler(SharedAppState state, http::Request& request) {
  auto gate = local_agent_gate(request.param("agent_id"));
  if (!gate) co_return json_error(gate.error());
  const std::string profile_id(request.param("profile_id"));
  if (auto managed = check_managed_profile(profile_id); !managed) co_return json_error(managed.error());
  if (!state->local_agent) co_return json_error(http::Status::service_unavailable, "local agent API is not running");
  const auto& agent_id = *gate;
  auto fetching = fetch_local_agent_models(state->local_agent->context(), agent_id, profile_id,
                                           request_workspace(request.headers()));
  auto fetched = co_await std::move(fetching);
  if (!fetched)
    co_return json_error(http::Status::bad_gateway, "failed to fetch model list: " + fetched.error().message());
  co_return local_agent_models_response(agent_id, profile_id, *fetched);
}

}  // namespace

std::optional<http::Handler> handler_for(const MountedRoute& route, const SharedAppState& state) {
  if (!route.path.starts_with(kPrefix)) return std::nullopt;
  const auto tail = route.path.substr(kPrefix.size());
  if (route.method == http::Verb::get && tail == "v1/models")
    return [state](http::Request& r) { return models_handler(state, r); };
  if (route.method != http::Verb::post) return std::nullopt;
  for (const auto& post : kPostTails) {
    if (tail != post.path) continue;
    const auto protocol = post.protocol;
    return [state, protocol](http::Request& r) { return post_handler(state, protocol, r); };
  }
  return std::nullopt;
}

}  // namespace server::web_server::api_bridge::local_agent
