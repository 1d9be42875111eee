#pragma once

// The static files of the preview pages under "/hm/preview/assets/": the two
// pinned libraries and the markdown style sheet (cached for a year, their
// versions are in their names), and the service's own theme and review
// bridge (revalidated on every use; their addresses carry the process id).

#include "server/http/request.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace server::preview::assets {

inline constexpr std::string_view kMarkedPath = "/hm/preview/assets/marked-15.0.12.min.js";
inline constexpr std::string_view kDompurifyPath = "/hm/preview/assets/dompurify-3.4.12.min.js";
inline constexpr std::string_view kThemePath = "/hm/preview/assets/theme-0.7.25.css";
inline constexpr std::string_view kReviewBridgePath = "/hm/preview/assets/review-bridge-0.7.25.js";
inline constexpr std::string_view kMarkdownStylePath = "/hm/preview/assets/github-markdown-light-5.9.0.css";

// "/hm/preview/assets/theme-0.7.25.css?v=<process id>".
std::string theme_stylesheet_href();
// "/hm/preview/assets/review-bridge-0.7.25.js?v=<process id>": the process id
// makes each run of the service a new address, so no browser keeps an older
// run's script.
std::string review_bridge_script_href();

// A library's answer: 200, cached for a year, same-origin only.
http::Response script_response(std::string_view text);
// The bridge as served: html2canvas-pro, the region picker and the bridge in
// one private scope that leaves the page's globals as they were.
std::string review_bridge_text();

// The answer of an asset route; none for a path that is not one.
std::optional<http::Response> asset_response(std::string_view path);

}  // namespace server::preview::assets
