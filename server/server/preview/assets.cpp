/*
 * Answers the fixed asset addresses of the preview pages. A path is compared whole with each known
 * address, and the match picks the embedded text, its type, how long a browser may keep it and
 * which origins may load it. An unknown path gives no answer, which leaves the refusal to the
 * caller. The bridge is the one text assembled here, from three embedded scripts inside a wrapper
 * function.
 */
#include "server/preview/assets.hpp"

#include "server/preview/embedded.hpp"

#include <unistd.h>

namespace server::preview::assets {

namespace {

using http::Field;

// 365 * 24 * 3600 = 31536000 seconds. With "immutable" a browser does not ask again, so changed
// text needs a new file name to be seen.
constexpr std::string_view kYear = "public, max-age=31536000, immutable";

http::Response asset(std::string_view type, std::string_view cache, std::string_view text) {
  http::Response response(http::Status::ok, 11);
  response.set(Field::content_type, type);
  response.set(Field::cache_control, cache);
  response.body() = std::string(text);
  return response;
}

void same_origin(http::Response& response) {
  response.set("Cross-Origin-Resource-Policy", "same-origin");
  response.set("X-Content-Type-Options", "nosniff");
}

}  // namespace

// For process 4321 the address ends in "?v=4321". asset_response compares paths without a query,
// so the suffix must be gone before a path reaches it.
std::string theme_stylesheet_href() { return std::string(kThemePath) + "?v=" + std::to_string(::getpid()); }

std::string review_bridge_script_href() { return std::string(kReviewBridgePath) + "?v=" + std::to_string(::getpid()); }

http::Response script_response(std::string_view text) {
  http::Response response = asset("text/javascript; charset=utf-8", kYear, text);
  same_origin(response);
  return response;
}

// The order of the pieces matters: the page's html2canvas is saved before the library runs, and
// the picker and the bridge come last, inside the scope that holds hmPreviewHtml2canvas.
std::string review_bridge_text() {
  std::string out;
  // The library registers itself as a module into these locals instead of
  // the page's globals; the page's own html2canvas, if any, is put back.
  out +=
      "(function () {\n"
      "var hmPreviewHadHtml2canvas = Object.prototype.hasOwnProperty.call(window, \"html2canvas\");\n"
      "var hmPreviewSavedHtml2canvas = window.html2canvas;\n"
      "var module = { exports: {} };\n"
      "var exports = module.exports;\n";
  out += embedded::html2canvas_script();
  // The flag tells a page without the property from one that holds undefined there: the first gets
  // it deleted, the second gets its value back.
  out +=
      "\nvar hmPreviewHtml2canvas = (module.exports && (module.exports.default || module.exports.html2canvas)) || "
      "(exports.default || exports.html2canvas);\n"
      "if (hmPreviewHadHtml2canvas) { window.html2canvas = hmPreviewSavedHtml2canvas; } else { delete "
      "window.html2canvas; }\n";
  out += embedded::region_picker_script();
  out += "\n";
  out += embedded::review_bridge_script();
  // The newline in front keeps a line comment at the end of the bridge script from swallowing the
  // closing bracket.
  out += "\n})();\n";
  return out;
}

std::optional<http::Response> asset_response(std::string_view path) {
  if (path == kMarkedPath) return script_response(embedded::marked_script());
  if (path == kDompurifyPath) return script_response(embedded::dompurify_script());
  if (path == kMarkdownStylePath) {
    http::Response response = asset("text/css; charset=utf-8", kYear, embedded::markdown_stylesheet());
    same_origin(response);
    return response;
  }
  if (path == kThemePath) {
    http::Response response = asset("text/css; charset=utf-8", "no-cache", embedded::theme_stylesheet());
    same_origin(response);
    return response;
  }
  if (path == kReviewBridgePath) {
    // Development servers of other origins load it too.
    static const std::string bridge = review_bridge_text();
    http::Response response = asset("text/javascript; charset=utf-8", "no-cache", bridge);
    response.set(Field::access_control_allow_origin, "*");
    response.set("Cross-Origin-Resource-Policy", "cross-origin");
    response.set("X-Content-Type-Options", "nosniff");
    return response;
  }
  return std::nullopt;
}

}  // namespace server::preview::assets
