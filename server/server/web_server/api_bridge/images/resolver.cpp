/*
 * Takes one image input from its raw form to the text that replaces it. resolve is the entry: it
 * counts the image, has image_from_input pick and decode the bytes, checks their size, hands them
 * to resolve_image and wraps the record in replacement_text. The helpers report failure as a
 * common::Result, which resolve turns into a thrown ServiceSideError; service_side_http_error
 * later maps that back to an HTTP status. The other functions supply the resolver's settings,
 * cache paths and event metadata.
 */
#include "server/web_server/api_bridge/images/resolver.hpp"

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/unicode.hpp"

#include <utility>

namespace server::web_server::api_bridge::images {

namespace asio = boost::asio;
using common::Json;
using service_side::ServiceSideError;

std::optional<ResolverConfig> resolver_config_from(const common::config::ServiceSideImageInputConfig& settings) {
  if (!settings.is_configured()) return std::nullopt;
  const auto trimmed = [](const std::optional<std::string>& text) {
    return std::string(common::unicode::trim(text.value_or("")));
  };
  // The provider stays empty here; resolve_request_images fills it in from the resolved profile.
  return ResolverConfig{trimmed(settings.profile_id), {}, trimmed(settings.api_type), trimmed(settings.model)};
}

common::Result<ImagePayload> validated_payload(std::string bytes, std::string_view media_type) {
  // The media type is part of the analysis key, so " Image/PNG " and "image/png" have to end as
  // the same text to find the same record.
  auto media = common::ascii::lower(common::unicode::trim(media_type));
  if (media.size() <= 5 || !media.starts_with("image/"))
    return http::refuse(http::Status::unprocessable_entity, "unsupported image media type '" + media + "'");
  if (bytes.empty()) return http::refuse(http::Status::unprocessable_entity, "image data is empty");
  return ImagePayload{std::move(bytes), std::move(media)};
}

Json image_metadata(std::string_view content_hash, const ImagePayload& image) {
  Json out = Json::object();
  out["sha256"] = content_hash;
  out["mediaType"] = image.media_type;
  out["size"] = image.bytes.size();
  return out;
}

// A digest starting with "ab12" gives the folder "ab/ab12...", the layout keep_cache_within
// removes by. The digest is joined as it stands, so it must be one already computed or parsed.
std::filesystem::path ProfileImageResolver::attachment_dir(std::string_view digest) const {
  return attachment_dir_root / std::string(digest.substr(0, 2)) / std::string(digest);
}

Json ProfileImageResolver::resolver_metadata() const {
  Json out = Json::object();
  out["profileId"] = config.profile_id;
  out["provider"] = config.provider;
  out["apiType"] = config.api_type;
  out["model"] = config.model;
  out["url"] = redacted_url(request_url);
  out["promptVersion"] = kDescriptionPromptVersion;
  return out;
}

common::Result<std::string> decode_base64(std::string_view text) {
  const auto trimmed = common::unicode::trim(text);
  if (auto bytes = common::crypto::base64_decode(trimmed)) return std::move(*bytes);
  // Unpadded text: the padding it lacks, then the same strict reading.
  if (trimmed.find('=') == std::string_view::npos && trimmed.size() % 4 != 1) {
    std::string padded(trimmed);
    // Six symbols leave a remainder of 2 and get two '=' signs; eight leave 0, and the outer
    // modulo keeps the count at 0 instead of 4. A remainder of 1 is ruled out above, since one
    // symbol carries six bits and cannot make a byte.
    padded.append((4 - padded.size() % 4) % 4, '=');
    if (auto bytes = common::crypto::base64_decode(padded)) return std::move(*bytes);
  }
  std::string why = "invalid symbol, length or padding";
  // Decoding has already failed, and this scan just picks the reason. '=' counts as a known
  // symbol, so misplaced padding keeps the general text.
  for (char c : trimmed) {
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!alphabet) {
      why = "invalid symbol in the text";
      break;
    }
  }
  return http::refuse(http::Status::unprocessable_entity, "image data is not valid base64: " + why);
}

http::Refusal service_side_http_error(const ServiceSideError& error) {
  switch (error.kind()) {
    case ServiceSideError::Kind::Registration:
      return http::Refusal(http::Status::internal_server_error, error.message());
    case ServiceSideError::Kind::InputRejected:
      return http::Refusal(http::Status::unprocessable_entity, error.message());
    case ServiceSideError::Kind::CapabilityFailed:
      break;
  }
  return http::Refusal(http::Status::bad_gateway, error.message());
}

namespace {

// Where the bytes of an image input come from: a data URL, else inline
// Base64. A remote URL is never fetched.
common::Result<ImagePayload> image_from_input(const service_side::ImageInput& input) {
  const auto unprocessable = [](std::string message) {
    return http::refuse(http::Status::unprocessable_entity, std::move(message));
  };
  const auto from_data_url = [&](std::string_view url) -> common::Result<ImagePayload> {
    const auto comma = url.find(',');
    if (comma == std::string_view::npos) return unprocessable("image data URL is malformed");
    const auto header = url.substr(0, comma);
    if (common::ascii::lower(header).find(";base64") == std::string::npos)
      return unprocessable("image data URL must use base64 encoding");
    // Skips "data:", which is_data_url has checked. For "data:image/png;base64,AAAA" the header is
    // "data:image/png;base64", and cutting at the first ';' leaves "image/png".
    auto media = header.substr(5);
    media = media.substr(0, media.find(';'));
    auto bytes = decode_base64(url.substr(comma + 1));
    if (!bytes) return http::refusal_of(bytes);
    // A URL such as "data:;base64,AAAA" names no type, so the input's own is used, and image/png
    // when that is absent too.
    std::string type = !media.empty() ? std::string(media) : input.media_type.value_or("image/png");
    return validated_payload(std::move(*bytes), type);
  };
  const auto is_data_url = [](const std::optional<std::string>& text) {
    return text && text->size() >= 5 && text->starts_with("data:");
  };
  // The order decides: a data URL in url wins over data, while a remote url is passed over when
  // data is present and refused when it stands alone.
  if (is_data_url(input.url)) return from_data_url(*input.url);
  if (input.url && !input.data)
    return unprocessable("image resolver does not fetch remote image URLs; send image data instead");
  if (!input.data) return unprocessable("image input does not contain image data");
  if (is_data_url(input.data)) return from_data_url(*input.data);
  auto bytes = decode_base64(*input.data);
  if (!bytes) return http::refusal_of(bytes);
  return validated_payload(std::move(*bytes), input.media_type.value_or("image/png"));
}

// A 4xx refusal as rejected input, any other failure as the capability's.
ServiceSideError as_service_side_error(const common::Error& failure) {
  // An error that is not a Refusal counts as 500. The exact status is not kept: out of resolve, a
  // 400 becomes rejected input and is answered with 422, and a 500 becomes a failed capability and
  // is answered with 502.
  const auto* refusal = dynamic_cast<const http::Refusal*>(&failure);
  const auto status = refusal ? static_cast<unsigned>(refusal->status()) : 500u;
  if (status >= 400 && status <= 499)
    return ServiceSideError::input_rejected(std::string(kResolverId), failure.message());
  return ServiceSideError::capability_failed(std::string(kResolverId), failure.message());
}

// The analysis as the upstream model reads it in the image's place.
std::string replacement_text(const CachedImageAnalysis& record) {
  Json metadata = Json::object();
  // This is a form parse_attachment_id accepts, so the model can hand it back to the inspection
  // tool unchanged.
  metadata["attachmentId"] = "sha256:" + record.content_sha256;
  metadata["sha256"] = record.content_sha256;
  metadata["mediaType"] = record.media_type;
  metadata["size"] = record.size;
  metadata["resolverModel"] = record.resolver_model;
  Json analysis = Json::object();
  analysis["metadata"] = std::move(metadata);
  analysis["analysis"] = to_json(record.analysis);
  return "<hollowmere_image_analysis>\n" + std::string(kCautionLine) + "\n" + common::json::compact(analysis) +
         "\n</hollowmere_image_analysis>";
}

}  // namespace

asio::awaitable<service_side::ServiceSideInputResolution> ProfileImageResolver::resolve(
    service_side::ServiceSideInput input) {
  const auto* image_input = std::get_if<service_side::ImageInput>(&input);
  if (!image_input)
    throw ServiceSideError::input_rejected(std::string(kResolverId), "image resolver takes image input only");
  // The count goes up before it is compared, so the 64th image passes and the 65th is refused. An
  // image that fails later has been counted too.
  if (++*images_seen > kMaxImagesPerRequest)
    throw ServiceSideError::input_rejected(
        std::string(kResolverId), "a request may hold at most " + std::to_string(kMaxImagesPerRequest) + " images");
  auto image = image_from_input(*image_input);
  if (!image) throw as_service_side_error(image.error());
  const auto& payload = *image;
  // The limit applies to the decoded bytes: 20971520 pass and one more is refused, before the
  // image is cached or sent to the resolver model.
  if (payload.bytes.size() > kMaxImageBytes)
    throw ServiceSideError::input_rejected(std::string(kResolverId), "image of " +
                                                                         std::to_string(payload.bytes.size()) +
                                                                         " bytes is larger than the limit of " +
                                                                         std::to_string(kMaxImageBytes) + " bytes");
  auto record = co_await resolve_image(payload);
  if (!record) throw as_service_side_error(record.error());
  co_return service_side::ServiceSideInputResolution{replacement_text(*record)};
}

}  // namespace server::web_server::api_bridge::images
