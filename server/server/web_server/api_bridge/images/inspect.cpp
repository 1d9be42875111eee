// The attachment inspection tool: the upstream model names a cached image by
// its digest and says what it needs; the resolver model looks again for that
// purpose, and its answer (cached by image, resolver and instruction) is the
// tool's result.

#include "server/web_server/api_bridge/images/resolver.hpp"

#include "common/ascii.hpp"
#include "common/blocking.hpp"
#include "common/crypto.hpp"
#include "common/file_read.hpp"
#include "common/unicode.hpp"

namespace server::web_server::api_bridge::images {

namespace asio = boost::asio;
namespace model = hm_ai_api_bridge::universal::model;
using common::Json;

model::UniversalTool ProfileImageResolver::definition() const {
  model::UniversalTool tool;
  tool.name = std::string(kInspectToolName);
  tool.description =
      "Inspect a previously attached image again when its existing attachment analysis is insufficient for the "
      "user's current request, such as exact OCR or focused visual details. Do not call this tool merely to repeat "
      "information already present in the analysis.";
  // The adjoining literals join into one JSON text, so a brace or comma lost at a seam would break
  // the schema. The two property names must stay the ones `call` looks up.
  tool.parameters = hm_ai_api_bridge::json::Raw::trusted(
      R"({"type":"object","properties":{"attachment_id":{"type":"string","description":"The sha256 attachmentId )"
      R"(included in the Hollowmere image analysis."},"instruction":{"type":"string","description":"A precise )"
      R"(instruction describing what additional information to extract from the image."}},"required":)"
      R"(["attachment_id","instruction"],"additionalProperties":false})");
  tool.strict = true;
  return tool;
}

// Accepts the digest with or without its prefix and returns it bare and in lower case, the form
// used for folder names and for comparing with a computed hash.
std::optional<std::string> parse_attachment_id(std::string_view text) {
  auto rest = common::unicode::trim(text);
  // The prefix is matched before lowering, so it must be in lower case itself. "SHA256:" followed
  // by 64 digits stays 71 characters long and fails the length test.
  if (rest.size() >= 7 && rest.starts_with("sha256:")) rest.remove_prefix(7);
  const auto digest = common::ascii::lower(rest);
  if (digest.size() != 64) return std::nullopt;
  // The digest becomes part of a path, so nothing but hex digits may pass: a slash or a dot would
  // otherwise reach the file system.
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return digest;
}

// An error is an ordinary output with `is_error` set, so the model receives the message as its
// tool result.
service_side::ServiceSideToolOutput tool_error_output(std::string_view message) {
  Json body = Json::object();
  body["provider"] = "hollowmere";
  body["capability"] = "imageInput";
  body["error"] = message;
  service_side::ServiceSideToolOutput out;
  out.content.emplace_back(model::block::Text{common::json::compact(body)});
  out.is_error = true;
  return out;
}

namespace {

// The copy on disk when it is whole and still this digest's.
std::optional<ImagePayload> load_attachment(const std::filesystem::path& dir, const std::string& digest) {
  try {
    auto metadata = read_attachment_metadata(common::file_read::read_all(dir / "metadata.json"));
    if (!metadata) return std::nullopt;
    auto bytes = common::file_read::read_all(dir / "source.bin");
    // The order saves work: version, digest and size are compared first, and the bytes are hashed
    // only when those agree. A truncated file already fails on its size, while changed bytes of
    // the same length fail on the hash.
    if (metadata->schema_version != 1 || metadata->content_sha256 != digest || metadata->size != bytes.size() ||
        common::crypto::sha256_hex(bytes) != digest)
      return std::nullopt;
    return ImagePayload{std::move(bytes), std::move(metadata->media_type)};
  } catch (const std::exception&) {
    // A missing or unreadable file counts the same as a damaged one: the attachment is not
    // available.
    return std::nullopt;
  }
}

}  // namespace

// Loads the stored image, looks for an earlier answer to the same instruction, and asks the
// resolver model only when there is none. The parameters are taken by value because the coroutine
// still needs them after it has been suspended.
asio::awaitable<common::Result<CachedImageAnalysis>> ProfileImageResolver::inspect_attachment(
    std::string attachment_id, std::string instruction) const {
  auto digest = parse_attachment_id(attachment_id);
  if (!digest) co_return http::refuse(http::Status::unprocessable_entity, std::string(kBadAttachmentId));
  // The path is worked out here and the job holds copies, so the worker uses nothing of this
  // object or of the coroutine's locals. Reading and hashing the file would otherwise block the
  // coroutine's thread.
  auto job = [dir = attachment_dir(*digest), digest = *digest]() { return load_attachment(dir, digest); };
  auto image = co_await common::blocking::run(std::move(job));
  if (!image)
    co_return http::refuse(http::Status::unprocessable_entity,
                           "attachment '" + attachment_id + "' is no longer available");
  // The trimmed text goes into the key, the prompt and the record alike, so " read the label " and
  // "read the label" share one cached answer.
  const std::string task(common::unicode::trim(instruction));
  if (task.empty())
    co_return http::refuse(http::Status::unprocessable_entity, "attachment inspection instruction cannot be empty");
  const auto key = analysis_identity(*digest, image->media_type, config, kInspectionPromptVersion, task);
  // For a digest starting with "ab" this is ab/{digest}/inspections/{key}.json. keep_cache_within
  // takes the second level as the image's folder, so the digest must stay there.
  auto path = analysis_dir / digest->substr(0, 2) / *digest / "inspections" / (key + ".json");
  auto lookup = path;
  auto wanted = key;
  auto found = co_await read_cache(std::move(lookup), std::move(wanted));
  if (found) {
    record_cache_hit("inspectAttachment", key, *digest, *image, task, found->analysis);
    co_return std::move(*found);
  }
  std::optional<std::string> downstream_task = task;
  std::string cache_key = key;
  std::string operation = "inspectAttachment";
  std::string hash = *digest;
  auto described = co_await describe_image(*image, std::move(downstream_task), std::move(cache_key),
                                           std::move(operation), std::move(hash));
  // A refused description is not stored, so the same question asked again goes to the model again.
  if (!described) co_return http::refusal_of(described);
  // Filled by position, so the order must follow the struct's fields. The 2 is the schema version
  // read_cache insists on; changing it on one side alone would turn every stored record into a
  // miss.
  CachedImageAnalysis fresh{2,
                            *digest,
                            key,
                            config.profile_id,
                            config.api_type,
                            config.model,
                            std::string(kInspectionPromptVersion),
                            image->media_type,
                            image->bytes.size(),
                            std::move(*described)};
  auto stored = co_await store_analysis(std::move(path), std::move(fresh));
  co_return stored;
}

// Bad arguments and refused inspections both come back as error outputs, so the model can read the
// reason and try again.
asio::awaitable<service_side::ServiceSideToolOutput> ProfileImageResolver::call(
    service_side::ServiceSideToolCall call) {
  std::optional<std::string> attachment_id;
  std::optional<std::string> instruction;
  // Arguments that are not JSON leave both values unset, and so end in the same message as missing
  // ones.
  try {
    const auto arguments = Json::parse(call.arguments.text);
    const auto text_member = [&](const char* name) -> std::optional<std::string> {
      // An absent member, one of another type and a blank string all count as not given. The test
      // for presence must come first, since indexing a const object with a missing key is
      // undefined.
      if (!arguments.is_object() || !arguments.contains(name) || !arguments[name].is_string()) return std::nullopt;
      // `trim` returns a view into the temporary string, so the text is copied within the same
      // expression, before that temporary is gone.
      std::string value(common::unicode::trim(arguments[name].get<std::string>()));
      if (value.empty()) return std::nullopt;
      return value;
    };
    attachment_id = text_member("attachment_id");
    instruction = text_member("instruction");
  } catch (const std::exception&) {
  }
  if (!attachment_id || !instruction) co_return tool_error_output("attachment_id and instruction are required");
  auto id_text = *attachment_id;
  auto task = *instruction;
  auto inspected = co_await inspect_attachment(std::move(id_text), std::move(task));
  if (!inspected) co_return tool_error_output(inspected.error().message());
  const auto& found = *inspected;
  Json result = Json::object();
  // The prefix is put back, and parse_attachment_id accepts this form, so the model can use the id
  // again as it stands.
  result["attachmentId"] = "sha256:" + found.content_sha256;
  result["instruction"] = *instruction;
  result["analysis"] = to_json(found.analysis);
  service_side::ServiceSideToolOutput out;
  out.content.emplace_back(model::block::Text{"<hollowmere_attachment_inspection>\n" + std::string(kCautionLine) +
                                              "\n" + common::json::compact(result) +
                                              "\n</hollowmere_attachment_inspection>"});
  co_return out;
}

}  // namespace server::web_server::api_bridge::images
