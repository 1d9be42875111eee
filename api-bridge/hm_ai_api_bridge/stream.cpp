#include "hm_ai_api_bridge/stream.hpp"

#include <cstring>

namespace hm_ai_api_bridge::stream {

uint64_t EncodeState::hash_of(std::string_view key) {
  // Eight bytes a step, each multiplied in: the keys are a few dozen bytes,
  // where a byte-at-a-time hash costs more than the rest of the lookup.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t h = key.size() * kMul;
  const char* p = key.data();
  size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
  }
  h ^= h >> 32;
  h *= kMul;
  return h ^ (h >> 29);
}

EncodeState::Entry* EncodeState::find(std::string_view key, uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Entry* e = slots_[i];
    if (!e) return nullptr;
    if (e->hash == hash && std::string_view(e->key) == key) return e;
  }
}

void EncodeState::reindex(size_t size) {
  size_t n = 64;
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

const json::Value* EncodeState::get(std::string_view key) const {
  const Entry* e = find(key, hash_of(key));
  return e ? &e->value : nullptr;
}

json::Value* EncodeState::get(std::string_view key) {
  Entry* e = find(key, hash_of(key));
  return e ? &e->value : nullptr;
}

size_t EncodeState::text_size() const {
  size_t n = 0;
  for (const auto& e : entries_) n += e.key.size() + e.value.text().size();
  return n;
}

}  // namespace hm_ai_api_bridge::stream
