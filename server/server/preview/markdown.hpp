#pragma once

// A file preview as a markdown page. The server renders nothing: the page
// carries the file's text as a JSON string in a data script element, and its
// scripts render it with marked, sanitise it with DOMPurify and tighten every
// element against the page's own lists.

#include "common/previews/types.hpp"
#include "common/result.hpp"
#include "server/http/refusal.hpp"
#include "server/http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace server::preview::markdown {

using common::previews::types::PreviewEntry;

// The whole file travels inside the page; beyond this it would not reach a
// browser in any useful form.
inline constexpr std::uintmax_t kMaxFileBytes = 32ull * 1024 * 1024;

// The page, or the http::Refusal to answer (as plain text) in its place.
using Rendered = common::Result<http::Response>;

// `shared`: for a share-link viewer (toolbar with the countdown, no review
// bridge, not framable); else for the owner app (framable by it).
boost::asio::awaitable<Rendered> render_md(PreviewEntry entry, bool shared);
boost::asio::awaitable<Rendered> render_md_page(PreviewEntry entry);

// A JSON string literal that can never close the script element it is in.
std::string json_for_html_script(std::string_view text);
http::Response markdown_response(std::string html, std::string_view nonce, bool shared);

}  // namespace server::preview::markdown
