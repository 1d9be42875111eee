/*
 * Decides whether a request comes from the owner of a preview and builds the cookies, redirects
 * and code page used to let others in. The owner is recognized by the service token, read from a
 * cookie or from the request itself, and can be sent to the pairing page with the wanted address
 * attached. For a share, render_access_gate draws the form for the six-digit code, and a grant
 * cookie limited to that share's path and remaining life carries the result. The functions keep no
 * state of their own: what they need comes from the request, its AuthState and the PreviewEntry.
 */
#include "server/preview/access.hpp"

#include "common/html.hpp"
#include "common/random.hpp"
#include "server/preview/assets.hpp"
#include "server/preview/toolbar.hpp"
#include "server/web_server/auth.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace server::preview::access {

namespace {

using http::Field;
using http::Status;

// Accepts a tab and the bytes 0x20 to 0x7e. One byte outside that range, such as 0xC3 from UTF-8
// text, makes extract_cookie skip the whole header field, though other Cookie fields are still
// searched.
bool cookie_bytes(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Used both for setting and for clearing the grant cookie. A browser replaces or deletes a cookie
// only when name and path match, so the two must not drift apart.
std::string share_path(std::string_view share_id) { return "/hm/preview/s/" + std::string(share_id); }

// The real input lies invisibly on top of the six slots, so typing, pasting and one-time-code
// autofill reach an ordinary field while the slots merely show the digits. The text is passed to
// fmt::format as an argument, so its braces need no doubling.
constexpr std::string_view kGateStyle = R"css(
body { min-height: 100vh; display: flex; align-items: center; justify-content: center; margin: 0; background: var(--background); color: var(--foreground); font: 14px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
main { width: 100%; max-width: 448px; padding: 32px 24px; }
.card { background: var(--card); border: 1px solid var(--border); border-radius: var(--radius); padding: 28px 24px; }
header { text-align: center; margin-bottom: 24px; }
header img { width: 40px; height: 40px; }
h1 { font-size: 20px; font-weight: 600; margin: 12px 0 6px; }
.hint { color: var(--muted-foreground); margin: 0; }
.otp { position: relative; }
.otp input { position: absolute; inset: 0; width: 100%; height: 100%; opacity: 0; border: 0; font-size: 16px; }
.slots { display: grid; grid-template-columns: repeat(6, 1fr); gap: 8px; }
.slot { height: 52px; display: flex; align-items: center; justify-content: center; border: 1px solid var(--input); border-radius: calc(var(--radius) - 2px); background: var(--background); font: 600 24px ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
.slot.active { border-color: var(--ring); box-shadow: 0 0 0 3px color-mix(in oklab, var(--ring) 35%, transparent); }
.otp.invalid .slot { border-color: var(--destructive); }
.error { min-height: 20px; margin: 10px 0; color: var(--destructive); font-size: 13px; }
button { width: 100%; height: 40px; border: 0; border-radius: calc(var(--radius) - 2px); background: var(--primary); color: var(--primary-foreground); font-weight: 600; font-size: 14px; cursor: pointer; }
button:disabled { opacity: 0.5; cursor: not-allowed; }
.expiry { margin-top: 16px; text-align: center; color: var(--muted-foreground); font-size: 12px; }
@media (max-width: 480px) { main { padding: 16px 12px; } .card { padding: 20px 14px; } .slots { gap: 6px; } .slot { font-size: 21px; height: 46px; } }
)css";

// Keeps the box to six digits, enables the button while the code can still
// be used and counts the code's life down.
constexpr std::string_view kGateScript = R"js(
(() => {
  const length = 6;
  const input = document.getElementById("access-code");
  const button = document.getElementById("submit");
  const expiryText = document.getElementById("expiry");
  const slots = Array.from(document.querySelectorAll(".slot"));
  const expiry = Date.now() + REMAINING;
  const expired = () => Date.now() >= expiry;
  const render = () => {
    const digits = input.value.replace(/\D/g, "").slice(0, length);
    if (digits !== input.value) input.value = digits;
    const focused = document.activeElement === input;
    slots.forEach((slot, index) => {
      slot.textContent = digits[index] || "";
      slot.classList.toggle("filled", index < digits.length);
      slot.classList.toggle("active", focused && index === Math.min(digits.length, length - 1));
    });
    button.disabled = digits.length !== length || expired();
  };
  const tick = () => {
    const left = Math.max(0, expiry - Date.now());
    if (left > 0) {
      const seconds = Math.floor((left % 60000) / 1000);
      expiryText.textContent = "Access code expires in " + Math.floor(left / 60000) + ":" + (seconds < 10 ? "0" : "") + seconds;
    } else {
      expiryText.textContent = "This access code has expired.";
      input.disabled = true;
      button.disabled = true;
    }
    render();
  };
  for (const name of ["input", "focus", "blur"]) input.addEventListener(name, render);
  tick();
  setInterval(tick, 1000);
})();
)js";

}  // namespace

// The first cookie with the name wins, and only the first "=" splits a piece: "a=1; b=x=y" gives
// "x=y" for "b". A cookie with an empty value returns an empty string, not nullopt, and pieces
// without "=" are passed over.
std::optional<std::string> extract_cookie(const http::Request& request, std::string_view name) {
  for (const auto& field : request.headers()) {
    if (field.name() != Field::cookie) continue;
    const std::string_view value(field.value().data(), field.value().size());
    if (!cookie_bytes(value)) continue;
    std::string_view rest = value;
    for (;;) {
      const auto semi = rest.find(';');
      const std::string_view piece = trim(rest.substr(0, semi));
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos && trim(piece.substr(0, eq)) == name)
        return std::string(trim(piece.substr(eq + 1)));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

bool owner_access_allowed(const http::Request& request) {
  // Loopback alone proves nothing: every account on this machine has it.
  const auto* auth = request.extension<web_server::auth::AuthState>();
  // Without an AuthState or a configured token nobody counts as the owner, so a missing setup
  // refuses access.
  if (!auth || !auth->token) return false;
  // A cookie that does not match is not final. The token presented in the request is tried next,
  // so a stale cookie does not lock out an owner who brings the right token.
  if (auto cookie = extract_cookie(request, web_server::auth::kOwnerCookie); cookie && auth->token->matches(*cookie))
    return true;
  auto presented = web_server::auth::extract_token(request);
  return presented && auth->token->matches(*presented);
}

std::optional<std::string> owner_token_in_query(const http::Request& request) {
  // With a bearer header present, the token found by extract_token need not come from the query,
  // so nothing is reported. Otherwise the token is returned only if it matches, and a wrong one
  // looks the same as none.
  if (web_server::auth::extract_bearer_token(request.headers())) return std::nullopt;
  const auto* auth = request.extension<web_server::auth::AuthState>();
  auto presented = web_server::auth::extract_token(request);
  if (!auth || !auth->token || !presented || !auth->token->matches(*presented)) return std::nullopt;
  return presented;
}

// Rebuilds the address without the token and keeps the other parameters in order. The path "/p"
// with "a=1&token=x&&b=2" becomes "/p?a=1&b=2", since empty parts are dropped too. "tokens=1"
// stays because the test includes the "=". If nothing is left, the "?" goes as well.
std::string without_token_parameter(std::string_view path, const std::optional<std::string>& query) {
  std::string kept;
  std::string_view rest = query ? std::string_view(*query) : std::string_view();
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    if (!part.starts_with("token=") && !part.empty()) {
      if (!kept.empty()) kept += '&';
      kept += part;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return kept.empty() ? std::string(path) : std::string(path) + "?" + kept;
}

// Sends the browser to pairing with the requested address, query included, as the place to return
// to. The fallback is used when the request has neither path nor query.
http::Response owner_pairing_redirect(const http::Request& request, std::string_view fallback) {
  std::string asked = request.path;
  if (request.query) asked += "?" + *request.query;
  // The handler's view has no "/hm"; the router here keeps it on the path.
  if (asked.empty()) asked = "/hm" + std::string(fallback);
  return owner_pairing_redirect_to(asked);
}

http::Response owner_pairing_redirect_to(std::string_view next) {
  http::Response response = http::empty(Status::found);
  // The address is encoded so that a "?" or "&" inside it stays part of `next` instead of starting
  // another parameter of the pairing page.
  response.set(Field::location, "/hm/?next=" + toolbar::url_encode_query(next));
  return response;
}

void clear_local_preview_cookies(http::Response& response) {
  // insert adds a second Set-Cookie field, where set would replace the first and leave one of the
  // two cookies in place. Max-Age=0 tells the browser to delete them.
  response.insert(Field::set_cookie, "hm_preview=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  response.insert(Field::set_cookie, "hm_preview_server=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax");
}

http::Response no_store(http::Response response) {
  response.set(Field::cache_control, "no-store");
  return response;
}

http::Response preview_not_found() { return http::text(Status::not_found, std::string(kNotFoundText)); }

// The share's id is part of the name, so one browser can hold grants for several shares at once.
std::string share_cookie_name(std::string_view share_id) { return "hm_preview_share_" + std::string(share_id); }

// Whole seconds, rounded down: 90500 ms gives 90. The lower bound matters because 400 ms would
// round to 0, and Max-Age=0 deletes a cookie instead of setting it. An entry without a remaining
// time also gets 1.
std::uint64_t share_max_age(const PreviewEntry& entry) {
  const auto left = toolbar::remaining_millis(entry).value_or(0) / 1000;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(left));
}

// The path keeps the grant from being sent to other shares, and HttpOnly keeps it away from
// scripts on the previewed page. Its life follows the entry's, so the browser drops it at about
// the time the preview ends.
std::string share_grant_cookie(std::string_view share_id, std::string_view grant, const PreviewEntry& entry) {
  return fmt::format("{}={}; Path={}; Max-Age={}; Secure; HttpOnly; SameSite=Lax", share_cookie_name(share_id), grant,
                     share_path(share_id), share_max_age(entry));
}

std::string clear_share_cookie(std::string_view share_id) {
  return fmt::format("{}=; Path={}; Max-Age=0; Secure; HttpOnly; SameSite=Lax", share_cookie_name(share_id),
                     share_path(share_id));
}

// The error chooses status and text together: a wrong code gives 401, too many attempts 429 with
// the wait in seconds, and no error 200 with an empty message. The Retry-After header is not set
// here but by with_retry_after.
http::Response render_access_gate(const PreviewEntry& entry, const GateError& error) {
  // Generated anew for each page. The same value must appear in the script tag and in the
  // Content-Security-Policy, or the browser refuses to run the script.
  const std::string nonce = common::random::uuid_v4_hex();
  // The page receives the time left, not a deadline, so the countdown does not depend on the
  // visitor's clock agreeing with the server's. With 125000 ms left it shows "2:05".
  const auto remaining = static_cast<std::uint64_t>(toolbar::remaining_millis(entry).value_or(0));
  Status status = Status::ok;
  std::string invalid_class;
  std::string invalid = "false";
  std::string message;
  if (std::holds_alternative<IncorrectCode>(error)) {
    status = Status::unauthorized;
    message = "That access code is incorrect. Check the shared message and try again.";
  } else if (const auto* wait = std::get_if<TooManyAttempts>(&error)) {
    status = Status::too_many_requests;
    message = fmt::format("Too many attempts. Try again in {} seconds.", wait->retry_after_secs);
  }
  if (status != Status::ok) {
    invalid_class = " invalid";
    invalid = "true";
  }
  std::string slots;
  // The number of slots is tied to the six columns in the style, `length` in the script and the
  // input's pattern. Change them together.
  for (int i = 0; i < 6; ++i) slots += "<span class=\"slot\"></span>";
  std::string script(kGateScript);
  // The 9 is the length of the word REMAINING. That word must stay in kGateScript, because find
  // would otherwise return npos and replace would throw.
  script.replace(script.find("REMAINING"), 9, std::to_string(remaining));
  // The placeholders are filled in order, so the arguments at the end must follow the markup.
  // "{{6}}" comes out as "{6}" in the pattern. The form has no action and posts back to the page's
  // own address, and the button starts enabled, so the form can be sent without the script.
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
      "  <meta charset=\"utf-8\">\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "  <title>Hollowmere Preview</title>\n"
      "  <link rel=\"stylesheet\" href=\"{}\">\n"
      "  <style>{}</style>\n"
      "</head>\n<body>\n"
      "  <main>\n    <div class=\"card\">\n"
      "      <header>\n"
      "        <img src=\"/hm/brand/hollowmere-mark.svg\" alt=\"\" width=\"40\" height=\"40\">\n"
      "        <h1>Enter access code</h1>\n"
      "        <p class=\"hint\">Use the 6-digit code shared by the owner.</p>\n"
      "      </header>\n"
      "      <form method=\"post\">\n"
      "        <div class=\"otp{}\">\n"
      "          <div class=\"slots\" aria-hidden=\"true\">{}</div>\n"
      "          <input id=\"access-code\" name=\"code\" type=\"text\" inputmode=\"numeric\" pattern=\"[0-9]{{6}}\" "
      "autocomplete=\"one-time-code\" enterkeyhint=\"go\" aria-label=\"6-digit access code\" aria-invalid=\"{}\" "
      "aria-describedby=\"access-error expiry\" autofocus required>\n"
      "        </div>\n"
      "        <p class=\"error\" id=\"access-error\" role=\"alert\">{}</p>\n"
      "        <button type=\"submit\" id=\"submit\">Open preview</button>\n"
      "      </form>\n"
      "      <p class=\"expiry\" id=\"expiry\"></p>\n"
      "    </div>\n  </main>\n"
      "  <script nonce=\"{}\">{}</script>\n"
      "</body>\n</html>\n",
      assets::theme_stylesheet_href(), kGateStyle, invalid_class, slots, invalid, common::escape_html(message), nonce,
      script);
  http::Response response(status, 11);
  response.set(Field::content_type, "text/html; charset=utf-8");
  // Everything is forbidden first, then opened for what the page uses: the script with the nonce,
  // the theme stylesheet and the inline style, the image, and the form's own post. frame-ancestors
  // 'none' stops other pages from embedding the code form.
  response.set(
      "Content-Security-Policy",
      fmt::format("default-src 'none'; script-src 'nonce-{}'; script-src-attr 'none'; style-src 'self' "
                  "'unsafe-inline'; img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'",
                  nonce));
  // The page's address contains the share's id, and this keeps it out of the Referer header of
  // requests the page makes.
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(page);
  return response;
}

http::Response with_retry_after(http::Response response, std::uint64_t seconds) {
  response.set(Field::retry_after, std::to_string(seconds));
  return response;
}

}  // namespace server::preview::access
