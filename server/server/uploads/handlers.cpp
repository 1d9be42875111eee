/*
 * Answers chat file uploads and downloads as coroutines, and matches them to their route paths. An
 * upload is checked for size, name and type before the blocking pool stores it, and the answer
 * carries a file URI that a download can send back. A download goes one of two ways by its URI:
 * web addresses are validated and then proxied as a stream, anything else is read whole from the
 * upload store. Helpers report bad input by throwing Refusal, which each handler's catch turns
 * into the response; other exceptions pass through.
 */
#include "server/uploads/handlers.hpp"

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"
#include "server/http/query.hpp"
#include "server/http/target.hpp"
#include "server/uploads/answers.hpp"
#include "server/uploads/names.hpp"
#include "server/uploads/store.hpp"
#include "server/web_server/auth.hpp"

#include <map>
#include <memory>
#include <utility>

namespace server::uploads {

namespace asio = boost::asio;
using http::Status;

namespace {

constexpr std::string_view kUploadPath = "/hm/api/chat/uploads";
constexpr std::string_view kDownloadPath = "/hm/api/chat/files/download";

[[noreturn]] void unreadable_query(const std::string& why) {
  throw Refusal(Status::bad_request, http::query::unreadable(why).message());
}

// The reader's error becomes a Refusal here, so a handler can use the values without checking
// them.
http::query::Values read_query(const std::optional<std::string>& query, std::initializer_list<std::string_view> keys) {
  auto values = http::query::read(query, keys);
  if (!values) throw Refusal(Status::bad_request, values.error().message());
  return std::move(*values);
}

// Absent and empty stay apart: nothing for a missing key, an empty string for one given without
// text. The download's name parameter depends on that difference.
std::optional<std::string> get(const std::map<std::string, std::string, std::less<>>& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::string trimmed(std::string_view text) { return std::string(common::unicode::trim(text)); }

// The candidate type of an upload: the query's, else the request's header,
// each only when it could be a header value.
std::string upload_type(const std::optional<std::string>& asked, const http::Request& request,
                        const std::string& name) {
  // A query type that is not header safe falls through to the request's header. A blank one is
  // taken, leaves the candidate empty, and lets the name decide.
  std::string candidate;
  if (asked && header_safe(*asked)) {
    candidate = trimmed(*asked);
  } else if (auto header = request.header(http::Field::content_type); header && header_safe(*header)) {
    candidate = trimmed(*header);
  }
  // A generic type says nothing about the content, so the extension gets its turn:
  // application/octet-stream with notes.md becomes text/markdown; charset=utf-8.
  if (!candidate.empty() && !is_generic_upload_mime(candidate)) return candidate;
  if (auto by_name = mime_for_file_name(name)) return std::string(*by_name);
  // Reached with a generic type and an unknown extension. The upload handler then refuses it, as
  // generic types are not on the allowed list.
  if (!candidate.empty()) return candidate;
  return "application/octet-stream";
}

}  // namespace

asio::awaitable<http::Reply> upload_chat_file_handler(http::Request& request) {
  try {
    const auto query = read_query(request.query, {"filename", "mime_type"});
    // Owned by the job: it may outlive a request that is cancelled.
    auto body = std::make_shared<const std::string>(std::move(request.message.body()));
    if (body->empty()) throw Refusal(Status::bad_request, "uploaded file is empty");
    // The limit itself still passes: 20 * 1024 * 1024 = 20971520 bytes are accepted, one more
    // gives 413.
    if (body->size() > kMaxUploadBytes)
      throw Refusal(Status::payload_too_large,
                    "uploaded file exceeds " + std::to_string(kMaxUploadBytes / (1024 * 1024)) + " MB limit");
    const std::string id = common::random::uuid_v4();
    const auto given = get(query, "filename");
    // The check trims only to detect a blank name; the raw text is passed on because
    // safe_file_name trims for itself.
    const std::string name = safe_file_name(given && !trimmed(*given).empty() ? *given : "attachment");
    // Uses the cleaned name, so the type is judged by the same extension the file is stored with.
    const std::string type = upload_type(get(query, "mime_type"), request, name);
    if (!is_allowed_upload_mime(type))
      throw Refusal(Status::unsupported_media_type, "file type " + type + " is not allowed");
    // Named: g++ 12 destroys a capturing temporary in a co_await expression twice.
    auto store = [id, name, body] { return store_upload(id, name, *body); };
    const std::filesystem::path stored = co_await common::blocking::run(store);
    common::Json answer = common::Json::object();
    answer["id"] = id;
    answer["name"] = name;
    answer["mime_type"] = type;
    answer["size"] = body->size();
    answer["uri"] = "file://" + percent_encode_path(common::unicode::from_utf8_lossy(stored.string()));
    co_return http::json(Status::ok, answer);
  } catch (const Refusal& e) {
    co_return e.response();
  }
}

asio::awaitable<http::Reply> download_chat_file_handler(http::Request& request, RemoteLimits limits) {
  try {
    const auto query = read_query(request.query, {"uri", "name", "mime_type", "inline"});
    const auto raw_uri = get(query, "uri");
    if (!raw_uri) unreadable_query("missing field `uri`");
    bool inline_asked = false;
    if (auto value = get(query, "inline")) {
      // Exactly these two spellings count; "1" or "TRUE" gets a 400 instead of being read as
      // false.
      if (*value != "true" && *value != "false")
        unreadable_query("invalid value for `inline`: expected `true` or `false`");
      inline_asked = *value == "true";
    }
    const std::string uri = trimmed(*raw_uri);
    if (uri.empty()) throw Refusal(Status::bad_request, "missing file uri");
    const auto asked_name = get(query, "name");
    // A name given but empty becomes "attachment"; only a missing one is taken from the URI.
    const std::string name = asked_name ? safe_file_name(*asked_name) : file_name_from_uri(uri);
    std::optional<std::string> type;
    // A blank type counts as not given, which leaves the choice to the upstream header or the file
    // name.
    if (auto asked = get(query, "mime_type"); asked && !trimmed(*asked).empty()) type = trimmed(*asked);

    if (uri.starts_with("http://") || uri.starts_with("https://")) {
      // Validation must come first: the proxy connects to the addresses stored in the target and
      // looks nothing up itself.
      const RemoteFileTarget target = co_await validate_remote_file_url(uri);
      http::Reply reply = co_await proxy_remote_file(target, name, type, inline_asked, limits);
      co_return reply;
    }
    // The lambda owns a copy of the URI, and both the path lookup and the read run on the blocking
    // pool.
    auto read = [uri] { return read_whole_file(uploaded_file_path_from_uri(uri)); };
    std::string content = co_await common::blocking::run(read);
    http::Response response = file_response_head(
        name, type.value_or(std::string(mime_for_file_name(name).value_or("application/octet-stream"))), inline_asked);
    response.body() = std::move(content);
    co_return response;
  } catch (const Refusal& e) {
    co_return e.response();
  }
}

bool owner_access_allowed(const http::Request& request) {
  // Loopback alone proves nothing: every account on this machine has it.
  const auto* auth = request.extension<web_server::auth::AuthState>();
  // With no token in the auth state there is no owner, so access is denied.
  return auth && auth->token && web_server::auth::request_is_owner(request, *auth->token);
}

std::optional<http::Response> require_owner_preview_access(const http::Request& request) {
  if (owner_access_allowed(request)) return std::nullopt;
  return http::empty(Status::unauthorized);
}

http::Handler download_handler(RemoteLimits limits) {
  return [limits](http::Request& request) { return download_chat_file_handler(request, limits); };
}

std::optional<http::Handler> handler_for(const web_server::MountedRoute& route, const web_server::SharedAppState&) {
  // Compares the route's pattern, not a request's path, which is why kPreviewUploadPath holds
  // {slug} literally.
  if (route.path == kUploadPath) return http::Handler(upload_chat_file_handler);
  if (route.path == kDownloadPath) return download_handler(RemoteLimits{});
  // Its owner check is the route's guard (routes.cpp).
  if (route.path == kPreviewUploadPath) return http::Handler(upload_chat_file_handler);
  return std::nullopt;
}

}  // namespace server::uploads
