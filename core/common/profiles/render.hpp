#pragma once

// A model profile rendered for one agent program: the environment, the
// configuration files for the profile's state folder and the extra
// command-line arguments, from the catalog's render rules ("{{name}}" and
// "{{name|json}}" templates filled from the profile's values) or from the
// fixed rules of OpenCode, Qwen Code, Pi, Codex and the built-in agent.
// Nothing here touches files or starts a process (but the Codex model
// catalog's one probe, common/profiles/codex_metadata.hpp).

#include "common/profiles/catalog.hpp"
#include "common/profiles/schema.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::profiles::pi_launch {
struct PiProviderLaunchConfig;
}

namespace common::profiles::render {

// Variable name to value, ordered by name. A name that is absent is not the
// same as one present with the empty value.
using TemplateVariables = std::map<std::string, std::string>;

// An environment in order: (name, value) pairs; names may repeat.
using EnvList = std::vector<std::pair<std::string, std::string>>;

struct RenderedSettingsFile {
  std::string rel_path;  // inside the profile's state folder (validate_rel_path)
  std::string contents;  // written byte for byte

  bool operator==(const RenderedSettingsFile&) const = default;
};

// A home folder for an agent's ACP adapter that reads its settings only
// from its home, never from the arguments the agent's own program takes.
struct AdapterHome {
  std::string variable;                     // set to the folder's absolute path
  std::string folder;                       // inside the profile's state folder
  std::vector<RenderedSettingsFile> files;  // rel_path inside `folder`

  bool operator==(const AdapterHome&) const = default;
};

struct RenderedProfile {
  // A variable to set to the absolute path of one rendered file (by its rel_path).
  std::optional<std::pair<std::string, std::string>> config_env;
  EnvList env;
  std::vector<RenderedSettingsFile> settings_files;
  std::vector<std::string> args;
  // Written and named only when the agent starts through its ACP adapter.
  std::optional<AdapterHome> adapter_home;

  bool operator==(const RenderedProfile&) const = default;
};

// ---- small helpers ----

// Throws common::Error: "rel_path is empty", "rel_path must not be absolute:
// '{}'", "rel_path must not contain '..': '{}'" (parts split at "/" and "\").
void validate_rel_path(std::string_view rel_path);

// Appends (name, value) unless the value is empty.
void push_env_if_nonempty(EnvList& env, std::string_view name, std::string_view value);

// The first value under `name` that is not empty.
std::optional<std::string_view> env_lookup(const EnvList& env, std::string_view name);

// ---- template expansion ----

// How inserted values are escaped beyond what a placeholder's filter asks.
enum class InsertEscape {
  None,
  // Every placeholder of a TOML template stands inside a basic string ("..."),
  // so every value is escaped for one: a model name holding a quotation mark
  // and a line break must not add tables to another program's configuration.
  TomlBasicString,
};

// TomlBasicString for a settings file whose path ends in ".toml".
InsertEscape insert_escape_for(std::string_view rel_path);

// The value escaped for use inside a JSON string, without the quotes.
std::string json_escape(std::string_view value);
// The value escaped for use inside a TOML basic string, without the quotes:
// the JSON escapes, and DEL as "\u007f".
std::string toml_basic_escape(std::string_view value);

// Replaces each "{{ name | filter }}": a known name gives its value (escaped
// for a JSON string with the filter "json"), an unknown one nothing; any other
// filter is logged and the raw value inserted. A "{{" without "}}" and all
// other text are copied unchanged; inserted text is not scanned again.
std::string substitute(std::string_view template_text, const TemplateVariables& variables,
                       InsertEscape escape = InsertEscape::None);

// ---- rendering ----

// What Codex is told about the chosen model besides its id.
struct ModelCapabilities {
  std::optional<uint64_t> context_window;
  catalog::ContentCapabilities content;
};

// The profile's values for one API kind on one endpoint: provider_id,
// provider_label, api_type, base_url, model (the catalog id when the catalog
// knows the chosen name), model_context_window (when known),
// reasoning_effort, and every credential but "model" and "base_url".
TemplateVariables template_variables(const schema::ProfileDef& profile, std::string_view api_type,
                                     const catalog::ProviderCatalog& provider, const catalog::EndpointDef& endpoint);

// The endpoint's auth mode named like the profile's. Throws common::Error
// "endpoint '{}' has no auth mode '{}'".
const catalog::AuthModeDef& pick_auth_mode(const catalog::EndpointDef& endpoint, schema::AuthMode auth_mode);

// "-c" and "key=value" for each pair, in order.
std::vector<std::string> command_args_for(std::span<const std::pair<std::string, std::string>> pairs);

// Qwen Code's arguments for a profile's launch, direct or bridged: its
// OpenAI sign-in.
std::vector<std::string> qwen_args();

// ("OPENCODE_CONFIG", "opencode.json") for OpenCode with rendered files other
// than Codex model catalogs; nothing otherwise.
std::optional<std::pair<std::string, std::string>> config_env_for_rendered_files(
    std::string_view launch_target, std::span<const RenderedSettingsFile> settings_files);

// The profile rendered for one API kind and launch target. The caller has
// checked that the target takes the kind and the profile configures it.
// Throws common::Error with the reason ("provider '{}' has no endpoint for
// api_type '{}'", "endpoint '{}' has no auth mode '{}'", "auth mode '{}' has
// no render rules ...", "invalid env key in render rules: '{}'", ...).
RenderedProfile render(const schema::ProfileDef& profile, std::string_view api_type, std::string_view launch_target,
                       const catalog::ProviderCatalog& provider);

// The launch configuration of a direct Pi (or built-in agent) launch from
// the profile's values on its endpoint.
pi_launch::PiProviderLaunchConfig pi_provider_launch_config(std::string_view profile_id, std::string_view api_type,
                                                            const catalog::EndpointDef& endpoint,
                                                            std::string_view provider_label,
                                                            const TemplateVariables& variables,
                                                            std::string_view pi_provider_id);

// For Codex targets with a model and a provider label: the model catalog
// file (rel_path "codex-model-catalog-<model slug>.json"), its
// "model_catalog_json" argument and, with a provider id, the provider's
// inline "models" argument. Any other target: nothing. Throws only the
// rejection of the file name.
void add_codex_model_catalog(std::string_view profile_id, std::string_view launch_target,
                             const TemplateVariables& variables, const ModelCapabilities& capabilities,
                             std::vector<RenderedSettingsFile>& settings_files, std::vector<std::string>& args);

// ---- the Claude family's variables ----

// True for the ten model and key variables that normalize_claude_env owns.
bool is_standardized_claude_env_key(std::string_view name);

// Rewrites the Claude variables into one shape (key, token, base URL, model,
// auto-compact window) followed by the switches for endpoints that are not
// Anthropic's; the provider "zai" gets its own model mapping and time-out.
void normalize_claude_env(EnvList& env, const TemplateVariables& variables);
void normalize_zai_claude_env(EnvList& env, const TemplateVariables& variables);
void append_third_party_claude_env(EnvList& env, const TemplateVariables& variables);

}  // namespace common::profiles::render
