/*
 * Reads, writes, masks and checks profiles, and keeps each as a JSON file in the profiles folder.
 * The read_record and write_record pairs convert between ProfileDef and JSON. Around them,
 * load_path and list() read without a lock, while update_profile_file locks, reads, applies the
 * change, validates and writes. The id ties it together: it is the file name, the name of the lock
 * and a member of the file, and these have to agree. masked() and keep_masked() are opposites, one
 * hiding secrets in a copy and the other putting stored secrets back into an edited profile.
 */
#include "common/profiles/schema.hpp"

#include "common/profiles/masking.hpp"

#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/error.hpp"
#include "common/file_replace.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"
#include "common/random.hpp"
#include "common/secrets.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace common::profiles::schema {

using record::Fields;
using record::ObjectWriter;

// A value outside the table, such as one cast from an integer, gives an empty view.
std::string_view auth_mode_name(AuthMode mode) {
  for (const auto& [value, name] : kAuthModeNames)
    if (value == mode) return name;
  return {};
}

void read_record(const record::Value& v, ProfileModelConfig& out) {
  Fields("ProfileModelConfig")
      .req("id", out.id)
      .opt("label", out.label)
      .opt("enabled", out.enabled)
      .opt("context_window", out.context_window)
      .opt("capabilities", out.capabilities)
      .opt("custom", out.custom)
      .read(v);
}

// `enabled` is written only when false and `custom` only when true, the opposites of the struct's
// defaults. A default and its condition here have to change together, or members left out of
// existing files would take on a new meaning.
Json write_record(const ProfileModelConfig& in) {
  return ObjectWriter()
      .put("id", in.id)
      .sparse("label", in.label)
      .put_if(!in.enabled, "enabled", false)
      .sparse("context_window", in.context_window)
      .sparse("capabilities", in.capabilities)
      .put_if(in.custom, "custom", true)
      .done();
}

void read_record(const record::Value& v, ProfileHeaderConfig& out) {
  Fields("ProfileHeaderConfig")
      .req("name", out.name)
      .req("value", out.value)
      .opt("enabled", out.enabled)
      .opt("locked", out.locked)
      .read(v);
}

Json write_record(const ProfileHeaderConfig& in) {
  return ObjectWriter()
      .put("name", in.name)
      .put("value", in.value)
      .put_if(!in.enabled, "enabled", false)
      .put_if(in.locked, "locked", true)
      .done();
}

void read_record(const record::Value& v, ProfileApiConfig& out) {
  Fields("ProfileApiConfig")
      .opt("enabled", out.enabled)
      .opt("endpoint_id", out.endpoint_id)
      .opt("base_url", out.base_url)
      .opt("append_v1_path", out.append_v1_path)
      .opt("model", out.model)
      .opt("reasoning_effort", out.reasoning_effort)
      .opt("capabilities", out.capabilities)
      .opt("headers", out.headers)
      .opt("models", out.models)
      .read(v);
}

// Unlike models and headers, an API configuration starts out disabled, so here it is the true
// value that gets written.
Json write_record(const ProfileApiConfig& in) {
  return ObjectWriter()
      .put_if(in.enabled, "enabled", true)
      .sparse("endpoint_id", in.endpoint_id)
      .sparse("base_url", in.base_url)
      .sparse("append_v1_path", in.append_v1_path)
      .sparse("model", in.model)
      .sparse("reasoning_effort", in.reasoning_effort)
      .sparse("capabilities", in.capabilities)
      .sparse("headers", in.headers)
      .sparse("models", in.models)
      .done();
}

void read_record(const record::Value& v, DeepSeekProviderSettings& out) {
  Fields("DeepSeekProviderSettings")
      .opt("thinking", out.thinking)
      .opt("replay_reasoning_content", out.replay_reasoning_content)
      .read(v);
}

Json write_record(const DeepSeekProviderSettings& in) {
  return ObjectWriter()
      .put_if(in.thinking, "thinking", true)
      .put_if(in.replay_reasoning_content, "replay_reasoning_content", true)
      .done();
}

void read_record(const record::Value& v, ProviderSettings& out) {
  Fields("ProviderSettings").opt("deepseek", out.deepseek).read(v);
}

// any() decides whether the object is written at all. A new setting has to be counted there too,
// or it would be lost on saving whenever it is the only one set.
Json write_record(const ProviderSettings& in) {
  return ObjectWriter().put_if(in.deepseek.any(), "deepseek", in.deepseek).done();
}

void read_record(const record::Value& v, ProfileDef& out) {
  Fields("ProfileDef")
      .req("id", out.id)
      .req("label", out.label)
      .req("provider", out.provider)
      .req("auth_mode", out.auth_mode)
      .opt("credentials", out.credentials)
      .opt("api_configs", out.api_configs)
      .opt("use_settings_proxy", out.use_settings_proxy)
      .opt("provider_settings", out.provider_settings)
      .opt("connections", out.connections)
      .named_only("fallback_profiles", out.fallback_profiles)
      .read(v);
}

// credentials may be missing on reading but is put unconditionally on writing, whereas the
// optional members below it are written only under a condition.
Json write_record(const ProfileDef& in) {
  return ObjectWriter()
      .put("id", in.id)
      .put("label", in.label)
      .put("provider", in.provider)
      .put("auth_mode", in.auth_mode)
      .put("credentials", in.credentials)
      .sparse("api_configs", in.api_configs)
      .put_if(in.use_settings_proxy, "use_settings_proxy", true)
      .put_if(in.provider_settings.any(), "provider_settings", in.provider_settings)
      .sparse("connections", in.connections)
      .sparse("fallback_profiles", in.fallback_profiles)
      .done();
}

// Works on a copy, so the caller's profile keeps its secrets. Empty credentials and header values
// stay empty, which lets a reader tell "not set" from "set but hidden". Of the headers, only those
// whose name is_secret_name recognises are masked.
ProfileDef masked(const ProfileDef& profile) {
  ProfileDef out = profile;
  for (auto& [name, value] : out.credentials)
    if (!value.empty()) value = kCredentialMask;
  for (auto& [kind, config] : out.api_configs) {
    if (config.base_url) config.base_url = secrets::masked_text(*config.base_url);
    for (auto& header : config.headers)
      if (!header.value.empty() && secrets::is_secret_name(header.name)) header.value = kCredentialMask;
  }
  return out;
}

Json write_masked(const ProfileDef& profile) { return write_record(masked(profile)); }

// Keeps a profile that was shown masked and then sent back from overwriting its secrets with the
// masks. If the stored credential is "abc" and "********" arrives, "abc" is put back; any other
// text counts as a new value. Entries are matched by exact name and kind, and those without a
// stored counterpart stay as sent.
void keep_masked(ProfileDef& sent, const ProfileDef& stored) {
  for (auto& [name, value] : sent.credentials) {
    auto kept = stored.credentials.find(name);
    if (value == kCredentialMask && kept != stored.credentials.end()) value = kept->second;
  }
  for (auto& [kind, config] : sent.api_configs) {
    auto kept = stored.api_configs.find(kind);
    if (kept == stored.api_configs.end()) continue;
    const ProfileApiConfig& old = kept->second;
    // A base URL has no fixed mask, so the stored one is masked again and compared. Equal text
    // means the user left it alone; a URL edited in any place differs and is kept.
    if (config.base_url && old.base_url && *config.base_url != *old.base_url &&
        *config.base_url == secrets::masked_text(*old.base_url))
      config.base_url = old.base_url;
    for (auto& header : config.headers) {
      if (header.value != kCredentialMask) continue;
      for (const auto& was : old.headers)
        if (was.name == header.name) header.value = was.value;
    }
  }
}

namespace {

bool has_control_character(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::optional<std::string> control_character_fault(const ProfileDef& profile) {
  // Disabled kinds are examined too. The map's order makes the reported fault predictable: the
  // lowest kind first, and within it base_url, model, reasoning_effort and then the model ids,
  // counted from 0.
  for (const auto& [kind, config] : profile.api_configs) {
    const std::pair<std::string_view, const std::optional<std::string>*> members[] = {
        {"base_url", &config.base_url},
        {"model", &config.model},
        {"reasoning_effort", &config.reasoning_effort},
    };
    for (const auto& [name, value] : members)
      if (*value && has_control_character(**value))
        return fmt::format("api_configs.{}.{} must not contain control characters", kind, name);
    for (size_t i = 0; i < config.models.size(); ++i)
      if (has_control_character(config.models[i].id))
        return fmt::format("api_configs.{}.models[{}].id must not contain control characters", kind, i);
  }
  return std::nullopt;
}

// ---- profile files ----

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kIdAttempts = 16;
// Chosen to fit the id limit: 51 characters, a hyphen and 12 random ones make 64, the longest id
// is_valid_id accepts. Changing the random length means changing this as well.
constexpr size_t kProviderPrefixLength = 51;

bool is_id_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// The whole file as UTF-8 text, or nothing when it does not exist. Any other
// failure is "read {path}" with the cause below.
std::optional<std::string> read_profile_text(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = config::detail::read_text_if_exists(path);
  } catch (...) {
    rethrow_with_context("read " + quoted(path));
  }
  // The UTF-8 failure is built as a cause below "read {path}", so it has the same shape as an
  // input error.
  if (text && !unicode::is_valid_utf8(*text))
    throw Error("read " + quoted(path), std::make_exception_ptr(Error("stream did not contain valid UTF-8")));
  return text;
}

// Relies on rethrow_with_context never returning, since nothing is returned after the handler.
ProfileDef parse_profile(const fs::path& path, std::string_view text) {
  try {
    return record::from_text<ProfileDef>(text);
  } catch (...) {
    rethrow_with_context("parse " + quoted(path));
  }
}

}  // namespace

// An id becomes part of a file name. As neither "." nor "/" is allowed, "../x" is refused and
// cannot lead out of the folder. Emptiness needs its own test because all_of is true for an empty
// range.
bool is_valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), is_id_byte);
}

fs::path profiles_dir() { return config::data_dir() / "profiles"; }

fs::path profile_path(std::string_view id) { return profile_path_in(profiles_dir(), id); }

fs::path profile_path_in(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".json"); }

LockedProfileFile LockedProfileFile::acquire_at(const fs::path& folder, std::string_view id) {
  // Checked before anything is created, because the id goes into the lock's path.
  if (!is_valid_id(id)) throw Error(fmt::format("invalid profile id '{}'", id));
  with_context("create " + quoted(folder), [&] { file_replace::create_private_dirs(folder); });
  // Best effort: an older folder may have been made with wider bits.
  (void)::chmod(folder.c_str(), 0700);
  // The name ends in .lock, so list(), which looks only at .json files, passes over it.
  fs::path lock_path = folder / ("." + std::string(id) + ".json.lock");
  auto lock = with_context(fmt::format("lock profile '{}' at {}", id, lock_path.string()), [&] {
    return file_lock::ExclusiveFileLock::acquire(lock_path, file_lock::LockKind::Profile);
  });
  return LockedProfileFile{folder, std::string(id), std::move(lock)};
}

LockedProfileFile LockedProfileFile::acquire(std::string_view id) { return acquire_at(profiles_dir(), id); }

std::string generate_unique_id(std::string_view provider_id) {
  std::string_view trimmed = unicode::trim(provider_id);
  // The whole trimmed id is checked, not just the part that is kept. It is pure ASCII afterwards,
  // so the cut to 51 bytes cannot split a character.
  if (!is_valid_id(trimmed))
    throw Error(fmt::format("invalid provider id '{}': generated profile ids require ^[a-z0-9_-]{{1,64}}$ provider ids",
                            trimmed));
  std::string prefix(trimmed.substr(0, kProviderPrefixLength));
  for (size_t attempt = 0; attempt < kIdAttempts; ++attempt) {
    std::string candidate = prefix + "-" + random::random_string(kIdAlphabet, 12);
    struct stat st {};
    // Whatever stands at the path (a dangling link too) takes the name.
    if (::lstat(profile_path(candidate).c_str(), &st) != 0) return candidate;
  }
  throw Error(fmt::format("failed to generate a unique profile id for provider '{}' after {} attempts", provider_id,
                          kIdAttempts));
}

ProfileDef load_path(const fs::path& path) {
  std::optional<std::string> text = read_profile_text(path);
  // A missing file is an error here, in the form of a failed read with ENOENT. In list() this
  // turns a file deleted after it was listed into a logged skip.
  if (!text) throw Error("read " + quoted(path), std::make_exception_ptr(OsError(ENOENT)));
  return parse_profile(path, *text);
}

std::optional<ProfileDef> load(std::string_view id) {
  // A malformed id is turned away before a path is built from it.
  if (!is_valid_id(id)) return std::nullopt;
  try {
    return load_path(profile_path(id));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ProfileDef> list() {
  std::vector<ProfileDef> kept;
  fs::path dir;
  try {
    dir = profiles_dir();
  } catch (const std::exception&) {
    return kept;  // a refused data directory: nothing is read
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return kept;
  auto log = logging::get("common::profiles::schema");
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // This also leaves out the lock files that lie beside the profiles.
    if (path.extension() != ".json") continue;
    ProfileDef profile;
    try {
      profile = load_path(path);
    } catch (const Error& e) {
      log->warn("[profiles] skipping {}: {}", quoted(path), e.message());
      continue;
    }
    std::string stem = path.stem().native();
    if (!unicode::is_valid_utf8(stem)) stem.clear();
    // A copy of a.json saved as b.json still holds the id "a". Keeping it would list that id
    // twice, and an update through it would change the other file.
    if (profile.id != stem) {
      log->warn("[profiles] skipping {}: id {} != filename stem {}", quoted(path), common::quoted(profile.id),
                common::quoted(stem));
      continue;
    }
    kept.push_back(std::move(profile));
  }
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(kept.size());
  // Each label is lower-cased once and paired with its position, so the sort moves small keys
  // rather than whole profiles. Labels "Zed" and "alpha" give ("zed", 0) and ("alpha", 1), which
  // sort to alpha, Zed. Each position occurs once, so moving out of `kept` afterwards takes every
  // profile exactly once.
  for (size_t i = 0; i < kept.size(); ++i) keys.emplace_back(unicode::to_lower(kept[i].label), i);
  // Only the text is compared, so equal labels stay in directory order, which the file system
  // determines.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ProfileDef> sorted;
  sorted.reserve(kept.size());
  for (const auto& key : keys) sorted.push_back(std::move(kept[key.second]));
  return sorted;
}

// The first broken rule throws and the later ones are not looked at.
void validate(const ProfileDef& profile) {
  if (!is_valid_id(profile.id))
    throw Error(fmt::format("invalid profile id '{}': must match ^[a-z0-9_-]{{1,64}}$", profile.id));
  if (unicode::trim(profile.label).empty()) throw Error("profile label must not be empty");
  if (std::none_of(profile.api_configs.begin(), profile.api_configs.end(),
                   [](const auto& entry) { return entry.second.enabled; }))
    throw Error("profile must declare at least one api kind");
  if (auto fault = control_character_fault(profile)) throw Error(*fault);
}

std::string serialize_profile(const ProfileDef& profile) {
  // Validating here means update_profile_file cannot write a profile that breaks the rules,
  // whatever its change did.
  validate(profile);
  std::string text;
  text.reserve(128);
  try {
    text += json::pretty(write_record(profile));
  } catch (...) {
    rethrow_with_context("serialize profile");
  }
  return text;
}

namespace detail {

bool update_profile_file(const fs::path& folder, std::string_view id, const std::function<void(ProfileDef&)>& change) {
  if (!is_valid_id(id)) throw Error(fmt::format("invalid profile id '{}'", id));
  std::error_code ec;
  // Looked at before locking, because acquire_at would create the folder. Errors other than "does
  // not exist" throw, so that an unreadable folder is not mistaken for a missing profile.
  fs::file_status status = fs::status(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw Error("inspect " + quoted(folder), std::make_exception_ptr(OsError(ec.value())));
  if (!fs::exists(status)) return false;

  LockedProfileFile locked = LockedProfileFile::acquire_at(folder, id);
  fs::path path = profile_path_in(folder, id);
  // Read only once the lock is held, so the text already includes what an earlier lock holder
  // wrote. `locked` lives until the function returns, which covers the write as well.
  std::optional<std::string> text = read_profile_text(path);
  if (!text) return false;
  ProfileDef profile = parse_profile(path, *text);
  if (profile.id != id) throw Error(fmt::format("profile id '{}' does not match filename stem '{}'", profile.id, id));
  change(profile);
  // The path was built from the old id. Writing a profile with a new one there would produce a
  // file that list() skips and the next update refuses.
  if (profile.id != id) throw Error(fmt::format("profile update cannot change id '{}' to '{}'", id, profile.id));
  // The full text is ready before the file is touched, so a validation failure leaves the stored
  // profile as it was.
  std::string out = serialize_profile(profile);
  with_context(fmt::format("save profile '{}'", id), [&] { file_replace::write_private(path, out); });
  return true;
}

}  // namespace detail

std::optional<ProfileApiConfig> api_config_for(const ProfileDef& profile, std::string_view api_type) {
  // The map's default ordering has no lookup by string_view, hence the temporary string.
  auto it = profile.api_configs.find(std::string(api_type));
  if (it == profile.api_configs.end()) return std::nullopt;
  return it->second;
}

void set_connection(ProfileDef& profile, std::string_view agent_id,
                    agent_state::ProfileConnectionPreference preference) {
  std::string key(agent_id);
  if (agent_state::connection_preference_is_empty(preference)) profile.connections.erase(key);
  else profile.connections.insert_or_assign(std::move(key), std::move(preference));
}

// For a profile that passed validate() the result has at least one entry.
std::vector<std::string> enabled_api_types(const ProfileDef& profile) {
  std::vector<std::string> out;
  for (const auto& [kind, config] : profile.api_configs)
    if (config.enabled) out.push_back(kind);
  return out;
}

}  // namespace common::profiles::schema

namespace common::record {

using profiles::schema::AuthMode;
using profiles::schema::kAuthModeNames;

namespace {

void read_variant_name(const Value& v, const std::string& name, json_text::Pos pos, AuthMode& out) {
  for (const auto& [value, text] : kAuthModeNames) {
    if (text == name) {
      out = value;
      return;
    }
  }
  std::vector<std::string_view> all;
  for (const auto& entry : kAuthModeNames) all.push_back(entry.second);
  // The message names every accepted variant, taken from the same table as the comparison, so a
  // new mode shows up in both.
  v.fail_at("unknown variant `" + name + "`, " + one_of(all, "there are no variants"), pos);
}

}  // namespace

// Accepts "api_key" or {"api_key": null}. Text input is faulted at a position, an already parsed
// value by its type or content. The code depends on the fail calls not returning: after the
// empty-object case, members[0] is read without another test.
void Codec<AuthMode>::read(const Value& v, AuthMode& out) {
  const Node& n = v.node();
  bool from_text = v.source() != Source::Value;
  if (v.is_string()) return read_variant_name(v, n.string, n.end, out);
  if (!v.is_object()) {
    if (from_text) v.fail_at("expected value", n.start);
    v.fail_type("string or map");
  }
  if (n.members.empty()) {
    if (from_text) v.fail_at("expected value", n.end);
    v.fail_value("map with a single key");
  }
  // For a parsed value the member count is judged before the name. {"x": null, "y": 1} therefore
  // fails as a map with too many keys, while the same text input fails on the unknown variant x.
  if (!from_text && n.members.size() > 1) v.fail_value("map with a single key");
  // Text is read in order: the name, its value, then the closing brace.
  read_variant_name(v, n.members[0].key, n.members[0].key_end, out);
  Value unit = v.member(0);
  if (!unit.is_null()) unit.fail_type("unit");
  // Reached with extra members only for text input. {"api_key": null, "x": 1} passes the name and
  // the null, then fails where the first value ends.
  if (n.members.size() > 1) v.fail_at("expected value", n.members[0].value.end);
}

}  // namespace common::record
