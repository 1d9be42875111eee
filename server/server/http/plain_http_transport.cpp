#include "server/http/plain_http_transport.hpp"

#include "common/ascii.hpp"
#include "common/ascii_scan.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace server::http::client::plain {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // What was read, the part not yet used between `begin` and `end`; as
  // long as a call's receive buffer, it grows only for a head longer. A
  // stream that waits for its next piece with nothing unread waits with
  // `small` alone: thousands of held streams whose events are short would
  // otherwise each keep a buffer sized for a burst.
  std::unique_ptr<char[]> buffer;
  std::array<char, 512> small;
  std::size_t size = 0;
  std::size_t begin = 0;
  std::size_t end = 0;

  char* data() { return buffer ? buffer.get() : small.data(); }
  bool in_small() const { return !buffer && size > 0; }

  // Keeps what is unused and moves it to the start.
  void resize(std::size_t to) {
    auto grown = std::make_unique_for_overwrite<char[]>(to);
    if (end > begin) std::memcpy(grown.get(), data() + begin, end - begin);
    end -= begin;
    begin = 0;
    buffer = std::move(grown);
    size = to;
  }
  // Only with nothing unread.
  void to_small() {
    buffer.reset();
    size = small.size();
    begin = end = 0;
  }
  std::string key;
  Clock::time_point idle_since;
};

namespace {

using common::ascii::iequals;

// libcurl's own limit on connecting, which the client leaves as it is.
constexpr std::chrono::seconds kConnectLimit{300};
// libcurl's piece size when a call names none.
constexpr std::size_t kDefaultReceive = 16 * 1024;

// A method's or a header name's bytes; every call's header names go
// through here.
bool is_token(std::string_view text) { return common::ascii_scan::token(text); }

// A value that would break the request's lines. memchr reads a word at a
// time, where a search for any of the three went byte by byte.
bool breaks_line(std::string_view value) {
  for (char c : {'\n', '\r', '\0'})
    if (std::memchr(value.data(), c, value.size())) return true;
  return false;
}

// The headers libcurl writes itself from the call.
bool written_by_transport(std::string_view name) {
  switch (name.size()) {
    case 4:
      return iequals(name, "host");
    case 6:
      return iequals(name, "expect");
    case 10:
      return iequals(name, "connection");
    case 14:
      return iequals(name, "content-length");
    case 17:
      return iequals(name, "transfer-encoding");
    default:
      return false;
  }
}

// libcurl's reading of "empty" for a header's value (its ISSPACE).
bool is_blank(std::string_view value) {
  for (char c : value)
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f') return false;
  return true;
}

// A path libcurl sends as it is: visible ASCII, no dot segments (libcurl
// removes them), no backslash.
bool sent_as_is(std::string_view path_and_query) {
  for (char c : path_and_query) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') return false;
  }
  auto path = path_and_query.substr(0, path_and_query.find('?'));
  while (!path.empty()) {
    path.remove_prefix(1);  // the '/'
    const auto slash = path.find('/');
    const auto segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return true;
}

bool printed_ipv4(std::string_view host) {
  int parts = 0;
  for (;;) {
    const auto dot = host.find('.');
    const auto part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) return parts == 4;
    host.remove_prefix(dot + 1);
  }
}

// A host libcurl takes as written: a name in lower case, an IPv4 address
// in its usual form (libcurl rewrites others, such as "127.1"), or an IPv6
// address without a zone.
bool host_as_written(std::string_view host, bool bracketed) {
  if (host.empty()) return false;
  boost::system::error_code ec;
  if (bracketed) {
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    asio::ip::make_address_v6(std::string(host), ec);
    return !ec;
  }
  bool numeric = true;
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    if (!((c >= '0' && c <= '9') || c == '.')) numeric = false;
  }
  if (host.front() == '.' || host.back() == '.' || host.front() == '-') return false;
  // libcurl rewrites an address in any form but the one it prints: four
  // numbers of 0-255 without a leading zero.
  if (numeric) return printed_ipv4(host);
  return true;
}

std::string too_large_heads() {
  return "Too large response headers: more than " + std::to_string(kHeadLimit) + " bytes";
}

std::string elapsed_ms(Clock::time_point since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

namespace {

// Whether the method and headers are ones this transport sends as libcurl
// would; the URL aside.
bool sent_as_libcurl_sends(const Request& request) {
  // libcurl is told of no HEAD (a custom method on a POST) and would wait
  // for the body its answer announces.
  if (!is_token(request.method) || request.method == "HEAD") return false;
  for (const auto& [name, value] : request.headers)
    if (!is_token(name) || breaks_line(value) || written_by_transport(name)) return false;
  return true;
}

std::optional<Target> url_target(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto end = url.find_first_of("/?#");
  const auto authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view after;
  const bool bracketed = authority.starts_with('[');
  if (bracketed) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    after = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!host_as_written(host, bracketed)) return std::nullopt;
  Target target;
  if (!after.empty()) {
    const auto digits = after.substr(1);
    if (after.front() != ':' || digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
    unsigned port = 0;
    auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || stop != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
    target.port = static_cast<std::uint16_t>(port);
  }
  rest = rest.substr(0, rest.find('#'));
  if (!sent_as_is(rest)) return std::nullopt;

  target.host.assign(host);
  // The URL's own authority is libcurl's `Host` but for a port of 80 named,
  // which libcurl leaves out: its port has no leading zero (checked above).
  target.authority.assign(target.port == 80 ? authority.substr(0, authority.size() - after.size()) : authority);
  if (rest.empty() || rest.front() == '?') target.path = "/";
  target.path += rest;
  return target;
}

}  // namespace

std::optional<Target> target_of(const Request& request) {
  if (!request.url.starts_with("http://") || !sent_as_libcurl_sends(request)) return std::nullopt;
  return url_target(request.url);
}

std::shared_ptr<const Target> shared_target_of(const Request& request) {
  if (!request.url.starts_with("http://") || !sent_as_libcurl_sends(request)) return nullptr;
  // One URL a thread, so what is kept stays small whatever the calls.
  thread_local std::string last_url;
  thread_local std::shared_ptr<const Target> last_target;
  if (request.url != last_url) {
    auto target = url_target(request.url);
    last_target = target ? std::make_shared<const Target>(std::move(*target)) : nullptr;
    last_url = request.url;
  }
  return last_target;
}

bool environment_names_a_proxy() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    if (std::getenv(name)) return true;
  return false;
}

std::string request_head(const Request& request, const Target& target) {
  // A GET without a body is libcurl's plain GET; any other call is its POST
  // with the method named, which gives it a length and a form's type.
  const bool bodiless_get = request.method == "GET" && request.body.empty();
  bool has_accept = false;
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    has_accept = has_accept || iequals(name, "accept");
    has_type = has_type || iequals(name, "content-type");
  }
  std::array<char, 20> length{};
  const auto length_end = std::to_chars(length.data(), length.data() + length.size(), request.body.size()).ptr;
  const std::string_view length_text(length.data(), static_cast<std::size_t>(length_end - length.data()));
  // The head piece by piece, given once to be measured and once to be
  // written into a string of its size, rather than appended to one.
  const auto pieces = [&](auto&& put) {
    put(request.method);
    put(" ");
    put(target.path);
    put(" HTTP/1.1\r\nHost: ");
    put(target.authority);
    put("\r\n");
    if (!has_accept) put("Accept: */*\r\n");
    for (const auto& [name, value] : request.headers) {
      // libcurl sends a header given with an empty value bare, and none for
      // a value of blanks.
      if (value.empty()) {
        put(name);
        put(":\r\n");
      } else if (!is_blank(value)) {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
      }
    }
    if (!bodiless_get) {
      put("Content-Length: ");
      put(length_text);
      put("\r\n");
      if (!has_type) put("Content-Type: application/x-www-form-urlencoded\r\n");
    }
    put("\r\n");
  };
  std::size_t size = 0;
  pieces([&size](std::string_view piece) { size += piece.size(); });
  std::string head(size, '\0');
  char* out = head.data();
  pieces([&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  });
  return head;
}

namespace {

// The head of an answer as libcurl reads it, and what it says of the body.
struct Head {
  enum class Framing { None, Length, Chunked, Close };
  unsigned status = 0;
  HeaderList headers;
  Framing framing = Framing::Close;
  std::uint64_t length = 0;
  bool close = false;  // the connection is not kept after it
};

// What a parse of the buffer came to: more bytes wanted, `used` bytes
// taken, or a failure in libcurl's words.
struct Parsed {
  std::size_t used = 0;
  std::optional<std::string> error;
};

bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (iequals(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A whole head from the start of `data`. Lines end in a line feed, with or
// without a carriage return; names and values are trimmed, and bytes
// libcurl lets through (control characters in a value) are kept: the
// caller judges headers, not this.
Parsed parse_head(std::string_view data, Head& head) {
  constexpr std::string_view prefix = "HTTP/";
  if (data.substr(0, prefix.size()) != prefix.substr(0, std::min(prefix.size(), data.size())))
    return {0, "Received HTTP/0.9 when not allowed"};
  auto line_end = data.find('\n');
  if (line_end == std::string_view::npos) return {};
  const auto status_line = trim_blanks(data.substr(0, line_end));
  const auto space = status_line.find(' ');
  const auto version = status_line.substr(prefix.size(), space - prefix.size());
  if (space == std::string_view::npos || (version != "1.1" && version != "1.0")) return {0, "Weird server reply"};
  const auto code = status_line.substr(space + 1, 3);
  unsigned status = 0;
  auto [stop, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc() || stop != code.data() + 3 || (status_line.size() > space + 4 && status_line[space + 4] != ' '))
    return {0, "Weird server reply"};
  head = Head{};
  head.status = status;
  bool chunked = false;
  bool keep_alive = false;
  std::optional<std::uint64_t> length;
  std::size_t at = line_end + 1;
  for (;;) {
    line_end = data.find('\n', at);
    if (line_end == std::string_view::npos) return {};
    auto line = data.substr(at, line_end - at);
    at = line_end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // The name's and the value's trims take the line's blanks off too.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return {0, "Header without colon"};
    const auto name = trim_blanks(line.substr(0, colon));
    const auto value = trim_blanks(line.substr(colon + 1));
    // Only three names say anything of the framing: told apart by length
    // first, as every header of every answer comes through here.
    if (name.size() == 14 && iequals(name, "content-length")) {
      std::uint64_t n = 0;
      auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (failed != std::errc() || end != value.data() + value.size()) return {0, "Weird server reply"};
      length = n;
    } else if (name.size() == 17 && iequals(name, "transfer-encoding")) {
      chunked = chunked || lists_token(value, "chunked");
    } else if (name.size() == 10 && iequals(name, "connection")) {
      if (lists_token(value, "close")) head.close = true;
      if (lists_token(value, "keep-alive")) keep_alive = true;
    }
    head.headers.emplace_back(std::string(name), std::string(value));
  }
  if (version == "1.0" && !keep_alive) head.close = true;
  using Framing = Head::Framing;
  if ((status >= 100 && status < 200) || status == 204 || status == 304) head.framing = Framing::None;
  else if (chunked) head.framing = Framing::Chunked;
  else if (length) head.framing = *length ? Framing::Length : Framing::None;
  else head.framing = Framing::Close;
  if (head.framing == Framing::Length) head.length = *length;
  if (head.framing == Framing::Close) head.close = true;
  return {at, std::nullopt};
}

// The chunked coding's reader: sizes (extensions passed over), data, the
// line end after each, and trailers to the empty line, all of which go
// nowhere.
struct Chunks {
  enum class State { Size, Data, DataEnd, Trailer, Done };
  State state = State::Size;
  std::uint64_t left = 0;

  // Decodes from `data` into `out` up to `room` bytes of body.
  Parsed decode(std::string_view data, std::string& out, std::size_t room) {
    std::size_t at = 0;
    while (at < data.size() && state != State::Done) {
      const auto rest = data.substr(at);
      switch (state) {
        case State::Size: {
          const auto end = rest.find('\n');
          if (end == std::string_view::npos) return {at, std::nullopt};
          const auto line = rest.substr(0, end);
          std::size_t digits = 0;
          std::uint64_t size = 0;
          while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
            if (digits == 16) return {at, "Illegal or missing hexadecimal sequence in chunked-encoding"};
            const char c = line[digits];
            size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            ++digits;
          }
          if (digits == 0) return {at, "Illegal or missing hexadecimal sequence in chunked-encoding"};
          at += end + 1;
          left = size;
          state = size ? State::Data : State::Trailer;
          break;
        }
        case State::Data: {
          if (out.size() >= room) return {at, std::nullopt};
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({left, rest.size(), room - out.size()}));
          out.append(rest.substr(0, n));
          at += n;
          left -= n;
          if (left == 0) state = State::DataEnd;
          break;
        }
        case State::DataEnd: {
          if (rest.front() == '\r') {
            ++at;
          } else if (rest.front() == '\n') {
            ++at;
            state = State::Size;
          } else {
            return {at, "Malformed encoding found in chunked-encoding"};
          }
          break;
        }
        case State::Trailer: {
          const auto end = rest.find('\n');
          if (end == std::string_view::npos) return {at, std::nullopt};
          const bool empty = end == 0 || (end == 1 && rest.front() == '\r');
          at += end + 1;
          if (empty) state = State::Done;
          break;
        }
        case State::Done:
          break;
      }
    }
    return {at, std::nullopt};
  }
};

}  // namespace

class Call final : public Exchange, public std::enable_shared_from_this<Call> {
 public:
  Call(std::shared_ptr<Pool> pool, std::shared_ptr<const Target> target, std::string head, std::string body,
       std::size_t receive, Sink& sink)
      : pool_(std::move(pool)),
        target_(std::move(target)),
        head_(std::move(head)),
        body_(std::move(body)),
        receive_(receive ? receive : kDefaultReceive),
        sink_(&sink) {}

  void begin() {
    connection_ = pool_->take(target_->authority);
    if (connection_) {
      reused_ = true;
      send();
    } else {
      connect();
    }
  }

  void resume() override {
    if (!waiting_ || !sink_) return;
    waiting_ = false;
    // The read that follows a taken piece may be tried at once, once.
    try_now_ = true;
    advance();
  }

  void cancel() override {
    sink_ = nullptr;
    stop_connecting();
    // Only closed: a read or write still under way refers to the
    // connection's buffer, which goes with this call.
    if (connection_) {
      boost::system::error_code ignored;
      connection_->socket.close(ignored);
    }
  }

 private:
  void connect() {
    connect_started_ = Clock::now();
    timed_out_ = false;
    endpoints_.clear();
    timer_.emplace(pool_->strand_, kConnectLimit);
    timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || !self->sink_ || !self->timer_) return;
      self->timed_out_ = true;
      if (self->resolver_) self->resolver_->cancel();
      if (self->connection_) {
        boost::system::error_code ignored;
        self->connection_->socket.close(ignored);
      }
    });
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(target_->host, ec);
    if (!ec) {
      endpoints_.emplace_back(address, target_->port);
      try_endpoint(0);
      return;
    }
    resolver_.emplace(pool_->strand_);
    resolver_->async_resolve(
        target_->host, std::to_string(target_->port),
        [self = shared_from_this()](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
          if (!self->sink_) return;
          if (self->timed_out_) return self->connect_timed_out();
          if (ec) return self->fail("Could not resolve host: " + self->target_->host);
          for (const auto& entry : results) self->endpoints_.push_back(entry.endpoint());
          self->try_endpoint(0);
        });
  }

  void try_endpoint(std::size_t index) {
    if (index >= endpoints_.size()) {
      fail("Failed to connect to " + target_->host + " port " + std::to_string(target_->port) + " after " +
           elapsed_ms(connect_started_) + " ms: Couldn't connect to server");
      return;
    }
    const auto& endpoint = endpoints_[index];
    // Close-on-exec from the start: the service starts agents, which must
    // not inherit its upstream connections.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      try_endpoint(index + 1);
      return;
    }
    tcp::socket socket(pool_->strand_);
    boost::system::error_code ec;
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      try_endpoint(index + 1);
      return;
    }
    pool_->connections_opened_.fetch_add(1, std::memory_order_relaxed);
    connection_ = std::make_unique<Connection>(std::move(socket));
    connection_->key = target_->authority;
    connection_->socket.async_connect(endpoint,
                                      [self = shared_from_this(), index](const boost::system::error_code& ec) {
                                        if (!self->sink_) return;
                                        if (self->timed_out_) return self->connect_timed_out();
                                        if (ec) {
                                          self->drop_connection();
                                          self->try_endpoint(index + 1);
                                          return;
                                        }
                                        self->stop_connecting();
                                        // libcurl's default: a request goes out whole at once, not held for
                                        // the acknowledgement of the one before.
                                        boost::system::error_code ignored;
                                        self->connection_->socket.set_option(tcp::no_delay(true), ignored);
                                        self->send();
                                      });
  }

  void connect_timed_out() { fail("Connection timed out after " + elapsed_ms(connect_started_) + " milliseconds"); }

  void stop_connecting() {
    if (timer_) {
      timer_->cancel();
      timer_.reset();
    }
    if (resolver_) resolver_->cancel();
  }

  // A request goes out here as far as the socket takes it, most of them
  // whole: Asio's write, finished at once, still queued its completion for
  // another round of the scheduler, a poll of the reactor. The rest, if any,
  // goes the asynchronous way.
  void send() {
    connection_->begin = connection_->end = 0;
    if (connection_->size < receive_) connection_->resize(receive_);
    read_filled_ = false;
    std::array<iovec, 2> pieces{iovec{head_.data(), head_.size()}, iovec{body_.data(), body_.size()}};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = body_.empty() ? 1 : 2;
    ssize_t written = -1;
    do {
      written = ::sendmsg(connection_->socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return sent(boost::system::error_code(errno, boost::system::system_category()));
    const std::size_t taken = written > 0 ? static_cast<std::size_t>(written) : 0;
    if (taken == head_.size() + body_.size()) return sent({});
    const std::size_t of_head = std::min(taken, head_.size());
    const std::array<asio::const_buffer, 2> rest{asio::buffer(head_) + of_head,
                                                 asio::buffer(body_) + (taken - of_head)};
    asio::async_write(
        connection_->socket, rest,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->sent(ec); });
  }

  void sent(const boost::system::error_code& ec) {
    if (!sink_) return;
    if (ec) {
      if (may_retry()) return retry();
      return fail("Send failure: " + ec.message());
    }
    read();
  }

  // A kept connection the peer closed while it was idle fails before any
  // answer: like libcurl, the call goes once more on a new connection.
  bool may_retry() const { return reused_ && !retried_ && !received_; }

  void retry() {
    retried_ = true;
    reused_ = false;
    drop_connection();
    connect();
  }

  void read() {
    auto& c = *connection_;
    if (c.begin > 0) {
      std::memmove(c.data(), c.data() + c.begin, c.end - c.begin);
      c.end -= c.begin;
      c.begin = 0;
    }
    if (in_body_ && c.end == 0 && !read_filled_ && given_ && c.buffer && receive_ > c.small.size()) {
      // The socket had no more: the stream waits for its provider.
      c.to_small();
    } else if (c.in_small() && read_filled_) {
      // A burst after the wait: its pieces are as large as before it.
      c.resize(receive_);
    }
    if (c.end == c.size) {
      // Only a head or a chunk's line longer than the buffer gets here.
      if (c.size >= kHeadLimit) {
        return fail(in_body_ ? "Illegal or missing hexadecimal sequence in chunked-encoding" : too_large_heads());
      }
      c.resize(std::min(kHeadLimit, c.size * 2));
    }
    // In the body at most a piece at a time, so that a piece is never more.
    std::size_t room = c.size - c.end;
    if (in_body_) room = std::max<std::size_t>(1, std::min(room, receive_ > c.end ? receive_ - c.end : 1));
    // After a taken piece whose read filled its room, more is likely in the
    // socket already: read here, it costs no completion queued for another
    // round of the scheduler, as Asio's read that finds bytes at once does.
    // Once a taken piece, so that the reads here never nest deeper.
    if (std::exchange(try_now_, false) && in_body_ && read_filled_) {
      read_filled_ = false;
      ssize_t got = -1;
      do {
        got = ::recv(c.socket.native_handle(), c.data() + c.end, room, MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        // The end of the answer may drop the last hold on this call.
        auto self = shared_from_this();
        if (got < 0) return on_read(boost::system::error_code(errno, boost::system::system_category()), 0);
        if (got == 0) return on_read(asio::error::eof, 0);
        read_filled_ = static_cast<std::size_t>(got) == room;
        return on_read({}, static_cast<std::size_t>(got));
      }
    }
    c.socket.async_read_some(asio::buffer(c.data() + c.end, room),
                             [self = shared_from_this(), room](const boost::system::error_code& ec, std::size_t n) {
                               self->read_filled_ = !ec && n == room;
                               self->on_read(ec, n);
                             });
  }

  void on_read(const boost::system::error_code& ec, std::size_t n) {
    if (!sink_) return;
    if (ec) {
      const bool closed = ec == asio::error::eof;
      if (!in_body_) {
        if (!received_ && may_retry() && (closed || ec == asio::error::connection_reset)) return retry();
        if (!closed) return fail("Recv failure: " + ec.message());
        return fail(received_ ? "Failure when receiving data from the peer" : "Empty reply from server");
      }
      if (!closed) return fail("Recv failure: " + ec.message());
      using Framing = Head::Framing;
      if (answer_.framing == Framing::Close) return done();
      if (answer_.framing == Framing::Length)
        return fail("transfer closed with " + std::to_string(left_) + " bytes remaining to read");
      return fail("transfer closed with outstanding read data remaining");
    }
    if (!std::exchange(received_, true)) {
      // Once its answer has begun the call is never sent again, and an
      // agent's request may be large: a long stream need not keep it.
      // Swapped out, as an empty string assigned would keep the buffer.
      std::string().swap(head_);
      std::string().swap(body_);
    }
    connection_->end += n;
    advance();
  }

  // Goes through what the buffer holds: heads, then body pieces, each of
  // which waits for the sink to take it.
  void advance() {
    auto& c = *connection_;
    using Framing = Head::Framing;
    bool head_now = false;
    while (!in_body_) {
      const std::string_view data(c.data() + c.begin, c.end - c.begin);
      auto parsed = parse_head(data, answer_);
      if (parsed.error) return fail(std::move(*parsed.error));
      if (!parsed.used) return read();
      c.begin += parsed.used;
      // The limit holds for the heads of an answer together, as libcurl's
      // does: interim answers without end never reach a final one.
      head_bytes_ += parsed.used;
      if (head_bytes_ > kHeadLimit) return fail(too_large_heads());
      // An interim answer is skipped, as libcurl does; the final one
      // follows on the same connection.
      if (answer_.status >= 100 && answer_.status < 200 && answer_.status != 101) continue;
      in_body_ = true;
      left_ = answer_.length;
      head_now = true;
    }
    std::string piece;
    bool finished = answer_.framing == Framing::None;
    const std::string_view data(c.data() + c.begin, c.end - c.begin);
    if (finished) {
      // No body: nothing after the head is read as one.
    } else if (answer_.framing == Framing::Chunked) {
      auto parsed = chunks_.decode(data, piece, receive_);
      if (parsed.error) {
        // The head was good: the caller has its answer before the body fails.
        if (head_now) {
          sink_->head(answer_.status, std::move(answer_.headers), {}, false);
          if (!sink_) return;
        }
        return fail(std::move(*parsed.error));
      }
      c.begin += parsed.used;
      finished = chunks_.state == Chunks::State::Done;
    } else {
      auto n = std::min(data.size(), receive_);
      if (answer_.framing == Framing::Length) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
      piece.assign(data.substr(0, n));
      c.begin += n;
      left_ -= std::min<std::uint64_t>(left_, n);
      finished = answer_.framing == Framing::Length && left_ == 0;
    }
    if (c.begin == c.end) c.begin = c.end = 0;
    const bool delivered = !piece.empty();
    if (delivered) given_ = true;
    if (head_now) {
      sink_->head(answer_.status, std::move(answer_.headers), std::move(piece), finished);
      if (!sink_) return;
    } else if (delivered) {
      sink_->piece(std::move(piece), finished);
      if (!sink_) return;
    }
    if (finished) return done();
    if (delivered) {
      waiting_ = true;
      return;
    }
    read();
  }

  // The answer was read to its end: the connection goes back to the pool
  // when the peer keeps it and sent nothing past the answer.
  void done() {
    Sink* sink = std::exchange(sink_, nullptr);
    const bool keep = !answer_.close && connection_->begin == connection_->end;
    if (keep) {
      connection_->begin = connection_->end = 0;
      // A long head grew the buffer; a kept connection holds no more than a piece.
      if (connection_->size > receive_) connection_->resize(receive_);
      connection_->idle_since = Clock::now();
      pool_->keep(std::move(connection_));
    } else {
      drop_connection();
    }
    sink->end();
  }

  void fail(std::string text) {
    Sink* sink = std::exchange(sink_, nullptr);
    stop_connecting();
    if (connection_) {
      boost::system::error_code ignored;
      connection_->socket.close(ignored);
    }
    sink->failed(std::move(text));
  }

  // Only from a handler of this call's, when nothing of its is under way.
  void drop_connection() {
    if (!connection_) return;
    boost::system::error_code ignored;
    connection_->socket.close(ignored);
    connection_.reset();
  }

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<const Target> target_;
  std::string head_;
  std::string body_;
  std::size_t receive_;
  Sink* sink_;
  std::unique_ptr<Connection> connection_;
  bool reused_ = false;
  bool retried_ = false;
  bool received_ = false;  // a byte of the answer came
  bool in_body_ = false;
  bool waiting_ = false;      // a piece is with the sink
  bool read_filled_ = false;  // the last read took all the room it was given
  bool try_now_ = false;      // the next read may be tried at once
  bool given_ = false;        // a piece of the body went to the sink
  bool timed_out_ = false;
  Head answer_;
  Chunks chunks_;
  std::uint64_t left_ = 0;  // of a counted body
  std::size_t head_bytes_ = 0;
  Clock::time_point connect_started_;
  std::vector<tcp::endpoint> endpoints_;
  std::optional<tcp::resolver> resolver_;
  std::optional<asio::steady_timer> timer_;
};

Pool::Pool(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}
Pool::~Pool() = default;

std::shared_ptr<Exchange> Pool::start(std::shared_ptr<const Target> target, std::string head, std::string body,
                                      std::size_t receive_buffer, Sink& sink) {
  auto call = std::make_shared<Call>(shared_from_this(), std::move(target), std::move(head), std::move(body),
                                     receive_buffer, sink);
  call->begin();
  return call;
}

std::unique_ptr<Connection> Pool::take(const std::string& key) {
  auto found = idle_.find(key);
  if (found == idle_.end()) return nullptr;
  auto& kept = found->second;
  const auto now = Clock::now();
  std::unique_ptr<Connection> taken;
  // The most recently used first: the likeliest still open at the peer.
  while (!kept.empty() && !taken) {
    auto connection = std::move(kept.back());
    kept.pop_back();
    --idle_count_;
    if (now - connection->idle_since <= kIdleAge) taken = std::move(connection);
  }
  if (kept.empty()) idle_.erase(found);
  return taken;
}

void Pool::keep(std::unique_ptr<Connection> connection) {
  const auto now = Clock::now();
  if (idle_count_ >= kIdleConnections) {
    // The longest unused goes.
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (oldest == idle_.end() || it->second.front()->idle_since < oldest->second.front()->idle_since) oldest = it;
    oldest->second.erase(oldest->second.begin());
    --idle_count_;
    if (oldest->second.empty()) idle_.erase(oldest);
  }
  auto& kept = idle_[connection->key];
  // Connections past their age go when their peer is used again.
  while (!kept.empty() && now - kept.front()->idle_since > kIdleAge) {
    kept.erase(kept.begin());
    --idle_count_;
  }
  kept.push_back(std::move(connection));
  ++idle_count_;
}

}  // namespace server::http::client::plain
