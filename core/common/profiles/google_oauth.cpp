#include "common/profiles/google_oauth.hpp"

#include "common/blocking.hpp"
#include "common/config.hpp"
#include "common/config/init.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file_lock.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/json.hpp"
#include "common/percent.hpp"
#include "common/process/spawn.hpp"
#include "common/quote.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <variant>
#include <vector>

namespace common::profiles::google_oauth {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

constexpr std::string_view kScopes =
    "https://www.googleapis.com/auth/cloud-platform https://www.googleapis.com/auth/userinfo.email "
    "https://www.googleapis.com/auth/userinfo.profile";
constexpr std::size_t kCallbackReadLimit = 8192;
// What one connection gets to send its request line in; a browser's
// speculative connection that sends nothing is closed then.
constexpr Clock::duration kCallbackReadTime = std::chrono::seconds(10);
// Connections served at once; one more is closed as it comes.
constexpr std::size_t kCallbackConnectionLimit = 16;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void fail(std::string message, std::string cause) {
  throw Error(std::move(message), std::make_exception_ptr(Error(std::move(cause))));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t expiry_after(std::uint64_t expires_in_seconds) {
  std::uint64_t ms = expires_in_seconds > kMax / 1000 ? kMax : expires_in_seconds * 1000;
  return saturating_add(now_ms(), ms);
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = unicode::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// ---------------------------------------------------------------------------
// Form encoding

// Of a name given twice, the first value counts.
std::map<std::string, std::string> query_parameters(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = percent::form_text(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent::form_text(piece.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

// ---------------------------------------------------------------------------
// HTTP through libcurl

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  const std::atomic<bool>* stop = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  std::string body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (transfer.body.size() + n > transfer.max_body) {
    transfer.too_large = true;
    return 0;
  }
  transfer.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

HttpAnswer post(const std::string& url, const std::string& form, const HttpSettings& settings,
                const std::atomic<bool>& stop) {
  config::ensure_tls_provider();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw Error("curl_easy_init failed");
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  if (raw) raw = curl_slist_append(raw, "Accept: application/json");
  if (raw) raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  if (!headers) throw Error("curl_slist_append failed");

  Transfer transfer;
  transfer.stop = &stop;
  transfer.max_body = settings.max_body;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  bool configured =
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_USERAGENT, "Hollowmere/" HM_VERSION) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  if (!configured) throw Error(error_text[0] ? error_text : "curl_easy_setopt failed");

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  HttpAnswer answer;
  answer.status = static_cast<unsigned>(status);
  answer.body = std::move(transfer.body);
  if (rc == CURLE_OK) return answer;
  std::string cause = error_text[0] ? error_text : curl_easy_strerror(rc);
  if (transfer.too_large) cause = fmt::format("the response is larger than {} bytes", settings.max_body);
  if (status == 0) throw Error(cause);
  answer.body_error = cause;
  return answer;
}

void check_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) fail(fmt::format("invalid Google OAuth endpoint {}", url), parsed.error().message());
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    fail(fmt::format("invalid Google OAuth endpoint {}", url), "not an http or https URL");
}

// "400 Bad Request"
std::string status_text(unsigned status) {
  auto known = boost::beast::http::int_to_status(status);
  if (known == boost::beast::http::status::unknown) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(boost::beast::http::obsolete_reason(known)));
}

// ---------------------------------------------------------------------------
// The callback listener

struct Page {
  unsigned status;
  std::string_view reason;
  std::string_view message;
};
constexpr Page kMalformedPage{400, "Bad Request", "Hollowmere could not read the Google OAuth callback."};
constexpr Page kNotFoundPage{404, "Not Found", "Not found."};
constexpr Page kCancelledPage{400, "OAuth Error", "Google sign-in was cancelled or denied."};
constexpr Page kStatePage{400, "OAuth Error", "Google sign-in state did not match."};
constexpr Page kDonePage{200, "OK", "Google sign-in complete. You can close this window."};

// A page the browser may no longer be there to read: a failed write changes
// nothing about the sign-in.
asio::awaitable<void> answer(tcp::socket& connection, const Page& page) {
  try {
    auto send = send_callback_response(connection, page.status, std::string(page.reason), std::string(page.message));
    co_await std::move(send);
  } catch (const Error&) {
  }
}

// The request up to the end of its first line, at most kCallbackReadLimit
// bytes; less when the peer ends or fails first.
asio::awaitable<std::string> read_request_line(tcp::socket& connection) {
  std::string text;
  std::array<char, 1024> buffer{};
  while (text.size() < kCallbackReadLimit && text.find('\n') == std::string::npos) {
    boost::system::error_code ec;
    const std::size_t room = std::min(buffer.size(), kCallbackReadLimit - text.size());
    const std::size_t n = co_await connection.async_read_some(asio::buffer(buffer.data(), room),
                                                              asio::redirect_error(asio::use_awaitable, ec));
    text.append(buffer.data(), n);
    if (ec) break;
  }
  co_return text;
}

// Nothing when the peer sent no whole line in time.
asio::awaitable<std::optional<std::string>> read_within(tcp::socket& connection, Clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor, limit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, read_request_line(connection), asio::deferred), timer.async_wait(asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, error, text, timer_error] = co_await std::move(wait);
  if (order[0] == 1) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return text;
}

// A connection's code, or the error it failed with.
using CallbackOutcome = Result<std::string>;

// One connection, on its own: a code or a failure ends the wait, anything
// else leaves it to the other connections.
asio::awaitable<void> serve_callback(tcp::socket connection, std::string expected_state,
                                     sync::Sender<CallbackOutcome> outcomes) {
  std::optional<CallbackOutcome> outcome;
  try {
    auto handle = handle_callback_stream(connection, std::move(expected_state));
    std::optional<std::string> code = co_await std::move(handle);
    if (code) outcome.emplace(std::move(*code));
  } catch (const Error&) {
    outcome.emplace(Failure::current());
  } catch (const boost::system::system_error&) {
    // Cut short: the wait has ended.
  }
  if (outcome) outcomes.send(std::move(*outcome));
}

asio::awaitable<void> accept_callbacks(tcp::acceptor& listener, std::string expected_state, TaskGroup& connections,
                                       sync::Sender<CallbackOutcome> outcomes) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket connection = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail("failed to accept Google OAuth callback", ec.message());
    if (connections.size() >= kCallbackConnectionLimit) continue;
    connections.spawn(serve_callback(std::move(connection), expected_state, outcomes));
  }
}

// The first connection's code; its error is thrown as it was.
asio::awaitable<std::string> next_code(sync::Receiver<CallbackOutcome> outcomes) {
  std::optional<CallbackOutcome> got = co_await outcomes.recv();
  std::string code = std::move(*got).value();
  co_return code;
}

// The wait for the callback against the time limit. The caller's own
// cancellation ends both and is thrown as such, never as a time-out.
asio::awaitable<std::string> wait_within(tcp::acceptor& listener, std::string expected_state, Clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor, limit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, wait_for_callback(listener, std::move(expected_state)), asio::deferred),
      timer.async_wait(asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, error, code, timer_error] = co_await std::move(wait);
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  if (order[0] == 1) throw Error("Google OAuth login timed out");
  if (error) std::rethrow_exception(error);
  co_return code;
}

// The opener's run, then nothing until the wait beside it ends: a browser
// command may stay in the foreground as long as the browser runs.
asio::awaitable<void> open_and_hold(Opener opener, std::string url) {
  auto open = opener(std::move(url));
  co_await std::move(open);
  auto executor = co_await asio::this_coro::executor;
  Timer never(executor, Clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// The wait for the browser's return while the opener runs; the opener's
// failure ends it too.
asio::awaitable<std::string> browse_and_wait(Opener opener, std::string url, tcp::acceptor& listener,
                                             std::string expected_state, Clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, open_and_hold(std::move(opener), std::move(url)), asio::deferred),
      asio::co_spawn(executor, wait_within(listener, std::move(expected_state), limit), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, open_error, wait_error, code] = co_await std::move(wait);
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  if (order[0] == 0 && open_error) std::rethrow_exception(open_error);
  if (wait_error) std::rethrow_exception(wait_error);
  co_return code;
}

// ---------------------------------------------------------------------------
// Files

file_lock::ExclusiveFileLock lock_file_of(const fs::path& path) {
  fs::path lock = config::settings_lock_path(path);
  try {
    return file_lock::ExclusiveFileLock::acquire(lock);
  } catch (...) {
    rethrow_with_context("lock " + lock.string());
  }
}

fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// A temporary sibling with `mode`, synced, renamed over `target`.

bool is_own_file(const fs::path& path) {
  try {
    return path.lexically_normal() == hollowmere_credentials_path().lexically_normal();
  } catch (...) {
    return false;  // the data directory was refused: nothing is ours
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

void read_record(const record::Value& v, TokenResponse& out) {
  record::Fields("TokenResponse")
      .req("access_token", out.access_token)
      .opt("expires_in", out.expires_in)
      .opt("token_type", out.token_type)
      .opt("scope", out.scope)
      .opt("refresh_token", out.refresh_token)
      .no_array_form()
      .read(v);
}

void read_record(const record::Value& v, GoogleOAuthCredentials& out) {
  record::Fields("GoogleOAuthCredentials")
      .opt("client_id", out.client_id)
      .opt("client_secret", out.client_secret)
      .opt("access_token", out.access_token)
      .opt("refresh_token", out.refresh_token)
      .opt("token_type", out.token_type)
      .opt("scope", out.scope)
      .opt("expiry_date", out.expiry_date)
      .no_array_form()
      .read(v);
}

Json write_record(const GoogleOAuthCredentials& in) {
  return record::ObjectWriter()
      .sparse("client_id", in.client_id)
      .sparse("client_secret", in.client_secret)
      .sparse("access_token", in.access_token)
      .sparse("refresh_token", in.refresh_token)
      .sparse("token_type", in.token_type)
      .sparse("scope", in.scope)
      .sparse("expiry_date", in.expiry_date)
      .done();
}

std::string file_form(const GoogleOAuthCredentials& credentials) { return record::to_pretty(credentials); }

Json to_json(const GoogleOAuthStatus& status) {
  return record::ObjectWriter()
      .put("signedIn", status.signed_in)
      .put("path", status.path.string())
      .sparse("expiresAt", status.expires_at)
      .done();
}

// ---------------------------------------------------------------------------
// HTTP

HttpClient::HttpClient(Endpoints endpoints, HttpSettings settings)
    : endpoints_(std::make_shared<const Endpoints>(std::move(endpoints))), settings_(settings) {
  check_endpoint(endpoints_->authorization);
  check_endpoint(endpoints_->token);
}

asio::awaitable<HttpAnswer> HttpClient::post_form(std::string url, std::string form) const {
  auto job = [url = std::move(url), form = std::move(form), settings = settings_](const std::atomic<bool>& stop) {
    return post(url, form, settings, stop);
  };
  auto run = blocking::run_stoppable(std::move(job));
  auto answer = co_await std::move(run);
  co_return answer;
}

// ---------------------------------------------------------------------------
// Client configuration, URL, browser

std::optional<std::string> env_or_credentials_value(std::string_view name, const std::optional<std::string>& stored) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value && unicode::is_valid_utf8(value)) return trimmed_non_empty(std::string(value));
  return trimmed_non_empty(stored);
}

OAuthClientConfig oauth_client_config(const std::optional<GoogleOAuthCredentials>& stored) {
  auto id = env_or_credentials_value(kClientIdVariable, stored ? stored->client_id : std::nullopt);
  auto secret = env_or_credentials_value(kClientSecretVariable, stored ? stored->client_secret : std::nullopt);
  if (!id || !secret)
    throw Error(
        fmt::format("Google OAuth client is not configured; set {} and {}", kClientIdVariable, kClientSecretVariable));
  return OAuthClientConfig{std::move(*id), std::move(*secret)};
}

Pkce Pkce::generate() {
  Pkce pkce;
  pkce.verifier = crypto::base64url_encode(random::random_bytes(32));
  pkce.challenge = challenge_of(pkce.verifier);
  return pkce;
}

std::string Pkce::challenge_of(std::string_view verifier) { return crypto::base64url_encode(crypto::sha256(verifier)); }

std::string authorization_url(std::string_view endpoint, const OAuthClientConfig& client, std::string_view redirect_uri,
                              std::string_view state, std::string_view code_challenge) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) fail(fmt::format("invalid Google OAuth authorization endpoint {}", endpoint), parsed.error().message());
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"client_id", client.client_id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"scope", kScopes},
      {"access_type", "offline"},
      {"prompt", "consent"},
      {"state", state},
      {"code_challenge", code_challenge},
      {"code_challenge_method", "S256"},
  };
  boost::urls::url url(*parsed);
  url.remove_fragment();
  std::string query = url.has_query() && !url.encoded_query().empty() ? std::string(url.encoded_query()) + "&" : "";
  query += form_body(pairs);
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

asio::awaitable<void> open_browser(std::string url) {
  process::spawn::Command command("xdg-open");
  command.arg(std::move(url)).set_stdin(process::spawn::Stdio::Null);
  std::optional<process::spawn::Child> child;
  try {
    auto start_child = [command] { return command.spawn(); };
    auto start = blocking::run(start_child);
    child.emplace(co_await std::move(start));
  } catch (...) {
    rethrow_with_context("failed to start default browser for Google OAuth");
  }
  auto status = co_await child->async_wait();
  if (!status.success()) throw Error(fmt::format("default browser command exited with {}", status.describe()));
}

// ---------------------------------------------------------------------------
// The callback

asio::awaitable<void> send_callback_response(tcp::socket& connection, unsigned status, std::string reason,
                                             std::string message) {
  std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Hollowmere</title></head><body><p>" +
                     message + "</p></body></html>";
  std::string bytes = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
  boost::system::error_code ec;
  co_await asio::async_write(connection, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) connection.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) throw Error(ec.message());
}

asio::awaitable<std::optional<std::string>> handle_callback_stream(tcp::socket& connection,
                                                                   std::string expected_state) {
  auto reading = read_within(connection, kCallbackReadTime);
  std::optional<std::string> request = co_await std::move(reading);
  if (!request) co_return std::nullopt;
  std::string text = unicode::from_utf8_lossy(*request);

  std::optional<std::string> target;
  const bool cut = request->size() >= kCallbackReadLimit && request->find('\n') == std::string::npos;
  if (!text.empty() && !cut) {
    std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto pieces = unicode::split_white_space(line);
    if (pieces.size() >= 2) target = std::string(pieces[1]);
  }
  std::optional<boost::urls::url_view> url;
  std::string full;
  if (target) {
    full = "http://127.0.0.1" + *target;
    if (auto parsed = boost::urls::parse_uri(full)) url = *parsed;
  }
  if (!url) {
    co_await answer(connection, kMalformedPage);
    co_return std::nullopt;
  }
  if (url->encoded_path() != kCallbackPath) {
    co_await answer(connection, kNotFoundPage);
    co_return std::nullopt;
  }

  auto params = query_parameters(url->has_query() ? std::string_view(url->encoded_query()) : std::string_view());
  // The port is open to every account of this machine: only the callback of
  // this sign-in (its state) ends the wait, with a code or Google's denial.
  // Any other (a stale tab, a forged request, another account's) gets its
  // page and the wait goes on.
  auto state = params.find("state");
  if ((state == params.end() ? std::string() : state->second) != expected_state) {
    co_await answer(connection, kStatePage);
    co_return std::nullopt;
  }
  if (auto error = params.find("error"); error != params.end()) {
    co_await answer(connection, kCancelledPage);
    throw Error("Google OAuth returned error: " + error->second);
  }
  auto code = params.find("code");
  if (code == params.end() || code->second.empty())
    throw Error("Google OAuth callback did not include an authorization code");
  co_await answer(connection, kDonePage);
  co_return code->second;
}

asio::awaitable<std::string> wait_for_callback(tcp::acceptor& listener, std::string expected_state) {
  auto executor = co_await asio::this_coro::executor;
  TaskGroup connections(executor, "google oauth callback");
  auto [sender, receiver] = sync::channel<CallbackOutcome>();
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, accept_callbacks(listener, std::move(expected_state), connections, sender),
                     asio::deferred),
      asio::co_spawn(executor, next_code(std::move(receiver)), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, accept_error, outcome_error, code] = co_await std::move(wait);
  auto stopping = connections.stop(std::chrono::milliseconds(0));
  co_await std::move(stopping);
  if (order[0] == 0 && accept_error) std::rethrow_exception(accept_error);
  if (outcome_error) std::rethrow_exception(outcome_error);
  co_return code;
}

// ---------------------------------------------------------------------------
// Token answers

std::string form_body(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    form_encode_into(out, name);
    out += '=';
    form_encode_into(out, value);
  }
  return out;
}

TokenResponse parse_token_response(const HttpAnswer& answer, std::string_view description) {
  if (answer.status < 200 || answer.status > 299) {
    std::string_view body = answer.body_error ? std::string_view() : std::string_view(answer.body);
    throw Error(fmt::format("{} failed with {}: {}", description, status_text(answer.status), body));
  }
  if (answer.body_error) fail(fmt::format("failed to read {} response", description), *answer.body_error);
  try {
    return record::from_text<TokenResponse>(answer.body);
  } catch (...) {
    rethrow_with_context(fmt::format("{} returned invalid JSON", description));
  }
}

GoogleOAuthCredentials credentials_from_token_response(TokenResponse answer,
                                                       const std::optional<OAuthClientConfig>& client) {
  GoogleOAuthCredentials out;
  if (client) {
    out.client_id = client->client_id;
    out.client_secret = client->client_secret;
  }
  out.access_token = std::move(answer.access_token);
  out.refresh_token = std::move(answer.refresh_token);
  out.token_type = std::move(answer.token_type);
  out.scope = std::move(answer.scope);
  if (answer.expires_in) out.expiry_date = expiry_after(*answer.expires_in);
  return out;
}

asio::awaitable<TokenResponse> exchange_authorization_code(HttpClient client, OAuthClientConfig config,
                                                           std::string code, std::string redirect_uri,
                                                           std::string code_verifier) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"client_id", config.client_id}, {"client_secret", config.client_secret}, {"code", code},
      {"redirect_uri", redirect_uri},  {"grant_type", "authorization_code"},    {"code_verifier", code_verifier},
  };
  std::optional<HttpAnswer> answer;
  try {
    auto send = client.post_form(client.endpoints().token, form_body(pairs));
    answer.emplace(co_await std::move(send));
  } catch (...) {
    rethrow_with_context("failed to exchange Google OAuth authorization code");
  }
  co_return parse_token_response(*answer, "Google OAuth authorization code exchange");
}

asio::awaitable<TokenResponse> refresh_access_token(HttpClient client, GoogleOAuthCredentials credentials,
                                                    std::string refresh_token) {
  OAuthClientConfig config = oauth_client_config(credentials);
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"client_id", config.client_id},
      {"client_secret", config.client_secret},
      {"refresh_token", refresh_token},
      {"grant_type", "refresh_token"},
  };
  std::optional<HttpAnswer> answer;
  try {
    auto send = client.post_form(client.endpoints().token, form_body(pairs));
    answer.emplace(co_await std::move(send));
  } catch (...) {
    rethrow_with_context("failed to refresh Google OAuth token");
  }
  co_return parse_token_response(*answer, "Google OAuth token refresh");
}

// ---------------------------------------------------------------------------
// Sign-in

asio::awaitable<GoogleOAuthStatus> login_with_browser_default_client() {
  std::optional<HttpClient> client;
  try {
    client.emplace();
  } catch (...) {
    rethrow_with_context("failed to create Google OAuth HTTP client");
  }
  auto login = login_with_browser(std::move(*client));
  auto status = co_await std::move(login);
  co_return status;
}

asio::awaitable<GoogleOAuthStatus> login_with_browser(HttpClient client, LoginOptions options) {
  OAuthClientConfig config = oauth_client_config(std::nullopt);
  std::string state = random::uuid_v4();
  Pkce pkce = Pkce::generate();

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  try {
    tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    listener.open(loopback.protocol());
    listener.bind(loopback);
    listener.listen();
  } catch (...) {
    rethrow_with_context("failed to bind Google OAuth callback listener");
  }
  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  if (ec) fail("failed to read Google OAuth callback listener address", ec.message());
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", local.port(), kCallbackPath);

  std::string url = authorization_url(client.endpoints().authorization, config, redirect_uri, state, pkce.challenge);
  Opener opener = options.opener ? options.opener : Opener(open_browser);

  std::string code;
  try {
    auto wait = browse_and_wait(std::move(opener), std::move(url), listener, state, options.callback_limit);
    code = co_await std::move(wait);
  } catch (...) {
    listener.close(ec);
    throw;
  }
  listener.close(ec);

  auto exchange = exchange_authorization_code(client, config, std::move(code), redirect_uri, pkce.verifier);
  TokenResponse answer = co_await std::move(exchange);
  GoogleOAuthCredentials credentials = credentials_from_token_response(std::move(answer), config);
  // Named: blocking::run refers to its job until it starts it, with copies of
  // what it needs, as a cancelled caller does not wait for it.
  auto write = [credentials] {
    try {
      write_credentials(hollowmere_credentials_path(), credentials);
    } catch (...) {
      rethrow_with_context("failed to save Google OAuth credentials");
    }
    return status();
  };
  auto save = blocking::run(write);
  auto signed_in = co_await std::move(save);
  co_return signed_in;
}

// ---------------------------------------------------------------------------
// Files and tokens

fs::path hollowmere_credentials_path() { return config::data_dir() / "google-oauth" / "gemini.json"; }

std::optional<fs::path> gemini_cli_credentials_path() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".gemini" / "oauth_creds.json";
}

std::optional<fs::path> google_application_credentials_path() {
  const char* value = std::getenv("GOOGLE_APPLICATION_CREDENTIALS");
  if (!value || !unicode::is_valid_utf8(value)) return std::nullopt;
  auto trimmed = trimmed_non_empty(std::string(value));
  if (!trimmed) return std::nullopt;
  return fs::path(*trimmed);
}

GoogleOAuthCredentials read_credentials(const fs::path& path) {
  std::string text;
  try {
    text = file_read::read_all(path);
  } catch (...) {
    rethrow_with_context("failed to read OAuth credentials at " + path.string());
  }
  try {
    return record::from_text<GoogleOAuthCredentials>(text);
  } catch (...) {
    rethrow_with_context("failed to parse OAuth credentials at " + path.string());
  }
}

void write_credentials(const fs::path& path, const GoogleOAuthCredentials& credentials) {
  fs::path folder = parent_or_dot(path);
  try {
    file_replace::create_private_dirs(folder);
  } catch (...) {
    rethrow_with_context("create " + folder.string());
  }
  ::chmod(folder.c_str(), 0700);  // best effort: a folder made by someone else may refuse
  auto lock = lock_file_of(path);
  file_replace::write_private(path, file_form(credentials));
}

void replace_credentials_keeping_mode(const fs::path& path, const GoogleOAuthCredentials& credentials) {
  // Through a symbolic link the file it names is replaced, so the link stays.
  std::error_code ec;
  fs::path target = fs::is_symlink(path, ec) ? fs::canonical(path, ec) : path;
  if (ec) target = path;
  auto lock = lock_file_of(target);
  file_replace::replace_keeping_mode(target, file_form(credentials), 0600);
}

std::optional<std::string> valid_access_token(const GoogleOAuthCredentials& credentials) {
  auto token = trimmed_non_empty(credentials.access_token);
  if (!token) return std::nullopt;
  if (credentials.expiry_date && saturating_add(now_ms(), kExpiryMarginMs) >= *credentials.expiry_date)
    return std::nullopt;
  return token;
}

asio::awaitable<std::string> access_token_from_path(HttpClient client, fs::path path) {
  auto read_file = [path] { return read_credentials(path); };
  auto read = blocking::run(read_file);
  GoogleOAuthCredentials credentials = co_await std::move(read);
  if (auto token = valid_access_token(credentials)) co_return *token;
  auto refresh_token = trimmed_non_empty(credentials.refresh_token);
  if (!refresh_token) throw Error("OAuth credentials do not include a refresh token");

  auto refresh = refresh_access_token(client, credentials, *refresh_token);
  TokenResponse answer = co_await std::move(refresh);
  credentials.access_token = answer.access_token;
  if (answer.refresh_token) credentials.refresh_token = answer.refresh_token;
  if (answer.token_type) credentials.token_type = answer.token_type;
  if (answer.scope) credentials.scope = answer.scope;
  if (answer.expires_in) credentials.expiry_date = expiry_after(*answer.expires_in);

  auto write_back = [path, credentials] {
    try {
      if (is_own_file(path)) write_credentials(path, credentials);
      else replace_credentials_keeping_mode(path, credentials);
    } catch (...) {
      rethrow_with_context("failed to update OAuth credentials at " + path.string());
    }
    return true;
  };
  auto write = blocking::run(write_back);
  co_await std::move(write);
  co_return answer.access_token;
}

asio::awaitable<std::string> hollowmere_access_token(HttpClient client) {
  fs::path path = hollowmere_credentials_path();
  std::string token;
  try {
    auto get = access_token_from_path(std::move(client), path);
    token = co_await std::move(get);
  } catch (...) {
    rethrow_with_context("Hollowmere Google OAuth credentials at " + path.string());
  }
  co_return token;
}

GoogleOAuthStatus status() {
  GoogleOAuthStatus out;
  try {
    out.path = hollowmere_credentials_path();
    GoogleOAuthCredentials credentials = read_credentials(out.path);
    out.signed_in = trimmed_non_empty(credentials.refresh_token) || valid_access_token(credentials);
    out.expires_at = credentials.expiry_date;
  } catch (...) {
    // Signed out: no file, an unreadable one, or a refused data directory.
  }
  return out;
}

std::uint64_t now_ms() { return common::time::unix_millis_now(); }

}  // namespace common::profiles::google_oauth
