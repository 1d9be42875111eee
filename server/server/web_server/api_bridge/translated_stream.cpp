#include "server/web_server/api_bridge/translated_stream.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/unicode.hpp"
#include "hm_ai_api_bridge/error.hpp"
#include "hm_ai_api_bridge/sse.hpp"
#include "hm_ai_api_bridge/translator.hpp"
#include "server/web_server/api_bridge/completion.hpp"
#include "server/web_server/api_bridge/protocol.hpp"
#include "server/web_server/api_bridge/sse_frames.hpp"
#include "server/web_server/api_bridge/thinking_signatures.hpp"

#include <simdjson.h>

#include <memory>

namespace server::web_server::api_bridge {

namespace asio = boost::asio;
namespace client = http::client;
namespace json = hm_ai_api_bridge::json;
namespace hs = hm_ai_api_bridge::stream;
namespace um = hm_ai_api_bridge::universal::model;
using bridge_recording::PayloadCapture;
using bridge_recording::RecordedPayload;
using Events = std::vector<hs::UniversalEvent>;

namespace {

auto translated_stream_logger() { return common::logging::get("server::web_server::api_bridge"); }

// What every batch of decoded events goes through before it is encoded.
void prepare_for_client(Events& events, BridgeProtocol upstream, BridgeProtocol client,
                        const std::optional<std::string>& agent_model) {
  completion::apply_agent_model(events, agent_model);
  // Anthropic's clients read a thinking block's text from its start.
  if (client == BridgeProtocol::Anthropic) {
    for (auto& event : events)
      if (auto* start = event.get<hs::event::ContentStart>())
        if (auto* reasoning = start->block.get<um::block::Reasoning>(); reasoning && !reasoning->text)
          reasoning->text = std::string();
  }
  hm_ai_api_bridge::translator::keep_for_client(events, wire_format(upstream), wire_format(client));
}

// Nearly every event is valid text, which is read where it lies; only
// another one is copied with its faults replaced.
std::optional<std::string> event_data(std::string_view event) {
  if (simdjson::validate_utf8(event.data(), event.size())) return sse_data(event);
  return sse_data(common::unicode::from_utf8_lossy(event));
}

// What stays with a stream between its writes: a piece larger than this
// (a burst) is let go rather than held while the stream idles.
constexpr std::size_t kKeptPendingBytes = 4096;

http::Response event_stream_head() {
  http::Response head(http::Status::ok, 11);
  head.set(http::Field::content_type, "text/event-stream");
  head.set(http::Field::cache_control, "no-cache");
  return head;
}

// One live translated stream. The recording is finished once: at the end,
// at a failure, or when the state goes with a client that left.
struct SseMapState {
  TranslatedStream config;
  client::Response upstream;
  std::uint16_t upstream_status = 0;
  SseEventSplitter splitter;
  PayloadCapture upstream_capture;
  PayloadCapture client_capture;
  hs::EncodeState decoder;
  hs::EncodeState encoder;
  // The client's bytes not yet written: the events of what came in go
  // out in one write, as a proxy passes on what it has.
  std::string pending;
  std::optional<std::string> failure;  // sent after what is pending
  bool finished = false;

  SseMapState(client::Response response, TranslatedStream stream)
      : config(std::move(stream)),
        upstream(std::move(response)),
        upstream_status(static_cast<std::uint16_t>(upstream.status())) {}
  SseMapState(const SseMapState&) = delete;
  SseMapState& operator=(const SseMapState&) = delete;
  ~SseMapState() { finish_recording(); }

  void finish_recording() {
    auto taken = std::move(config.record);
    config.record.reset();
    if (!taken) return;
    taken->server_response(upstream_status, std::move(upstream_capture).into_payload());
    taken->bridge_response(200, std::move(client_capture).into_payload());
  }

  void fail(std::string message) {
    if (config.record) config.record->error(message);
    failure = std::move(message);
    finished = true;
  }

  void send(Events& events) {
    if (thinking_signatures::kept_for(config.upstream_protocol, config.client_protocol))
      thinking_signatures::remember(events);
    prepare_for_client(events, config.upstream_protocol, config.client_protocol, config.agent_model);
    if (events.empty()) return;
    const auto wires = translator_for(config.client_protocol).encode_events(events, encoder);
    for (const auto& wire : wires) {
      const auto from = pending.size();
      hm_ai_api_bridge::sse::write_event(wire, pending);
      if (config.record) client_capture.append(std::string_view(pending).substr(from));
    }
  }

  // The upstream said it is done ("[DONE]" or the end of its body): what
  // the decoder and the adapter still hold (a late usage, held-back text).
  void end_of_upstream() {
    finished = true;
    std::optional<std::string> error;
    try {
      auto events = translator_for(config.upstream_protocol).decode_stream_end(decoder);
      config.adapter.transform_upstream_events(events);
      config.adapter.end_upstream_stream(events);
      send(events);
    } catch (const common::Error& e) {
      error = e.what();
    }
    if (error) fail(std::move(*error));
  }

  // The upstream's connection broke: the client still gets the text an
  // adapter held back (Kimi holds text that may grow into a tagged call),
  // then the failure.
  void torn(std::string message) {
    std::optional<std::string> error;
    try {
      Events held;
      config.adapter.end_upstream_stream(held);
      send(held);
    } catch (const common::Error& e) {
      error = e.what();
    }
    fail(error ? std::move(*error) : std::move(message));
  }

  // The data of one event as the decoder reads it, or the failure.
  std::optional<std::string> chunk_text(std::string data) {
    const bool repair =
        config.upstream_protocol == BridgeProtocol::OpenAiChat && config.adapter.normalizes_chat_responses();
    try {
      if (!config.code_assist && !repair) return json::Raw::parse(data).text;
      auto transformed = completion::transform_upstream_response(json::Value::parse(data), config.code_assist);
      if (!transformed) {
        fail(transformed.error().message());
        return std::nullopt;
      }
      auto& value = *transformed;
      if (repair) config.adapter.normalize_chat_response(value);
      return value.text();
    } catch (const common::Error& e) {
      const auto* bridge = dynamic_cast<const hm_ai_api_bridge::error::ApiBridgeError*>(&e);
      fail("upstream sent invalid SSE JSON: " + (bridge ? bridge->detail() : std::string(e.what())));
      return std::nullopt;
    }
  }

  void ingest_chunk(std::string_view chunk) {
    splitter.append(chunk);
    while (!finished) {
      const auto event = splitter.next();
      if (!event) break;
      auto data = event_data(*event);
      constexpr std::string_view kBlank = " \t\r\n";
      const auto first = data ? data->find_first_not_of(kBlank) : std::string::npos;
      if (first == std::string::npos) continue;
      const auto last = data->find_last_not_of(kBlank);
      if (std::string_view(*data).substr(first, last - first + 1) == "[DONE]") {
        end_of_upstream();
        break;
      }
      auto text = chunk_text(std::move(*data));
      if (!text) break;
      std::optional<std::string> error;
      try {
        auto events = translator_for(config.upstream_protocol).decode_stream_chunk(*text, decoder);
        config.adapter.transform_upstream_events(events);
        send(events);
      } catch (const common::Error& e) {
        error = e.what();
      }
      if (error) fail(std::move(*error));
    }
    if (!finished && splitter.pending() > kMaxSseEventBytes)
      fail("upstream sent an SSE event over " + std::to_string(kMaxSseEventBytes >> 20) + " MiB");
  }

  asio::awaitable<void> pump(http::BodyWriter& writer) {
    for (;;) {
      if (!pending.empty()) {
        // Nothing is added while the write is under way: only this loop
        // reads the upstream.
        co_await writer.write(pending);
        if (pending.capacity() > kKeptPendingBytes) std::string().swap(pending);
        else pending.clear();
      }
      if (failure) {
        finish_recording();
        throw common::Error(*failure);
      }
      if (finished) break;
      std::optional<std::string> chunk;
      std::optional<std::string> broken;
      try {
        chunk = co_await upstream.next_chunk();
      } catch (const client::TransportError& e) {
        broken = "upstream stream error: " + std::string(e.what());
      }
      if (broken) {
        torn(std::move(*broken));
        continue;
      }
      if (!chunk) {
        // A last event without its blank line is read as if it had one: a
        // whole one counts, one cut short fails the stream for the client.
        if (splitter.pending() > 0) ingest_chunk("\n\n");
        if (!finished) end_of_upstream();
        continue;
      }
      translated_stream_logger()->trace("API bridge upstream stream chunk of {} bytes", chunk->size());
      if (config.record) upstream_capture.append(*chunk);
      // Read for its counts later, in the provider's own fields.
      if (config.usage) config.usage->see_bytes(*chunk);
      ingest_chunk(*chunk);
    }
    // No more is read: the provider's connection goes now, not with the client's.
    upstream = client::Response();
    finish_recording();
  }
};

}  // namespace

http::Reply translated_stream_response(client::Response upstream, TranslatedStream stream) {
  http::Streamed streamed;
  streamed.head = event_stream_head();
  auto state = std::make_shared<SseMapState>(std::move(upstream), std::move(stream));
  streamed.body = [state](http::BodyWriter& writer) { return state->pump(writer); };
  return streamed;
}

http::Response translated_events_stream_response(Events events, BridgeProtocol client,
                                                 const std::optional<std::string>& agent_model,
                                                 const ActiveBridgeRecord* record) {
  // The loops that gathered the events kept only what any client can read.
  prepare_for_client(events, client, client, agent_model);
  std::vector<hs::WireEvent> wires;
  std::optional<std::string> error;
  try {
    hs::EncodeState encoder;
    wires = translator_for(client).encode_events(events, encoder);
  } catch (const common::Error& e) {
    error = e.what();
  }
  if (error) {
    if (record) record->error(*error);
    return json_error(http::Status::bad_gateway, *error);
  }
  std::string body;
  for (const auto& wire : wires) hm_ai_api_bridge::sse::write_event(wire, body);
  if (record) record->bridge_response(200, RecordedPayload::from_bytes(body));
  auto response = event_stream_head();
  response.body() = std::move(body);
  return response;
}

}  // namespace server::web_server::api_bridge
