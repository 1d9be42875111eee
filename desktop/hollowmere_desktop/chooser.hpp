#pragma once

// The native file and folder chooser, run in a process of its own: the
// program started again with `kModeArgument`. GTK's chooser has aborted the
// whole program before (a critical inside its own event handling), and the
// service lives in the window's process; a chooser that dies now ends only
// itself, and the page hears why.

#include "common/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace hollowmere_desktop::chooser {

// argv[1] of the chooser's own process.
inline constexpr std::string_view kModeArgument = "--hm-chooser";

struct Request {
  bool directory = false;
  std::string title;
};

// The chosen path, nothing for a cancelled choice, or why no choice came.
using Done = std::function<void(common::Result<std::optional<std::string>>)>;

// Main loop only. Opens the chooser above `parent` (when there is one) and
// calls `done` once, on the main loop, when it closes or fails. One chooser
// at a time: a second request while one is open fails at once.
void open(const Request& request, GtkWindow* parent, Done done);

// Ends an open chooser (the program is closing its window); its request is
// left unanswered, as the page that made it goes with the window.
void close_open();

// The chooser process's whole life: argv as main received it. Returns the
// exit status.
int run(int argc, char** argv);

}  // namespace hollowmere_desktop::chooser
