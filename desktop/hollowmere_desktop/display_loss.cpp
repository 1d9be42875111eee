#include "hollowmere_desktop/display_loss.hpp"

#include <unistd.h>

#include <atomic>

// Xlib's names (Status, None, Bool) stay in this file.
#include <X11/Xlib.h>

namespace hollowmere_desktop::display_loss {
namespace {

std::atomic<void (*)()> hook{nullptr};

// Xlib ends the process when this returns, and GDK's own handler would end
// it without any clean-up.
int lost(Display*) {
  static std::atomic<bool> once{false};
  if (auto* stop = hook.load(); stop && !once.exchange(true)) stop();
  ::_exit(1);
}

}  // namespace

void on_loss(void (*stop)()) {
  hook.store(stop);
  XSetIOErrorHandler(lost);
}

}  // namespace hollowmere_desktop::display_loss
