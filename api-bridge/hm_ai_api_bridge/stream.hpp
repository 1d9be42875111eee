#pragma once

// Universal stream events: the provider-neutral steps of a streamed or
// complete answer, and the state one stream translation keeps between calls.

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hm_ai_api_bridge::stream {

using json::Map;
using universal::model::ContentBlock;
using universal::model::FinishReason;
using universal::model::Role;
using universal::model::Usage;

namespace event {
struct ResponseStart {
  Map extensions;
  std::optional<std::string> id;
  std::optional<std::string> model;
};
struct MessageStart {
  Role role = Role::Assistant;
  Map extensions;
  std::string id;
};
// `index` is the position of a block in the current message, chosen by the
// producer and only compared.
struct ContentStart {
  uint64_t index = 0;
  ContentBlock block;
};
struct TextDelta {
  uint64_t index = 0;
  std::string text;
};
struct ReasoningDelta {
  uint64_t index = 0;
  std::string text;
};
// A piece of the arguments' JSON text of call `id`.
struct ToolCallDelta {
  std::optional<std::string> name;
  std::string id;
  std::string arguments;
};
struct ContentStop {
  uint64_t index = 0;
  std::optional<ContentBlock> block;
};
struct MessageStop {
  std::optional<FinishReason> finish_reason;
  Map extensions;
  std::optional<Usage> usage;
};
struct ResponseStop {
  Map extensions;
  std::optional<Usage> usage;
};
struct Error {
  std::optional<json::Raw> details;
  std::string message;
};
// A stream event of the source format that no other variant covers.
struct Raw {
  json::Raw value;
  Map extensions;
};
}  // namespace event

struct UniversalEvent
    : universal::model::OneOf<event::ResponseStart, event::MessageStart, event::ContentStart, event::TextDelta,
                              event::ReasoningDelta, event::ToolCallDelta, event::ContentStop, event::MessageStop,
                              event::ResponseStop, event::Error, event::Raw> {
  using OneOf::OneOf;
};

// The state of one stream translation, created empty by the caller and passed
// to every call of that stream in arrival order.
class EncodeState {
 public:
  EncodeState() = default;
  // A copy indexes its own entries; a move keeps them where they are.
  EncodeState(const EncodeState& other) : entries_(other.entries_) { reindex(slots_.size()); }
  EncodeState& operator=(const EncodeState& other) {
    if (this != &other) {
      entries_ = other.entries_;
      reindex(slots_.size());
    }
    return *this;
  }
  EncodeState(EncodeState&&) = default;
  EncodeState& operator=(EncodeState&&) = default;

  // Stores `value` under `key`; the value stored there before, if any.
  std::optional<json::Value> insert(std::string_view key, json::Value value);
  const json::Value* get(std::string_view key) const {
    const Entry* e = find(key, hash_of(key));
    return e ? &e->value : nullptr;
  }
  // For values a stream grows in place (gathered text).
  json::Value* get(std::string_view key) {
    Entry* e = find(key, hash_of(key));
    return e ? &e->value : nullptr;
  }
  bool empty() const { return entries_.empty(); }
  // The bytes of the keys and of the values' compact texts: what one
  // stream holds on to.
  size_t text_size() const;

 private:
  // The decoders and encoders look up several keys for every chunk, by a
  // key text made on the stack. The entries stay where they were put (a
  // list: a pointer `get` gave stays good after later inserts, as callers
  // hold one across them, and an empty one allocates nothing, where a
  // deque takes a block at once); an open-addressed index of their
  // positions finds them by a hash of the whole key, compared before the
  // key's bytes.
  struct Entry {
    std::string key;
    json::Value value;
    uint64_t hash;
  };
  // Eight bytes a step, each multiplied in, the last word read where the
  // key ends (overlapping the one before): the keys are a few dozen bytes,
  // where a byte-at-a-time hash costs more than the rest of the lookup.
  // Inline with `find`: a lookup costs little more than the hash.
  static uint64_t hash_of(std::string_view key) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    const char* p = key.data();
    size_t n = key.size();
    uint64_t h = n * kMul;
    auto word = [](const char* at) {
      uint64_t w;
      std::memcpy(&w, at, sizeof w);
      return w;
    };
    if (n >= 8) {
      for (size_t i = 0; i + 8 < n; i += 8) {
        h = (h ^ word(p + i)) * kMul;
        h ^= h >> 29;
      }
      h = (h ^ word(p + n - 8)) * kMul;
    } else {
      uint64_t w = 0;
      for (size_t i = 0; i < n; ++i) w |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
      h = (h ^ w) * kMul;
    }
    h ^= h >> 32;
    h *= kMul;
    return h ^ (h >> 29);
  }
  // The entry of `key`, or null.
  Entry* find(std::string_view key, uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Entry* e = slots_[i];
      if (!e) return nullptr;
      if (e->hash == hash && std::string_view(e->key) == key) return e;
    }
  }
  // Builds the index anew with at least `size` slots.
  void reindex(size_t size);

  std::list<Entry> entries_;
  // The entries by hash, null for a free slot; a power of two long, at
  // most half full.
  std::vector<Entry*> slots_;
};

// One outgoing event of a stream encoder. Without `event`, the bridge names
// the server-sent event by the data object's "type".
struct WireEvent {
  std::optional<std::string> event;
  json::Raw data;
};

}  // namespace hm_ai_api_bridge::stream
