#include "hollowmere_desktop/onboarding.hpp"

#include "common/config/store.hpp"

namespace hollowmere_desktop::onboarding {

common::Json read_settings_value() {
  try {
    common::Json value = common::config::read_settings_json();
    if (value.is_object()) return value;
  } catch (const std::exception&) {
    // Unreadable or broken: the same as an empty document.
  }
  return common::Json::object();
}

bool due(const common::Json& settings) {
  const auto found = settings.find("onboarded");
  return found == settings.end() || !found->is_boolean() || !found->get<bool>();
}

void Gate::signal() {
  std::uint64_t tick = 0;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    tick = ++signals_;
  }
  ticks_.set(tick);
}

boost::asio::awaitable<void> Gate::wait() {
  // Subscribed before the first look, so a signal in between still wakes us.
  auto ticks = ticks_.subscribe();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (pending_) {
        pending_ = false;
        co_return;
      }
    }
    co_await ticks.changed();
  }
}

}  // namespace hollowmere_desktop::onboarding
