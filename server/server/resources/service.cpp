#include "server/resources/service.hpp"

#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/config/values.hpp"
#include "common/error.hpp"
#include "server/api_types.hpp"
#include "server/resources/reply.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace server::resources::service {

namespace asio = boost::asio;
namespace config = common::config;
using common::Json;

namespace {

constexpr std::string_view kConflict = "settings changed since the supplied If-Match revision";

http::Response invalid_if_match() { return http::text(http::Status::bad_request, "invalid If-Match header"); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

http::Response written(const config::SettingsSnapshot& snapshot) {
  return response_with_etag(http::json(http::Status::ok, write_record(api_types::SettingsWriteResponse{})),
                            snapshot.revision);
}

http::Response replace_outcome(const config::SettingsReplaceResult& result) {
  if (result.outcome == config::SettingsReplaceResult::Outcome::Written) return written(result.snapshot);
  return response_with_etag(http::text(http::Status::precondition_failed, std::string(kConflict)),
                            result.snapshot.revision);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The store's patch failures by the start of their text.
http::Status patch_failure_status(std::string_view text) {
  if (starts_with(text, "invalid settings patch:")) return http::Status::bad_request;
  if (starts_with(text, "settings patch conflict:")) return http::Status::conflict;
  if (starts_with(text, "settings patch must leave")) return http::Status::bad_request;
  if (starts_with(text, config::kValueRefused)) return http::Status::bad_request;
  return http::Status::internal_server_error;
}

std::string lossy_or_empty(std::filesystem::path (*where)()) {
  try {
    return path_text(where());
  } catch (const std::exception&) {
    // A refused data directory still leaves the service answering.
    return {};
  }
}

// The info answer's body with what it was made from. Making it costs some
// seventy allocations (a path per component, twice, and a JSON document)
// while it changes only with the environment data_dir() reads or the state.
// One per thread, so that io threads never wait on each other for it.
struct InfoBody {
  // The values of HOME, USERPROFILE and HOLLOWMERE_DATA_DIR; nullopt when unset.
  std::array<std::optional<std::string>, 3> environment;
  std::uint16_t port = 0;
  std::string web_dist;
  bool host_search_available = false;
  bool replace_provider_web_search = false;
  std::string body;
  bool made = false;
};

constexpr std::array<const char*, 3> kDataDirVariables = {"HOME", "USERPROFILE", "HOLLOWMERE_DATA_DIR"};

bool same_value(const std::optional<std::string>& held, const char* now) {
  return held ? now != nullptr && *held == now : now == nullptr;
}

bool made_from(const InfoBody& held, const web_server::AppState& state) {
  if (!held.made || held.port != state.port || held.host_search_available != state.host_search_available ||
      held.replace_provider_web_search != state.replace_provider_web_search || held.web_dist != state.web_dist.native())
    return false;
  for (std::size_t i = 0; i < kDataDirVariables.size(); ++i)
    if (!same_value(held.environment[i], std::getenv(kDataDirVariables[i]))) return false;
  return true;
}

std::string make_info_body(const web_server::AppState& state) {
  api_types::ServiceInfoResponse info{std::string(kServiceName),
                                      std::string(kServiceVersion),
                                      state.port,
                                      "server",
                                      "token",
                                      lossy_or_empty(&config::data_dir),
                                      lossy_or_empty(&config::settings_path),
                                      path_text(state.web_dist),
                                      state.host_search_available,
                                      state.replace_provider_web_search};
  return common::json::compact(write_record(info));
}

const std::string& info_body(const web_server::AppState& state) {
  thread_local InfoBody held;
  if (made_from(held, state)) return held.body;
  held.made = false;
  for (std::size_t i = 0; i < kDataDirVariables.size(); ++i) {
    const char* value = std::getenv(kDataDirVariables[i]);
    held.environment[i] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  // Read after the variables: a body kept is never older than them.
  const bool keep = config::data_dir_follows_environment();
  held.body = make_info_body(state);
  held.port = state.port;
  held.web_dist = state.web_dist.native();
  held.host_search_available = state.host_search_available;
  held.replace_provider_web_search = state.replace_provider_web_search;
  held.made = keep;
  return held.body;
}

}  // namespace

asio::awaitable<http::Reply> health_handler() {
  api_types::ServiceHealthResponse health{true, std::string(kServiceName), std::string(kServiceVersion)};
  co_return http::json(http::Status::ok, write_record(health));
}

asio::awaitable<http::Reply> info_handler(const web_server::AppState& state) {
  co_return http::json_text(http::Status::ok, info_body(state));
}

std::optional<std::variant<std::string, http::Response>> parse_if_match(const http::Request& request) {
  const auto& headers = request.headers();
  const auto count = headers.count(http::Field::if_match);
  if (count == 0) return std::nullopt;
  if (count > 1) return invalid_if_match();
  std::string_view value = headers.find(http::Field::if_match)->value();
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte > 126) return invalid_if_match();
  }
  if (value.size() != 66 || value.front() != '"' || value.back() != '"') return invalid_if_match();
  std::string revision(value.substr(1, 64));
  for (char& c : revision) {
    if (!is_hex(c)) return invalid_if_match();
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return revision;
}

http::Response response_with_etag(http::Response response, const std::string& revision) {
  const std::string tag = "\"" + revision + "\"";
  for (char c : tag) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127)
      return http::text(http::Status::internal_server_error, "invalid settings revision");
  }
  response.set(http::Field::etag, tag);
  return response;
}

asio::awaitable<http::Reply> get_settings_handler(http::Request& request) {
  const bool masked = masked_for(request);
  auto task = on_pool("read settings", [masked] {
    config::SettingsSnapshot snapshot = config::read_settings_snapshot();
    const Json& body = snapshot.settings;
    return response_with_etag(http::json(http::Status::ok, masked ? config::mask_secrets(body) : body),
                              snapshot.revision);
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> put_settings_handler(http::Request& request) {
  auto body = json_body(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  Json document = std::move(std::get<Json>(body));
  if (!document.is_object()) co_return http::text(http::Status::bad_request, "settings body must be a JSON object");
  auto if_match = parse_if_match(request);
  if (!if_match) co_return http::text(http::Status::precondition_required, "PUT /api/settings requires If-Match");
  if (auto* refused = std::get_if<http::Response>(&*if_match)) co_return std::move(*refused);
  std::string expected = std::get<std::string>(*if_match);
  const bool masked = masked_for(request);
  auto task = on_pool("replace settings", [expected, masked, document]() mutable {
    if (masked) {
      // The revision names the content: when it still matches, what the
      // mask hid is exactly what this snapshot holds.
      config::SettingsSnapshot stored = config::read_settings_snapshot();
      if (stored.revision == expected) config::keep_masked_secrets(document, stored.settings);
    }
    try {
      return replace_outcome(config::replace_settings_json_if_revision(expected, document));
    } catch (const common::Error& e) {
      const std::string text = e.what();
      return http::text(patch_failure_status(text), text);
    }
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> patch_settings_handler(http::Request& request) {
  auto body = json_body(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  Json patch = std::move(std::get<Json>(body));
  std::optional<std::string> expected;
  if (auto if_match = parse_if_match(request)) {
    if (auto* refused = std::get_if<http::Response>(&*if_match)) co_return std::move(*refused);
    expected = std::get<std::string>(*if_match);
  }
  const bool masked = masked_for(request);
  auto task = on_pool("patch settings", [patch, expected, masked] {
    try {
      std::optional<std::string_view> wanted;
      if (expected) wanted = *expected;
      return replace_outcome(config::patch_settings_json_if_revision(patch, wanted, masked));
    } catch (const common::Error& e) {
      const std::string text = e.what();
      return http::text(patch_failure_status(text), text);
    }
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

asio::awaitable<http::Reply> reload_settings_handler() {
  auto task = on_pool("reload settings", [] {
    config::reload();
    Json ok = Json::object();
    ok["ok"] = true;
    return http::json(http::Status::ok, ok);
  });
  auto reply = co_await std::move(task);
  co_return reply;
}

}  // namespace server::resources::service
