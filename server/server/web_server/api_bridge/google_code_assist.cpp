#include "server/web_server/api_bridge/google_code_assist.hpp"

#include "common/json_outside.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"
#include "server/web_server/api_bridge/upstream.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace server::web_server::api_bridge::google_code_assist {

namespace asio = boost::asio;
namespace google_oauth = common::profiles::google_oauth;
using common::Json;

namespace {

constexpr std::array<std::string_view, 13> kSupportedKeys{
    "type",     "enum",     "items",    "format",     "minimum",     "maximum",          "minItems",
    "maxItems", "nullable", "required", "properties", "description", "propertyOrdering",
};

constexpr std::string_view kNotConnected =
    "Google account OAuth is not connected. Choose Gemini \xE2\x86\x92 Google accounts in Hollowmere, click Sign in "
    "with Google, then try again. Details: ";

// Unset or not UTF-8: absent.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !common::unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_blank(std::string_view text) {
  auto t = common::unicode::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void clean_declarations(Json& request) {
  if (!request.is_object()) return;
  auto tools = request.find("tools");
  if (tools == request.end() || !tools->is_array()) return;
  for (auto& tool : *tools) {
    if (!tool.is_object()) continue;
    for (const char* member : {"function_declarations", "functionDeclarations"}) {
      auto declarations = tool.find(member);
      if (declarations == tool.end() || !declarations->is_array()) continue;
      for (auto& declaration : *declarations) {
        if (!declaration.is_object()) continue;
        for (const char* schema : {"parameters", "response"})
          if (auto found = declaration.find(schema); found != declaration.end()) sanitize_gemini_schema(*found);
      }
    }
  }
}

}  // namespace

std::optional<std::string> configured_project_id(const common::profiles::schema::ProfileDef& profile) {
  if (auto found = profile.credentials.find("google_cloud_project"); found != profile.credentials.end())
    return non_blank(found->second);
  if (auto value = env("GOOGLE_CLOUD_PROJECT")) return non_blank(*value);
  if (auto value = env("GOOGLE_CLOUD_PROJECT_ID")) return non_blank(*value);
  return std::nullopt;
}

bool is_supported_gemini_schema_key(std::string_view key) {
  for (auto k : kSupportedKeys)
    if (k == key) return true;
  return false;
}

void sanitize_gemini_schema(Json& schema) {
  Json* current = &schema;
  while (current->is_object()) {
    // Rebuilt rather than erased, so the kept members keep their order.
    Json kept = Json::object();
    for (auto& [key, value] : current->items())
      if (is_supported_gemini_schema_key(key)) kept[key] = std::move(value);
    *current = std::move(kept);
    if (auto properties = current->find("properties"); properties != current->end()) {
      if (!properties->is_object()) {
        common::json::swap_remove(*current, "properties");
      } else {
        for (auto& [name, property] : properties->items()) sanitize_gemini_schema(property);
      }
    }
    auto items = current->find("items");
    if (items == current->end()) break;
    current = &*items;
  }
}

common::Result<Json> wrap_generate_content_request(Json request, std::string_view model,
                                                   const std::optional<std::string>& project) {
  clean_declarations(request);
  if (!request.is_object())
    return http::refuse(http::Status::unprocessable_entity, "Gemini Code Assist request must be a JSON object");
  // Rebuilt without the three members, the rest in order.
  Json inner = Json::object();
  for (auto& [key, value] : request.items())
    if (key != "model" && key != "__hm_model" && key != "__hm_stream") inner[key] = std::move(value);
  Json wrapped = Json::object();
  wrapped["model"] = std::string(model);
  if (project && !common::unicode::trim(*project).empty()) wrapped["project"] = *project;
  wrapped["user_prompt_id"] = common::random::uuid_v4();
  wrapped["request"] = std::move(inner);
  return wrapped;
}

asio::awaitable<common::Result<std::string>> bearer_token(google_oauth::HttpClient oauth) {
  if (auto value = env("GOOGLE_CLOUD_ACCESS_TOKEN"))
    if (auto token = non_blank(*value)) co_return *token;
  std::vector<std::string> failures;
  try {
    auto token = co_await google_oauth::hollowmere_access_token(oauth);
    co_return token;
  } catch (const std::exception& e) {
    failures.emplace_back(e.what());
  }
  std::vector<std::filesystem::path> candidates;
  if (auto path = google_oauth::google_application_credentials_path()) candidates.push_back(*path);
  if (auto path = google_oauth::gemini_cli_credentials_path()) candidates.push_back(*path);
  for (const auto& path : candidates) {
    try {
      auto token = co_await google_oauth::access_token_from_path(oauth, path);
      co_return token;
    } catch (const std::exception& e) {
      failures.push_back(path.string() + ": " + e.what());
    }
  }
  std::string details;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) details += "; ";
    details += failures[i];
  }
  co_return http::refuse(http::Status::unauthorized, std::string(kNotConnected) + details);
}

asio::awaitable<common::Result<std::optional<std::string>>> resolve_project_id(
    std::shared_ptr<http::client::Client> client, const UpstreamEndpoint& endpoint, std::string token) {
  const auto configured = configured_project_id(endpoint.profile);
  Json project = configured ? Json(*configured) : Json(nullptr);
  Json metadata = Json::object();
  metadata["ideType"] = "IDE_UNSPECIFIED";
  metadata["platform"] = "PLATFORM_UNSPECIFIED";
  metadata["pluginType"] = "GEMINI";
  metadata["duetProject"] = project;
  Json body = Json::object();
  body["cloudaicompanionProject"] = project;
  body["metadata"] = std::move(metadata);

  http::client::Request request;
  std::string base = endpoint.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  request.url = base + "/v1internal:loadCodeAssist";
  request.add_header("authorization", "Bearer " + token);
  request.add_header("content-type", "application/json");
  request.body = common::json::compact(body);

  std::optional<http::client::Response> answer;
  std::optional<std::string> send_error;
  try {
    auto sent = co_await send_upstream_request_with_rate_limit_retry(client, std::move(request), std::nullopt);
    answer.emplace(std::move(sent));
  } catch (const std::exception& e) {
    send_error = e.what();
  }
  if (send_error)
    co_return http::refuse(http::Status::bad_gateway, "failed to load Google Code Assist account: " + *send_error);
  const unsigned status = answer->status();
  if (status >= 200 && status <= 299) {
    std::string text;
    std::optional<std::string> read_error;
    try {
      text = co_await answer->read_all(kUpstreamErrorBodyLimit);
    } catch (const std::exception& e) {
      read_error = e.what();
    }
    if (read_error)
      co_return http::refuse(http::Status::bad_gateway,
                             "failed to read Google Code Assist account check: " + *read_error);
    std::optional<Json> parsed;
    std::string parse_error;
    try {
      parsed = common::json_text::parse_json(text);
    } catch (const std::exception& e) {
      parse_error = e.what();
    }
    if (!parsed)
      co_return http::refuse(http::Status::bad_gateway,
                             "Google Code Assist account check returned invalid JSON: " + parse_error);
    if (parsed->is_object()) {
      auto found = parsed->find("cloudaicompanionProject");
      if (found != parsed->end() && found->is_string())
        if (auto named = non_blank(found->get_ref<const std::string&>())) co_return std::optional<std::string>(*named);
    }
    co_return configured;
  }
  std::string text;
  try {
    text = co_await answer->read_all(kUpstreamErrorBodyLimit);
  } catch (const std::exception&) {
    text.clear();
  }
  const unsigned kept = status >= 100 && status <= 999 ? status : 502;
  co_return http::refuse(static_cast<http::Status>(kept), "Google Code Assist account check failed: " + text);
}

}  // namespace server::web_server::api_bridge::google_code_assist
