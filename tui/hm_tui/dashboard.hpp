#pragma once

// The full-screen program: the terminal in dashboard mode, the application
// state seeded from the launcher preferences and the launch, and the loop
// that draws a frame, waits at most 100 ms for input and hands each batch of
// at most 256 events to the key tables.

#include "common/result.hpp"
#include "hm_tui/app.hpp"
#include "hm_tui/config.hpp"
#include "hm_tui/input.hpp"
#include "hm_tui/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace hm_tui::dashboard {

// What one event asks of the loop.
struct EventOutcome {
  bool quit = false;
  long scroll = 0;  // lines back into older text (wheel)
};

// One terminal event applied to the app: the popup table while a popup is
// open, else the chat table, then the popup a slash command asked for. What
// needs the service is queued in the app's requests for the caller to run.
EventOutcome handle_terminal_event(app::TuiApp& app, const input::Event& event);

boost::asio::awaitable<common::Result<void>> run_dashboard(std::shared_ptr<transport::SharedEndpoint> endpoint,
                                                           transport::HttpTransport& transport,
                                                           config::LaunchContext context);

}  // namespace hm_tui::dashboard
