#include "common/pty/session.hpp"

#include "common/random.hpp"

#include <fmt/format.h>

namespace common::pty::session {

SessionId SessionId::random() {
  auto bytes = common::random::random_bytes(16);
  SessionId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
  id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0f) | 0x40);
  id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3f) | 0x80);
  return id;
}

std::optional<SessionId> SessionId::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  SessionId id;
  std::size_t out = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes_[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::string SessionId::text() const {
  const auto& b = bytes_;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

void CircularBuffer::push(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  if (bytes_.size() > capacity_) bytes_.erase(bytes_.begin(), bytes_.end() - static_cast<std::ptrdiff_t>(capacity_));
}

std::vector<std::uint8_t> CircularBuffer::dump() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void SessionRegistry::insert(const SessionId& id, std::shared_ptr<SessionContext> context) {
  std::shared_ptr<SessionContext> replaced;
  std::lock_guard lock(mutex_);
  auto& slot = sessions_[id];
  replaced = std::exchange(slot, std::move(context));
}

std::shared_ptr<SessionContext> SessionRegistry::remove(const SessionId& id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto context = std::move(it->second);
  sessions_.erase(it);
  return context;
}

std::shared_ptr<SessionContext> SessionRegistry::find(const SessionId& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::pair<SessionId, std::shared_ptr<SessionContext>>> SessionRegistry::entries() const {
  std::lock_guard lock(mutex_);
  return {sessions_.begin(), sessions_.end()};
}

SharedRegistry new_registry() { return std::make_shared<SessionRegistry>(); }

}  // namespace common::pty::session
