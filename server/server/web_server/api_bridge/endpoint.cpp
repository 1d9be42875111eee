#include "server/web_server/api_bridge/endpoint.hpp"

#include "common/config.hpp"
#include "common/file_stamp.hpp"
#include "common/unicode.hpp"

#include "common/profiles/catalog.hpp"
#include "common/profiles/endpoint_url.hpp"
#include "server/web_server/api_bridge/caller.hpp"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

namespace server::web_server::api_bridge {

namespace catalog = common::profiles::catalog;
namespace schema = common::profiles::schema;
using common::Json;

namespace {

std::string single_quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

constexpr std::size_t kMaxKept = 256;

// A profile file's path, which every bridged call needs: the data folder's
// path is built again only when the variables it is made from change.
const std::filesystem::path& profile_file(std::string_view id) {
  struct Paths {
    common::config::DataDirVariables made_from;
    std::map<std::string, std::filesystem::path, std::less<>> by_id;
  };
  thread_local Paths paths;
  if (!paths.made_from.still_hold()) {
    paths.by_id.clear();
    paths.made_from = common::config::DataDirVariables::now();
  } else if (auto found = paths.by_id.find(id); found != paths.by_id.end()) {
    return found->second;
  }
  if (paths.by_id.size() >= kMaxKept) paths.by_id.clear();
  auto path = schema::profile_path(id);
  return paths.by_id.insert_or_assign(std::string(id), std::move(path)).first->second;
}

// Every bridged call needs its profile: it is read again only when its file
// changed, which is checked on every call, so an edit acts on the next one.
std::shared_ptr<const schema::ProfileDef> load_profile(std::string_view id) {
  struct Kept {
    common::FileStamp stamp;
    std::shared_ptr<const schema::ProfileDef> profile;
  };
  static std::mutex mutex;
  static std::map<std::string, Kept, std::less<>> kept;  // by the file's path
  const auto& path = profile_file(id);
  const auto before = common::file_stamp(path);
  if (!before || !before->exists) return nullptr;
  {
    std::lock_guard lock(mutex);
    if (auto found = kept.find(path.native()); found != kept.end() && found->second.stamp == *before)
      return found->second.profile;
  }
  auto loaded = schema::load(id);
  if (!loaded) return nullptr;
  auto profile = std::make_shared<const schema::ProfileDef>(std::move(*loaded));
  // A file that changed while it was read is read again on the next call.
  if (common::file_stamp(path) != before) return profile;
  std::lock_guard lock(mutex);
  if (kept.size() >= kMaxKept) kept.clear();
  kept.insert_or_assign(path.native(), Kept{*before, profile});
  return profile;
}

// "__hm_stream" when the body has one, else "stream"; only the boolean true streams.
bool stream_flag(const Json& body, bool route_metadata_first) {
  if (!body.is_object()) return false;
  if (route_metadata_first) {
    if (auto found = body.find("__hm_stream"); found != body.end()) return found->is_boolean() && found->get<bool>();
  }
  auto found = body.find("stream");
  return found != body.end() && found->is_boolean() && found->get<bool>();
}

std::string_view path_suffix(ApiKind kind) {
  switch (kind) {
    case ApiKind::OpenAiResponses:
      return "responses";
    case ApiKind::OpenAiChat:
      return "chat/completions";
    case ApiKind::Anthropic:
      return "messages";
    case ApiKind::Gemini:
      break;
  }
  return "";
}

// The first value, when the caller sent it as visible text.
std::optional<std::string_view> visible_header(const http::Fields& headers, std::string_view name) {
  auto value = first_value(headers, name);
  if (!value || !is_visible_text(*value)) return std::nullopt;
  return value;
}

bool withheld_token(std::string_view presented, WithheldTokens withheld) {
  for (const auto* token : withheld)
    if (token && !token->value().empty() && token->matches(presented)) return true;
  return false;
}

// A caller's text already compared with the service's tokens: the key is
// most often the Authorization header's own token, and each comparison
// takes the token's whole length.
struct Judged {
  std::string_view text;
  bool withheld = false;
};

bool withheld_token(std::string_view presented, WithheldTokens withheld, const Judged* judged) {
  if (judged && judged->text == presented) return judged->withheld;
  return withheld_token(presented, withheld);
}

// The Authorization header a caller sent, unless it is one of our own tokens.
std::optional<std::string_view> forwardable_authorization(const CallerCredentials& found, WithheldTokens withheld,
                                                          const Judged* judged) {
  auto value = found.authorization;
  if (!value || !is_visible_text(*value)) return std::nullopt;
  auto rest = *value;
  if (rest.starts_with("Bearer ") || rest.starts_with("bearer ")) rest = rest.substr(7);
  if (withheld_token(common::unicode::trim(rest), withheld, judged) ||
      withheld_token(common::unicode::trim(*value), withheld, judged))
    return std::nullopt;
  return value;
}

}  // namespace

const common::profiles::google_oauth::HttpClient& default_google_oauth_client() {
  static const common::profiles::google_oauth::HttpClient client;
  return client;
}

common::Result<UpstreamEndpoint> upstream_endpoint(std::string_view profile_id, std::string_view target_api_type) {
  auto kind = parse_protocol(target_api_type);
  if (!kind)
    return http::refuse(http::Status::bad_request,
                        "unsupported bridge target api kind " + single_quoted(target_api_type));
  std::shared_ptr<const schema::ProfileDef> profile;
  if (schema::is_valid_id(profile_id)) {
    try {
      profile = load_profile(profile_id);
    } catch (const std::exception&) {
      profile.reset();
    }
  }
  if (!profile) return http::refuse(http::Status::not_found, "profile " + single_quoted(profile_id) + " not found");
  auto enabled = schema::enabled_api_types(*profile);
  if (std::find(enabled.begin(), enabled.end(), target_api_type) == enabled.end())
    return http::refuse(http::Status::bad_request, "profile " + single_quoted(profile->id) +
                                                       " does not expose api kind " + single_quoted(target_api_type));
  const auto* provider = catalog::get(profile->provider);
  if (!provider) return http::refuse(http::Status::bad_request, "unknown provider " + single_quoted(profile->provider));
  auto config = schema::api_config_for(*profile, target_api_type);
  std::optional<std::string_view> endpoint_id;
  if (config && config->endpoint_id) endpoint_id = *config->endpoint_id;
  const auto* endpoint = catalog::find_endpoint(*provider, target_api_type, endpoint_id);
  if (!endpoint) {
    std::string suffix = endpoint_id ? " endpoint_id " + single_quoted(*endpoint_id) : std::string();
    return http::refuse(http::Status::bad_request, "provider " + single_quoted(profile->provider) +
                                                       " does not expose api kind " + single_quoted(target_api_type) +
                                                       suffix);
  }
  std::string base =
      without_trailing_slashes(config && config->base_url ? *config->base_url : endpoint->default_base_url);
  if (base.empty())
    return http::refuse(
        http::Status::bad_request,
        "profile " + single_quoted(profile->id) + " has no base URL for api kind " + single_quoted(target_api_type));
  UpstreamEndpoint out(std::move(profile));
  out.base_url = std::move(base);
  out.headers = endpoint->headers;
  out.auth_header = endpoint->auth_header;
  out.append_v1_path = config && config->append_v1_path ? *config->append_v1_path : endpoint->append_v1_path;
  out.code_assist = target_api_type == "gemini" && endpoint->effective_id() == "google-accounts";
  out.api_kind = *kind;
  return out;
}

common::Result<std::string> UpstreamEndpoint::request_url(const Json& body) const {
  if (code_assist) {
    const bool stream = stream_flag(body, true);
    return without_trailing_slashes(base_url) +
           "/v1internal:" + (stream ? "streamGenerateContent?alt=sse" : "generateContent");
  }
  if (api_kind != ApiKind::Gemini)
    return common::profiles::endpoint_url::join_protocol_endpoint(base_url, path_suffix(api_kind), append_v1_path);
  auto model = gemini_model_from_request(body);
  if (!model)
    return http::refuse(http::Status::unprocessable_entity, "Gemini upstream request is missing route model metadata");
  const bool stream = stream_flag(body, true);
  std::string base = without_trailing_slashes(base_url);
  auto last = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
  if (last != "v1alpha" && last != "v1beta" && last != "v1") base += "/v1beta";
  return base + "/models/" + *model + ":" + (stream ? "streamGenerateContent?alt=sse" : "generateContent");
}

common::Result<ResolvedUpstreamRoute> resolve_upstream_route(const UpstreamEndpoint& endpoint, const Json& body) {
  ResolvedUpstreamRoute route;
  if (endpoint.api_kind == ApiKind::Gemini) {
    route.stream = stream_flag(body, true);
    route.model = gemini_model_from_request(body);
    if (!route.model)
      return http::refuse(http::Status::unprocessable_entity,
                          "Gemini upstream request is missing route model metadata");
  } else {
    route.stream = stream_flag(body, false);
  }
  auto url = endpoint.request_url(body);
  if (!url) return http::refuse(http::Status::unprocessable_entity, url.error().message());
  route.url = std::move(*url);
  return route;
}

std::optional<std::string> gemini_model_from_request(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto found = body.find("__hm_model");
  if (found == body.end()) found = body.find("model");
  if (found == body.end() || !found->is_string()) return std::nullopt;
  std::string_view text = common::unicode::trim(found->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  if (text.size() >= 7 && text.starts_with("models/")) text.remove_prefix(7);
  if (text.empty() || text.find_first_of("/?#:") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

void apply_upstream_auth(http::client::Request& request, ApiKind kind, bool auth_header, bool skip,
                         const http::Fields& caller_headers, const std::optional<std::string>& profile_key,
                         bool forwardable, WithheldTokens withheld) {
  const bool bearer = auth_header || kind == ApiKind::OpenAiResponses || kind == ApiKind::OpenAiChat;
  const std::string_view key_header = kind == ApiKind::Gemini ? "x-goog-api-key" : "x-api-key";
  auto usable_profile_key = profile_key ? common::unicode::trim(*profile_key) : std::string_view();
  if (skip) {
    // The configured headers carry the credential.
  } else if (!usable_profile_key.empty()) {
    if (bearer) request.add_header("Authorization", "Bearer " + std::string(usable_profile_key));
    else request.add_header(std::string(key_header), std::string(usable_profile_key));
  } else if (forwardable) {
    // A caller's key that is one of the service's own tokens stays here.
    const auto found = auth::head_fields(caller_headers);
    auto caller_key = inbound_api_key(found);
    std::optional<Judged> judged;
    if (caller_key) judged = Judged{*caller_key, withheld_token(*caller_key, withheld)};
    auto authorization = forwardable_authorization(found, withheld, judged ? &*judged : nullptr);
    if (judged && judged->withheld) caller_key.reset();
    if (bearer) {
      if (authorization) request.add_header("Authorization", std::string(*authorization));
      else if (caller_key) request.add_header("Authorization", "Bearer " + std::string(*caller_key));
    } else {
      if (caller_key) request.add_header(std::string(key_header), std::string(*caller_key));
      if (authorization) request.add_header("Authorization", std::string(*authorization));
    }
  }
  append_anthropic_version(request, kind, caller_headers);
}

void append_anthropic_beta(http::client::Request& request, ApiKind kind, const http::Fields& caller_headers) {
  if (kind != ApiKind::Anthropic) return;
  auto beta = visible_header(caller_headers, "anthropic-beta");
  if (beta && !beta->empty() && beta->size() <= kMaxAnthropicBeta)
    request.add_header("anthropic-beta", std::string(*beta));
}

void append_anthropic_version(http::client::Request& request, ApiKind kind, const http::Fields& caller_headers) {
  if (kind != ApiKind::Anthropic) return;
  auto version = visible_header(caller_headers, "anthropic-version");
  request.add_header("anthropic-version", version ? std::string(*version) : std::string("2023-06-01"));
}

std::map<std::string, std::string> render_bridge_headers(const std::map<std::string, std::string>& headers,
                                                         const schema::ProfileDef& profile) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out.emplace(name, render_profile_secret_placeholders(value, profile));
  return out;
}

std::string render_profile_secret_placeholders(std::string_view value, const schema::ProfileDef& profile) {
  static constexpr std::string_view kPlaceholder = "$apiKey";
  auto found = profile.credentials.find("api_key");
  std::string_view key = found != profile.credentials.end() ? std::string_view(found->second) : std::string_view();
  std::string out;
  std::size_t at = 0;
  for (;;) {
    auto next = value.find(kPlaceholder, at);
    if (next == std::string_view::npos) break;
    out.append(value.substr(at, next - at));
    out.append(key);
    at = next + kPlaceholder.size();
  }
  out.append(value.substr(at));
  return out;
}

}  // namespace server::web_server::api_bridge
