#pragma once

// The native file and folder chooser, run in a process of its own: the
// program started again with `kModeArgument`. GTK's chooser has aborted the
// whole program before (a critical inside its own event handling), and the
// service lives in the window's process; a chooser that dies now ends only
// itself, and the page hears why.

#include "common/result.hpp"

#include <chrono>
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

// How long a chooser may take to appear before it is given up: a chooser
// that never shows (its process stalled on a loaded machine, its window lost
// on the way to the screen) would otherwise leave the person's click without
// any answer, and every later click refused as "already open". Only its
// start is bounded; once it shows, the person takes their time.
inline constexpr std::chrono::seconds kShowLimit{20};

// What is started as the chooser: this program, unless a test stands in.
struct Launch {
  std::string program = "/proc/self/exe";
  std::chrono::milliseconds show_limit = kShowLimit;
};

// Main loop only. Opens the chooser above `parent` (when there is one) and
// calls `done` once, on the main loop, when it closes or fails. One chooser
// at a time: a second request while one is open fails at once.
void open(const Request& request, GtkWindow* parent, Done done, const Launch& launch = {});

// Ends an open chooser (the program is closing its window); its request is
// left unanswered, as the page that made it goes with the window.
void close_open();

// What the chooser's process writes on its output, in this order: kShown
// once its dialog is on the screen, then the chosen path (nothing for a
// cancelled choice) and its end.
inline constexpr std::string_view kShown = "shown\n";

// The chooser process's whole life: argv as main received it. Returns the
// exit status.
int run(int argc, char** argv);

}  // namespace hollowmere_desktop::chooser
