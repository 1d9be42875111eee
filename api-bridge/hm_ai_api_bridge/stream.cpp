#include "hm_ai_api_bridge/stream.hpp"

namespace hm_ai_api_bridge::stream {

std::optional<json::Value> EncodeState::insert(std::string_view key, json::Value value) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), std::move(value));
    return std::nullopt;
  }
  std::optional<json::Value> previous(std::move(it->second));
  it->second = std::move(value);
  return previous;
}

const json::Value* EncodeState::get(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

json::Value* EncodeState::get(std::string_view key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

size_t EncodeState::text_size() const {
  size_t n = 0;
  for (const auto& [key, value] : entries_) n += key.size() + value.text().size();
  return n;
}

}  // namespace hm_ai_api_bridge::stream
