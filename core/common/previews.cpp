#include "common/previews.hpp"

#include "common/auth/token.hpp"
#include "common/logging.hpp"
#include "common/previews/kill.hpp"
#include "common/previews/registrations.hpp"
#include "common/previews/store.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

namespace common::previews {

namespace fs = std::filesystem;
using store::PreviewSession;

namespace {

std::shared_ptr<spdlog::logger> previews_logger() { return logging::get("common::previews"); }

std::string unicode_path(const fs::path& path) { return unicode::from_utf8_lossy(path.native()); }

fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Secrets of the same length compared without an early exit.
bool same_secret(std::string_view expected, std::string_view presented) {
  return auth::token::AuthToken(std::string(expected)).matches(presented);
}

store::ShareState new_share(Clock::time_point now, const std::optional<store::ShareState>& previous) {
  std::string id = random::uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  std::optional<std::string_view> previous_code;
  if (previous) previous_code = previous->code;
  return store::ShareState{std::move(id),
                           store::generate_share_code(previous_code),
                           store::generate_share_grant(),
                           now + store::kShareLife,
                           store::kMaxAttempts,
                           now};
}

// With the registry lock held.
std::vector<types::PortListeners> server_listeners(const store::Registry& registry) {
  std::vector<types::PortListeners> out;
  for (const auto& [key, session] : registry.sessions)
    if (auto port = session.port()) out.push_back({*port, session.listeners});
  return out;
}

void persist_servers() {
  auto& registry = store::registry();
  std::vector<types::PortListeners> ports;
  {
    std::lock_guard lock(registry.lock);
    ports = server_listeners(registry);
  }
  registrations::persist_active(std::move(ports));
}

Ensured ensure(fs::path key, fs::path workspace, std::string title, types::PreviewKind kind,
               std::vector<types::Listener> listeners) {
  std::string slug = store::slug_from_path(key);
  auto& registry = store::registry();
  Ensured out;
  {
    const auto now = Clock::now();
    std::lock_guard lock(registry.lock);
    auto [it, inserted] = registry.sessions.try_emplace(key);
    PreviewSession& session = it->second;
    if (inserted) {
      session.path = key;
      session.slug = std::move(slug);
      session.created_at = now;
    }
    session.workspace = std::move(workspace);
    session.title = std::move(title);
    session.kind = kind;
    if (!listeners.empty() || !std::holds_alternative<types::ServerPreview>(kind))
      session.listeners = std::move(listeners);
    if (!session.share || !session.share->live(now)) session.share = new_share(now, session.share);
    out = Ensured{session.slug,
                  types::PreviewShare{session.share->share_id, session.share->code, session.share->expires_at}};
  }
  persist_servers();
  return out;
}

// Whole milliseconds since the Unix epoch of a monotonic instant, against
// one pair of readings.
std::uint64_t epoch_ms(Clock::time_point instant, Clock::time_point now, std::chrono::system_clock::time_point wall) {
  using std::chrono::milliseconds;
  const auto wall_ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<milliseconds>(wall.time_since_epoch()).count());
  const auto offset = std::chrono::duration_cast<milliseconds>(instant - now).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, wall_ms + offset));
}

// With the registry lock held; `Registry` const or not.
template <class Registry>
auto* find_live_share(Registry& registry, std::string_view share_id, Clock::time_point now) {
  decltype(&registry.sessions.begin()->second) found = nullptr;
  for (auto& [key, session] : registry.sessions) {
    if (session.share && session.share->live(now) && session.share->share_id == share_id) {
      found = &session;
      break;
    }
  }
  return found;
}

}  // namespace

Ensured ensure_file(const fs::path& file, const fs::path& workspace, std::string title) {
  return ensure(canonical_or_given(file), canonical_or_given(workspace), std::move(title), types::FilePreview{}, {});
}

Ensured ensure_server(std::uint16_t port, const fs::path& workspace, std::string title) {
  fs::path root = canonical_or_given(workspace);
  fs::path key = root / fmt::format(":port:{}", port);
  return ensure(std::move(key), std::move(root), std::move(title), types::ServerPreview{port},
                kill::find_listeners(port));
}

std::optional<types::PreviewEntry> lookup_owner(std::string_view slug) {
  auto& registry = store::registry();
  std::lock_guard lock(registry.lock);
  for (const auto& [key, session] : registry.sessions)
    if (session.slug == slug) return store::entry_from(session, std::nullopt);
  return std::nullopt;
}

std::optional<types::PreviewEntry> lookup_share_link(std::string_view share_id) {
  auto& registry = store::registry();
  const auto now = Clock::now();
  std::lock_guard lock(registry.lock);
  if (const auto* session = find_live_share(registry, share_id, now))
    return store::entry_from(*session, session->share->expires_at);
  return std::nullopt;
}

ShareCodeCheck verify_share_code(std::string_view share_id, std::string_view code) {
  auto& registry = store::registry();
  const auto now = Clock::now();
  std::lock_guard lock(registry.lock);
  auto* session = find_live_share(registry, share_id, now);
  if (!session) return types::ShareNotFound{};
  store::ShareState& share = *session->share;
  const auto step = std::chrono::duration_cast<std::chrono::seconds>(store::kRefillStep).count();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - share.last_refill).count();
  if (elapsed >= step) {
    const auto steps = std::min<std::int64_t>(elapsed / step, 255);
    share.attempts_left =
        static_cast<std::uint8_t>(std::min<std::int64_t>(share.attempts_left + steps, store::kMaxAttempts));
    share.last_refill += steps * store::kRefillStep;
  }
  if (share.attempts_left == 0) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - share.last_refill).count();
    return types::TooManyAttempts{static_cast<std::uint64_t>(std::max<std::int64_t>(1, step - since))};
  }
  if (same_secret(share.code, code))
    return types::ShareAccess{store::entry_from(*session, share.expires_at), share.grant};
  --share.attempts_left;
  return types::ShareCodeIncorrect{};
}

std::optional<types::PreviewEntry> authorize_share_grant(std::string_view share_id, std::string_view grant) {
  auto& registry = store::registry();
  const auto now = Clock::now();
  std::lock_guard lock(registry.lock);
  const auto* session = find_live_share(registry, share_id, now);
  if (!session || !same_secret(session->share->grant, grant)) return std::nullopt;
  return store::entry_from(*session, session->share->expires_at);
}

std::vector<types::PreviewSnapshot> list_snapshots() {
  auto& registry = store::registry();
  std::vector<types::PreviewSnapshot> out;
  std::lock_guard lock(registry.lock);
  const auto now = Clock::now();
  const auto wall = std::chrono::system_clock::now();
  for (const auto& [key, session] : registry.sessions) {
    types::PreviewSnapshot snapshot{session.slug,
                                    unicode_path(session.path),
                                    unicode_path(session.workspace),
                                    session.title,
                                    session.kind,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    epoch_ms(session.created_at, now, wall)};
    if (session.share && session.share->live(now)) {
      snapshot.share_id = session.share->share_id;
      snapshot.share_code = session.share->code;
      snapshot.share_expires_at_ms = epoch_ms(session.share->expires_at, now, wall);
    }
    out.push_back(std::move(snapshot));
  }
  return out;
}

bool delete_session(std::string_view slug) {
  auto& registry = store::registry();
  std::optional<PreviewSession> removed;
  {
    std::lock_guard lock(registry.lock);
    for (auto it = registry.sessions.begin(); it != registry.sessions.end(); ++it) {
      if (it->second.slug != slug) continue;
      removed.emplace(std::move(it->second));
      registry.sessions.erase(it);
      break;
    }
  }
  if (!removed) return false;
  if (auto port = removed->port()) kill::stop_listeners({{*port, removed->listeners}});
  persist_servers();
  return true;
}

std::vector<std::uint16_t> tracked_ports() {
  std::vector<std::uint16_t> ports;
  for (const auto& entry : tracked_listeners()) ports.push_back(entry.port);
  return ports;
}

std::vector<types::PortListeners> tracked_listeners() {
  auto& registry = store::registry();
  std::lock_guard lock(registry.lock);
  return server_listeners(registry);
}

void cleanup_registered_previews() {
  const fs::path path = registrations::activate_path();
  std::vector<types::PortListeners> ports = tracked_listeners();
  try {
    auto stored = registrations::read_at(path);
    ports.insert(ports.end(), stored.begin(), stored.end());
  } catch (const Error& e) {
    previews_logger()->warn(logging::with_fields("failed to read Preview cleanup ports",
                                                 {logging::debug("path", path), logging::display("error", e.what())}));
  }
  ports = registrations::normalised(std::move(ports));
  if (!ports.empty()) {
    std::vector<std::uint16_t> numbers;
    for (const auto& entry : ports) numbers.push_back(entry.port);
    previews_logger()->info("[preview] cleanup: killing dev servers on ports [{}]", fmt::join(numbers, ", "));
    kill::stop_listeners(ports);
  }
  {
    auto& registry = store::registry();
    std::lock_guard lock(registry.lock);
    registry.sessions.clear();
  }
  try {
    registrations::remove_at(path);
  } catch (const Error& e) {
    previews_logger()->warn(logging::with_fields("failed to clear Preview cleanup ports",
                                                 {logging::debug("path", path), logging::display("error", e.what())}));
  }
}

}  // namespace common::previews
