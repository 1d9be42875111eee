// One image of a request turned into its stored analysis: the attachment
// copy kept for later inspections, then the analysis found in the cache or
// made by the resolver model and stored.

#include "server/web_server/api_bridge/images/resolver.hpp"

#include "common/blocking.hpp"
#include "common/crypto.hpp"
#include "common/file_read.hpp"
#include "common/logging.hpp"
#include "common/random.hpp"

#include <system_error>

namespace server::web_server::api_bridge::images {

namespace asio = boost::asio;
namespace logging = common::logging;
using common::Json;

namespace {

// Whether the copy on disk is this image: metadata and source size agree.
bool attachment_complete(const std::filesystem::path& source, const std::filesystem::path& metadata,
                         const std::string& media_type, std::uint64_t size, const std::string& content_hash) {
  try {
    auto record = read_attachment_metadata(common::file_read::read_all(metadata));
    if (!record) return false;
    std::error_code ec;
    const auto on_disk = std::filesystem::file_size(source, ec);
    if (ec) return false;
    // The bytes are not hashed again. If a 1000-byte image has a source.bin of 600 bytes, on_disk
    // differs from size and the copy is written anew.
    return record->schema_version == 1 && record->content_sha256 == content_hash && record->media_type == media_type &&
           on_disk == size && record->size == size;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The file work runs on the blocking pool, so the coroutine's thread is not held up. Room is made
// by asking for the limit less the new image: with 2 GiB and an image of 20 MiB, the rest may hold
// 2028 MiB. An image larger than the limit gives 0, because the unsigned subtraction would wrap
// round.
asio::awaitable<common::Result<void>> ProfileImageResolver::cache_attachment(const ImagePayload& image,
                                                                             const std::string& content_hash) const {
  const auto dir = attachment_dir(content_hash);
  // The parent folder holds both caches, so the analyses count towards the bound too.
  const auto root = attachment_dir_root.parent_path();
  // The job holds its own copies and does not capture this, so it depends on nothing of the
  // caller's while it runs on another thread.
  auto job = [dir, root, limit = cache_limit_bytes, bytes = image.bytes, media = image.media_type,
              content_hash]() -> common::Result<void> {
    const auto source = dir / "source.bin";
    const auto metadata = dir / "metadata.json";
    if (attachment_complete(source, metadata, media, bytes.size(), content_hash))
      return common::Result<void>::success();
    // Room for the new image first, so that the bound holds once it is in.
    keep_cache_within(root, limit > bytes.size() ? limit - bytes.size() : 0, content_hash);
    // source.bin goes first and metadata.json last, since attachment_complete needs the metadata:
    // for a new image, a stop between the two leaves a copy that counts as incomplete and is
    // written again.
    if (auto written = write_bytes_now(source, bytes); !written) return written;
    return write_json_now(metadata, to_json(CachedAttachmentMetadata{1, content_hash, media, bytes.size()}));
  };
  auto cached = co_await common::blocking::run(std::move(job));
  co_return cached;
}

asio::awaitable<common::Result<CachedImageAnalysis>> ProfileImageResolver::resolve_image(
    const ImagePayload& image) const {
  const auto content_hash = common::crypto::sha256_hex(image.bytes);
  auto cached = co_await cache_attachment(image, content_hash);
  // A later inspection works from the stored copy, so a failure to store it ends the work here,
  // before the resolver model is asked.
  if (!cached)
    co_return http::refuse(http::Status::internal_server_error, cached.error().message(), cached.error_ptr());
  // The media type is part of the key: the same bytes sent as image/png and as image/jpeg get two
  // analysis files, both in the folder of their content hash.
  const auto key = analysis_identity(content_hash, image.media_type, config, kDescriptionPromptVersion, std::nullopt);
  auto path = analysis_dir / content_hash.substr(0, 2) / content_hash / (key + ".json");
  // Copies are handed over, because path and key are needed again for storing when the lookup
  // finds nothing.
  auto lookup = path;
  auto wanted = key;
  auto found = co_await read_cache(std::move(lookup), std::move(wanted));
  if (found) {
    logging::get("server::web_server::api_bridge")
        ->debug("{}",
                logging::with_fields("image resolver cache hit", {logging::display("content_sha256", content_hash),
                                                                  logging::display("resolver_model", config.model)}));
    record_cache_hit("describeImage", key, content_hash, image, std::nullopt, found->analysis);
    co_return std::move(*found);
  }
  std::optional<std::string> no_instruction;
  std::string cache_key = key;
  std::string operation = "describeImage";
  std::string hash = content_hash;
  auto described = co_await describe_image(image, std::move(no_instruction), std::move(cache_key), std::move(operation),
                                           std::move(hash));
  // A failed description is passed on and nothing is stored, so the next request with this image
  // asks the model again.
  if (!described) co_return http::refusal_of(described);
  // The 2 has to match the schema version read_cache accepts, and the key the one it looks for;
  // otherwise the stored record would be passed over at the next lookup.
  CachedImageAnalysis fresh{2,
                            content_hash,
                            key,
                            config.profile_id,
                            config.api_type,
                            config.model,
                            std::string(kDescriptionPromptVersion),
                            image.media_type,
                            image.bytes.size(),
                            std::move(*described)};
  auto stored = co_await store_analysis(std::move(path), std::move(fresh));
  co_return stored;
}

void ProfileImageResolver::record_cache_hit(std::string_view operation, const std::string& key,
                                            std::string_view content_hash, const ImagePayload& image,
                                            const std::optional<std::string>& instruction,
                                            const ImageAnalysis& found) const {
  if (!record) return;
  Json payload = Json::object();
  payload["callId"] = common::random::uuid_v4();
  payload["capability"] = "imageInput";
  payload["operation"] = operation;
  payload["stage"] = "cacheHit";
  payload["cache"] = Json{{"hit", true}, {"key", key}};
  payload["resolver"] = resolver_metadata();
  payload["input"] = image_metadata(content_hash, image);
  // resolve_image passes no instruction, so its events lack this member.
  if (instruction) payload["instruction"] = *instruction;
  payload["result"] = to_json(found);
  record->service_side(payload);
}

asio::awaitable<common::Result<CachedImageAnalysis>> ProfileImageResolver::store_analysis(
    std::filesystem::path path, CachedImageAnalysis record) const {
  // The record itself is returned after the write, so a copy goes to write_cache. A failed write
  // yields the refusal in place of the analysis.
  auto stored = record;
  auto written = co_await write_cache(std::move(path), std::move(stored));
  if (!written) co_return http::refusal_of(written);
  co_return record;
}

}  // namespace server::web_server::api_bridge::images
