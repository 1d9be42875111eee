#pragma once

// What runs when the connection to the display is lost (the X server ends,
// the user logs out): GDK would end the program on the spot, leaving the
// service's children running, so the program's own hook runs first.

namespace hollowmere_desktop::display_loss {

// Runs `stop` on the thread that noticed the loss, then ends the process
// with status 1 without returning. Set once the display is open; a later
// call replaces the hook.
void on_loss(void (*stop)());

}  // namespace hollowmere_desktop::display_loss
