#include "server/web_server/api_bridge/fallback.hpp"

#include "common/logging.hpp"
#include "common/profiles.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/chat/delivery.hpp"
#include "server/web_server/api_bridge/sse_frames.hpp"
#include "server/web_server/api_bridge/upstream.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace server::web_server::api_bridge {

namespace schema = common::profiles::schema;

std::optional<FallOverReason> fall_over_reason(const http::client::Response& answer) {
  const unsigned status = answer.status();
  if (status == 429)
    return FallOverReason{"rate-limited", rate_limit_retry_delay(answer.headers(), kDefaultFallOverPause.count())};
  if (status == 529) return FallOverReason{"overloaded", std::nullopt};
  if (status >= 500 && status <= 599)
    return FallOverReason{"unavailable (HTTP " + std::to_string(status) + ")", std::nullopt};
  return std::nullopt;
}

namespace {

using common::Json;

constexpr std::array<std::string_view, 3> kErrorNames{"overloaded_error", "insufficient_quota", "RESOURCE_EXHAUSTED"};

std::optional<FallOverReason> reason_named(std::string_view name) {
  if (name == "overloaded_error") return FallOverReason{"overloaded", std::nullopt};
  if (name == "insufficient_quota") return FallOverReason{"out of quota", kDefaultFallOverPause};
  if (name == "RESOURCE_EXHAUSTED") return FallOverReason{"rate-limited", kDefaultFallOverPause};
  return std::nullopt;
}

// An error object's type (Anthropic, OpenAI), code (OpenAI) or status (Gemini).
std::optional<FallOverReason> named_by(const Json& error) {
  if (!error.is_object()) return std::nullopt;
  for (const char* key : {"type", "code", "status"}) {
    auto found = error.find(key);
    if (found == error.end() || !found->is_string()) continue;
    if (auto reason = reason_named(found->get_ref<const std::string&>())) return reason;
  }
  return std::nullopt;
}

std::optional<FallOverReason> error_of(const Json& whole) {
  // Gemini's stream without server-sent events is one array of answers.
  const Json& document = whole.is_array() && !whole.empty() ? whole.front() : whole;
  if (!document.is_object()) return std::nullopt;
  if (auto found = document.find("error"); found != document.end())
    if (auto reason = named_by(*found)) return reason;
  // An OpenAI Responses stream's error event carries its code itself, a failed response its error inside.
  if (auto reason = named_by(document)) return reason;
  if (auto found = document.find("response"); found != document.end() && found->is_object())
    if (auto error = found->find("error"); error != found->end()) return named_by(*error);
  return std::nullopt;
}

bool whole_body(std::string_view start) {
  const auto first = start.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (start[first] == '{' || start[first] == '[');
}

// The data of a stream's first event that has some; with `complete`, only
// of one whose blank line has come.
std::optional<std::string> first_event_data(std::string_view start, bool complete) {
  SseEventSplitter events;
  events.append(start);
  while (auto event = events.next())
    if (auto data = sse_data(*event)) return data;
  if (complete || events.pending() == 0) return std::nullopt;
  return sse_data(start.substr(start.size() - events.pending()));
}

}  // namespace

std::optional<FallOverReason> fall_over_in_answer(std::string_view start) {
  // Most answers name none of them: nothing is parsed for those.
  if (std::none_of(kErrorNames.begin(), kErrorNames.end(),
                   [&](std::string_view name) { return start.find(name) != std::string_view::npos; }))
    return std::nullopt;
  std::optional<std::string> text;
  if (whole_body(start)) text = std::string(start);
  else text = first_event_data(start, false);
  if (!text) return std::nullopt;
  const auto document = Json::parse(*text, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return error_of(document);
}

boost::asio::awaitable<std::optional<FallOverReason>> judge_answer_start(http::client::Response& answer) {
  std::string start;
  for (;;) {
    auto piece = co_await answer.next_chunk();
    if (!piece) break;
    if (start.empty()) start = std::move(*piece);
    else start += *piece;
    if (start.size() >= kJudgedAnswerBytes) break;
    if (start.find_first_not_of(" \t\r\n") == std::string::npos || whole_body(start)) continue;
    if (first_event_data(start, true)) break;
  }
  auto reason = fall_over_in_answer(start);
  answer.put_back(std::move(start));
  co_return reason;
}

std::vector<std::string> fallback_chain(const schema::ProfileDef& first) {
  std::vector<std::string> chain{first.id};
  std::set<std::string, std::less<>> seen{first.id};
  for (const auto& id : first.fallback_profiles) {
    if (chain.size() >= common::profiles::kMaxFallbackChain) break;
    if (seen.insert(id).second && schema::is_valid_id(id)) chain.push_back(id);
  }
  return chain;
}

std::optional<std::string> fallback_target(const schema::ProfileDef& profile, std::string_view requested_target,
                                           BridgeProtocol client) {
  const auto enabled = [&](std::string_view kind) {
    auto config = schema::api_config_for(profile, kind);
    return config && config->enabled;
  };
  if (enabled(requested_target)) return std::string(requested_target);
  if (enabled(protocol_name(client))) return std::string(protocol_name(client));
  for (const auto& [kind, config] : profile.api_configs)
    if (config.enabled) return kind;
  return std::nullopt;
}

std::optional<std::string> fallback_model(const schema::ProfileDef& profile, std::string_view target) {
  auto config = schema::api_config_for(profile, target);
  if (!config) return std::nullopt;
  if (config->model && !config->model->empty()) return config->model;
  for (const auto& model : config->models)
    if (model.enabled) return model.id;
  return std::nullopt;
}

FallOverPauses& FallOverPauses::shared() {
  static FallOverPauses pauses;
  return pauses;
}

void FallOverPauses::pause(const std::string& profile_id, std::chrono::seconds length) {
  // A provider may ask for any wait; a day is the longest one kept.
  const auto bounded = std::min(length, std::chrono::seconds(std::chrono::hours(24)));
  std::lock_guard guard(lock_);
  until_[profile_id] = std::chrono::steady_clock::now() + bounded;
}

bool FallOverPauses::paused(const std::string& profile_id) const {
  std::lock_guard guard(lock_);
  auto it = until_.find(profile_id);
  return it != until_.end() && std::chrono::steady_clock::now() < it->second;
}

void FallOverPauses::clear() {
  std::lock_guard guard(lock_);
  until_.clear();
}

std::string fall_over_chat_text(const std::vector<PassedProfile>& passed, const std::string& answered_by) {
  std::string text;
  for (const auto& step : passed)
    text += (text.empty() ? "Provider " : "; provider ") + step.name + " is " + step.reason;
  return text + "; this turn was answered by " + answered_by + ".";
}

boost::asio::awaitable<void> tell_chats_of_fall_over(const AppState& state, std::optional<std::string> agent,
                                                     std::optional<std::string> workspace, std::string profile_id,
                                                     std::string text) {
  if (!state.threads || !agent) co_return;
  auto entries = co_await state.threads->runtime_entries();
  if (!entries) {
    common::logging::get("server::web_server::api_bridge")
        ->debug("{}", common::logging::with_fields("API bridge could not list the chats to tell of a fall-over",
                                                   {common::logging::display("error", entries.error().what())}));
    co_return;
  }
  for (const auto& entry : *entries) {
    const auto& binding = entry.state.host_binding;
    if (!entry.state.running || binding.agent_id != *agent || binding.profile_id != profile_id) continue;
    if (workspace && entry.state.workspace_id.text() != *workspace) continue;
    if (!entry.attached_routes.empty()) {
      for (const auto& route : entry.attached_routes) ws_chat::send_web_system_text(state, route, text);
    } else if (entry.route) {
      ws_chat::send_web_system_text(state, *entry.route, text);
    }
  }
}

}  // namespace server::web_server::api_bridge
