#pragma once

// What Codex is told about a profile's models: a model catalog file in
// Codex's own model-metadata format (for "model_catalog_json") and the same
// models inline as a provider's "models" setting. Each catalog entry starts
// from Codex's description of one of its built-in models, asked once per
// process from the installed `codex`, else from a fixed template.

#include "common/json.hpp"
#include "common/profiles/catalog.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common::profiles::codex_metadata {

struct CodexModelCatalogSpec {
  std::optional<uint64_t> context_window;
  std::string_view model;
  std::string_view provider_label;
  catalog::ContentCapabilities capabilities;
};

// How long `codex debug models --bundled` may take; then its group is killed.
inline constexpr std::chrono::milliseconds kProbeLimit{10000};
// The built-in model whose description is preferred as the template.
inline constexpr std::string_view kPreferredSlug = "gpt-5.5";

// Runs `codex debug models --bundled` (found on this process's PATH) and
// takes the "models" element with the preferred slug, else the first; any
// failure (no program, an exit other than 0, the limit passed, output that is
// not JSON or has no such element) gives nothing. Blocks the calling thread.
std::optional<Json> load_bundled_model_template(std::chrono::milliseconds limit = kProbeLimit);

// load_bundled_model_template's answer, asked on first use and kept for the
// life of the process (concurrent first callers wait for the one probe).
const std::optional<Json>& bundled_model_template();

// The template used when Codex gives none.
Json fallback_model_template();

// The catalog entry of one `CodexModelCatalogSpec` over `model_template` (the bundled template, else the
// fallback, when null): nothing when the template is not an object.
std::optional<Json> model_catalog_entry(const CodexModelCatalogSpec& spec, const Json* model_template = nullptr);

// {"models": [entries]} pretty-printed (bytes that are not UTF-8 replaced);
// nothing when no entry can be built.
std::optional<std::string> build_model_catalog_json(std::span<const CodexModelCatalogSpec> specs,
                                                    const Json* model_template = nullptr);

// One line of TOML: an inline array of inline tables; nothing for no specs.
std::optional<std::string> build_provider_models_toml(std::span<const CodexModelCatalogSpec> specs);

}  // namespace common::profiles::codex_metadata
