#include "hm_ai_api_bridge/stream.hpp"

#include <cstring>

namespace hm_ai_api_bridge::stream {

void EncodeState::reindex(size_t size) {
  // A stream keeps a handful of keys, and every open stream holds two
  // indexes: they start small and double as they fill.
  size_t n = 8;
  while (n < size || n < entries_.size() * 2) n *= 2;
  std::vector<Entry*> slots(n, nullptr);
  size_t mask = n - 1;
  for (Entry& e : entries_) {
    size_t i = e.hash & mask;
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = &e;
  }
  slots_ = std::move(slots);
}

std::optional<json::Value> EncodeState::insert(std::string_view key, json::Value value) {
  uint64_t hash = hash_of(key);
  if (Entry* e = find(key, hash)) {
    std::optional<json::Value> previous(std::move(e->value));
    e->value = std::move(value);
    return previous;
  }
  if ((entries_.size() + 1) * 2 > slots_.size()) reindex(slots_.size() * 2);
  Entry& added = entries_.emplace_back(Entry{std::string(key), std::move(value), hash});
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i]) i = (i + 1) & mask;
  slots_[i] = &added;
  return std::nullopt;
}

size_t EncodeState::text_size() const {
  size_t n = 0;
  for (const auto& e : entries_) n += e.key.size() + e.value.text().size();
  return n;
}

}  // namespace hm_ai_api_bridge::stream
