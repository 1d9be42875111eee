#include "server/streams/bridge_recorder.hpp"

#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "server/streams/state_socket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

namespace server::web_server::bridge_recording {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Json;

namespace {

std::optional<Json> parse_whole(std::string_view text) {
  try {
    return common::json_text::parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RecordedPayload payload_of_kept(std::string_view kept, std::uint64_t length, bool truncated) {
  RecordedPayload out;
  out.byte_length = length;
  out.truncated = truncated;
  out.text = common::unicode::from_utf8_lossy(kept);
  if (!truncated) out.json = parse_whole(kept);
  return out;
}

// The length in bytes of the first `count` characters of UTF-8 text.
std::size_t prefix_of_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == count) return i;
      ++chars;
    }
  }
  return text.size();
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string_view phase_name(BridgeRecordPhase phase) {
  switch (phase) {
    case BridgeRecordPhase::Start:
      return "start";
    case BridgeRecordPhase::BridgeRequest:
      return "bridgeRequest";
    case BridgeRecordPhase::ServerResponse:
      return "serverResponse";
    case BridgeRecordPhase::BridgeResponse:
      return "bridgeResponse";
    case BridgeRecordPhase::ServiceSide:
      return "serviceSide";
    case BridgeRecordPhase::Search:
      return "search";
    case BridgeRecordPhase::Error:
      return "error";
  }
  return "error";
}

template <class T>
void put_if(Json& out, std::string_view key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, RecordedPayload> || std::is_same_v<T, BridgeRecordMetadata>)
    out[std::string(key)] = write_record(*value);
  else out[std::string(key)] = *value;
}

}  // namespace

RecordedPayload RecordedPayload::from_bytes(std::string_view body) {
  const bool truncated = body.size() > kPayloadCap;
  return payload_of_kept(body.substr(0, std::min(body.size(), kPayloadCap)), body.size(), truncated);
}

RecordedPayload RecordedPayload::from_json(const Json& value) {
  RecordedPayload out;
  std::string text = common::json::compact(value);
  out.byte_length = text.size();
  if (text.size() <= kPayloadCap) {
    out.text = std::move(text);
    out.json = value;
    return out;
  }
  // Over the cap in bytes counts as cut, even when every character fits.
  out.truncated = true;
  text.resize(prefix_of_chars(text, kPayloadCap));
  out.text = std::move(text);
  return out;
}

void PayloadCapture::append(std::string_view chunk) {
  seen_ += chunk.size();
  if (kept_.size() >= kPayloadCap) {
    truncated_ = true;
    return;
  }
  const std::size_t room = kPayloadCap - kept_.size();
  if (chunk.size() > room) truncated_ = true;
  kept_.append(chunk.substr(0, std::min(room, chunk.size())));
}

RecordedPayload PayloadCapture::into_payload() && { return payload_of_kept(kept_, seen_, truncated_); }

Json write_record(const RecordedPayload& in) {
  Json out = Json::object();
  out["byteLength"] = in.byte_length;
  out["truncated"] = in.truncated;
  out["text"] = in.text;
  if (in.json) out["json"] = *in.json;
  return out;
}

Json write_record(const BridgeRecordMetadata& in) {
  Json out = Json::object();
  out["profileId"] = in.profile_id;
  put_if(out, "routeScope", in.route_scope);
  put_if(out, "manualScope", in.manual_scope);
  out["targetApiType"] = in.target_api_type;
  out["clientProtocol"] = in.client_protocol;
  put_if(out, "upstreamProtocol", in.upstream_protocol);
  put_if(out, "upstreamUrl", in.upstream_url);
  put_if(out, "stream", in.stream);
  put_if(out, "model", in.model);
  out["passthrough"] = in.passthrough;
  return out;
}

Json write_record(const BridgeRecordEvent& in) {
  Json out = Json::object();
  out["recordId"] = in.record_id;
  out["requestId"] = in.request_id;
  out["phase"] = phase_name(in.phase);
  out["timestampMs"] = in.timestamp_ms;
  put_if(out, "metadata", in.metadata);
  put_if(out, "originalRequest", in.original_request);
  put_if(out, "bridgeRequest", in.bridge_request);
  put_if(out, "serverResponse", in.server_response);
  put_if(out, "bridgeResponse", in.bridge_response);
  put_if(out, "serviceSide", in.service_side);
  put_if(out, "search", in.search);
  put_if(out, "error", in.error);
  put_if(out, "status", in.status);
  return out;
}

// ---- subscription ----

BridgeRecordSubscription::~BridgeRecordSubscription() {
  if (recorder_) recorder_->unsubscribe(id_);
}

asio::awaitable<std::optional<SharedEvent>> BridgeRecordSubscription::recv() {
  auto got = co_await queue_.recv();
  if (got) pending_->fetch_sub(1);
  co_return got;
}

// ---- records ----

BridgeRecordEvent ActiveBridgeRecord::event(BridgeRecordPhase phase) const {
  BridgeRecordEvent out;
  out.record_id = record_id_;
  out.request_id = request_id_;
  out.phase = phase;
  out.timestamp_ms = now_ms();
  return out;
}

void ActiveBridgeRecord::emit(BridgeRecordEvent event) const {
  recorder_->send(std::make_shared<const BridgeRecordEvent>(std::move(event)));
}

void ActiveBridgeRecord::bridge_request(BridgeRecordMetadata metadata, const Json& value) const {
  // Only a Gemini route names its model apart from the body; the others ask
  // for theirs in the body that goes upstream.
  if (!metadata.model && value.is_object())
    if (auto it = value.find("model");
        it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      metadata.model = it->get<std::string>();
  auto e = event(BridgeRecordPhase::BridgeRequest);
  e.metadata = std::move(metadata);
  e.bridge_request = RecordedPayload::from_json(value);
  emit(std::move(e));
}

void ActiveBridgeRecord::server_response(std::uint16_t status, RecordedPayload payload) const {
  auto e = event(BridgeRecordPhase::ServerResponse);
  e.status = status;
  e.server_response = std::move(payload);
  emit(std::move(e));
}

void ActiveBridgeRecord::bridge_response(std::uint16_t status, RecordedPayload payload) const {
  auto e = event(BridgeRecordPhase::BridgeResponse);
  e.status = status;
  e.bridge_response = std::move(payload);
  emit(std::move(e));
}

void ActiveBridgeRecord::bridge_json_response(std::uint16_t status, const Json& value) const {
  bridge_response(status, RecordedPayload::from_json(value));
}

void ActiveBridgeRecord::service_side(const Json& value) const {
  auto e = event(BridgeRecordPhase::ServiceSide);
  e.service_side = RecordedPayload::from_json(value);
  emit(std::move(e));
}

void ActiveBridgeRecord::search(const Json& value) const {
  auto e = event(BridgeRecordPhase::Search);
  e.search = RecordedPayload::from_json(value);
  emit(std::move(e));
}

void ActiveBridgeRecord::error(std::string message) const {
  auto e = event(BridgeRecordPhase::Error);
  e.error = std::move(message);
  emit(std::move(e));
}

// ---- recorder ----

namespace {

// Record ids are unique across the recorders of one process (a restart of
// the services makes a new one) and, starting from the clock, across starts
// of the program: a page that stays open keys its list by these ids and
// would merge a new call into an old record. The start stays below 2^53, so
// a page reads each id exactly.
std::uint64_t next_record_id() {
  static std::atomic<std::uint64_t> next{[] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return static_cast<std::uint64_t>(ms > 0 ? ms : 0) << 10;
  }()};
  return next.fetch_add(1);
}

}  // namespace

std::shared_ptr<BridgeRecorder> BridgeRecorder::create() {
  return std::shared_ptr<BridgeRecorder>(new BridgeRecorder());
}

BridgeRecordSubscription BridgeRecorder::subscribe() {
  auto [tx, rx] = common::sync::channel<SharedEvent>();
  auto pending = std::make_shared<std::atomic<std::size_t>>(0);
  const std::uint64_t id = next_subscriber_id_.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    subscribers_.push_back(Subscriber{id, std::move(tx), pending});
  }
  return BridgeRecordSubscription(std::move(rx), std::move(pending), shared_from_this(), id);
}

std::size_t BridgeRecorder::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

std::optional<ActiveBridgeRecord> BridgeRecorder::begin(std::string request_id, BridgeRecordMetadata metadata,
                                                        std::optional<RecordedPayload> original_request) {
  if (subscriber_count() == 0) return std::nullopt;
  ActiveBridgeRecord record(shared_from_this(), next_record_id(), std::move(request_id));
  auto e = record.event(BridgeRecordPhase::Start);
  e.metadata = std::move(metadata);
  e.original_request = std::move(original_request);
  record.emit(std::move(e));
  return record;
}

void BridgeRecorder::unsubscribe(std::uint64_t subscriber_id) {
  std::vector<Subscriber> gone;
  {
    std::lock_guard lock(mutex_);
    auto keep = std::stable_partition(subscribers_.begin(), subscribers_.end(),
                                      [&](const Subscriber& s) { return s.id != subscriber_id; });
    std::move(keep, subscribers_.end(), std::back_inserter(gone));
    subscribers_.erase(keep, subscribers_.end());
  }
  // Their senders close the queues outside the lock.
}

void BridgeRecorder::send(const SharedEvent& event) {
  std::vector<Subscriber> gone;
  {
    std::lock_guard lock(mutex_);
    auto keep = std::stable_partition(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& s) {
      if (s.pending->load() >= kSubscriberQueue) return true;  // full: this listener misses the event
      s.pending->fetch_add(1);
      return s.queue.send(event);
    });
    std::move(keep, subscribers_.end(), std::back_inserter(gone));
    subscribers_.erase(keep, subscribers_.end());
  }
}

// ---- socket ----

namespace {

asio::awaitable<void> push_events(http::WebSocket& socket, BridgeRecordSubscription& subscription) {
  for (;;) {
    auto event = co_await subscription.recv();
    if (!event) co_return;
    std::string text;
    try {
      text = common::json::compact(write_record(**event));
    } catch (const std::exception&) {
      continue;
    }
    const bool sent = co_await socket.write(text, true);
    if (!sent) co_return;
  }
}

}  // namespace

asio::awaitable<void> handle_bridge_recording_socket(http::WebSocket& socket,
                                                     std::shared_ptr<BridgeRecorder> recorder) {
  BridgeRecordSubscription subscription = recorder->subscribe();
  auto reader = streams::drain_client(socket);
  auto pusher = push_events(socket, subscription);
  co_await (std::move(reader) || std::move(pusher));
}

http::Handler bridge_recording_ws_handler(SharedAppState state) {
  return [state = std::move(state)](http::Request& request) -> asio::awaitable<http::Reply> {
    if (boost::beast::websocket::is_upgrade(request.message) && !streams::allowed_ws_origin(*state, request.headers()))
      co_return http::empty(http::Status::forbidden);
    auto recorder = state->bridge_recorder;
    co_return http::Upgrade{[recorder](http::WebSocket& socket) -> asio::awaitable<void> {
      co_await handle_bridge_recording_socket(socket, recorder);
    }};
  };
}

}  // namespace server::web_server::bridge_recording
