/*
 * Turns a request path into the bytes and content type of a file compiled into the program. The
 * request path is normalised into a list of candidate keys, the first key in the table wins, and
 * its entry is decompressed anew on each call. The content type comes from the key found, not from
 * the path asked for, so an unknown "/x.js" answered with the page shell is text/html.
 */
#include "hollowmere_desktop/assets.hpp"

#include "common/error.hpp"
#include "common/percent.hpp"
#include "server/http/target.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace hollowmere_desktop::assets {
namespace {

const AssetEntry* find(std::span<const AssetEntry> table, std::string_view key) {
  for (const auto& entry : table)
    if (entry.path == key) return &entry;
  return nullptr;
}

std::string decompressed(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  // In: the room in the buffer; out: the bytes produced. A stream shorter than the recorded size
  // decodes successfully, so the check below compares both.
  std::size_t written = out.size();
  const auto result = BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &written,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // The table is ours, built with the program: a broken entry is a broken build.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != entry.size)
    throw common::Error("embedded asset " + std::string(entry.path) + " does not decompress");
  return out;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
  }};
  for (const auto& [extension, type] : kTypes)
    if (path.ends_with(extension)) return type;
  return "application/octet-stream";
}

std::optional<Asset> resolve(std::span<const AssetEntry> table, std::string_view request_path) {
  std::string_view trimmed = request_path;
  // Dropped before decoding, so "/" becomes empty and means the shell, while an escaped slash at
  // the end stays.
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = common::percent::decode(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "/settings/" the keys are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html", in that order.
  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                              std::string("/index.html")};
  for (const auto& key : candidates) {
    if (const auto* entry = find(table, key)) return Asset{key, decompressed(*entry), content_type_for(key)};
  }
  return std::nullopt;
}

std::optional<Asset> resolve(std::string_view request_path) { return resolve(embedded(), request_path); }

std::string_view content_security_policy() noexcept {
  // Only the view is shortened; a line break left at the end would not fit in a header value.
  std::string_view text = content_security_policy_file();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace hollowmere_desktop::assets
