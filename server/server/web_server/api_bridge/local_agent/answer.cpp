#include "server/web_server/api_bridge/local_agent/answer.hpp"

#include "common/error.hpp"
#include "hm_ai_api_bridge/sse.hpp"
#include "server/web_server/api_bridge/completion.hpp"
#include "server/web_server/api_bridge/protocol.hpp"

namespace server::web_server::api_bridge::local_agent {

namespace asio = boost::asio;
namespace hs = hm_ai_api_bridge::stream;
namespace um = hm_ai_api_bridge::universal::model;

namespace {

struct StreamState {
  TurnReceiver events;
  hs::EncodeState encode;
  BridgeProtocol protocol;
  std::optional<CancelHandle> cancel;
};

asio::awaitable<void> pump(std::shared_ptr<StreamState> state, http::BodyWriter& writer) {
  for (;;) {
    auto message = co_await state->events.recv();
    if (!message || std::holds_alternative<TurnDone>(*message)) break;
    std::string text;
    if (auto* batch = std::get_if<TurnEvents>(&*message)) {
      text = encode_sse(std::move(batch->events), state->protocol, state->encode);
      if (text.empty()) continue;
    } else {
      const auto& failed = std::get<common::Failure>(*message).error();
      text = encode_sse({hs::event::Error{std::nullopt, failed.message()}}, state->protocol, state->encode);
    }
    co_await writer.write(text);
  }
  state->cancel.reset();
}

}  // namespace

std::string encode_sse(std::vector<UniversalEvent> events, BridgeProtocol protocol, hs::EncodeState& state) {
  // Anthropic's clients read a thinking block's text from its start.
  if (protocol == BridgeProtocol::Anthropic) {
    for (auto& event : events)
      if (auto* start = event.get<hs::event::ContentStart>())
        if (auto* reasoning = start->block.get<um::block::Reasoning>(); reasoning && !reasoning->text)
          reasoning->text = std::string();
  }
  const auto wires = translator_for(protocol).encode_events(events, state);
  std::string text;
  for (const auto& wire : wires) hm_ai_api_bridge::sse::write_event(wire, text);
  return text;
}

http::Reply stream_response_from(StartedTurn turn, BridgeProtocol protocol) {
  turn.start();
  auto state = std::make_shared<StreamState>(StreamState{std::move(turn.events), {}, protocol, std::move(turn.cancel)});
  http::Streamed streamed;
  streamed.head = http::Response(http::Status::ok, 11);
  streamed.head.set(http::Field::content_type, "text/event-stream");
  streamed.head.set(http::Field::cache_control, "no-cache");
  streamed.body = [state](http::BodyWriter& writer) { return pump(state, writer); };
  return streamed;
}

asio::awaitable<http::Reply> completion_response_from(StartedTurn turn, BridgeProtocol protocol) {
  turn.start();
  // Held until the turn is done: a caller who leaves drops it with this frame.
  auto cancel = std::move(turn.cancel);
  completion::Events collected;
  std::optional<std::string> error;
  for (;;) {
    auto message = co_await turn.events.recv();
    if (!message || std::holds_alternative<TurnDone>(*message)) break;
    if (auto* batch = std::get_if<TurnEvents>(&*message)) {
      for (auto& event : batch->events) collected.push_back(std::move(event));
    } else {
      error = std::get<common::Failure>(*message).error().message();
    }
  }
  cancel.reset();
  if (error) co_return record_json_error(nullptr, http::Status::bad_gateway, *error);
  co_return completion::translated_completion_events_response(std::move(collected), protocol, std::nullopt, nullptr);
}

}  // namespace server::web_server::api_bridge::local_agent
