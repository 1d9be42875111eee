/*
 * Describes a profile's models in the forms Codex reads: a JSON model catalog and an inline TOML
 * list. Each JSON entry starts as a copy of a template, and the fields that depend on the model
 * are then overwritten. The template comes from the caller, else from asking the installed codex
 * program once, else from a built-in fallback. The TOML list is built from the specs alone and
 * needs no template.
 */
#include "common/profiles/codex_metadata.hpp"

#include "common/json_outside.hpp"
#include "common/logging.hpp"
#include "common/process/run.hpp"
#include "common/process/spawn.hpp"
#include "common/profiles/render.hpp"
#include "common/task_group.hpp"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <limits>

namespace common::profiles::codex_metadata {

namespace asio = boost::asio;

namespace {

// Codex's bundled descriptions carry each model's whole instructions.
constexpr std::size_t kProbeOutputLimit = 16 * 1024 * 1024;

auto codex_metadata_logger() { return logging::get("common::profiles::codex_metadata"); }

// `out` must outlive the coroutine; the caller ensures this by running the io_context to its end
// first. A failure to start or finish, such as codex not being installed, is only logged and
// leaves *out empty, which the caller takes as having no template.
asio::awaitable<void> probe(process::spawn::Command command, std::chrono::milliseconds limit,
                            std::optional<process::run::Captured>* out) {
  try {
    auto run = process::run::captured(std::move(command), limit, process::run::Ending::Kill, kProbeOutputLimit);
    *out = co_await std::move(run);
  } catch (const std::exception& e) {
    codex_metadata_logger()->debug("[profiles] codex model probe did not run: {}", e.what());
  }
}

// Codex refuses a whole catalog holding a modality it does not know, and
// then ignores the home's config.toml that names it: it knows no "file".
Json modalities(const catalog::ContentCapabilities& capabilities) {
  Json out = Json::array({"text"});
  if (capabilities.image_input) out.push_back("image");
  return out;
}

// Unlike the JSON form, this list does include "file": image and file input together give ["text",
// "image", "file"].
std::string toml_modalities(const catalog::ContentCapabilities& capabilities) {
  std::string out = "[\"text\"";
  if (capabilities.image_input) out += ", \"image\"";
  if (capabilities.file_input) out += ", \"file\"";
  return out + "]";
}

std::string toml_quoted(std::string_view text) { return "\"" + render::toml_basic_escape(text) + "\""; }

}  // namespace

// Blocks the calling thread until the probe has ended, as it drives an io_context of its own.
// Every kind of failure gives nothing instead of an exception from the probe.
std::optional<Json> load_bundled_model_template(std::chrono::milliseconds limit) {
  process::spawn::Command command("codex");
  // With a null stdin the child cannot sit waiting for input.
  command.args({"debug", "models", "--bundled"}).set_stdin(process::spawn::Stdio::Null);
  std::optional<process::run::Captured> captured;
  {
    // `captured` is declared outside this block because the coroutine writes to it. The group is
    // declared after the io_context, so it is destroyed first, while its executor is still valid.
    asio::io_context io;
    TaskGroup group(io.get_executor(), "codex model probe");
    group.spawn(probe(std::move(command), limit, &captured));
    io.run();
  }
  if (!captured) return std::nullopt;
  // Output cut at the size limit is dropped even when the exit status is good, since it would be
  // incomplete JSON.
  if (captured->truncated || !captured->status.success()) return std::nullopt;
  std::optional<Json> parsed = json_outside::try_parse(captured->out);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& document = *parsed;
  auto models = document.find("models");
  if (models == document.end() || !models->is_array() || models->empty()) return std::nullopt;
  for (const Json& model : *models) {
    if (!model.is_object()) continue;
    auto slug = model.find("slug");
    // The type is checked before get_ref, which throws when the value is not a string.
    if (slug != model.end() && slug->is_string() && slug->get_ref<const std::string&>() == kPreferredSlug) return model;
  }
  // Without the preferred slug, the first element serves, whatever its JSON type;
  // model_catalog_entry checks that it is an object.
  return models->front();
}

// A failed probe is kept as well, so codex is not asked again in this process. The first caller
// waits for the probe, and other threads calling meanwhile wait with it.
const std::optional<Json>& bundled_model_template() {
  static const std::optional<Json> value = load_bundled_model_template();
  return value;
}

// The empty slug and display name are fillers that model_catalog_entry replaces, along with the
// description, context windows, input modalities and search flag. The remaining values reach the
// catalog as they stand here.
Json fallback_model_template() {
  Json t = Json::object();
  t["slug"] = "";
  t["display_name"] = "";
  t["description"] = nullptr;
  t["default_reasoning_level"] = nullptr;
  t["supported_reasoning_levels"] = Json::array();
  t["shell_type"] = "default";
  // Codex lists no model of visibility "none", and its adapter refuses a
  // session without one: the profile's models are the ones to offer.
  t["visibility"] = "list";
  t["supported_in_api"] = true;
  t["priority"] = 99;
  t["additional_speed_tiers"] = Json::array();
  t["service_tiers"] = Json::array();
  t["default_service_tier"] = nullptr;
  t["availability_nux"] = nullptr;
  t["upgrade"] = nullptr;
  t["base_instructions"] = "";
  t["supports_reasoning_summaries"] = false;
  t["default_reasoning_summary"] = "auto";
  t["support_verbosity"] = false;
  t["default_verbosity"] = nullptr;
  t["apply_patch_tool_type"] = nullptr;
  t["web_search_tool_type"] = "text";
  t["truncation_policy"] = Json{{"mode", "bytes"}, {"limit", 10000}};
  t["supports_parallel_tool_calls"] = false;
  t["supports_image_detail_original"] = false;
  t["context_window"] = nullptr;
  t["max_context_window"] = nullptr;
  t["auto_compact_token_limit"] = nullptr;
  t["effective_context_window_percent"] = 95;
  t["experimental_supported_tools"] = Json::array();
  t["input_modalities"] = Json::array({"text"});
  t["supports_search_tool"] = false;
  return t;
}

std::optional<Json> model_catalog_entry(const CodexModelCatalogSpec& spec, const Json* model_template) {
  Json entry;
  // A template from the caller comes first, and then codex is not run at all. In each case the
  // entry is a copy, so the shared template stays unchanged.
  if (model_template) entry = *model_template;
  else if (const auto& bundled = bundled_model_template()) entry = *bundled;
  else entry = fallback_model_template();
  // Setting a key below would throw on an array or a string.
  if (!entry.is_object()) return std::nullopt;

  const std::string model(spec.model);
  // Names are written in both snake case and camel case, here and below, and the two spellings
  // must stay equal.
  for (const char* key : {"slug", "model", "id", "display_name", "displayName"}) entry[key] = model;
  entry["description"] = std::string(spec.provider_label) + " " + model;
  // These four would otherwise carry over from the model the template describes.
  entry["availability_nux"] = nullptr;
  entry["upgrade"] = nullptr;
  entry["additional_speed_tiers"] = Json::array();
  entry["service_tiers"] = Json::array();
  // An unknown window is written as null and not skipped, so the template's own size does not
  // remain. A window of 200000 sets all four keys to 200000.
  const Json window = spec.context_window ? Json(*spec.context_window) : Json(nullptr);
  for (const char* key : {"context_window", "contextWindow", "max_context_window", "maxContextWindow"})
    entry[key] = window;
  const Json inputs = modalities(spec.capabilities);
  entry["input_modalities"] = inputs;
  entry["inputModalities"] = inputs;
  entry["supports_search_tool"] = spec.capabilities.web_search;
  entry["supportsSearchTool"] = spec.capabilities.web_search;
  return entry;
}

std::optional<std::string> build_model_catalog_json(std::span<const CodexModelCatalogSpec> specs,
                                                    const Json* model_template) {
  Json entries = Json::array();
  for (const auto& spec : specs)
    if (auto entry = model_catalog_entry(spec, model_template)) entries.push_back(std::move(*entry));
  // Nothing is returned when no entry was made, so a caller never gets a catalog with an empty
  // list.
  if (entries.empty()) return std::nullopt;
  Json catalog = Json::object();
  catalog["models"] = std::move(entries);
  return json::pretty(catalog);
}

// Gives a one-line array of inline tables: a model "m" starts as [{ model = "m", id = "m", and so
// on. An empty list of specs gives nothing, not "[]".
std::optional<std::string> build_provider_models_toml(std::span<const CodexModelCatalogSpec> specs) {
  if (specs.empty()) return std::nullopt;
  std::string out = "[";
  for (const auto& spec : specs) {
    // `out` begins with "[" and so has length 1; anything longer means an entry precedes this one.
    if (out.size() > 1) out += ", ";
    const std::string model = toml_quoted(spec.model);
    out += "{ model = " + model + ", id = " + model + ", display_name = " + model + ", displayName = " + model;
    // TOML has no null, so an unknown window leaves the keys out where the JSON form writes null.
    if (spec.context_window) {
      constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      // TOML integers are expected to fit a signed 64-bit value, so anything larger is lowered to
      // 9223372036854775807.
      const std::string window = std::to_string(std::min(*spec.context_window, kMax));
      for (const char* key : {"context_window", "contextWindow", "max_context_window", "maxContextWindow"})
        out += std::string(", ") + key + " = " + window;
    }
    const std::string inputs = toml_modalities(spec.capabilities);
    const char* search = spec.capabilities.web_search ? "true" : "false";
    out += ", input_modalities = " + inputs + ", inputModalities = " + inputs;
    out += std::string(", supports_search_tool = ") + search + ", supportsSearchTool = " + search + " }";
  }
  return out + "]";
}

}  // namespace common::profiles::codex_metadata
