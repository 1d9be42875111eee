#pragma once

// The two caches of the images of bridged requests, below the data
// directory's "cache/multimodal": copies of the images found again by the
// SHA-256 of their bytes ("attachments/{hh}/{hash}/"), and what the resolver
// model said of them ("image-analysis/{hh}/{hash}/"), keyed by everything
// the answer depends on. The files hold the user's images and what they
// show: each is written owner-only (0600, folders 0700) and replaced whole.

#include "common/json.hpp"
#include "common/result.hpp"
#include "server/web_server/api_bridge/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::web_server::api_bridge::images {

inline constexpr std::string_view kDescriptionPromptVersion = "hollowmere-image-description-v2";
inline constexpr std::string_view kInspectionPromptVersion = "hollowmere-image-inspection-v1";

// The settings' resolver, texts trimmed. The provider is filled in from the
// resolved profile and plays no part in any cache key.
struct ResolverConfig {
  std::string profile_id;
  std::string provider;
  std::string api_type;
  std::string model;
};

struct ImageAnalysis {
  std::string description;
  std::vector<std::string> visible_text;
  std::vector<std::string> details;
  std::vector<std::string> uncertainties;
};

struct CachedImageAnalysis {
  std::uint32_t schema_version = 2;
  std::string content_sha256;
  std::string analysis_sha256;
  std::string resolver_profile_id;
  std::string resolver_api_type;
  std::string resolver_model;
  std::string prompt_version;
  std::string media_type;
  std::uint64_t size = 0;
  ImageAnalysis analysis;
};

struct CachedAttachmentMetadata {
  std::uint32_t schema_version = 1;
  std::string content_sha256;
  std::string media_type;
  std::uint64_t size = 0;
};

// The key of one analysis: the SHA-256 of the seven values joined by NUL.
std::string analysis_identity(std::string_view content_hash, std::string_view media_type, const ResolverConfig& config,
                              std::string_view prompt_version, std::optional<std::string_view> instruction);

// Each entry trimmed, the blank ones dropped.
std::vector<std::string> normalize_lines(std::vector<std::string> lines);

// JSON forms, members in their fixed order.
common::Json to_json(const ImageAnalysis& analysis);
common::Json to_json(const CachedImageAnalysis& record);
common::Json to_json(const CachedAttachmentMetadata& record);

// Strict readers: every member once with its type, nothing but white space
// after the value. Unknown members are skipped in the two records but make
// an analysis unreadable. An array of the values in member order reads like
// the object.
std::optional<ImageAnalysis> read_image_analysis(std::string_view text);
std::optional<CachedImageAnalysis> read_cached_analysis(std::string_view text);
std::optional<CachedAttachmentMetadata> read_attachment_metadata(std::string_view text);

// The record at `path` when it is one with schema version 2 and this key;
// anything else (no file, a broken or foreign one) is none. On the blocking
// pool.
boost::asio::awaitable<std::optional<CachedImageAnalysis>> read_cache(std::filesystem::path path, std::string key);

// The record, indented by two spaces, replacing `path` whole; fails with a
// 500 refusal whose text is the step's message.
boost::asio::awaitable<common::Result<void>> write_cache(std::filesystem::path path, CachedImageAnalysis record);
boost::asio::awaitable<common::Result<void>> write_json(std::filesystem::path path, common::Json record);
// The image bytes as they are, replacing `path` whole.
boost::asio::awaitable<common::Result<void>> write_bytes(std::filesystem::path path, std::string bytes);

// What the two caches together may hold on disk. Past it, the images least
// recently stored go first, each with its analyses.
inline constexpr std::uintmax_t kMaxCacheBytes = 2ull * 1024 * 1024 * 1024;

// Below `root` ("cache/multimodal"): while the files of both caches add up
// to more than `limit` bytes, removes the image folder ("{hh}/{hash}" in
// both caches) whose newest file is oldest, never `keep` (the image being
// stored). Blocking; a file that cannot be read or removed is passed over.
void keep_cache_within(const std::filesystem::path& root, std::uintmax_t limit, std::string_view keep);

// Blocking forms of the writers, for the pool: a failure's message is the
// step's.
common::Result<void> write_json_now(const std::filesystem::path& path, const common::Json& record);
common::Result<void> write_bytes_now(const std::filesystem::path& path, std::string_view bytes);

}  // namespace server::web_server::api_bridge::images
