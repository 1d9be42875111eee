#pragma once

// GTK and WebKit are used from the main loop's thread only. Work that starts
// elsewhere (a command's task, the tunnel watcher, the exit task) hands its
// GTK part over through post(); the GTK entry points of this program check
// with assert_main() in debug builds that nobody went around it.

#include <functional>

namespace hollowmere_desktop::main_thread {

// Marks the calling thread as the main loop's. Called once, before the loop runs.
void adopt();
bool on_main();
// Not on the main loop's thread: aborts naming the caller in debug builds,
// logs at critical level in release builds (HM_CHECK).
void assert_main(const char* where);
// Runs `work` on the main loop (later, also when called from it). Work posted
// after the loop has ended is dropped.
void post(std::function<void()> work);

}  // namespace hollowmere_desktop::main_thread
