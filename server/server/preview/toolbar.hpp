#pragma once

// What every preview page shares: the one query encoder of the preview pages,
// and the toolbar with its share countdown that heads a shared page.

#include "common/previews/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server::preview::toolbar {

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string url_encode_query(std::string_view text);
// Milliseconds until the share expires, zero once it has; none without a
// share expiry.
std::optional<std::uint64_t> remaining_millis(const common::previews::types::PreviewEntry& entry);
// `title` and `subtitle` are already escaped; `controls` is markup.
std::string toolbar_and_timer(std::string_view title, std::string_view subtitle, std::string_view controls,
                              std::optional<std::uint64_t> remaining, std::optional<std::string_view> nonce);
// The toolbar's rules, for the top of a page's style element.
std::string_view toolbar_stylesheet();

}  // namespace server::preview::toolbar
