#include "server/web_server/api_bridge/passthrough.hpp"

#include "common/ascii_scan.hpp"
#include "common/error.hpp"
#include "server/web_server/api_bridge/caller.hpp"
#include "server/web_server/api_bridge/usage_tap.hpp"

#include <array>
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

// Every header of every answer passes here.
bool valid_name(std::string_view name) { return common::ascii_scan::token(name); }
bool valid_value(std::string_view value) { return !common::ascii_scan::holds_control(value); }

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
