/*
 * Turns provider documents into catalog records, writes parts of them back as JSON, and answers
 * lookups by provider, endpoint and model. The loader reads a manifest first and then each
 * document it names, stopping at the first fault. The result for the built-in documents, list or
 * failure, is kept for the life of the process, and all() hands it out. Lookups return pointers
 * into those stored records instead of copies, so a caller usually goes from get() to
 * find_endpoint() and then to find_model() or canonical_model_id().
 */
#include "common/profiles/catalog.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/profiles/catalog/custom.hpp"
#include "common/resources/provider_catalog_dir.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <exception>
#include <set>

namespace common::profiles::catalog {

using record::Fields;
using record::ObjectWriter;

// ---- records ----

void read_record(const record::Value& v, ContentCapabilities& out) {
  Fields("ContentCapabilities")
      .opt("image_input", out.image_input)
      .opt("file_input", out.file_input)
      .opt("web_search", out.web_search)
      .read(v);
}

// Flags that are false are left out, which agrees with the false the struct starts with. A new
// flag needs a line here, in the reader, and in empty() and operator|=.
Json write_record(const ContentCapabilities& in) {
  return ObjectWriter()
      .put_if(in.image_input, "image_input", true)
      .put_if(in.file_input, "file_input", true)
      .put_if(in.web_search, "web_search", true)
      .done();
}

void read_record(const record::Value& v, FieldDef& out) {
  Fields("FieldDef")
      .req("name", out.name)
      .req("label", out.label)
      .opt("secret", out.secret)
      .opt("required", out.required)
      .opt("placeholder", out.placeholder)
      .opt("validate", out.validate)
      .read(v);
}

// Every key is written, even at its default value, unlike the model and endpoint writers, which
// leave some out.
Json write_record(const FieldDef& in) {
  return ObjectWriter()
      .put("name", in.name)
      .put("label", in.label)
      .put("secret", in.secret)
      .put("required", in.required)
      .put("placeholder", in.placeholder)
      .put("validate", in.validate)
      .done();
}

void read_record(const record::Value& v, SettingsFileTemplate& out) {
  Fields("SettingsFileTemplate").req("rel_path", out.rel_path).req("template", out.template_text).read(v);
}

Json write_record(const SettingsFileTemplate& in) {
  return ObjectWriter().put("rel_path", in.rel_path).put("template", in.template_text).done();
}

void read_record(const record::Value& v, RenderRules& out) {
  Fields("RenderRules").opt("env", out.env).opt("settings_files", out.settings_files).read(v);
}

Json write_record(const RenderRules& in) {
  return ObjectWriter().put("env", in.env).put("settings_files", in.settings_files).done();
}

void read_record(const record::Value& v, AuthModeDef& out) {
  Fields("AuthModeDef")
      .req("mode", out.mode)
      .opt("label", out.label)
      .opt("fields", out.fields)
      .opt("render", out.render)
      .read(v);
}

Json write_record(const AuthModeDef& in) {
  return ObjectWriter()
      .put("mode", in.mode)
      .put("label", in.label)
      .put("fields", in.fields)
      .put("render", in.render)
      .done();
}

void read_record(const record::Value& v, ModelPrices& out) {
  // A price is a number of dollars, never below nothing.
  const auto price = [](std::optional<double>& slot) {
    // The returned reader holds a reference to the slot, so it must run while `out` is alive; here
    // it does, within the same statement.
    return [&slot](const record::Value& value) {
      const Json number = value.to_json();
      // Zero is accepted and -0.01 is refused. A number given as text, such as "3", is refused
      // too, because nothing is converted from a string.
      if (!number.is_number() || number.get<double>() < 0) value.fail_type("a price of zero or more");
      slot = number.get<double>();
    };
  };
  Fields("ModelPrices")
      .opt_with("input_per_million", price(out.input))
      .opt_with("output_per_million", price(out.output))
      .opt_with("cached_per_million", price(out.cached))
      .read(v);
}

Json write_record(const ModelPrices& in) {
  // Presence is tested, not the value, so a price of 0 is written as 0 while an unknown price has
  // no key. Testing the number itself would make a free model look like one without a price.
  Json out = Json::object();
  if (in.input) out["input_per_million"] = *in.input;
  if (in.output) out["output_per_million"] = *in.output;
  if (in.cached) out["cached_per_million"] = *in.cached;
  return out;
}

void read_record(const record::Value& v, ModelDef& out) {
  Fields("ModelDef")
      .req("id", out.id)
      .opt("label", out.label)
      .opt("aliases", out.aliases)
      .opt("context_window", out.context_window)
      .opt("capabilities", out.capabilities)
      .named_only("prices", out.prices)
      .read(v);
}

// `label` is written as null when absent: the front end tells "no label" apart.
Json write_record(const ModelDef& in) {
  return ObjectWriter()
      .put("id", in.id)
      .put("label", in.label)
      .sparse("aliases", in.aliases)
      .sparse("context_window", in.context_window)
      .put_if(!in.capabilities.empty(), "capabilities", in.capabilities)
      .put_if(in.prices.any(), "prices", in.prices)
      .done();
}

void read_record(const record::Value& v, EndpointCapabilities& out) {
  Fields("EndpointCapabilities").opt("reasoning_effort", out.reasoning_effort).opt("content", out.content).read(v);
}

// reasoning_effort is written even when false; content appears only when at least one of its flags
// is set.
Json write_record(const EndpointCapabilities& in) {
  return ObjectWriter()
      .put("reasoning_effort", in.reasoning_effort)
      .put_if(!in.content.empty(), "content", in.content)
      .done();
}

void read_record(const record::Value& v, EndpointDef& out) {
  Fields("EndpointDef")
      .opt("id", out.id)
      .opt("label", out.label)
      .req("api_type", out.api_type)
      .req("default_base_url", out.default_base_url)
      .opt("append_v1_path", out.append_v1_path)
      .opt("headers", out.headers)
      .opt("auth_header", out.auth_header)
      .opt("models", out.models)
      .opt("capabilities", out.capabilities)
      .req("auth_modes", out.auth_modes)
      .read(v);
}

// append_v1_path appears only when false and auth_header only when true, the opposite of each
// default. Changing a default in the struct therefore means changing the condition here, or the
// written form loses the value. An endpoint without an id is written without one, and is then
// known by its api_type.
Json write_record(const EndpointDef& in) {
  return ObjectWriter()
      .sparse("id", in.id)
      .sparse("label", in.label)
      .put("api_type", in.api_type)
      .put("default_base_url", in.default_base_url)
      .put_if(!in.append_v1_path, "append_v1_path", false)
      .sparse("headers", in.headers)
      .put_if(in.auth_header, "auth_header", true)
      .put("models", in.models)
      .put("capabilities", in.capabilities)
      .put("auth_modes", in.auth_modes)
      .done();
}

void read_record(const record::Value& v, ProviderCatalog& out) {
  Fields("ProviderCatalog")
      .req("id", out.id)
      .req("label", out.label)
      .opt("icon", out.icon)
      .opt("homepage", out.homepage)
      .opt("hidden_from_picker", out.hidden_from_picker)
      .req("endpoints", out.endpoints)
      .read(v);
}

void read_record(const record::Value& v, ProfileCatalogManifestEntry& out) {
  Fields("ProfileCatalogManifestEntry").req("id", out.id).req("file", out.file).read(v);
}

void read_record(const record::Value& v, ProfileCatalogManifest& out) {
  Fields("ProfileCatalogManifest").req("providers", out.providers).read(v);
}

// Adds to what `out` already holds and does not clear it; an empty span adds "[]".
void write_endpoint_list(std::span<const EndpointDef> endpoints, std::string& out) {
  Json list = Json::array();
  for (const auto& endpoint : endpoints) list.push_back(write_record(endpoint));
  out += json::compact(list);
}

void write_models_by_api_type(const std::map<std::string, std::vector<ModelDef>>& models, std::string& out) {
  // The ascending key order comes from std::map; an unordered container would break it.
  out += json::compact(record::write(models));
}

// ---- loading ----

namespace {

// Being noreturn, it lets the loader use a value straight after the check that calls this, such as
// *text after the test for a missing file.
[[noreturn]] void fail(std::string message) { throw Error("profile-catalog: " + message); }

// Accepts plain names in one flat folder. "acme.json" passes; "sub/acme.json", "a..b.json" and
// "acme.JSON" do not, as the ending is compared with case.
bool invalid_file_name(std::string_view file) {
  return unicode::trim(file).empty() || file.find('/') != std::string_view::npos ||
         file.find('\\') != std::string_view::npos || file.find("..") != std::string_view::npos ||
         !file.ends_with(".json");
}

}  // namespace

// The checks on an entry run before its document is fetched, so `dir` is never asked for a refused
// name. Nothing is returned on a fault, since the list leaves this function only after the last
// entry has passed.
std::vector<ProviderCatalog> load_catalogs(const DocumentDir& dir) {
  ProfileCatalogManifest manifest;
  try {
    auto text = dir("manifest.json");
    // Thrown inside the try so that a missing manifest is reported with the same prefix as one
    // that does not parse.
    if (!text) throw Error("missing file");
    manifest = record::from_text<ProfileCatalogManifest>(*text);
  } catch (const Error& e) {
    fail(fmt::format("failed to parse manifest.json: {}", e.what()));
  }

  std::vector<ProviderCatalog> providers;
  std::set<std::string> seen;
  for (const auto& entry : manifest.providers) {
    if (unicode::trim(entry.id).empty()) fail("manifest contains an empty provider id");
    if (invalid_file_name(entry.file))
      fail(fmt::format("manifest entry '{}' has invalid file '{}'", entry.id, entry.file));
    // Ids are compared untrimmed. Together with the later match between manifest id and document
    // id, this makes provider ids unique in the result, so get() has at most one built-in
    // candidate.
    if (!seen.insert(entry.id).second) fail(fmt::format("duplicate provider id '{}'", entry.id));
    auto text = dir(entry.file);
    if (!text) fail(fmt::format("manifest entry '{}' references missing file '{}'", entry.id, entry.file));
    // Checked before parsing so that a wrong encoding gets its own message instead of a general
    // parse error.
    if (!unicode::is_valid_utf8(*text))
      fail(fmt::format("manifest entry '{}' file '{}' is not valid UTF-8", entry.id, entry.file));
    ProviderCatalog provider;
    try {
      provider = record::from_text<ProviderCatalog>(*text);
    } catch (const Error& e) {
      fail(fmt::format("failed to parse {} for provider '{}': {}", entry.file, entry.id, e.what()));
    }
    // Two entries that name the same file under different ids also stop here, because the
    // document's id can match only one of them.
    if (provider.id != entry.id)
      fail(fmt::format("manifest id '{}' does not match file '{}' id '{}'", entry.id, entry.file, provider.id));
    providers.push_back(std::move(provider));
  }
  return providers;
}

std::vector<ProviderCatalog> load_builtin_catalogs() {
  // The returned view points at the compiled-in text itself, so no copy is made. An unknown name
  // gives nothing, which the loader reports as a missing file.
  return load_catalogs([](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& file : resources::provider_catalog_dir())
      if (file.name == name) return file.text;
    return std::nullopt;
  });
}

// ---- lookups ----

namespace {

// Outcome of the single load: either the providers, or the exception with an empty list.
struct Loaded {
  std::vector<ProviderCatalog> providers;
  std::exception_ptr failure;
};

// Built once under the static-initialisation guard; a failure is kept so that
// every later use fails the same way and no partial list is ever seen.
const Loaded& loaded_catalogs() {
  static const Loaded loaded = [] {
    Loaded out;
    try {
      // The assignment happens only when loading has fully succeeded, so `providers` stays empty
      // after a failure.
      out.providers = load_builtin_catalogs();
    } catch (const std::exception& e) {
      // The message is passed as an argument, not as the format string, so braces in it are not
      // read as placeholders. The line is logged once, because the initialiser completes only
      // once.
      logging::get("common::profiles::catalog")->critical("{}", e.what());
      out.failure = std::current_exception();
    }
    return out;
  }();
  return loaded;
}

}  // namespace

// The span refers to a static list that is not changed after loading, so it and pointers into it
// can be kept.
std::span<const ProviderCatalog> all() {
  const Loaded& loaded = loaded_catalogs();
  if (loaded.failure) std::rethrow_exception(loaded.failure);
  return loaded.providers;
}

const ProviderCatalog* get(std::string_view provider_id) {
  // Tested before all() is called, so "custom" still works when the built-in documents fail to
  // load. It would also hide a built-in provider of the same id.
  if (provider_id == "custom") return &custom::custom();
  for (const auto& provider : all())
    if (provider.id == provider_id) return &provider;
  return nullptr;
}

// The API kind must match even when an id is given: an endpoint with the right id under another
// kind is passed over. An endpoint without its own id is found by giving its API kind as the id.
// The pointer is valid as long as the provider's endpoint list is unchanged.
const EndpointDef* find_endpoint(const ProviderCatalog& provider, std::string_view api_type,
                                 std::optional<std::string_view> endpoint_id) {
  for (const auto& endpoint : provider.endpoints) {
    if (endpoint.api_type != api_type) continue;
    if (!endpoint_id || endpoint.effective_id() == *endpoint_id) return &endpoint;
  }
  return nullptr;
}

const ModelDef* find_model(const EndpointDef& endpoint, std::string_view model_id) {
  std::string_view query = unicode::trim(model_id);
  if (query.empty()) return nullptr;
  // Id and aliases are checked model by model, so order matters: if the first model has the alias
  // "x" and the second has the id "x", the query "x" gives the first. Aliases are trimmed for the
  // comparison, but ids are not.
  for (const auto& model : endpoint.models) {
    if (model.id == query) return &model;
    for (const auto& alias : model.aliases)
      if (unicode::trim(alias) == query) return &model;
  }
  return nullptr;
}

std::optional<std::string_view> strip_bracket_suffix(std::string_view model_id) {
  std::string_view t = unicode::trim(model_id);
  size_t open = t.rfind('[');
  // Only the last bracket group goes: "a[b][c]" gives "a[b]", and "m[]" gives "m". "[1m]" alone
  // leaves nothing before the bracket and is refused below.
  if (open == std::string_view::npos || open + 1 == t.size() || t.back() != ']') return std::nullopt;
  std::string_view base = unicode::trim(t.substr(0, open));
  if (base.empty()) return std::nullopt;
  return base;
}

std::optional<std::string> canonical_model_id(const EndpointDef& endpoint, std::string_view model_id) {
  // The stripped name is tried first. If a catalog lists both "m" and "m [1m]", the query "m [1m]"
  // gives "m"; the full text is looked up only when the part before the bracket is unknown.
  if (auto base = strip_bracket_suffix(model_id))
    if (const ModelDef* model = find_model(endpoint, *base)) return model->id;
  if (const ModelDef* model = find_model(endpoint, model_id)) return model->id;
  return std::nullopt;
}

// Copies the names and values, so the views need not outlive the call. When a name is repeated,
// the last value wins.
std::map<std::string, std::string> btree_kv(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : pairs) out.insert_or_assign(std::string(name), std::string(value));
  return out;
}

}  // namespace common::profiles::catalog
