/*
 * Serves the preview pages for owners and for holders of a share, and maps mounted routes to their
 * handlers. Owner routes look up the slug and check ownership before anything is shown; share
 * routes look up the link and then ask for a grant, which the code form hands out as a cookie.
 * File previews are rendered as markdown, while server previews go through the proxy or are loaded
 * from their local origin. The page, bootstrap, content and share answers leave through no_store,
 * so browsers keep no copy of what depends on a cookie or an expiry.
 */
#include "server/preview/handlers.hpp"

#include "common/blocking.hpp"
#include "common/previews.hpp"
#include "server/http/query.hpp"
#include "server/preview/access.hpp"
#include "server/preview/assets.hpp"
#include "server/preview/bootstrap.hpp"
#include "server/preview/chat.hpp"
#include "server/preview/iframe.hpp"
#include "server/preview/markdown.hpp"
#include "server/preview/server_proxy.hpp"
#include "server/web_server/auth.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace server::preview {

namespace {

using common::previews::types::PreviewEntry;
using common::previews::types::ServerPreview;
using http::Status;

bool is_server(const PreviewEntry& entry) { return std::holds_alternative<ServerPreview>(entry.kind); }

// Either html is set, or error says why it is not. An empty file is a success with an empty
// string.
struct PageRead {
  std::optional<std::string> html;
  std::string error;
};

// Reads the whole file with blocking calls, so coroutines must run it through
// common::blocking::run.
PageRead read_page(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, std::strerror(errno)};
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {std::nullopt, std::strerror(errno)};
  return {std::move(html), {}};
}

// None for a request from another machine, where a local origin would point at the visitor's own
// computer. The frame addresses then fall back to the service's content route.
std::optional<std::string> loopback_host(const http::Request& request) {
  if (!web_server::auth::request_is_loopback(request)) return std::nullopt;
  return server_proxy::preview_server_host(request.headers());
}

// The gate's form: exactly one "code"; anything else reads as no code.
std::string submitted_code(const http::Request& request) {
  auto type = request.header(http::Field::content_type);
  if (!type) return {};
  std::string_view media = *type;
  // Parameters are cut off and case is ignored: "Application/X-WWW-Form-Urlencoded; charset=utf-8"
  // is accepted.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  std::string lowered(media);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered != "application/x-www-form-urlencoded") return {};
  auto values = http::query::read(request.message.body(), {"code"});
  if (!values.ok()) return {};
  auto code = values->find("code");
  if (code == values->end()) return {};
  std::string_view text = code->second;
  // Blanks are trimmed at both ends only: " 12 34\r\n" becomes "12 34".
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

boost::asio::awaitable<http::Reply> owner_preview_handler(web_server::SharedAppState state, http::Request& request) {
  const bool loopback = web_server::auth::request_is_loopback(request);
  const std::string slug(request.param("slug"));
  auto entry = common::previews::lookup_owner(slug);
  const bool owner = access::owner_access_allowed(request);
  // Only an owner learns that a slug is unknown; others are sent to pairing either way. Past the
  // next line the entry exists and the caller is the owner.
  if (!entry && owner) co_return access::no_store(access::preview_not_found());
  if (!owner) co_return access::no_store(access::owner_pairing_redirect(request, "/preview/u/" + slug));
  // The address the window or the tray gave the browser: the token becomes
  // the owner cookie, which the page's frame and chat need, and leaves the
  // address before anything the page loads could see it as its referrer.
  if (auto token = access::owner_token_in_query(request)) {
    const std::string path = request.path.empty() ? "/hm/preview/u/" + slug : request.path;
    http::Response response = http::empty(Status::found);
    // Other parameters survive: of "token=abc&x=1" the "x=1" stays in the address.
    response.set(http::Field::location, access::without_token_parameter(path, request.query));
    // insert adds one header for each cookie; set would replace the one before and leave just the
    // last.
    for (const auto& cookie : web_server::auth::owner_cookie_headers(*token))
      response.insert(http::Field::set_cookie, cookie);
    co_return access::no_store(std::move(response));
  }
  auto snapshots = common::previews::list_snapshots();
  // The path is captured by value, so the work does not reach into the state while it runs
  // elsewhere.
  auto work = [path = state->web_dist / "index.html"] { return read_page(path); };
  PageRead page = co_await common::blocking::run(work);
  http::Response response =
      page.html ? iframe::render_owner_app(std::move(*page.html), snapshots, loopback_host(request))
                : http::text(Status::internal_server_error, "Failed to load Preview app: " + page.error);
  // Applied after the answer is chosen, so a loopback browser loses the stale cookies even when
  // the page failed to load.
  if (loopback) access::clear_local_preview_cookies(response);
  co_return access::no_store(std::move(response));
}

boost::asio::awaitable<http::Reply> owner_preview_bootstrap_handler(http::Request& request) {
  // A bare 401 instead of the pairing redirect, since the caller expects JSON and would otherwise
  // be led to a page.
  if (!access::owner_access_allowed(request)) co_return access::no_store(http::empty(Status::unauthorized));
  const std::string slug(request.param("slug"));
  if (!common::previews::lookup_owner(slug)) co_return access::no_store(access::preview_not_found());
  // The variable has the namespace's name; a name before "::" is looked up among namespaces and
  // types only, so both uses work.
  const auto bootstrap =
      bootstrap::owner_preview_bootstrap(slug, common::previews::list_snapshots(), loopback_host(request));
  co_return access::no_store(http::json(Status::ok, bootstrap::to_json(bootstrap)));
}

boost::asio::awaitable<http::Reply> owner_preview_content_handler(http::Request& request) {
  const std::string slug(request.param("slug"));
  auto entry = common::previews::lookup_owner(slug);
  const bool owner = access::owner_access_allowed(request);
  if (!entry && owner) co_return access::no_store(access::preview_not_found());
  // Sends the visitor back to the preview's page, not to this content address, so pairing does not
  // end on the bare frame content.
  if (!owner) co_return access::no_store(access::owner_pairing_redirect_to("/hm/preview/u/" + slug));
  // The entry holds a value here: the two returns above cover a missing preview and a caller who
  // is not the owner.
  if (is_server(*entry)) {
    if (!web_server::auth::request_is_loopback(request))
      co_return access::no_store(server_proxy::owner_server_content_response(slug, request));
    co_return access::no_store(
        http::text(Status::bad_request, "Live server previews load directly from their local origin."));
  }
  markdown::Rendered rendered = co_await markdown::render_md(std::move(*entry), false);
  if (!rendered) co_return access::no_store(http::response_of(rendered.error()));
  co_return access::no_store(std::move(*rendered));
}

// An owner sees a shared file preview without a code. A shared server preview needs a grant even
// from the owner, because the proxied answer is built from that grant.
boost::asio::awaitable<http::Reply> share_preview_handler(http::Request& request) {
  const std::string share_id(request.param("share_id"));
  auto entry = common::previews::lookup_share_link(share_id);
  if (!entry) co_return access::no_store(access::preview_not_found());
  std::optional<PreviewEntry> shown;
  if (access::owner_access_allowed(request) && !is_server(*entry)) {
    shown = *entry;
  } else {
    auto grant = access::extract_cookie(request, access::share_cookie_name(share_id));
    if (!grant) co_return access::no_store(access::render_access_gate(*entry, access::NoGateError{}));
    auto granted = common::previews::authorize_share_grant(share_id, *grant);
    if (!granted) {
      // The cookie held a grant that is no longer accepted. The gate is shown as on a first visit,
      // and the cookie is removed so the browser stops sending it.
      http::Response gate = access::render_access_gate(*entry, access::NoGateError{});
      gate.set(http::Field::set_cookie, access::clear_share_cookie(share_id));
      co_return access::no_store(std::move(gate));
    }
    if (is_server(*granted))
      co_return access::no_store(server_proxy::share_server_content_response(share_id, *grant, *granted));
    // From here on the entry is the one the grant was accepted for, not the one from the first
    // lookup.
    shown = std::move(*granted);
  }
  markdown::Rendered rendered = co_await markdown::render_md_page(std::move(*shown));
  if (!rendered) co_return access::no_store(http::response_of(rendered.error()));
  co_return access::no_store(std::move(*rendered));
}

// A body that is not a proper form gives an empty code, which goes through the same check as a
// typed one.
boost::asio::awaitable<http::Reply> verify_share_code_handler(http::Request& request) {
  const std::string share_id(request.param("share_id"));
  const std::string code = submitted_code(request);
  auto checked = common::previews::verify_share_code(share_id, code);
  if (auto* access_given = std::get_if<common::previews::types::ShareAccess>(&checked)) {
    // 303 makes the browser follow with a GET, which carries the new cookie, and a reload does not
    // send the code again.
    http::Response response = http::empty(Status::see_other);
    response.set(http::Field::location, "/hm/preview/s/" + share_id);
    response.set(http::Field::set_cookie,
                 access::share_grant_cookie(share_id, access_given->grant, access_given->entry));
    co_return access::no_store(std::move(response));
  }
  const auto& rejection = std::get<common::previews::types::ShareCodeRejection>(checked);
  if (std::holds_alternative<common::previews::types::ShareNotFound>(rejection))
    co_return access::no_store(access::preview_not_found());
  // The rejection carries no entry, but the gate needs one. The share may also have ended since
  // the check, and then the answer is not found.
  auto entry = common::previews::lookup_share_link(share_id);
  if (!entry) co_return access::no_store(access::preview_not_found());
  if (const auto* wait = std::get_if<common::previews::types::TooManyAttempts>(&rejection)) {
    // The same wait goes into the page and the header: 30 seconds left gives a gate for 30 and a
    // Retry-After of 30.
    http::Response gate = access::render_access_gate(*entry, access::TooManyAttempts{wait->retry_after_secs});
    co_return access::no_store(access::with_retry_after(std::move(gate), wait->retry_after_secs));
  }
  // The remaining rejections are shown as a wrong code.
  co_return access::no_store(access::render_access_gate(*entry, access::IncorrectCode{}));
}

// Compares the route's pattern, with its placeholders, not a request's address. None means that
// this module has no handler for the route.
std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state) {
  const std::string_view path = route.path;
  if (path.starts_with("/hm/preview/assets/")) {
    auto answer = assets::asset_response(path);
    if (!answer) return std::nullopt;
    // The answer is built once, when the route is mounted, and serves every request. The lambda is
    // not mutable, so the stored response cannot be moved away by the first one.
    return [response = std::move(*answer)](http::Request&) { return http::ready(response); };
  }
  if (path == "/hm/preview/u/{slug}")
    return [state](http::Request& request) { return owner_preview_handler(state, request); };
  if (path == "/hm/preview/u/{slug}/bootstrap") return http::Handler(owner_preview_bootstrap_handler);
  if (path == "/hm/preview/u/{slug}/content") return http::Handler(owner_preview_content_handler);
  // Both are required, since the chat dereferences threads while admitting a socket and
  // web_channels during the session.
  if (path == "/hm/preview/u/{slug}/chat" && state->web_channels && state->threads)
    return chat::owner_preview_chat_handler(state);
  if (path == "/hm/preview/s/{share_id}") {
    // One address, two uses: GET shows the share or its gate, POST checks the code. Other methods
    // fall through to none.
    if (route.method == http::Verb::get) return http::Handler(share_preview_handler);
    if (route.method == http::Verb::post) return http::Handler(verify_share_code_handler);
  }
  return std::nullopt;
}

}  // namespace server::preview
