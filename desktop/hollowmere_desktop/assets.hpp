#pragma once

// The window's front end, compiled into the program: each built file under
// its path, brotli-compressed, looked up the way a single-page application
// needs (unknown paths give the page shell, whose router reads the path).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hollowmere_desktop::assets {

struct AssetEntry {
  std::string_view path;  // "/index.html", "/brand/hollowmere-mark.svg"
  std::span<const unsigned char> compressed;
  std::size_t size;  // of the decompressed file
};

// The table the build produced from desktop/frontend/dist.
std::span<const AssetEntry> embedded() noexcept;

struct Asset {
  std::string path;  // the key that was found
  std::string bytes;
  std::string_view content_type;
};

// By extension; "application/octet-stream" for one we do not serve.
std::string_view content_type_for(std::string_view path);

// A request path as the window asks for it: a trailing "/" dropped, escapes
// decoded, "" meaning the page shell; then the path, the path with ".html",
// the path's "/index.html" and last the page shell. Nothing only when the
// table lacks even the page shell.
std::optional<Asset> resolve(std::span<const AssetEntry> table, std::string_view request_path);
std::optional<Asset> resolve(std::string_view request_path);

// The one Content-Security-Policy of the window's pages, as
// desktop/frontend/content-security-policy.txt holds it (the development
// server sends the same text).
std::string_view content_security_policy_file() noexcept;
std::string_view content_security_policy() noexcept;

}  // namespace hollowmere_desktop::assets
