#pragma once

// File names and media types of chat attachments: the names uploads are
// stored under, the names and types downloads are answered with, and which
// types an upload may have. Pure functions of their text.

#include <optional>
#include <string>
#include <string_view>

namespace server::uploads {

// The longest stored name in UTF-8 bytes: what one path component may hold.
inline constexpr std::size_t kMaxNameBytes = 255;

// The last path component, trimmed of white space and of leading and
// trailing dots, at most 160 characters and kMaxNameBytes bytes (both cut
// before the extension), with control characters, "/", ":" and "\" as "_";
// "attachment" when nothing is left.
std::string safe_file_name(std::string_view name);
// For the quoted "filename" parameter: ASCII letters, digits, "-", "." and
// "_" kept, any other character one "_"; "download" when empty.
std::string ascii_file_name(std::string_view name);
// %XX decoded, "+" kept; the text unchanged when the result is not UTF-8.
std::string percent_decode(std::string_view text);
// Every byte but the unreserved ones and "/" as %XX, so that percent_decode
// gives the path back.
std::string percent_encode_path(std::string_view path);
// The safe name of the URI's last non-empty segment (before "?" or "#",
// decoded), "download" when there is none.
std::string file_name_from_uri(std::string_view uri);

// The bare type before any ";", trimmed and lower-cased.
std::string normalized_mime(std::string_view type);
bool is_generic_upload_mime(std::string_view type);
bool is_allowed_upload_mime(std::string_view type);
bool is_inline_mime(std::string_view type);
// The type of the name's extension (the text after its last ".", or the
// whole name), any letter case; nothing for an unknown one.
std::optional<std::string_view> mime_for_file_name(std::string_view name);
// Visible ASCII (0x20 to 0x7E) and tabs only: what may become a header value.
bool header_safe(std::string_view value);

// `inline` or `attachment`, then both forms of the file name.
std::string content_disposition(std::string_view name, std::string_view type, bool inline_asked);

}  // namespace server::uploads
