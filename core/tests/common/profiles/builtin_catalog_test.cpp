// The built-in provider catalog as the typed loader and the lookups see it.
#include "common/json_text.hpp"
#include "common/profiles/catalog.hpp"
#include "common/profiles/render.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

namespace common::profiles::catalog {
namespace {

namespace render = common::profiles::render;

// Turns a null result from get() into an exception that names the id, so a mistyped provider id
// fails the test with a clear message and the callers below can bind references without a check.
const ProviderCatalog& provider(std::string_view id) {
  const ProviderCatalog* p = get(id);
  if (p == nullptr) throw std::runtime_error("no provider " + std::string(id));
  return *p;
}

// Eight threads call all() at once and each records the address of the list it sees. Equal
// addresses show that they share one vector, not a copy per call or per thread.
TEST(BuiltinCatalog, LoadsOnceInManifestOrderWithoutTheCustomProvider) {
  std::vector<const ProviderCatalog*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector already has its full size, so the
  // writes need no lock. The joins must finish before the addresses are read.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = all().data(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, all().data());

  std::vector<std::string> ids;
  for (const auto& p : all()) ids.push_back(p.id);
  // The comparison is on order as well as content, so moving a manifest entry breaks it. The
  // custom provider is absent from this list although get() still finds it below.
  EXPECT_EQ(ids, (std::vector<std::string>{"moonshot", "dashscope", "openrouter", "minimax", "mimo", "deepseek",
                                           "volcengine", "zai", "gemini", "xai", "nvidia", "azure"}));
  // Comparing addresses shows that get() hands out the element of all() itself. The lookups after
  // it show that ids match exactly, with no trimming and no case folding.
  EXPECT_EQ(get("moonshot"), &all()[0]);
  EXPECT_EQ(get("MOONSHOT"), nullptr);
  EXPECT_EQ(get(" custom"), nullptr);
  EXPECT_EQ(get("Custom"), nullptr);
  EXPECT_EQ(get("nope"), nullptr);
  EXPECT_EQ(provider("custom").label, "Custom");
}

// Pins the size of the shipped data, so adding or removing an endpoint, model or settings file
// means updating these numbers. They must also agree with each other: 19 + 2 + 26 + 7 endpoints
// give 54, and with one mode per endpoint and one field per mode the other two totals are 54 as
// well.
TEST(BuiltinCatalog, TotalsOfTheTypedRecords) {
  std::map<std::string, int> endpoints_per_kind;
  size_t model_entries = 0, auth_modes = 0, fields = 0, placeholders = 0;
  std::map<std::string, int> files;
  std::map<std::string, int> modes;
  std::map<std::string, int> shared_prefix;  // placeholder to fields
  for (const auto& p : all()) {
    EXPECT_TRUE(p.icon && p.homepage && p.homepage->starts_with("https://")) << p.id;
    EXPECT_FALSE(p.hidden_from_picker) << p.id;
    for (const auto& e : p.endpoints) {
      ++endpoints_per_kind[e.api_type];
      model_entries += e.models.size();
      // Must be a fatal assertion, because the next line indexes element 0. The same holds for the
      // checks on the fields and on render further down.
      ASSERT_EQ(e.auth_modes.size(), 1u) << p.id << " " << e.effective_id();
      const auto& mode = e.auth_modes[0];
      ++auth_modes;
      ++modes[mode.mode];
      EXPECT_TRUE(mode.label);
      ASSERT_EQ(mode.fields.size(), 1u);
      ++fields;
      if (mode.fields[0].placeholder) ++placeholders;
      // Collects the placeholders of a chosen group of endpoints that must all show the same text.
      // A missing placeholder is counted under "(none)", so it would either add a second key or
      // fail the check for the trailing dots.
      if (p.id == "moonshot" || p.id == "deepseek" || (p.id == "mimo" && e.id == "pay-as-you-go"))
        ++shared_prefix[mode.fields[0].placeholder.value_or("(none)")];
      ASSERT_TRUE(mode.render);
      for (const auto& f : mode.render->settings_files) ++files[f.rel_path];
    }
  }
  EXPECT_EQ(endpoints_per_kind, (std::map<std::string, int>{
                                    {"anthropic", 19}, {"gemini", 2}, {"openai-chat", 26}, {"openai-responses", 7}}));
  EXPECT_EQ(model_entries, 280u);
  EXPECT_EQ(auth_modes, 54u);
  EXPECT_EQ(fields, 54u);
  EXPECT_EQ(placeholders, 20u);
  // One key means that all ten fields agree on the placeholder. The check is fatal because begin()
  // is dereferenced next.
  ASSERT_EQ(shared_prefix.size(), 1u);
  EXPECT_EQ(shared_prefix.begin()->second, 10);
  EXPECT_TRUE(shared_prefix.begin()->first.ends_with("...")) << shared_prefix.begin()->first;
  EXPECT_EQ(modes, (std::map<std::string, int>{{"api_key", 53}, {"google_oauth", 1}}));
  EXPECT_EQ(files, (std::map<std::string, int>{{"auth.json", 31}, {"config.toml", 32}}));
}

// Every template rendered with values that would break out of a string if
// inserted raw; the TOML and JSON readers must give the values back unchanged.
TEST(BuiltinCatalog, EveryRenderedTemplateParsesAndKeepsHostileValuesInTheirStrings) {
  // Each value holds a quote that would end its string early. The model also tries to open a
  // second provider table, the base URL brings a carriage return and a new key, and the effort
  // ends in a DEL byte, which TOML does not allow raw inside a string.
  const render::TemplateVariables vars = {
      {"api_key", "sk-\"x\"\\\n[evil]"},
      {"model", "m\"\n[model_providers.evil]\nbase_url = \"http://evil\""},
      {"base_url", "https://h/v1\"\r\nx = 1"},
      {"reasoning_effort", "high\"\x7f"},
  };
  int toml_files = 0, json_files = 0;
  for (const auto& p : all()) {
    for (const auto& e : p.endpoints) {
      for (const auto& f : e.auth_modes[0].render->settings_files) {
        SCOPED_TRACE(p.id + " " + std::string(e.effective_id()) + " " + e.api_type + " " + f.rel_path);
        // The escape is picked from the target file name, because TOML and JSON have different
        // rules for quoting. Escaping too little breaks the parse or the structure, and escaping
        // twice would change the value read back.
        const std::string text = render::substitute(f.template_text, vars, render::insert_escape_for(f.rel_path));
        if (f.rel_path == "auth.json") {
          ++json_files;
          common::Json doc = common::json_text::parse_json(text);
          // Compares the whole document, so an extra key smuggled in through the API key would
          // fail as well.
          EXPECT_EQ(doc, (common::Json{{"OPENAI_API_KEY", vars.at("api_key")}}));
          continue;
        }
        ++toml_files;
        // Declared outside the try block so that the checks after it can use the table. FAIL()
        // leaves the test function, so they never run on a table that was not filled.
        toml::table doc;
        try {
          doc = toml::parse(text);
        } catch (const toml::parse_error& err) {
          FAIL() << err.description() << "\n" << text;
        }
        EXPECT_EQ(doc["model"].value<std::string>(), vars.at("model"));
        const toml::table* providers = doc["model_providers"].as_table();
        ASSERT_NE(providers, nullptr);
        // Exactly one table proves that the "[model_providers.evil]" text inside the model value
        // stayed text.
        EXPECT_EQ(providers->size(), 1u);
        // The table is looked up by the provider's own id, so a template that names its table
        // differently fails here.
        EXPECT_EQ(doc["model_providers"][p.id]["base_url"].value<std::string>(), vars.at("base_url"));
        const auto effort = doc["model_reasoning_effort"].value<std::string>();
        // Some templates fix the effort to "high" while others insert the variable, so both
        // results are accepted.
        EXPECT_TRUE(effort == "high" || effort == vars.at("reasoning_effort")) << *effort;
      }
    }
  }
  // The same 32 and 31 as in the totals test, which shows that the loops really visited every
  // template.
  EXPECT_EQ(toml_files, 32);
  EXPECT_EQ(json_files, 31);
}

TEST(BuiltinCatalog, EndpointLookups) {
  const auto& azure = provider("azure");
  EXPECT_EQ(find_endpoint(azure, "openai-responses", "openai-responses"), &azure.endpoints[0]);
  EXPECT_EQ(find_endpoint(azure, "openai-responses", "azure"), nullptr);
  EXPECT_TRUE(azure.endpoints[0].models.empty());
  EXPECT_EQ(azure.endpoints[0].default_base_url, "");

  const auto& dashscope = provider("dashscope");
  // Without an endpoint id the first endpoint of the requested API type is taken.
  const EndpointDef* first = find_endpoint(dashscope, "anthropic", std::nullopt);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first->id, "api-cn-beijing");
  const EndpointDef* second = find_endpoint(dashscope, "anthropic", "coding-plan");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second, &dashscope.endpoints[1]);
  // The id repeats under three API types, so an endpoint is identified only by type and id
  // together.
  int beijing = 0;
  for (const auto& e : dashscope.endpoints) beijing += e.id == "api-cn-beijing";
  EXPECT_EQ(beijing, 3);
  const EndpointDef* responses = find_endpoint(dashscope, "openai-responses", "api-cn-beijing");
  ASSERT_NE(responses, nullptr);
  EXPECT_EQ(responses->models.size(), 4u);
  for (const auto& m : responses->models) EXPECT_TRUE(m.capabilities.web_search) << m.id;
  EXPECT_EQ(find_endpoint(dashscope, "openai-chat", "api-cn-beijing")->models,
            find_endpoint(dashscope, "anthropic", "api-cn-beijing")->models);
  // Exists only under other API kinds.
  EXPECT_EQ(find_endpoint(provider("zai"), "anthropic", "global"), nullptr);

  const auto& deepseek = provider("deepseek");
  // This endpoint renders no settings files, so code that walks the render rules must cope with an
  // empty list.
  EXPECT_EQ(find_endpoint(deepseek, "openai-chat", "openai-chat"), &deepseek.endpoints[1]);
  EXPECT_TRUE(deepseek.endpoints[1].auth_modes[0].render->settings_files.empty());
  EXPECT_EQ(deepseek.endpoints[0].auth_modes[0].render->env.size(), 9u);

  const auto& kimi = *find_endpoint(provider("moonshot"), "anthropic", "kimi-coding");
  EXPECT_TRUE(kimi.default_base_url.ends_with("/coding/"));
  const auto& google = *find_endpoint(provider("gemini"), "gemini", "google-accounts");
  EXPECT_EQ(google.auth_modes[0].mode, "google_oauth");
  // Compares the full record, so secret and required must both have kept their default of false.
  EXPECT_EQ(google.auth_modes[0].fields[0], (FieldDef{.name = "google_cloud_project",
                                                      .label = "Google Cloud project",
                                                      .placeholder = "Optional project id"}));
  const auto& gemini_api = *find_endpoint(provider("gemini"), "gemini", "gemini-api");
  EXPECT_EQ(gemini_api.capabilities.content, (ContentCapabilities{true, true, true}));
  // The content flags sit on the endpoint here, and its models add none of their own.
  for (const auto& m : gemini_api.models) EXPECT_TRUE(m.capabilities.empty()) << m.id;
}

TEST(BuiltinCatalog, ModelLookupsByIdAliasAndSuffix) {
  const auto& xai_chat = *find_endpoint(provider("xai"), "openai-chat", std::nullopt);
  // The model returned carries its own id, not the alias asked for. The query is trimmed, but case
  // must match, and a blank query finds nothing.
  EXPECT_EQ(find_model(xai_chat, "grok-3-mini")->id, "grok-4.3");
  EXPECT_EQ(find_model(xai_chat, " grok-code-fast ")->id, "grok-build-0.1");
  EXPECT_EQ(find_model(xai_chat, "GROK-4.3"), nullptr);
  EXPECT_EQ(find_model(xai_chat, "  "), nullptr);

  const auto& volcengine = provider("volcengine");
  // The same name is an alias in one endpoint and a real id in the other, so a model name must be
  // resolved against the endpoint in use.
  EXPECT_EQ(find_model(*find_endpoint(volcengine, "anthropic", "ark-api"), "deepseek-v4-pro")->id,
            "deepseek-v4-pro-260425");
  EXPECT_EQ(find_model(*find_endpoint(volcengine, "anthropic", "coding-plan"), "deepseek-v4-pro")->id,
            "deepseek-v4-pro");

  for (const auto& e : provider("zai").endpoints) {
    EXPECT_EQ(find_model(e, "glm-5.2[1m]")->id, "glm-5.2");
    EXPECT_EQ(canonical_model_id(e, "glm-5.2[1m]"), "glm-5.2");
    EXPECT_EQ(canonical_model_id(e, "glm-4.7 [1m]"), "glm-4.7");
    // An unknown base gives no value, not the text with its suffix cut off.
    EXPECT_EQ(canonical_model_id(e, "glm-9[1m]"), std::nullopt);
  }
  const auto& gemini_api = *find_endpoint(provider("gemini"), "gemini", "gemini-api");
  EXPECT_EQ(canonical_model_id(gemini_api, "gemini-3-flash"), "gemini-3-flash-preview");
}

// Checks only the start, one model and the end of the text, so models in between can change
// freely. The {{...}} markers must come out untouched, since this writer lists templates and does
// not fill them in.
TEST(BuiltinCatalog, CompactEndpointListOfAProvider) {
  std::string out;
  write_endpoint_list(provider("nvidia").endpoints, out);
  EXPECT_TRUE(out.starts_with(R"([{"api_type":"openai-chat","default_base_url":"https://)")) << out;
  EXPECT_NE(out.find(R"("append_v1_path":false,"models":[{"id":"nvidia/nemotron-3-super-120b-a12b",)"
                     R"("label":"Nemotron 3 Super 120B A12B","context_window":1000000},)"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(
      R"("capabilities":{"reasoning_effort":false},"auth_modes":[{"mode":"api_key",)"
      R"("label":"Use NVIDIA API key","fields":[{"name":"api_key","label":"NVIDIA API key",)"
      R"("secret":true,"required":true,"placeholder":"nvapi-...","validate":null}],)"
      R"("render":{"env":{"OPENAI_API_KEY":"{{api_key}}"},"settings_files":[)"
      R"({"rel_path":"config.toml","template":"model = \"{{model}}\"\nmodel_provider = \"nvidia\"\n)"
      R"(model_reasoning_effort = \"high\"\ndisable_response_storage = true\n\n)"
      R"([model_providers.nvidia]\nname = \"NVIDIA NIM\"\nbase_url = \"{{base_url}}\"\n)"
      R"(wire_api = \"chat\"\nrequires_openai_auth = true\n"},)"
      R"({"rel_path":"auth.json","template":"{\n  \"OPENAI_API_KEY\": \"{{api_key|json}}\"\n}\n"}]}}]}])"))
      << out;
}

}  // namespace

}  // namespace common::profiles::catalog
