/*
 * Tries a draft profile against its provider by sending a real request for each enabled API type
 * in turn, stopping at the first one that fails. test_connection checks the draft and settles the
 * proxy, then test_api_type gathers endpoint, base URL, model and key, builds the request from the
 * step functions, and judges the answer. All local checks come before the request is sent, so an
 * incomplete profile fails without network traffic. One Clients object is shared by the whole run,
 * so types with the same proxy choice use the same HTTP client.
 */
#include "hollowmere_desktop/profiles/connection_test.hpp"

#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/config/store.hpp"
#include "common/error.hpp"
#include "common/profiles/endpoint_url.hpp"
#include "common/profiles/headers.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "server/http/client.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdlib>
#include <map>
#include <memory>

namespace hollowmere_desktop::profiles::test_connection {
namespace {

namespace asio = boost::asio;
namespace catalog = common::profiles::catalog;
namespace client = server::http::client;
using common::Json;
using common::profiles::schema::AuthMode;

// The wording of the reply is not compared with anything; a reply only has to be non-blank.
constexpr std::string_view kPrompt = "hello. Reply with only: world";
// Enough to tell an empty answer from one with content; the rest is dropped.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

std::string trimmed(std::string_view text) { return std::string(common::unicode::trim(text)); }

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string last_segment(std::string_view url) {
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Beast maps a code it does not list to unknown, so 404 reads "404 Not Found" while 460 reads "460
// Unknown Status".
std::string status_text(unsigned status) {
  const auto known = boost::beast::http::int_to_status(status);
  if (known == boost::beast::http::status::unknown) return fmt::format("{} Unknown Status", status);
  return fmt::format("{} {}", status, std::string_view(boost::beast::http::obsolete_reason(known)));
}

// A variable that is set but empty counts as unset, so an empty https_proxy still lets HTTPS_PROXY
// be used.
std::optional<std::string> env_value(const char* lower, const char* upper) {
  for (const char* name : {lower, upper})
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
  return std::nullopt;
}

// The body holds raw bytes and may end in the middle of a character, so it goes through
// from_utf8_lossy before it is trimmed or shown.
struct Answer {
  unsigned status = 0;
  std::string body;
};

// One request with its answer read (a body that breaks off counts as what
// arrived); a transport failure throws with the client's text.
asio::awaitable<Answer> exchange(std::shared_ptr<client::Client> http, client::Request request) {
  client::Response response = co_await http->send(std::move(request));
  Answer out{response.status(), {}};
  try {
    // The size is checked between chunks, so the body can pass the limit by the remainder of the
    // last chunk taken.
    while (out.body.size() < kMaxAnswerBytes) {
      auto chunk = co_await response.next_chunk();
      if (!chunk) break;
      out.body += *chunk;
    }
  } catch (const std::exception&) {
    // The status decides; what came of the body is shown as it is.
  }
  co_return out;
}

// Carries no data; its type alone tells the timer's side of the race from an Answer.
struct TimedOut {};

asio::awaitable<TimedOut> request_limit() {
  common::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kRequestLimit);
  co_await timer.async_wait(asio::use_awaitable);
  co_return TimedOut{};
}

// The limit spans sending the request and reading the whole body, because exchange does both
// before it returns. A slow trickle of chunks therefore does not extend it.
asio::awaitable<Answer> exchange_within_limit(std::shared_ptr<client::Client> http, client::Request request) {
  using namespace asio::experimental::awaitable_operators;
  auto sent = exchange(std::move(http), std::move(request));
  auto limit = request_limit();
  auto raced = co_await (std::move(sent) || std::move(limit));
  // The variant's type says which side ended the race. If it was the timer, the user reads
  // "operation timed out after 45 seconds".
  if (std::holds_alternative<TimedOut>(raced))
    throw common::Error(fmt::format("operation timed out after {} seconds", kRequestLimit.count()));
  co_return std::get<Answer>(std::move(raced));
}

// The clients of one test, one for each proxy choice its URLs need.
class Clients {
 public:
  Clients(asio::any_io_executor executor, std::optional<common::config::HttpProxyConfig> settings_proxy)
      : executor_(std::move(executor)), settings_proxy_(std::move(settings_proxy)) {}

  // Returns the client already made for this proxy choice, or makes one. A settings proxy rules
  // out the environment variables altogether; they are consulted only without one, and if they
  // name nothing either, the options keep their defaults.
  std::shared_ptr<client::Client> for_url(std::string_view url) {
    const std::string scheme(url.substr(0, url.find(':')));
    // A settings proxy serves every URL, so all share one client under the empty key. Without it
    // the proxy depends on the scheme: two "https" URLs share a client and an "http" URL gets its
    // own.
    const std::string key = settings_proxy_ ? std::string() : scheme;
    if (auto found = clients_.find(key); found != clients_.end()) return found->second;
    client::Options options;
    if (settings_proxy_) {
      options.proxy = client::ProxySettings{settings_proxy_->http_proxy.value_or(""), settings_proxy_->no_proxy};
    } else if (auto proxy = system_proxy_for(scheme)) {
      options.proxy = client::ProxySettings{proxy->url, proxy->no_proxy};
    }
    std::shared_ptr<client::Client> made;
    try {
      made = client::Client::create(executor_, std::move(options));
    } catch (const common::Error& e) {
      throw common::Error(fmt::format("failed to build profile test HTTP client: {}", e.message()));
    }
    // Stored only once creation has succeeded, so a failed attempt leaves no null entry for a
    // later URL to find.
    clients_.emplace(key, made);
    return made;
  }

 private:
  asio::any_io_executor executor_;
  std::optional<common::config::HttpProxyConfig> settings_proxy_;
  std::map<std::string, std::shared_ptr<client::Client>> clients_;
};

// The settings proxy when the profile asks for it and the settings enable it.
std::optional<common::config::HttpProxyConfig> settings_proxy(const ProfileDef& profile,
                                                              const common::config::HttpProxyConfig& proxy) {
  // Null does not mean a direct connection: Clients then falls back to the proxy variables of the
  // environment.
  if (!profile.use_settings_proxy || !proxy.enabled) return std::nullopt;
  const std::string url = trimmed(proxy.http_proxy.value_or(""));
  // The profile explicitly asked for this proxy, so a blank address is an error rather than a
  // silent switch to another route.
  if (url.empty()) throw common::Error("Settings proxy is enabled for this profile but HTTP proxy URL is empty");
  if (auto error = client::proxy_url_error(url))
    throw common::Error(fmt::format("invalid Settings proxy HTTP URL: {}", *error));
  // Copied whole so that the no-proxy list travels along; only the URL is replaced, by its trimmed
  // form.
  common::config::HttpProxyConfig out = proxy;
  out.http_proxy = url;
  return out;
}

// Returns the URL that was tested, or throws a message without the API type, which test_connection
// puts in front.
asio::awaitable<std::string> test_api_type(Clients& clients, const ProfileDef& profile, const ProviderCatalog& provider,
                                           std::string kind) {
  const EndpointDef& endpoint = selected_endpoint(profile, provider, kind);
  const auto config = common::profiles::schema::api_config_for(profile, kind);
  // A base URL of only white space in the profile counts as not given, so the endpoint's default
  // takes its place.
  std::string base = config && config->base_url ? trimmed(*config->base_url) : std::string();
  if (base.empty()) base = trimmed(endpoint.default_base_url);
  // Stripped after the choice so that the profile's URL and the default are treated alike;
  // test_url needs a base without a trailing slash.
  base = without_trailing_slashes(std::move(base));
  if (base.empty()) throw common::Error("Base URL is required.");
  const std::string model = selected_model(profile, endpoint, kind);
  const Json body = test_payload(kind, model);
  const std::string url = test_url(kind, base, endpoint, model);
  // A missing api_key entry and a blank one both leave the key empty and end in the same error.
  std::string key;
  if (auto found = profile.credentials.find("api_key"); found != profile.credentials.end())
    key = trimmed(found->second);
  if (key.empty()) throw common::Error("API key is required.");
  const auto extra = common::profiles::headers::merged_upstream_headers(endpoint.headers);

  client::Request request;
  request.method = "POST";
  request.url = url;
  request.add_header("Content-Type", "application/json");
  // The endpoint's own headers go in after the content type and before the authentication headers.
  for (const auto& [name, value] : extra.entries()) request.add_header(name, value);
  for (auto& [name, value] : auth_headers(kind, endpoint, key)) request.add_header(std::move(name), std::move(value));
  request.body = common::json::compact(body);

  auto http = clients.for_url(url);
  auto sent = exchange_within_limit(std::move(http), std::move(request));
  Answer answer = co_await std::move(sent);
  // Anything outside 200 to 299 fails, including a redirect that arrives here as an answer. The
  // message names status and URL, then the folded start of the body.
  if (answer.status < 200 || answer.status > 299)
    throw common::Error(fmt::format("HTTP {} at {}: {}", status_text(answer.status), url,
                                    compact_error_body(common::unicode::from_utf8_lossy(answer.body))));
  // A body of only white space counts as empty, and so does one that broke off before its first
  // byte.
  if (common::unicode::trim(common::unicode::from_utf8_lossy(answer.body)).empty())
    throw common::Error(fmt::format("Provider returned an empty response from {}.", url));
  co_return url;
}

}  // namespace

// Keeps the order in which the types were tested; no endpoints give an empty array, not null.
Json to_json(const std::vector<TestedEndpoint>& tested) {
  Json list = Json::array();
  for (const auto& endpoint : tested) list.push_back(Json{{"apiType", endpoint.api_type}, {"url", endpoint.url}});
  return Json{{"testedEndpoints", std::move(list)}};
}

const EndpointDef& selected_endpoint(const ProfileDef& profile, const ProviderCatalog& provider,
                                     std::string_view api_kind) {
  const auto config = common::profiles::schema::api_config_for(profile, api_kind);
  // Stays unset when the profile names no endpoint, which leaves the choice to the catalog lookup
  // and also keeps the id out of the error text.
  std::optional<std::string_view> wanted;
  if (config && config->endpoint_id) wanted = *config->endpoint_id;
  if (const auto* endpoint = catalog::find_endpoint(provider, api_kind, wanted)) return *endpoint;
  throw common::Error(fmt::format("provider '{}' has no endpoint for api kind '{}'{}", provider.id, api_kind,
                                  wanted ? fmt::format(" endpoint_id '{}'", *wanted) : std::string()));
}

// Tries three sources in turn: the profile's chosen model, its first enabled list entry, then the
// endpoint's first catalog model. Only when all three are missing does it throw.
std::string selected_model(const ProfileDef& profile, const EndpointDef& endpoint, std::string_view api_kind) {
  const auto config = common::profiles::schema::api_config_for(profile, api_kind);
  std::optional<std::string> chosen;
  if (config && config->model && !trimmed(*config->model).empty()) chosen = trimmed(*config->model);
  // The first enabled entry wins: with a off, b on and c on, b is taken.
  if (!chosen && config)
    for (const auto& model : config->models)
      if (model.enabled) {
        chosen = model.id;
        break;
      }
  if (!chosen && !endpoint.models.empty()) chosen = endpoint.models.front().id;
  if (!chosen) throw common::Error("Model is required.");
  // An id the catalog knows is replaced by its canonical form. An unknown one is sent as it
  // stands, so models outside the catalog can be tested too.
  if (auto canonical = catalog::canonical_model_id(endpoint, *chosen)) return *canonical;
  return *chosen;
}

// The output caps of 8 or 32 tokens keep each test small. A new API kind has to be added here and
// in test_url, since both throw for a name they do not list.
Json test_payload(std::string_view api_kind, std::string_view model) {
  const Json message = Json{{"role", "user"}, {"content", kPrompt}};
  if (api_kind == "anthropic")
    return Json{{"model", model}, {"max_tokens", 8}, {"messages", Json::array({message})}, {"stream", false}};
  if (api_kind == "openai-chat")
    return Json{{"model", model}, {"messages", Json::array({message})}, {"max_tokens", 8}, {"stream", false}};
  if (api_kind == "openai-responses")
    return Json{{"model", model}, {"input", kPrompt}, {"max_output_tokens", 32}, {"stream", false}};
  if (api_kind == "gemini") {
    // The model is absent from this body because test_url puts it in the path.
    Json part = Json{{"text", kPrompt}};
    Json content = Json{{"role", "user"}, {"parts", Json::array({part})}};
    return Json{{"contents", Json::array({content})}, {"generationConfig", Json{{"maxOutputTokens", 8}}}};
  }
  throw common::Error(fmt::format("unsupported API kind '{}'", api_kind));
}

std::string test_url(std::string_view api_kind, std::string_view base_url, const EndpointDef& endpoint,
                     std::string_view model) {
  using common::profiles::endpoint_url::join_protocol_endpoint;
  if (api_kind == "anthropic") return join_protocol_endpoint(base_url, "messages", endpoint.append_v1_path);
  if (api_kind == "openai-chat") return join_protocol_endpoint(base_url, "chat/completions", endpoint.append_v1_path);
  if (api_kind == "openai-responses") return join_protocol_endpoint(base_url, "responses", endpoint.append_v1_path);
  if (api_kind == "gemini") {
    const std::string segment = last_segment(base_url);
    std::string base(base_url);
    if (segment != "v1" && segment != "v1beta" && segment != "v1alpha") base += "/v1beta";
    return fmt::format("{}/models/{}:generateContent", base, model);
  }
  throw common::Error(fmt::format("unsupported API kind '{}'", api_kind));
}

std::vector<std::pair<std::string, std::string>> auth_headers(std::string_view api_kind, const EndpointDef& endpoint,
                                                              std::string_view api_key) {
  std::vector<std::pair<std::string, std::string>> out;
  // An endpoint with auth_header set gets the Bearer form whatever its kind, so this test has to
  // come before the kind-specific headers.
  if (api_kind == "openai-chat" || api_kind == "openai-responses" || endpoint.auth_header)
    out.emplace_back("Authorization", fmt::format("Bearer {}", api_key));
  else if (api_kind == "gemini") out.emplace_back("x-goog-api-key", std::string(api_key));
  else out.emplace_back("x-api-key", std::string(api_key));
  // Added apart from the choice above, because the version header is needed with a Bearer key as
  // well as with x-api-key.
  if (api_kind == "anthropic") out.emplace_back("anthropic-version", "2023-06-01");
  return out;
}

std::string compact_error_body(std::string_view body) {
  std::string folded;
  for (std::string_view word : common::unicode::split_white_space(body)) {
    if (!folded.empty()) folded += ' ';
    folded += word;
  }
  // Counts characters while i counts bytes, so the cut falls between characters. A text of exactly
  // 360 characters is returned whole; the dots appear only when a 361st exists.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < folded.size(); ++chars) {
    if (chars == kErrorBodyChars) return folded.substr(0, i) + "...";
    const std::size_t length = common::utf8::sequence_length(folded, i);
    // A length of 0 still moves on by one byte; otherwise the loop would never end.
    i += length == 0 ? 1 : length;
  }
  return folded;
}

std::optional<SystemProxy> system_proxy_for(std::string_view scheme) {
  std::optional<std::string> url;
  if (scheme == "https") url = env_value("https_proxy", "HTTPS_PROXY");
  else if (scheme == "http") url = env_value("http_proxy", "HTTP_PROXY");
  // Also reached for a scheme other than http and https, which has no variable of its own here.
  if (!url) url = env_value("all_proxy", "ALL_PROXY");
  if (!url) return std::nullopt;
  return SystemProxy{*url, env_value("no_proxy", "NO_PROXY")};
}

asio::awaitable<std::vector<TestedEndpoint>> test_connection(ProfileDef draft) {
  if (draft.auth_mode != AuthMode::ApiKey) throw common::Error("Connection test currently supports API key profiles.");
  // The draft was taken by value, so the caller's profile keeps its id.
  draft.id = "__test__";
  const auto kinds = common::profiles::schema::enabled_api_types(draft);
  if (kinds.empty()) throw common::Error("Pick at least one API type.");
  const ProviderCatalog* provider = catalog::get(draft.provider);
  if (!provider) throw common::Error(fmt::format("unknown provider '{}'", draft.provider));

  std::optional<common::config::HttpProxyConfig> proxy;
  // The settings are read only for a profile that wants their proxy; other profiles do not depend
  // on them being readable.
  if (draft.use_settings_proxy) {
    auto read = [] { return common::config::ensure_loaded()->proxy; };
    auto stored = co_await common::blocking::run(read);
    proxy = settings_proxy(draft, stored);
  }
  auto executor = co_await asio::this_coro::executor;
  // Lives until the last type is tested, since each test borrows it by reference.
  Clients clients(executor, std::move(proxy));

  std::vector<TestedEndpoint> tested;
  // The types run one after another, and a failure discards the successes before it: the caller
  // gets the full list or an exception.
  for (const auto& kind : kinds) {
    std::optional<std::string> failure;
    std::string url;
    try {
      auto test = test_api_type(clients, draft, *provider, kind);
      url = co_await std::move(test);
    } catch (const common::Error& e) {
      failure = e.message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Puts the type in front of either kind of exception's text, as in "gemini: Model is
    // required."
    if (failure) throw common::Error(fmt::format("{}: {}", kind, *failure));
    tested.push_back(TestedEndpoint{kind, std::move(url)});
  }
  co_return tested;
}

}  // namespace hollowmere_desktop::profiles::test_connection
