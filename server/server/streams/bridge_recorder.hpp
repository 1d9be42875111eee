#pragma once

// Live recording of the model-API bridge's traffic. While at least one
// recording socket listens, the bridge hands each step of a request (the
// client's request, what went upstream, the answers, service-side tools,
// search rounds, errors) to the recorder, which copies it to every listener
// without waiting: each listener has a queue of kSubscriberQueue events and a
// full queue drops the event for that listener alone, so a slow socket never
// slows the bridge. Nothing is stored, and with no listener nothing is
// recorded at all.

#include "common/json.hpp"
#include "common/sync.hpp"
#include "server/http/request.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::web_server::bridge_recording {

inline constexpr std::size_t kSubscriberQueue = 256;
// Bodies are kept up to this many bytes (raw and streamed) or characters (JSON values).
inline constexpr std::size_t kPayloadCap = 4 * 1024 * 1024;

struct RecordedPayload {
  std::uint64_t byte_length = 0;  // of the whole body, also when `text` was cut
  bool truncated = false;
  std::string text;
  std::optional<common::Json> json;  // the body parsed, when whole and valid JSON

  // The first kPayloadCap bytes as lossy UTF-8; parsed when it fits.
  static RecordedPayload from_bytes(std::string_view body);
  // The compact text, cut at kPayloadCap characters (not bytes).
  static RecordedPayload from_json(const common::Json& value);
};

// A streamed body, captured chunk by chunk as the bridge passes it on.
class PayloadCapture {
 public:
  void append(std::string_view chunk);
  RecordedPayload into_payload() &&;

 private:
  std::string kept_;
  std::uint64_t seen_ = 0;
  bool truncated_ = false;
};

struct BridgeRecordMetadata {
  std::string profile_id;
  std::optional<std::string> route_scope;
  std::optional<std::string> manual_scope;
  std::string target_api_type;
  std::string client_protocol;
  std::optional<std::string> upstream_protocol;
  std::optional<std::string> upstream_url;
  std::optional<bool> stream;
  std::optional<std::string> model;
  bool passthrough = false;
};

enum class BridgeRecordPhase { Start, BridgeRequest, ServerResponse, BridgeResponse, ServiceSide, Search, Error };

struct BridgeRecordEvent {
  std::uint64_t record_id = 0;
  std::string request_id;
  BridgeRecordPhase phase = BridgeRecordPhase::Start;
  std::uint64_t timestamp_ms = 0;
  std::optional<BridgeRecordMetadata> metadata;
  std::optional<RecordedPayload> original_request;
  std::optional<RecordedPayload> bridge_request;
  std::optional<RecordedPayload> server_response;
  std::optional<RecordedPayload> bridge_response;
  std::optional<RecordedPayload> service_side;
  std::optional<RecordedPayload> search;
  std::optional<std::string> error;
  std::optional<std::uint16_t> status;
};

// Absent members are left out, never null.
common::Json write_record(const RecordedPayload& in);
common::Json write_record(const BridgeRecordMetadata& in);
common::Json write_record(const BridgeRecordEvent& in);

using SharedEvent = std::shared_ptr<const BridgeRecordEvent>;

class BridgeRecorder;

// One listener's queue; dropping it unsubscribes.
class BridgeRecordSubscription {
 public:
  BridgeRecordSubscription(BridgeRecordSubscription&&) noexcept = default;
  BridgeRecordSubscription& operator=(BridgeRecordSubscription&&) noexcept = default;
  ~BridgeRecordSubscription();

  // The next event; none once the queue is closed.
  boost::asio::awaitable<std::optional<SharedEvent>> recv();
  std::uint64_t id() const { return id_; }

 private:
  friend class BridgeRecorder;
  BridgeRecordSubscription(common::sync::Receiver<SharedEvent> queue, std::shared_ptr<std::atomic<std::size_t>> pending,
                           std::shared_ptr<BridgeRecorder> recorder, std::uint64_t id)
      : queue_(std::move(queue)), pending_(std::move(pending)), recorder_(std::move(recorder)), id_(id) {}

  common::sync::Receiver<SharedEvent> queue_;
  // Events queued and not yet taken: the bound of the queue.
  std::shared_ptr<std::atomic<std::size_t>> pending_;
  std::shared_ptr<BridgeRecorder> recorder_;
  std::uint64_t id_ = 0;
};

// One recorded request in flight; copies share the record.
class ActiveBridgeRecord {
 public:
  std::uint64_t record_id() const { return record_id_; }
  const std::string& request_id() const { return request_id_; }

  void bridge_request(BridgeRecordMetadata metadata, const common::Json& value) const;
  void server_response(std::uint16_t status, RecordedPayload payload) const;
  void bridge_response(std::uint16_t status, RecordedPayload payload) const;
  void bridge_json_response(std::uint16_t status, const common::Json& value) const;
  void service_side(const common::Json& value) const;
  void search(const common::Json& value) const;
  void error(std::string message) const;

 private:
  friend class BridgeRecorder;
  ActiveBridgeRecord(std::shared_ptr<BridgeRecorder> recorder, std::uint64_t record_id, std::string request_id)
      : recorder_(std::move(recorder)), record_id_(record_id), request_id_(std::move(request_id)) {}
  BridgeRecordEvent event(BridgeRecordPhase phase) const;
  void emit(BridgeRecordEvent event) const;

  std::shared_ptr<BridgeRecorder> recorder_;
  std::uint64_t record_id_;
  std::string request_id_;
};

class BridgeRecorder : public std::enable_shared_from_this<BridgeRecorder> {
 public:
  static std::shared_ptr<BridgeRecorder> create();

  BridgeRecordSubscription subscribe();
  std::size_t subscriber_count() const;
  // None (and nothing recorded) while nobody listens.
  std::optional<ActiveBridgeRecord> begin(std::string request_id, BridgeRecordMetadata metadata,
                                          std::optional<RecordedPayload> original_request);
  // Removes the subscriber and closes its queue.
  void unsubscribe(std::uint64_t subscriber_id);

  // Hands the event to every listener without waiting.
  void send(const SharedEvent& event);

 private:
  BridgeRecorder() = default;

  struct Subscriber {
    std::uint64_t id;
    common::sync::Sender<SharedEvent> queue;
    std::shared_ptr<std::atomic<std::size_t>> pending;
  };
  mutable std::mutex mutex_;
  std::vector<Subscriber> subscribers_;
  std::atomic<std::uint64_t> next_subscriber_id_{0};
};

// The recording socket's life: subscribe, then send each event as one text
// frame until the client goes or a send fails.
boost::asio::awaitable<void> handle_bridge_recording_socket(http::WebSocket& socket,
                                                            std::shared_ptr<BridgeRecorder> recorder);

http::Handler bridge_recording_ws_handler(SharedAppState state);

}  // namespace server::web_server::bridge_recording
