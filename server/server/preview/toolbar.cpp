/*
 * Builds the bar shown above a preview: its markup, its stylesheet and, for a share that expires,
 * a countdown. The time left comes from remaining_millis and goes into toolbar_and_timer, which
 * writes the first reading on the server and leaves the rest to a small script. The markup relies
 * on the class names in the stylesheet, so a page needs both.
 */
#include "server/preview/toolbar.hpp"

#include "common/html.hpp"

#include <fmt/format.h>

namespace server::preview::toolbar {

namespace {

// Colours and the button radius come from custom properties such as --popover and --radius, which
// the surrounding page has to define. The "expired" class is added by the countdown script.
constexpr std::string_view kStylesheet = R"css(* { margin: 0; padding: 0; box-sizing: border-box; }
.toolbar { position: sticky; top: 0; z-index: 100; height: 44px; display: flex; align-items: center; gap: 10px; padding: 0 14px; background: var(--popover); border-bottom: 1px solid var(--border); font: 13px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: var(--popover-foreground); }
.mark { width: 22px; height: 22px; flex-shrink: 0; }
.title { font-weight: 600; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.subtitle { font-size: 12px; color: var(--muted-foreground); white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.badge { padding: 2px 8px; border-radius: 10px; font-size: 11px; color: var(--primary); background: color-mix(in oklab, var(--primary) 12%, transparent); flex-shrink: 0; }
.badge.expired { color: var(--destructive); background: color-mix(in oklab, var(--destructive) 12%, transparent); }
.spacer { flex: 1; }
.toolbar button { background: var(--background); color: var(--foreground); border: 1px solid var(--border); padding: 4px 12px; border-radius: calc(var(--radius) - 2px); font-size: 12px; cursor: pointer; }
.toolbar button:hover { background: var(--accent); color: var(--accent-foreground); }
.toolbar button:focus-visible { outline: 3px solid color-mix(in oklab, var(--ring) 35%, transparent); outline-offset: 1px; }
)css";

}  // namespace

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b&é" gives
// "a%20b%26%C3%A9". A space is never written as "+".
std::string url_encode_query(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (kept) out.push_back(ch);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Nothing means the share has no expiry and no timer is drawn; 0 means it has run out, and the
// timer is still drawn.
std::optional<std::uint64_t> remaining_millis(const common::previews::types::PreviewEntry& entry) {
  if (!entry.share_expires_at) return std::nullopt;
  const auto now = common::Clock::now();
  // This also keeps the difference below positive, as a negative count would turn into a huge
  // unsigned number.
  if (*entry.share_expires_at <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*entry.share_expires_at - now);
  return static_cast<std::uint64_t>(left.count());
}

// Title, subtitle and controls go into the markup as they are, so callers must pass them already
// escaped; only the nonce is escaped here.
std::string toolbar_and_timer(std::string_view title, std::string_view subtitle, std::string_view controls,
                              std::optional<std::uint64_t> remaining, std::optional<std::string_view> nonce) {
  std::string subtitle_markup;
  if (!subtitle.empty()) subtitle_markup = fmt::format("<span class=\"subtitle\">{}</span>", subtitle);
  std::string timer;
  if (remaining) {
    const std::uint64_t ms = *remaining;
    // For 125000 ms this gives 5 and the minutes below give 2, so the badge starts as "2:05".
    const auto seconds = static_cast<unsigned>((ms / 1000) % 60);
    const std::string nonce_attr = nonce ? fmt::format(" nonce=\"{}\"", common::escape_html(*nonce)) : std::string();
    // The script adds the milliseconds left to the browser's own clock, so a difference from the
    // server's clock does not shift the countdown. Its first tick comes after one second, when the
    // constant "timer" that tick clears is already set; until then the server's reading stands,
    // even "0:00". Doubled braces are fmt's escape for single ones.
    timer = fmt::format(
        "<span class=\"badge\" id=\"timer\">{}:{:02}</span>\n"
        "    <script{}>(() => {{\n"
        "      const expiry = Date.now() + {};\n"
        "      const badge = document.getElementById(\"timer\");\n"
        "      const tick = () => {{\n"
        "        const left = Math.max(0, expiry - Date.now());\n"
        "        if (left === 0) {{\n"
        "          badge.textContent = \"Expired\";\n"
        "          badge.classList.add(\"expired\");\n"
        "          clearInterval(timer);\n"
        "          return;\n"
        "        }}\n"
        "        const seconds = Math.floor((left % 60000) / 1000);\n"
        "        badge.textContent = Math.floor(left / 60000) + \":\" + (seconds < 10 ? \"0\" : \"\") + seconds;\n"
        "      }};\n"
        "      const timer = setInterval(tick, 1000);\n"
        "    }})();</script>",
        ms / 60000, seconds, nonce_attr, ms);
  }
  return fmt::format(
      "<div class=\"toolbar\">\n"
      "    <img class=\"mark\" src=\"/hm/brand/hollowmere-mark.svg\" alt=\"\">\n"
      "    <span class=\"title\">{}</span>\n"
      "    {}\n"
      "    {}\n"
      "    <span class=\"spacer\"></span>\n"
      "    {}\n"
      "  </div>",
      title, subtitle_markup, timer, controls);
}

std::string_view toolbar_stylesheet() { return kStylesheet; }

}  // namespace server::preview::toolbar
