#pragma once

// The files compiled into the service for the preview pages: the published
// builds of the pinned libraries (server/assets/package.json) and the
// service's own style sheet and scripts (web/).

#include <string_view>

namespace server::preview::embedded {

std::string_view marked_script() noexcept;
std::string_view dompurify_script() noexcept;
std::string_view markdown_stylesheet() noexcept;
std::string_view html2canvas_script() noexcept;
std::string_view theme_stylesheet() noexcept;
std::string_view region_picker_script() noexcept;
std::string_view review_bridge_script() noexcept;
std::string_view markdown_render_script() noexcept;

}  // namespace server::preview::embedded
