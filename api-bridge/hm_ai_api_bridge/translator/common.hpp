#pragma once

// What every wire translator shares: start events emitted once per stream,
// one finished block expanded into its events, consecutive indices, wire
// role texts and tool-call argument text. Nothing here keeps state of its
// own; what a stream must remember lives in the EncodeState it is given.

#include "hm_ai_api_bridge/error.hpp"
#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include "common/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm_ai_api_bridge::translator::common {

using Events = std::vector<stream::UniversalEvent>;

// The role of an exact, case-sensitive wire text.
std::optional<universal::model::Role> role_from_wire(std::string_view text);

// Absent, blank or invalid text gives null; otherwise the one JSON value.
json::Raw parse_arguments(const std::optional<std::string_view>& text);
// Null gives the empty text, a string its content, anything else its
// compact text.
std::string stringify_arguments(const json::Raw& value);

// The text without the Unicode white space around it.
std::string_view trim_unicode(std::string_view s);

// A JSON text whose contents are not blank.
bool is_blank(std::string_view text);

// Reads a state value of the expected kind; anything else counts as absent.
bool flag(const stream::EncodeState& state, std::string_view key);
std::optional<uint64_t> index_value(const stream::EncodeState& state, std::string_view key);
const std::string* text_value(const stream::EncodeState& state, std::string_view key);

namespace events {

// Stores true under `key`; whether it was not exactly true before.
bool mark_once(stream::EncodeState& state, std::string_view key);
void ensure_response_start(Events& out, stream::EncodeState& state, std::optional<std::string> id,
                           std::optional<std::string> model);
void ensure_message_start(Events& out, stream::EncodeState& state, std::string id, universal::model::Role role);
void ensure_content_start(Events& out, stream::EncodeState& state, uint64_t index,
                          universal::model::ContentBlock block);
// ContentStart, at most one delta, ContentStop: a block known whole.
void push_block_events(Events& out, uint64_t index, universal::model::ContentBlock block);
// The shared "nextIndex" counter: 0, 1, 2 ... per state.
uint64_t encode_state_index(stream::EncodeState& state);

}  // namespace events

// A read failure of a wire record as the bridge error of `kind`, with the
// reader's text.
template <class F>
auto guarded(error::ApiBridgeError::Kind kind, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ::common::record::ReadError& e) {
    throw error::ApiBridgeError(kind, e.reason());
  }
}

}  // namespace hm_ai_api_bridge::translator::common
