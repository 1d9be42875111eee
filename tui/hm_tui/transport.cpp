/*
 * Turns a request description into one blocking libcurl transfer run off the coroutine, and turns
 * the outcome into a ResponseSpec or a TuiError. HttpTransport::send calls send_once, which copies
 * the shared endpoint, builds an Exchange from it and hands that to perform as a stoppable job.
 * The curl callbacks fill a Received as data arrives, and body_value then reads its body. After a
 * 401, SharedEndpoint takes a new token from the auth file under an exclusive lock, and the second
 * send_once picks it up by copying the endpoint again.
 */
#include "hm_tui/transport.hpp"

#include "common/blocking.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "hm_client/auth.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace hm_tui::transport {

using hm_client::RequestParts;
using hm_client::ResponseSpec;

TuiError TuiError::resolve(std::string text) { return TuiError(Kind::Resolve, std::move(text)); }

TuiError TuiError::auth_required(const std::string& path) {
  return TuiError(Kind::AuthRequired,
                  "auth is required; pass --token or start Hollowmere so auth.json exists at " + path);
}

TuiError TuiError::auth_file_read(const std::string& path, const std::string& error) {
  return TuiError(Kind::AuthFileRead, "failed to read auth file " + path + ": " + error);
}

TuiError TuiError::request(const std::string& url, const std::string& error) {
  return TuiError(Kind::Request, "failed to reach " + url + ": " + error);
}

TuiError TuiError::io(const std::string& context, const std::string& error) {
  return TuiError(Kind::Io, "I/O error while " + context + ": " + error);
}

// make_exception_ptr copies by the static type, so the cause is kept as a plain ClientError even
// when the argument is of a derived type.
TuiError TuiError::client(const hm_client::ClientError& error) {
  return TuiError(Kind::Client, "client error", std::make_exception_ptr(error));
}

// Goes by the dynamic type: a TuiError comes back as a copy with its kind kept, a ClientError
// becomes the cause of a Client error, and any other error is given the kind Resolve.
TuiError tui_error(const common::Error& error) {
  if (const auto* own = dynamic_cast<const TuiError*>(&error)) return *own;
  if (const auto* client = dynamic_cast<const hm_client::ClientError*>(&error)) return TuiError::client(*client);
  // In the other's place: its step and cause, so its text stays whole.
  return TuiError(TuiError::Kind::Resolve, error.message(), error.cause());
}

std::string read_auth_text(const std::filesystem::path& path) {
  // auth.json holds a port and four tokens; anything far larger is no auth
  // file (or a device that never ends).
  constexpr std::size_t kLimit = 64 * 1024;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw common::OsError(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read before any data came is no failure; the same read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      throw common::OsError(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so memory stays bounded: at most 65536 + 8192 bytes are held
    // before the throw. A file of exactly 65536 bytes still passes.
    if (out.size() > kLimit) {
      ::close(fd);
      throw common::Error("file is larger than " + std::to_string(kLimit) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

SharedEndpoint::SharedEndpoint(hm_client::endpoint::ServerEndpoint endpoint,
                               std::optional<std::filesystem::path> refresh_path,
                               std::optional<std::uint16_t> refresh_port)
    : endpoint_(std::move(endpoint)), refresh_path_(std::move(refresh_path)), refresh_port_(refresh_port) {}

// Returns a copy made under the shared lock, so a caller can go on using it while refresh_token
// replaces the token.
hm_client::endpoint::ServerEndpoint SharedEndpoint::endpoint() const {
  std::shared_lock lock(mutex_);
  return endpoint_;
}

// The file is read and parsed before the lock is taken, so callers of endpoint() do not wait on
// the disk. Each path that returns false leaves the endpoint as it was.
bool SharedEndpoint::refresh_token() {
  if (!refresh_path_) return false;
  std::string text;
  try {
    text = read_auth_text(*refresh_path_);
  } catch (const std::exception&) {
    return false;
  }
  auto file = hm_client::auth::parse_auth_file(text);
  if (!file.ok()) return false;
  // The token is the service's on the port the file names: a service that
  // moved leaves whatever now holds the old port without it.
  if (refresh_port_ && file->port != *refresh_port_) return false;
  std::unique_lock lock(mutex_);
  // An unchanged token counts as no refresh, so send returns the 401 instead of repeating the
  // request. Comparing and replacing happen under the same exclusive lock, so no other refresh can
  // come between them.
  if (endpoint_.token && *endpoint_.token == file->token) return false;
  endpoint_ = endpoint_.with_token(file->token);
  return true;
}

namespace {

// curl_global_init must have run before any handle is made; call_once also makes a second
// constructor on another thread wait until it is done.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Holds values, not references, so a copy can go to another thread and stand on its own there.
struct Exchange {
  std::string method;
  std::string url;
  std::vector<std::string> header_lines;
  std::optional<std::string> body;
  Limits limits;
};

// When error is set, the other fields may hold part of an answer, and status is still 0.
struct Received {
  long status = 0;
  hm_client::HeaderList headers;
  std::string body;
  std::optional<std::string> error;  // why no whole answer came
};

// What the curl callbacks get as their user pointer. It borrows from perform's locals and
// arguments, so it is valid only while perform runs.
struct Transfer {
  Received* received;
  const Limits* limits;
  const std::atomic<bool>* stop;
  bool body_too_large = false;
};

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Accepts tab and 0x20 to 0x7e, and an empty value. Any other byte, such as one of a UTF-8
// sequence, makes on_header leave that header out.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// curl passes one header line per call, not null-terminated. Returning size * count accepts it,
// even when the line is skipped; another number ends the transfer with CURLE_WRITE_ERROR.
// "Content-Type: text/plain" is stored as "content-type" and "text/plain".
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& headers = transfer->received->headers;
  // Each response of the exchange (an interim 100 first) starts over.
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return size * count;
  }
  const auto colon = line.find(':');
  // The blank line that closes the header block ends up here too, and must be accepted for the
  // transfer to go on.
  if (colon == std::string_view::npos || colon == 0) return size * count;
  std::string name(line.substr(0, colon));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!visible_ascii(value)) return size * count;
  // With the default of 256, the 257th header to be stored ends the transfer. The list stays at
  // the limit, which is how perform recognises this case afterwards.
  if (headers.size() >= transfer->limits->max_headers) return 0;
  headers.emplace_back(std::move(name), std::string(value));
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  auto& body = transfer->received->body;
  // Tested before appending, so the body never grows past max_body; a body of exactly that size is
  // accepted.
  if (body.size() + size * count > transfer->limits->max_body) {
    transfer->body_too_large = true;
    return 0;
  }
  body.append(data, size * count);
  return size * count;
}

// A nonzero result makes curl abort the transfer. curl also calls this while no data moves, so a
// stop request is noticed during a wait for a silent service, provided CURLOPT_NOPROGRESS is 0.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

// Blocks its thread until the transfer ends, fails, times out or is stopped. curl failures come
// back as text in error.
Received perform(const Exchange& exchange, const std::atomic<bool>& stop) {
  Received received;
  Transfer transfer{&received, &exchange.limits, &stop};
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    received.error = "curl_easy_init failed";
    return received;
  }
  curl_slist* raw = nullptr;
  for (const auto& line : exchange.header_lines) {
    // On failure curl_slist_append returns null and leaves the old list as it was, so raw is
    // replaced only after the check; otherwise the list could not be freed.
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (!next) {
      curl_slist_free_all(raw);
      received.error = "curl_slist_append failed";
      return received;
    }
    raw = next;
  }
  // curl keeps the pointer to this list without copying it, so the list has to live through
  // curl_easy_perform.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  // The chain stops at the first option curl refuses, and then no transfer starts, so none runs
  // without its time limits or protocol restriction. Redirects are not followed: a 302 is returned
  // as the answer. CURLOPT_NOSIGNAL keeps curl's timeouts from relying on signals, which do not
  // suit a program with several threads.
  bool configured =
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_URL, exchange.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      // The local service is never reached through a proxy: a proxy from the
      // environment would see every request and its token.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(exchange.limits.connect.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.limits.total.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, exchange.method.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  // CURLOPT_POSTFIELDS does not copy the body; exchange outlives the transfer, so the pointer
  // stays good. The option alone would make the request a POST, but CURLOPT_CUSTOMREQUEST keeps
  // the method's own name, such as PUT.
  if (configured && exchange.body) {
    configured =
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body->size())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, exchange.body->c_str()) == CURLE_OK;
  }
  if (!configured) {
    received.error = error_text[0] ? error_text : "curl_easy_setopt failed";
    return received;
  }
  const CURLcode rc = curl_easy_perform(h);
  // An HTTP error status is not a curl failure: a 401 or 500 gives CURLE_OK and reaches the caller
  // as a response.
  if (rc != CURLE_OK) {
    // Both callbacks' refusals end in the same curl code, so the flag is tested first; a too large
    // body that came with exactly max_headers headers would otherwise be blamed on the headers.
    if (transfer.body_too_large) {
      received.error = "answer body larger than " + std::to_string(exchange.limits.max_body) + " bytes";
    } else if (rc == CURLE_WRITE_ERROR && received.headers.size() >= exchange.limits.max_headers) {
      received.error = "answer with more than " + std::to_string(exchange.limits.max_headers) + " headers";
    } else {
      received.error = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    }
    return received;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &received.status);
  return received;
}

// A blank body becomes null, JSON text its value, and anything else a JSON string of the text, so
// "Bad Gateway" from a plain-text answer is kept and not lost to a parse error.
common::Json body_value(const std::string& bytes) {
  std::string text = common::unicode::from_utf8_lossy(bytes);
  if (common::unicode::trim(text).empty()) return nullptr;
  try {
    return common::json_text::parse_json(text);
  } catch (const common::Error&) {
    return text;
  }
}

bool holds_line_break(std::string_view value) {
  // The length 3 is given because the literal would otherwise end at its null character. A null
  // matters too, since curl reads each header line as a C string and would cut it there.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

HttpTransport::HttpTransport(std::shared_ptr<SharedEndpoint> endpoint, Limits limits)
    : endpoint_(std::move(endpoint)), limits_(limits) {
  init_curl();
}

boost::asio::awaitable<common::Result<ResponseSpec>> HttpTransport::send(RequestParts request) {
  // Passes a copy, because the request may be needed again for the second attempt.
  auto first_exchange = send_once(request);
  common::Result<ResponseSpec> first = co_await std::move(first_exchange);
  // The order of the tests keeps the auth file unread unless a request that carries the token got
  // a 401. The second answer is returned whatever it is, so another 401 does not start a loop.
  if (first.ok() && first->status == 401 && request.auth && endpoint_->refresh_token()) {
    auto second_exchange = send_once(std::move(request));
    common::Result<ResponseSpec> second = co_await std::move(second_exchange);
    co_return second;
  }
  co_return first;
}

boost::asio::awaitable<common::Result<ResponseSpec>> HttpTransport::send_once(RequestParts request) {
  // One copy serves both the URL and the authorization header, so a refresh in the meantime cannot
  // mix old and new values within a request.
  const hm_client::endpoint::ServerEndpoint endpoint = endpoint_->endpoint();
  Exchange exchange;
  exchange.method = std::string(hm_client::method_name(request.method));
  exchange.url = endpoint.http_url(request);
  exchange.limits = limits_;
  std::vector<std::pair<std::string, std::string>> headers;
  if (auto authorization = endpoint.authorization_header(request))
    headers.emplace_back("Authorization", *authorization);
  for (const auto& header : request.headers) headers.push_back(header);
  for (const auto& [name, value] : headers) {
    // A header line is written as given: a line break would start another.
    if (holds_line_break(name) || holds_line_break(value) || name.find(':') != std::string::npos) {
      co_return common::failure(TuiError::request(exchange.url, "header " + name + " holds a line break"));
    }
    // "Name;" is how curl is told to send a header whose value is empty.
    exchange.header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.body) {
    // The replace handler turns invalid UTF-8 in a string into U+FFFD; the default handler would
    // throw.
    exchange.body = request.body->dump(-1, ' ', false, common::Json::error_handler_t::replace);
    exchange.header_lines.emplace_back("Content-Type: application/json");
  }
  // No "Expect: 100-continue" round trip before a body.
  exchange.header_lines.emplace_back("Expect:");

  // Captures exchange by value, so the job does not depend on this coroutine's frame, and passes
  // the stop flag on to on_progress.
  auto job = [exchange](const std::atomic<bool>& stop) { return perform(exchange, stop); };
  auto run = common::blocking::run_stoppable(job);
  Received received = co_await std::move(run);
  if (received.error) co_return common::failure(TuiError::request(exchange.url, *received.error));
  ResponseSpec response;
  response.status = static_cast<std::uint16_t>(received.status);
  response.headers = std::move(received.headers);
  response.body = body_value(received.body);
  co_return response;
}

}  // namespace hm_tui::transport
