#pragma once

// Masks secret values in text a script printed before the text goes into an
// error, a report or the log.

#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::dadudari {

inline constexpr std::string_view kRedactMask = "***";

// Every value that follows one of `keys` (ASCII case ignored; the key on a
// word boundary, "_" before it counting as one, so NPM_TOKEN= is masked; then
// ":", "=" or white space) and every value after "Bearer" becomes "***".
// Quoted values keep their quote marks.
std::string redact(std::string_view text, const std::vector<std::string>& keys);

// redact(), then cut to at most `limit` characters (never inside one).
std::string redact_and_cut(std::string_view text, const std::vector<std::string>& keys, std::size_t limit);

}  // namespace hollowmere_desktop::dadudari
