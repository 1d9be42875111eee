/*
 * Turns image analyses and attachment metadata into JSON and back, and keeps them as files in a
 * cache bounded by size. Text being read passes a strict parser, a lookup of members by name or
 * position and a type check per member, and one failed step rejects the whole record. Writes are
 * serialized first and then replace the target through a temporary file. The coroutines wrap
 * blocking jobs and hand them to common::blocking, each job owning its data. The member names
 * written by to_json must match the tables in the readers, or stored records stop being found.
 */
#include "server/web_server/api_bridge/images/records.hpp"

#include "common/blocking.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/json_unique.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <utility>

namespace server::web_server::api_bridge::images {

namespace asio = boost::asio;
using common::Json;

// Hashes whatever can change the answer, so another model, prompt version or instruction gets a
// cache entry of its own. The order of the values is part of the key: moving one changes every key
// and orphans the stored records.
std::string analysis_identity(std::string_view content_hash, std::string_view media_type, const ResolverConfig& config,
                              std::string_view prompt_version, std::optional<std::string_view> instruction) {
  std::string joined;
  // The entries are views, valid while the arguments live, which covers their use here. No
  // instruction and a blank one both become an empty last value, and so give the same key.
  const std::array<std::string_view, 7> values = {
      content_hash,
      media_type,
      config.profile_id,
      config.api_type,
      config.model,
      prompt_version,
      instruction ? common::unicode::trim(*instruction) : std::string_view()};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The separator keeps neighbouring values apart: without it "ab" then "c" would hash like "a"
    // then "bc".
    if (i > 0) joined.push_back('\0');
    joined.append(values[i]);
  }
  return common::crypto::sha256_hex(joined);
}

// Trims each line and drops those left empty, so " a ", "" and "b" become "a" and "b". Order and
// duplicates are kept.
std::vector<std::string> normalize_lines(std::vector<std::string> lines) {
  std::vector<std::string> out;
  for (auto& line : lines) {
    auto trimmed = common::unicode::trim(line);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// analysis_from reads this object as closed, so a member added here must also be added to its
// table, or the stored analysis is rejected.
Json to_json(const ImageAnalysis& analysis) {
  Json out = Json::object();
  out["description"] = analysis.description;
  out["visibleText"] = analysis.visible_text;
  out["details"] = analysis.details;
  out["uncertainties"] = analysis.uncertainties;
  return out;
}

// The names must match those in read_cached_analysis. Their order is free here, since an object's
// members are looked up by name.
Json to_json(const CachedImageAnalysis& record) {
  Json out = Json::object();
  out["schemaVersion"] = record.schema_version;
  out["contentSha256"] = record.content_sha256;
  out["analysisSha256"] = record.analysis_sha256;
  out["resolverProfileId"] = record.resolver_profile_id;
  out["resolverApiType"] = record.resolver_api_type;
  out["resolverModel"] = record.resolver_model;
  out["promptVersion"] = record.prompt_version;
  out["mediaType"] = record.media_type;
  out["size"] = record.size;
  out["analysis"] = to_json(record.analysis);
  return out;
}

Json to_json(const CachedAttachmentMetadata& record) {
  Json out = Json::object();
  out["schemaVersion"] = record.schema_version;
  out["contentSha256"] = record.content_sha256;
  out["mediaType"] = record.media_type;
  out["size"] = record.size;
  return out;
}

namespace {

// The text as one JSON value, or none: also when an object names a member
// twice.
std::optional<Json> parse_strict(std::string_view text) {
  try {
    return common::json::parse_unique_members(text);
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

// The members of a record in table order, from the object or from an array
// of the values in that order; none when a member is missing, or (when
// `closed`) when the object has one more.
template <std::size_t N>
std::optional<std::array<const Json*, N>> members(const Json& value, const std::array<std::string_view, N>& names,
                                                  bool closed) {
  // The result points into `value`, so the caller must keep the parsed JSON alive until the
  // members have been copied out.
  std::array<const Json*, N> out{};
  if (value.is_array()) {
    // In the array form position alone tells the members apart, so the length has to be exact
    // whether or not `closed` is set.
    if (value.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  std::size_t known = 0;
  for (std::size_t i = 0; i < N; ++i) {
    auto found = value.find(std::string(names[i]));
    if (found == value.end()) return std::nullopt;
    out[i] = &*found;
    ++known;
  }
  // The names in a table are distinct and all were found, so a larger object must hold something
  // unknown: five members against four names gives none.
  if (closed && value.size() != known) return std::nullopt;
  return out;
}

std::optional<std::string> text_of(const Json* value) {
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// One entry that is not a string rejects the whole list, while an empty array is a valid empty
// list.
std::optional<std::vector<std::string>> lines_of(const Json* value) {
  if (!value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& entry : *value) {
    if (!entry.is_string()) return std::nullopt;
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// Negative numbers and fractions are refused by the type test. The bound guards the later
// narrowing: 4294967296 as a schema version is refused here, where a cast to 32 bits would turn it
// into 0.
std::optional<std::uint64_t> unsigned_of(const Json* value, std::uint64_t max) {
  if (!value->is_number_unsigned()) return std::nullopt;
  const auto n = value->get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

// Used both for the model's answer and for the analysis inside a cache record, so a stricter or
// looser rule here changes both.
std::optional<ImageAnalysis> analysis_from(const Json& value) {
  static constexpr std::array<std::string_view, 4> kNames = {"description", "visibleText", "details", "uncertainties"};
  auto m = members(value, kNames, true);
  if (!m) return std::nullopt;
  auto description = text_of((*m)[0]);
  auto visible = lines_of((*m)[1]);
  auto details = lines_of((*m)[2]);
  auto uncertainties = lines_of((*m)[3]);
  if (!description || !visible || !details || !uncertainties) return std::nullopt;
  return ImageAnalysis{std::move(*description), std::move(*visible), std::move(*details), std::move(*uncertainties)};
}

constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<ImageAnalysis> read_image_analysis(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::nullopt;
  return analysis_from(*value);
}

std::optional<CachedImageAnalysis> read_cached_analysis(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "schemaVersion", "contentSha256", "analysisSha256", "resolverProfileId", "resolverApiType", "resolverModel",
      "promptVersion", "mediaType",     "size",           "analysis"};
  auto value = parse_strict(text);
  if (!value) return std::nullopt;
  // Extra members at this level are ignored, but the nested analysis still goes through
  // analysis_from and must have its four members and no more.
  auto m = members(*value, kNames, false);
  if (!m) return std::nullopt;
  auto version = unsigned_of((*m)[0], kU32);
  std::array<std::optional<std::string>, 7> texts;
  // Members 1 to 7 of the table are the texts; the version stands before them at 0, and the size
  // and analysis follow at 8 and 9. A name moved in the table shifts these indexes and the
  // positional initializer below.
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = text_of((*m)[i + 1]);
  auto size = unsigned_of((*m)[8], kU64);
  auto analysis = analysis_from(*(*m)[9]);
  if (!version || !size || !analysis) return std::nullopt;
  for (const auto& t : texts)
    if (!t) return std::nullopt;
  return CachedImageAnalysis{static_cast<std::uint32_t>(*version),
                             std::move(*texts[0]),
                             std::move(*texts[1]),
                             std::move(*texts[2]),
                             std::move(*texts[3]),
                             std::move(*texts[4]),
                             std::move(*texts[5]),
                             std::move(*texts[6]),
                             *size,
                             std::move(*analysis)};
}

std::optional<CachedAttachmentMetadata> read_attachment_metadata(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kNames = {"schemaVersion", "contentSha256", "mediaType", "size"};
  auto value = parse_strict(text);
  if (!value) return std::nullopt;
  auto m = members(*value, kNames, false);
  if (!m) return std::nullopt;
  auto version = unsigned_of((*m)[0], kU32);
  auto hash = text_of((*m)[1]);
  auto media = text_of((*m)[2]);
  auto size = unsigned_of((*m)[3], kU64);
  if (!version || !hash || !media || !size) return std::nullopt;
  return CachedAttachmentMetadata{static_cast<std::uint32_t>(*version), std::move(*hash), std::move(*media), *size};
}

// Looks up one record on a worker. A missing file, an unreadable one and a record that does not
// fit all give none, so the caller simply makes a new analysis.
asio::awaitable<std::optional<CachedImageAnalysis>> read_cache(std::filesystem::path path, std::string key) {
  std::function<std::optional<CachedImageAnalysis>()> job = [path = std::move(path), key = std::move(key)]() {
    std::optional<CachedImageAnalysis> out;
    try {
      auto record = read_cached_analysis(common::file_read::read_all(path));
      // The key inside the record is compared too, so a file copied under another name is not
      // taken for that name's answer. A record of another schema version counts as a miss.
      if (record && record->schema_version == 2 && record->analysis_sha256 == key) out = std::move(record);
    } catch (const std::exception&) {
      // No file, no folder, no permission: not in the cache.
    }
    return out;
  };
  auto found = co_await common::blocking::run(std::move(job));
  co_return found;
}

namespace {

// The one way a cache file is written: the parent made owner-only, the
// bytes through ".{uuid}.tmp" beside the target, renamed over it.
common::Failure write_failure(std::string message) {
  // Picks up the exception being handled as the cause, so it has to be called inside a catch
  // block; elsewhere the cause would be null.
  return common::failure(common::Error(std::move(message), std::current_exception()));
}

common::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, std::string_view what) {
  const auto parent = path.parent_path();
  // A bare name such as "a.json" has an empty parent, which leaves no folder to create or to hold
  // the temporary file.
  if (parent.empty()) return common::failure(common::Error(std::string(what) + " path has no parent"));
  try {
    common::file_replace::create_private_dirs(parent);
  } catch (const std::exception& e) {
    return write_failure("failed to create " + std::string(what) + ": " + e.what());
  }
  // Lying in the target's own folder keeps the rename within one file system, so readers see the
  // old file or the new one and not a half-written one. The random name keeps two writers of the
  // same target apart.
  const auto temp = parent / ("." + common::random::uuid_v4() + ".tmp");
  try {
    common::file_replace::write_and_replace(temp, path, bytes, 0600);
  } catch (const common::file_replace::StepError& e) {
    // The wording hangs on the step's message: one that begins with "replace" is reported as
    // "failed to finalize", and others as "failed to write". Rewording those messages would change
    // what is reported here.
    const bool renaming = e.message().starts_with("replace");
    return write_failure("failed to " + std::string(renaming ? "finalize " : "write ") + std::string(what) + ": " +
                         common::describe(e.cause()));
  } catch (const std::exception& e) {
    return write_failure("failed to write " + std::string(what) + ": " + e.what());
  }
  return common::Result<void>::success();
}

}  // namespace

// Adds up the files of both caches per image and, when the total is over `limit`, deletes whole
// images, the longest unwritten first. The image named by `keep` counts towards the total but is
// not deleted, so the caches may stay above the limit.
void keep_cache_within(const std::filesystem::path& root, std::uintmax_t limit, std::string_view keep) {
  namespace fs = std::filesystem;
  struct Group {
    std::uintmax_t bytes = 0;
    // The latest write among the image's files in both caches, so a new inspection makes an old
    // attachment count as recent.
    fs::file_time_type newest = fs::file_time_type::min();
  };
  std::map<std::string, Group> groups;
  std::uintmax_t total = 0;
  for (const char* cache : {"attachments", "image-analysis"}) {
    std::error_code ec;
    // A cache folder that does not exist sets `ec`, and the loop is skipped. An error while
    // stepping ends the walk of this cache, with the files seen so far still counted.
    fs::recursive_directory_iterator it(root / cache, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code file_ec;
      if (!it->is_regular_file(file_ec)) continue;
      const auto size = it->file_size(file_ec);
      if (file_ec) continue;
      // An unreadable time does not drop the file: its bytes are counted, and only the group's
      // time stays as it was.
      const auto written = it->last_write_time(file_ec);
      // The image's folder is the second level below the cache: {hh}/{hash}.
      const auto relative = it->path().lexically_relative(root / cache);
      auto part = relative.begin();
      // For "ab/{hash}/source.bin" the second part is the hash. A file lying directly in the cache
      // folder has no second part and is left out of the total.
      if (part == relative.end() || ++part == relative.end()) continue;
      auto& group = groups[part->string()];
      group.bytes += size;
      if (!file_ec && written > group.newest) group.newest = written;
      total += size;
    }
  }
  if (total <= limit) return;
  std::vector<std::pair<fs::file_time_type, std::string>> oldest_first;
  for (const auto& [hash, group] : groups)
    if (hash != keep) oldest_first.emplace_back(group.newest, hash);
  // Pairs sort by time and then by name, so images written at the same moment go in a fixed order.
  std::sort(oldest_first.begin(), oldest_first.end());
  for (const auto& [written, hash] : oldest_first) {
    // Checked before each removal, so no more goes than needed: with a limit of 100 and images of
    // 60, 50 and 30 bytes from oldest to newest, removing the first leaves 80 and ends the loop.
    if (total <= limit) break;
    // Folder names come from digests we wrote; anything else is not ours.
    if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    for (const char* cache : {"attachments", "image-analysis"}) {
      std::error_code ec;
      fs::remove_all(root / cache / hash.substr(0, 2) / hash, ec);
    }
    // Unsigned, so the subtraction is capped at `total` to keep it from wrapping round to a huge
    // number.
    total -= std::min(total, groups[hash].bytes);
  }
}

// The text is complete before any file is touched, so a record that cannot be serialized leaves
// the earlier file as it was. Blocks its thread; coroutines use write_json.
common::Result<void> write_json_now(const std::filesystem::path& path, const Json& record) {
  std::string text;
  try {
    text = common::json::pretty(record);
  } catch (const std::exception& e) {
    return write_failure(std::string("failed to serialize image resolver cache: ") + e.what());
  }
  return replace_file(path, text, "image resolver cache");
}

common::Result<void> write_bytes_now(const std::filesystem::path& path, std::string_view bytes) {
  return replace_file(path, bytes, "attachment cache");
}

namespace {

// A failed write becomes a 500 refusal that keeps the message and the cause, while success passes
// through unchanged.
asio::awaitable<common::Result<void>> on_pool(std::function<common::Result<void>()> job) {
  auto written = co_await common::blocking::run(std::move(job));
  if (!written)
    co_return http::refuse(http::Status::internal_server_error, written.error().message(), written.error_ptr());
  co_return written;
}

}  // namespace

asio::awaitable<common::Result<void>> write_json(std::filesystem::path path, Json record) {
  // The job owns the path and the record, so nothing it uses depends on the coroutine's frame.
  std::function<common::Result<void>()> job = [path = std::move(path), record = std::move(record)]() {
    return write_json_now(path, record);
  };
  auto failed = co_await on_pool(std::move(job));
  co_return failed;
}

asio::awaitable<common::Result<void>> write_cache(std::filesystem::path path, CachedImageAnalysis record) {
  auto json = to_json(record);
  auto failed = co_await write_json(std::move(path), std::move(json));
  co_return failed;
}

// Takes the bytes by value and moves them into the job, so a caller that still needs the image has
// to pass a copy.
asio::awaitable<common::Result<void>> write_bytes(std::filesystem::path path, std::string bytes) {
  std::function<common::Result<void>()> job = [path = std::move(path), bytes = std::move(bytes)]() {
    return write_bytes_now(path, bytes);
  };
  auto failed = co_await on_pool(std::move(job));
  co_return failed;
}

}  // namespace server::web_server::api_bridge::images
