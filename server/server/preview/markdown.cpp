/*
 * Turns a file preview into one HTML response: the file is read and checked through the blocking
 * helper, its text is escaped into a script element, and page and policy are put together around
 * it. A single nonce per render links the two, since the browser runs only scripts whose nonce
 * matches the header's. The shared flag decides both what the page contains and who may frame it.
 * A file that cannot be read becomes a refusal, not an exception.
 */
#include "server/preview/markdown.hpp"

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/escape.hpp"
#include "common/file_read.hpp"
#include "common/html.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"
#include "server/preview/assets.hpp"
#include "server/preview/embedded.hpp"
#include "server/preview/toolbar.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace server::preview::markdown {

namespace {

using http::Field;
using http::Status;

// Placed in the inline style element after the linked stylesheets, so that these rules win over
// linked ones of equal specificity. The text is passed to fmt as an argument, so its braces are
// not read as placeholders.
constexpr std::string_view kPageRules = R"css(
body { background: var(--background); color: var(--foreground); font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
.markdown-body { max-width: 880px; margin: 0 auto; padding: 32px 24px 64px; background: transparent; color: var(--foreground); }
@media (max-width: 767px) { .markdown-body { padding: 16px; } }
.markdown-body a { color: var(--primary); }
.markdown-body h1, .markdown-body h2 { border-bottom-color: var(--border); }
.markdown-body hr { background-color: var(--border); }
.markdown-body blockquote { border-left-color: var(--border); color: var(--muted-foreground); }
.markdown-body table th, .markdown-body table td { border-color: var(--border); }
.markdown-body pre { background: var(--muted); border-radius: calc(var(--radius) - 4px); padding: 16px; overflow-x: auto; }
.markdown-body code { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace; font-size: 85%; }
.markdown-body table { border-collapse: collapse; width: 100%; }
.markdown-body table th, .markdown-body table td { padding: 6px 13px; }
.markdown-body table tr:nth-child(2n) { background: var(--muted); }
)css";

common::Failure read_failure(std::string text) { return common::failure(common::Error(std::move(text))); }

// The file's text; a failure's message says why it cannot be shown. Read
// afresh each time, and without following a link: the path was checked at
// registration, and a checkout that turns the file or a folder on its path
// into a link to elsewhere must not show what lies there.
common::Result<std::string> read_text(const std::filesystem::path& path) {
  std::string text;
  try {
    text = common::file_read::read_without_links(path, kMaxFileBytes);
  } catch (const common::OsError& e) {
    // Only an operating system error is turned into a result here; any other exception leaves this
    // function and is caught in render_md.
    return read_failure(std::strerror(e.code()));
  }
  // A text of exactly 33554432 bytes still passes this test.
  if (text.size() > kMaxFileBytes) return read_failure("file is larger than 32 MiB");
  if (!common::unicode::is_valid_utf8(text)) return read_failure("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

// Adds the surrounding quotes itself, so the escaper has to append just the inside of the literal.
std::string json_for_html_script(std::string_view text) {
  std::string out = "\"";
  common::escape::html_script_json_into(out, text);
  out += "\"";
  return out;
}

// The nonce must be the one already written into the html's script tags; with another, the browser
// would run none of them.
http::Response markdown_response(std::string html, std::string_view nonce, bool shared) {
  http::Response response(Status::ok, 11);
  response.set(Field::content_type, "text/html; charset=utf-8");
  response.set("Content-Security-Policy",
               fmt::format("default-src 'none'; script-src 'nonce-{}'; script-src-attr 'none'; style-src 'self' "
                           "'unsafe-inline'; img-src 'self' https:; base-uri 'none'; form-action 'none'; "
                           "frame-ancestors {}",
                           nonce, shared ? "'none'" : "'self'"));
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(html);
  return response;
}

// The entry is taken by value because the coroutine suspends during the read and uses the title
// and expiry afterwards.
boost::asio::awaitable<Rendered> render_md(PreviewEntry entry, bool shared) {
  if (std::holds_alternative<common::previews::types::ServerPreview>(entry.kind))
    co_return http::refuse(Status::bad_request, "This preview serves a server, not a file.");
  common::Result<std::string> read = read_failure("background task failed");
  try {
    // The work holds its own copy of the path rather than a reference into the entry.
    auto work = [path = entry.path] { return read_text(path); };
    read = co_await common::blocking::run(work);
  } catch (const std::exception&) {
    // Keeps the original exception as the cause, while the message shown to the browser stays
    // general.
    read = common::failure(common::Error("background task failed", std::current_exception()));
  }
  if (!read)
    co_return http::refuse(Status::internal_server_error, "Failed to read file: " + read.error().message(),
                           read.error_ptr());

  const std::string title = common::escape_html(entry.title);
  // Drawn anew for each render, so a nonce seen in one page is of no use in the next.
  const std::string nonce = common::random::uuid_v4_hex();
  const std::string source = json_for_html_script(*read);
  const std::string bar =
      shared ? toolbar::toolbar_and_timer(title, "", "", toolbar::remaining_millis(entry), nonce) : std::string();
  const std::string bridge =
      shared ? std::string()
             : fmt::format("<script nonce=\"{}\" src=\"{}\"></script>", nonce, assets::review_bridge_script_href());
  // Classic scripts run in document order: the source element and both libraries must precede the
  // render script that uses them, and the bridge comes last. Arguments fill the placeholders by
  // position, so a change to one list needs the same change in the other.
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
      "  <meta charset=\"utf-8\">\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "  <title>{}</title>\n"
      "  <link rel=\"stylesheet\" href=\"{}\">\n"
      "  <link rel=\"stylesheet\" href=\"{}\">\n"
      "  <style>{}{}</style>\n"
      "</head>\n<body>\n"
      "  {}\n"
      "  <article class=\"markdown-body\" id=\"content\"></article>\n"
      "  <script nonce=\"{}\" id=\"markdown-source\" type=\"application/json\">{}</script>\n"
      "  <script nonce=\"{}\" src=\"{}\"></script>\n"
      "  <script nonce=\"{}\" src=\"{}\"></script>\n"
      "  <script nonce=\"{}\">{}</script>\n"
      "  {}\n"
      "</body>\n</html>\n",
      title, assets::theme_stylesheet_href(), assets::kMarkdownStylePath, toolbar::toolbar_stylesheet(), kPageRules,
      bar, nonce, source, nonce, assets::kDompurifyPath, nonce, assets::kMarkedPath, nonce,
      embedded::markdown_render_script(), bridge);
  co_return markdown_response(std::move(page), nonce, shared);
}

boost::asio::awaitable<Rendered> render_md_page(PreviewEntry entry) {
  Rendered rendered = co_await render_md(std::move(entry), true);
  co_return rendered;
}

}  // namespace server::preview::markdown
