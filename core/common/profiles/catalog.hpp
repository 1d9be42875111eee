#pragma once

// The provider catalog: which model providers a profile can use, their
// endpoints (one API kind at one base URL), the ways to authenticate there
// with their render rules, and the models offered. The built-in providers are
// compiled-in JSON documents read once; the "custom" provider is built in code
// (common/profiles/catalog/custom.hpp). Everything loaded is read-only.

#include "common/json.hpp"
#include "common/record.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::profiles::catalog {

// What a model, an endpoint or a per-API-kind configuration accepts besides text.
struct ContentCapabilities {
  bool image_input = false;
  bool file_input = false;
  bool web_search = false;

  bool empty() const { return !image_input && !file_input && !web_search; }
  // Each flag set when either side sets it.
  ContentCapabilities& operator|=(const ContentCapabilities& other) {
    image_input |= other.image_input;
    file_input |= other.file_input;
    web_search |= other.web_search;
    return *this;
  }
  bool operator==(const ContentCapabilities&) const = default;
};

// ---- auth modes, credential fields and render rules ----

struct FieldDef {
  std::string name;  // key in the profile's credentials and template placeholder name
  std::string label;
  bool secret = false;
  bool required = false;
  std::optional<std::string> placeholder;
  std::optional<std::string> validate;  // carried through, read by nothing

  bool operator==(const FieldDef&) const = default;
};

struct SettingsFileTemplate {
  std::string rel_path;       // relative to the profile's state folder
  std::string template_text;  // JSON key "template"

  bool operator==(const SettingsFileTemplate&) const = default;
};

struct RenderRules {
  std::map<std::string, std::string> env;  // variable name to value template
  std::vector<SettingsFileTemplate> settings_files;

  bool operator==(const RenderRules&) const = default;
};

struct AuthModeDef {
  std::string mode;  // "api_key", "oauth_via_cli" or "google_oauth"
  std::optional<std::string> label;
  std::vector<FieldDef> fields;
  std::optional<RenderRules> render;

  bool operator==(const AuthModeDef&) const = default;
};

// ---- providers, endpoints and models ----

// US dollars per million tokens; a price left out is not known.
struct ModelPrices {
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> cached;  // input read from the provider's prompt cache

  bool any() const { return input || output || cached; }
  bool operator==(const ModelPrices&) const = default;
};

struct ModelDef {
  std::string id;
  std::optional<std::string> label;
  std::vector<std::string> aliases;
  std::optional<uint64_t> context_window;
  ContentCapabilities capabilities;  // in addition to the endpoint's content
  ModelPrices prices;

  bool operator==(const ModelDef&) const = default;
};

struct EndpointCapabilities {
  bool reasoning_effort = false;
  ContentCapabilities content;  // holds for every model of the endpoint

  bool operator==(const EndpointCapabilities&) const = default;
};

struct EndpointDef {
  std::optional<std::string> id;  // absent: the endpoint is known by its api_type
  std::optional<std::string> label;
  std::string api_type;
  std::string default_base_url;  // empty: the profile must give its own
  bool append_v1_path = true;
  std::map<std::string, std::string> headers;
  bool auth_header = false;  // send the key as "Bearer" whatever the API kind
  std::vector<ModelDef> models;
  EndpointCapabilities capabilities;
  std::vector<AuthModeDef> auth_modes;

  // The id an endpoint is looked up by: its own, else its API kind.
  std::string_view effective_id() const { return id ? std::string_view(*id) : std::string_view(api_type); }
  bool operator==(const EndpointDef&) const = default;
};

struct ProviderCatalog {
  std::string id;
  std::string label;
  std::optional<std::string> icon;
  std::optional<std::string> homepage;
  bool hidden_from_picker = false;
  std::vector<EndpointDef> endpoints;

  bool operator==(const ProviderCatalog&) const = default;
};

struct ProfileCatalogManifestEntry {
  std::string id;
  std::string file;
};

struct ProfileCatalogManifest {
  std::vector<ProfileCatalogManifestEntry> providers;
};

// Readers of the document forms; writers of the forms other subsystems send on
// (the endpoint form with its auth modes, the model form with `label` always).
void read_record(const record::Value& v, ContentCapabilities& out);
Json write_record(const ContentCapabilities& in);
void read_record(const record::Value& v, FieldDef& out);
Json write_record(const FieldDef& in);
void read_record(const record::Value& v, SettingsFileTemplate& out);
Json write_record(const SettingsFileTemplate& in);
void read_record(const record::Value& v, RenderRules& out);
Json write_record(const RenderRules& in);
void read_record(const record::Value& v, AuthModeDef& out);
Json write_record(const AuthModeDef& in);
void read_record(const record::Value& v, ModelPrices& out);
Json write_record(const ModelPrices& in);
void read_record(const record::Value& v, ModelDef& out);
Json write_record(const ModelDef& in);
void read_record(const record::Value& v, EndpointCapabilities& out);
Json write_record(const EndpointCapabilities& in);
void read_record(const record::Value& v, EndpointDef& out);
Json write_record(const EndpointDef& in);
void read_record(const record::Value& v, ProviderCatalog& out);
void read_record(const record::Value& v, ProfileCatalogManifestEntry& out);
void read_record(const record::Value& v, ProfileCatalogManifest& out);

// Appends the endpoints as one compact JSON array (the `endpoints` of the
// desktop program's catalog entries).
void write_endpoint_list(std::span<const EndpointDef> endpoints, std::string& out);

// Appends API kind to models as one compact JSON object in ascending key order
// (the `apiTypeModelOptions` of profile summaries).
void write_models_by_api_type(const std::map<std::string, std::vector<ModelDef>>& models, std::string& out);

// ---- loading ----

// A flat folder of documents, found by exact file name; nothing when absent.
using DocumentDir = std::function<std::optional<std::string_view>(std::string_view file_name)>;

// Reads the manifest and every provider document it names, in manifest order.
// Throws common::Error with a "profile-catalog: " message on the first fault.
std::vector<ProviderCatalog> load_catalogs(const DocumentDir& dir);

// load_catalogs over the documents compiled into the program.
std::vector<ProviderCatalog> load_builtin_catalogs();

// ---- lookups ----

// The built-in providers in manifest order, loaded on first use. A loading
// failure is a defect of the build: it is logged and thrown again on every call.
std::span<const ProviderCatalog> all();

// "custom" (exactly) is the provider built in code, without loading the
// built-in list; any other id is compared byte for byte with the built-in ones.
const ProviderCatalog* get(std::string_view provider_id);

// With an endpoint id: the first endpoint of that API kind whose effective id
// equals it (no fallback); without: the first endpoint of that API kind.
const EndpointDef* find_endpoint(const ProviderCatalog& provider, std::string_view api_type,
                                 std::optional<std::string_view> endpoint_id);

// The first model whose id equals the trimmed query, or one of whose trimmed
// aliases does; nothing for a blank query.
const ModelDef* find_model(const EndpointDef& endpoint, std::string_view model_id);

// "glm-5.2 [1m]" gives "glm-5.2": the trimmed text before its last "[", when
// the text ends with "]" and something is left.
std::optional<std::string_view> strip_bracket_suffix(std::string_view model_id);

// The catalog id of a model named by id or alias, with or without a bracketed suffix.
std::optional<std::string> canonical_model_id(const EndpointDef& endpoint, std::string_view model_id);

std::map<std::string, std::string> btree_kv(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace common::profiles::catalog
