#pragma once

// The tray's icon: a 32 x 32 RGBA PNG compiled into the program.

#include <string_view>

namespace hollowmere_desktop {

std::string_view tray_icon_png() noexcept;

}  // namespace hollowmere_desktop
