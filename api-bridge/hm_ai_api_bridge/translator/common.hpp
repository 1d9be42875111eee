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
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// A stream-state key such as "openaiChatContentIndex:0:text", built on the
// stack from texts and numbers: the keys are looked up for every chunk, and
// a std::string for each would cost an allocation there. A key longer than
// the buffer moves to the heap.
class Key {
 public:
  template <class... Parts>
  explicit Key(const Parts&... parts) {
    (add(parts), ...);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  std::string_view view() const { return heap_.empty() ? std::string_view(buf_, size_) : std::string_view(heap_); }
  operator std::string_view() const { return view(); }

 private:
  template <class T>
  void add(const T& part) {
    if constexpr (std::is_integral_v<T>) add_number(static_cast<uint64_t>(part));
    else add_text(std::string_view(part));
  }
  // Inline, so that a literal part is copied with its length known: a key
  // is made of several parts for every lookup.
  void add_text(std::string_view text) {
    if (heap_.empty() && size_ + text.size() <= sizeof buf_) {
      std::memcpy(buf_ + size_, text.data(), text.size());
      size_ += text.size();
      return;
    }
    add_to_heap(text);
  }
  void add_to_heap(std::string_view text);
  void add_number(uint64_t n);

  char buf_[96];
  size_t size_ = 0;
  std::string heap_;
};

// Room an encoder gives the data text of one outgoing event up front: most
// events fit, and a text grown from empty would be allocated four times.
inline constexpr size_t kEventTextReserve = 256;

// Reads a state value of the expected kind; anything else counts as absent.
bool flag(const stream::EncodeState& state, std::string_view key);
std::optional<uint64_t> index_value(const stream::EncodeState& state, std::string_view key);
const std::string* text_value(const stream::EncodeState& state, std::string_view key);

namespace events {

// Stores true under `key`; whether it was not exactly true before.
bool mark_once(stream::EncodeState& state, std::string_view key);
void ensure_response_start(Events& out, stream::EncodeState& state, const std::optional<std::string>& id,
                           const std::optional<std::string>& model);
void ensure_message_start(Events& out, stream::EncodeState& state, std::string_view id, universal::model::Role role);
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
