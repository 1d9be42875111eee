#include "server/web_server/api_bridge/passthrough.hpp"

#include "common/error.hpp"
#include "server/web_server/api_bridge/caller.hpp"
#include "server/web_server/api_bridge/usage_tap.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace server::web_server::api_bridge::passthrough {

namespace asio = boost::asio;
namespace client = http::client;
using bridge_recording::PayloadCapture;
using bridge_recording::RecordedPayload;

namespace {

constexpr std::array<std::string_view, 9> kConnectionLevel{"te",
                                                           "trailer",
                                                           "upgrade",
                                                           "connection",
                                                           "keep-alive",
                                                           "content-length",
                                                           "transfer-encoding",
                                                           "proxy-authenticate",
                                                           "proxy-authorization"};

bool connection_level(std::string_view name) {
  for (auto level : kConnectionLevel)
    if (iequals(name, level)) return true;
  return false;
}

// A header name's bytes (a token's), looked up: every header of every
// answer passes here.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> bytes{};
  for (int c = '0'; c <= '9'; ++c) bytes[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) bytes[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) bytes[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) bytes[static_cast<unsigned char>(c)] = true;
  return bytes;
}();

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!kTokenBytes[c]) return false;
  return true;
}

bool value_byte(unsigned char c) { return !((c < 0x20 && c != '\t') || c == 0x7f); }

// Whether a word may hold a byte under 0x20 or a DEL (each exact); a tab
// makes it say yes too.
bool word_may_hold_control(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t under = (word - kOnes * 0x20) & ~word & kHighs;
  const std::uint64_t del = word ^ (kOnes * 0x7f);
  return (under | ((del - kOnes) & ~del & kHighs)) != 0;
}

bool valid_value(std::string_view value) { return every_byte(value, word_may_hold_control, value_byte); }

// One streamed body's bookkeeping. The recording is finished once, when the
// body ends or, whatever stopped it (a client that left, a broken upstream),
// when the state goes.
struct StreamState {
  PayloadCapture capture;
  std::optional<ActiveBridgeRecord> record;
  client::Response upstream;
  std::uint16_t status = 0;
  std::shared_ptr<UsageTap> usage;

  StreamState(client::Response response, std::optional<ActiveBridgeRecord> rec, std::uint16_t s,
              std::shared_ptr<UsageTap> tap)
      : record(std::move(rec)), upstream(std::move(response)), status(s), usage(std::move(tap)) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  ~StreamState() { finish_recording(); }

  void finish_recording() {
    auto taken = std::move(record);
    record.reset();
    if (!taken) return;
    auto payload = std::move(capture).into_payload();
    taken->server_response(status, payload);
    taken->bridge_response(status, std::move(payload));
  }

  void see(std::string_view piece) {
    if (record) capture.append(piece);
    if (usage) usage->see_bytes(piece);
  }

  asio::awaitable<void> pump(http::BodyWriter& writer) {
    for (;;) {
      std::optional<std::string> chunk;
      try {
        chunk = co_await upstream.next_chunk();
      } catch (const client::TransportError& e) {
        const std::string message = std::string("upstream passthrough stream error: ") + e.what();
        if (record) record->error(message);
        finish_recording();
        throw common::Error(message);
      }
      if (!chunk) break;
      see(*chunk);
      co_await writer.write(*chunk);
    }
    finish_recording();
  }
};

}  // namespace

unsigned mapped_status(unsigned upstream) { return upstream >= 100 && upstream <= 999 ? upstream : 502; }

http::Response response_builder(const client::Response& upstream, unsigned status) {
  return response_head(upstream.headers(), status);
}

http::Response response_head(const client::HeaderList& headers, unsigned status) {
  http::Response head;
  head.result(status);
  for (const auto& [name, value] : headers) {
    if (connection_level(name) || !valid_name(name) || !valid_value(value)) continue;
    head.insert(boost::beast::string_view(name.data(), name.size()),
                boost::beast::string_view(value.data(), value.size()));
  }
  return head;
}

http::Reply passthrough_response(client::Response upstream, std::optional<ActiveBridgeRecord> record,
                                 std::shared_ptr<UsageTap> usage) {
  const auto status = mapped_status(upstream.status());
  if (status < 200 || status > 299) usage.reset();
  http::Streamed streamed;
  streamed.head = response_builder(upstream, status);
  auto state = std::make_shared<StreamState>(std::move(upstream), std::move(record), static_cast<std::uint16_t>(status),
                                             std::move(usage));
  // What came in with the upstream's head goes out with ours: the head and
  // a first piece cost the client one write and one wake-up, not two.
  if (auto start = state->upstream.take_ready()) {
    state->see(*start);
    streamed.ready = std::make_shared<const std::string>(std::move(*start));
  }
  streamed.body = [state](http::BodyWriter& writer) { return state->pump(writer); };
  return streamed;
}

asio::awaitable<http::Response> buffered_passthrough_response(client::Response upstream,
                                                              const ActiveBridgeRecord* record,
                                                              std::shared_ptr<UsageTap> usage) {
  const auto status = mapped_status(upstream.status());
  auto head = response_builder(upstream, status);
  std::string body;
  std::optional<std::string> failure;
  try {
    body = co_await upstream.read_all();
  } catch (const common::Error& e) {
    failure = e.what();
  }
  if (failure)
    co_return json_error(http::Status::bad_gateway, "failed to read upstream passthrough response: " + *failure);
  if (record) {
    auto payload = RecordedPayload::from_bytes(body);
    record->server_response(static_cast<std::uint16_t>(status), payload);
    record->bridge_response(static_cast<std::uint16_t>(status), std::move(payload));
  }
  if (usage && status >= 200 && status <= 299) usage->see_bytes(body);
  head.body() = std::move(body);
  co_return head;
}

}  // namespace server::web_server::api_bridge::passthrough
