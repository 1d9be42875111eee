/*
 * Checks the catalog records in four stages: reading and writing their JSON, loading a set of
 * documents, looking up endpoints and models, and the contents of the custom provider. Small
 * helpers build the JSON texts and turn a thrown common::Error into its message, so a failure can
 * be compared as plain text, with "(no error)" standing for success. The loader gets its documents
 * through a callback over an in-memory map and needs no files. Lookup results are compared by
 * address with elements of a local fixture, which therefore has to stay alive until the comparison
 * is done.
 */
#include "common/profiles/catalog.hpp"

#include "common/profiles/catalog/custom.hpp"

#include <gtest/gtest.h>

#include <map>

namespace common::profiles::catalog {
namespace {

using common::record::from_text;

// Parses the text as T, drops the record and keeps only the error message. Just common::Error is
// caught, so an exception of another type still fails the test.
template <class T>
std::string text_error(std::string_view text) {
  try {
    from_text<T>(text);
  } catch (const common::Error& e) {
    return e.what();
  }
  return "(no error)";
}

constexpr std::string_view kAuth = R"([{"mode":"api_key"}])";

// Builds an endpoint object from the given members plus the required auth_modes. The comma is
// added only when there are members, and auth_modes goes last, so error columns inside the members
// do not depend on it.
std::string endpoint_text(std::string_view members) {
  return "{" + std::string(members) + (members.empty() ? "" : ",") + R"("auth_modes":)" + std::string(kAuth) + "}";
}

// Gives only the required keys and checks what the reader fills in. On writing, the absent id and
// label and the default append_v1_path of true are left out, yet the empty models list and the
// null members of the auth mode are written.
TEST(EndpointDef, DefaultsAndCompactForm) {
  auto e = from_text<EndpointDef>(endpoint_text(R"("api_type":"openai-chat","default_base_url":"")"));
  EXPECT_FALSE(e.id);
  EXPECT_FALSE(e.label);
  EXPECT_TRUE(e.append_v1_path);
  // With no id of its own, an endpoint goes by its API type.
  EXPECT_EQ(e.effective_id(), "openai-chat");
  // The existing text must survive, which shows that the writer appends to the string and does not
  // replace it.
  std::string out = "prefix:";
  EndpointDef list[] = {e};
  write_endpoint_list(list, out);
  EXPECT_EQ(
      out,
      R"(prefix:[{"api_type":"openai-chat","default_base_url":"","models":[],"capabilities":{"reasoning_effort":false},)"
      R"("auth_modes":[{"mode":"api_key","label":null,"fields":[],"render":null}]}])");
}

// The input lists its keys in a scrambled order, while the output has a fixed one. Unknown "notes"
// members are skipped at both levels, and the empty capabilities of m2 are not written.
TEST(EndpointDef, FullCompactFormKeepsKeyOrderAndOmissions) {
  auto e = from_text<EndpointDef>(R"({
    "notes": {"any": [1, 2]},
    "auth_modes": [{"mode": "api_key", "label": "Use API key",
      "fields": [{"name": "api_key", "label": "Key", "secret": true, "required": true, "placeholder": "sk-..."}],
      "render": {"settings_files": [{"template": "t", "rel_path": "a.json"}], "env": {"Z": "{{api_key}}", "A": "{{model}}"}}}],
    "capabilities": {"content": {"web_search": true}, "reasoning_effort": true},
    "models": [{"id": "m1", "label": "M1", "aliases": ["a", "b"], "context_window": 5, "capabilities": {"image_input": true}, "notes": []},
               {"id": "m2", "label": null, "capabilities": {}}],
    "auth_header": true,
    "headers": {"b": "2", "a": "1", "b": "3", "B": "0"},
    "append_v1_path": false,
    "default_base_url": "https://h/v1",
    "api_type": "anthropic",
    "label": "Plan",
    "id": "plan"
  })");
  // A repeated key inside a map is accepted and the last value wins, unlike a repeated record
  // field, which is an error. Header names keep their case, so "B" and "b" are separate entries.
  EXPECT_EQ(e.headers.at("b"), "3");
  std::string out;
  write_endpoint_list(std::span(&e, 1), out);
  EXPECT_EQ(
      out,
      R"([{"id":"plan","label":"Plan","api_type":"anthropic","default_base_url":"https://h/v1","append_v1_path":false,)"
      R"("headers":{"B":"0","a":"1","b":"3"},"auth_header":true,)"
      R"("models":[{"id":"m1","label":"M1","aliases":["a","b"],"context_window":5,"capabilities":{"image_input":true}},)"
      R"({"id":"m2","label":null}],)"
      R"("capabilities":{"reasoning_effort":true,"content":{"web_search":true}},)"
      R"("auth_modes":[{"mode":"api_key","label":"Use API key",)"
      R"("fields":[{"name":"api_key","label":"Key","secret":true,"required":true,"placeholder":"sk-...","validate":null}],)"
      R"("render":{"env":{"A":"{{model}}","Z":"{{api_key}}"},"settings_files":[{"rel_path":"a.json","template":"t"}]}}]}])");
  // What was written reads back to the same record.
  auto again = from_text<EndpointDef>(out.substr(1, out.size() - 2));
  // Cutting the first and last character removes the list brackets and leaves the single object.
  // The records can be equal because the skipped "notes" were never stored in the first one.
  EXPECT_EQ(again, e);
}

TEST(ModelDef, ModelsByApiTypeInKeyOrder) {
  std::map<std::string, std::vector<ModelDef>> models;
  models["openai-responses"] = {ModelDef{.id = "r"}};
  // A context window of 0 is a set value and is written, whereas an unset one is left out.
  models["anthropic"] = {ModelDef{.id = "a", .label = "A"}, ModelDef{.id = "b", .context_window = 0}};
  // An API type without models keeps its key with an empty list.
  models["gemini"] = {};
  std::string out;
  write_models_by_api_type(models, out);
  EXPECT_EQ(out, R"({"anthropic":[{"id":"a","label":"A"},{"id":"b","label":null,"context_window":0}],)"
                 R"("gemini":[],"openai-responses":[{"id":"r","label":null}]})");
  out.clear();
  write_models_by_api_type({}, out);
  EXPECT_EQ(out, "{}");
}

// Pins the wording and position of parse errors. For a missing field the column is that of the
// closing brace: the first text is 43 characters long, so column 43.
TEST(CatalogRecords, ErrorTexts) {
  EXPECT_EQ(text_error<EndpointDef>(R"({"api_type":"gemini","default_base_url":""})"),
            "missing field `auth_modes` at line 1 column 43");
  EXPECT_EQ(text_error<ProviderCatalog>(R"({"id":"x","label":"X"})"), "missing field `endpoints` at line 1 column 22");
  EXPECT_EQ(text_error<ProfileCatalogManifest>(R"({"providers":[{"id":"x"}]})"),
            "missing field `file` at line 1 column 24");
  // A record may also be given as an array of its fields in order. A length error points just
  // before the closing bracket, hence column 1 for "[]" and column 4 for the five characters of
  // ["x"].
  EXPECT_EQ(text_error<ProfileCatalogManifest>("[]"),
            "invalid length 0, expected struct ProfileCatalogManifest with 1 element at line 1 column 1");
  EXPECT_EQ(text_error<ProfileCatalogManifestEntry>(R"(["x"])"),
            "invalid length 1, expected struct ProfileCatalogManifestEntry with 2 elements at line 1 column 4");
  EXPECT_EQ(text_error<EndpointDef>("[]"),
            "invalid length 0, expected struct EndpointDef with 10 elements at line 1 column 1");
  EXPECT_EQ(text_error<ModelDef>("[]"),
            "invalid length 0, expected struct ModelDef with 5 elements at line 1 column 1");
  EXPECT_EQ(text_error<ProviderCatalog>(R"(["x","X"])"),
            "invalid length 2, expected struct ProviderCatalog with 6 elements at line 1 column 8");
  // The error is raised as soon as the second key has been read: its closing quote is character
  // 14, before the value is looked at.
  EXPECT_EQ(text_error<ModelDef>(R"({"id":"m","id":"n"})"), "duplicate field `id` at line 1 column 14");
  EXPECT_EQ(text_error<ModelDef>(R"({"id":"m","capabilities":null})"),
            "invalid type: null, expected struct ContentCapabilities at line 1 column 29");
  // A field with a default may be missing, but it may not be null. Column 64 is the last letter of
  // null.
  EXPECT_EQ(
      text_error<EndpointDef>(endpoint_text(R"("api_type":"gemini","default_base_url":"","append_v1_path":null)")),
      "invalid type: null, expected a boolean at line 1 column 64");
  EXPECT_EQ(text_error<EndpointCapabilities>(R"({"reasoning_effort":1})"),
            "invalid type: integer `1`, expected a boolean at line 1 column 21");
  // The first object takes ten characters and a space follows, so the unexpected text starts at
  // column 12.
  EXPECT_EQ(text_error<ModelDef>(R"({"id":"m"} {"id":"n"})"), "trailing characters at line 1 column 12");
  EXPECT_EQ(text_error<ModelDef>(R"({"id":"m"} x)"), "trailing characters at line 1 column 12");
  // Whitespace after the value is allowed. The one-element array passes because the remaining
  // fields of ModelDef can all be left out.
  EXPECT_EQ(text_error<ModelDef>("[\"m\"] \n\t\r "), "(no error)");
}

TEST(AuthModeRecords, DefaultsAndErrors) {
  // For the optional render, null means the same as leaving it out, and the unknown nested member
  // "x" is skipped as a whole.
  auto mode = from_text<AuthModeDef>(R"({"mode":"api_key","render":null,"x":{"y":[]}})");
  EXPECT_TRUE(mode.fields.empty());
  EXPECT_FALSE(mode.render);
  auto field = from_text<FieldDef>(R"({"name":"api_key","label":"Key"})");
  EXPECT_FALSE(field.secret);
  EXPECT_FALSE(field.required);
  EXPECT_FALSE(field.placeholder);
  // Unlike an endpoint, a field is written with all its members, including those that are false or
  // null.
  EXPECT_EQ(common::record::to_compact(field),
            R"({"name":"api_key","label":"Key","secret":false,"required":false,"placeholder":null,"validate":null})");
  auto render = from_text<RenderRules>("{}");
  EXPECT_EQ(common::record::to_compact(render), R"({"env":{},"settings_files":[]})");

  EXPECT_EQ(text_error<FieldDef>(R"({"name":"api_key","label":"Key","secret":null})"),
            "invalid type: null, expected a boolean at line 1 column 45");
  EXPECT_EQ(text_error<FieldDef>(R"({"name":"api_key"})"), "missing field `label` at line 1 column 18");
  EXPECT_EQ(text_error<AuthModeDef>("{}"), "missing field `mode` at line 1 column 2");
  EXPECT_EQ(text_error<AuthModeDef>("[]"),
            "invalid length 0, expected struct AuthModeDef with 4 elements at line 1 column 1");
  EXPECT_EQ(text_error<FieldDef>(R"(["n"])"),
            "invalid length 1, expected struct FieldDef with 6 elements at line 1 column 4");
  EXPECT_EQ(text_error<SettingsFileTemplate>(R"(["a"])"),
            "invalid length 1, expected struct SettingsFileTemplate with 2 elements at line 1 column 4");
  EXPECT_EQ(text_error<RenderRules>(R"({"env":{"A":1}})"),
            "invalid type: integer `1`, expected a string at line 1 column 13");
  // The column is 18 although the brace is character 19, because a value of the wrong container
  // type is rejected before it is entered.
  EXPECT_EQ(text_error<RenderRules>(R"({"settings_files":{}})"),
            "invalid type: map, expected a sequence at line 1 column 18");
}

// ---- loading from a folder of fixture documents ----

std::string provider_doc(std::string_view id) {
  // The smallest provider document that loads: one endpoint, with the id as the only variable
  // part, so a test can make it match or contradict its manifest entry.
  return R"({"id":")" + std::string(id) + R"(","label":"L","endpoints":[)" +
         endpoint_text(R"("api_type":"openai-chat","default_base_url":"https://h")") + "]}";
}

// Runs the loader on in-memory documents and returns its error text. A name that is not in the map
// becomes nullopt, which is how the loader learns that a file is missing.
std::string load_error(std::map<std::string, std::string> docs) {
  try {
    load_catalogs([&docs](std::string_view name) -> std::optional<std::string_view> {
      auto found = docs.find(std::string(name));
      if (found == docs.end()) return std::nullopt;
      // The view points into the string held by docs, which lives until this function returns and
      // so outlasts the load.
      return found->second;
    });
  } catch (const common::Error& e) {
    return e.what();
  }
  return "(no error)";
}

std::string manifest(std::string_view entries) { return R"({"providers":[)" + std::string(entries) + "]}"; }

TEST(LoadCatalogs, ReadsProvidersInManifestOrder) {
  std::map<std::string, std::string> docs = {
      {"manifest.json", manifest(R"({"id":"b","file":"b.json"},{"id":"a","file":"a.json"})")},
      {"a.json", provider_doc("a")},
      {"b.json", provider_doc("b")},
  };
  // The manifest names b before a while the map sorts a first, so the result can only come out as
  // b, a by following the manifest. Using at() makes a request for an unlisted name throw.
  auto providers = load_catalogs(
      [&docs](std::string_view name) -> std::optional<std::string_view> { return docs.at(std::string(name)); });
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].id, "b");
  EXPECT_EQ(providers[1].id, "a");
}

TEST(LoadCatalogs, FaultsInTheOrderTheChecksRun) {
  const std::string a = provider_doc("a");
  struct Case {
    std::map<std::string, std::string> docs;
    std::string error;
  };
  // Each case breaks one rule, and some break a later one too, to fix the order of the checks.
  // With the repeated id 'a', b.json does not exist either, yet the duplicate is reported, so ids
  // are checked before the file is fetched. The id of ideographic spaces counts as empty, and the
  // extension must be exactly ".json", which the bare name ".json" satisfies. The last case shows
  // that an entry is handled completely before the next one is looked at.
  const Case cases[] = {
      {{{"manifest.json", "{}"}},
       "profile-catalog: failed to parse manifest.json: missing field `providers` at line 1 column 2"},
      {{{"manifest.json", manifest(R"({"id":" \u3000","file":"a.json"})")}},
       "profile-catalog: manifest contains an empty provider id"},
      {{{"manifest.json", manifest(R"({"id":"a","file":"../a.json"})")}},
       "profile-catalog: manifest entry 'a' has invalid file '../a.json'"},
      {{{"manifest.json", manifest(R"({"id":"a","file":"x/a.json"})")}},
       "profile-catalog: manifest entry 'a' has invalid file 'x/a.json'"},
      {{{"manifest.json", manifest(R"({"id":"a","file":"x\\a.json"})")}},
       "profile-catalog: manifest entry 'a' has invalid file 'x\\a.json'"},
      {{{"manifest.json", manifest(R"({"id":"a","file":"a.JSON"})")}},
       "profile-catalog: manifest entry 'a' has invalid file 'a.JSON'"},
      {{{"manifest.json", manifest(R"({"id":"a","file":"a.toml"})")}},
       "profile-catalog: manifest entry 'a' has invalid file 'a.toml'"},
      {{{"manifest.json", manifest(R"({"id":"a","file":".json"})")}, {".json", a}}, "(no error)"},
      {{{"manifest.json", manifest(R"({"id":"a","file":"json"})")}},
       "profile-catalog: manifest entry 'a' has invalid file 'json'"},
      {{{"manifest.json", manifest(R"({"id":"a","file":" "})")}},
       "profile-catalog: manifest entry 'a' has invalid file ' '"},
      {{{"manifest.json", manifest(R"({"id":"a","file":"a.json"},{"id":"a","file":"b.json"})")}, {"a.json", a}},
       "profile-catalog: duplicate provider id 'a'"},
      {{{"manifest.json", manifest(R"({"id":"a","file":"a.json"})")}},
       "profile-catalog: manifest entry 'a' references missing file 'a.json'"},
      {{{"manifest.json", manifest(R"({"id":"a","file":"a.json"})")}, {"a.json", "{\"id\":\"\xff\"}"}},
       "profile-catalog: manifest entry 'a' file 'a.json' is not valid UTF-8"},
      {{{"manifest.json", manifest(R"({"id":"a","file":"a.json"})")}, {"a.json", R"({"id":"a","label":"L"})"}},
       "profile-catalog: failed to parse a.json for provider 'a': missing field `endpoints` at line 1 column 22"},
      {{{"manifest.json", manifest(R"({"id":"a","file":"a.json"})")}, {"a.json", provider_doc("A")}},
       "profile-catalog: manifest id 'a' does not match file 'a.json' id 'A'"},
      // The first faulty entry decides.
      {{{"manifest.json", manifest(R"({"id":"a","file":"a.json"},{"id":"","file":"b.json"})")}},
       "profile-catalog: manifest entry 'a' references missing file 'a.json'"},
  };
  // The expected text is also the label, since the table has no case names.
  for (const auto& c : cases) EXPECT_EQ(load_error(c.docs), c.error) << c.error;
}

// ---- lookups ----

ProviderCatalog lookup_fixture() {
  // Each odd entry serves a lookup rule: "b" is both a padded alias of the first model and the id
  // of the second, "c[x]" has brackets in a real id, " spaced " has blanks in a stored id, and the
  // last two endpoints contrast an absent id with an empty one.
  return from_text<ProviderCatalog>(R"({"id":"p","label":"P","endpoints":[
    {"id":"one","api_type":"openai-chat","default_base_url":"","auth_modes":[],
     "models":[{"id":"a","aliases":[" b ","z[1m]"]},{"id":"b"},{"id":"c[x]"},{"id":" spaced "}]},
    {"id":"two","api_type":"openai-chat","default_base_url":"","auth_modes":[]},
    {"api_type":"anthropic","default_base_url":"","auth_modes":[]},
    {"id":"","api_type":"gemini","default_base_url":"","auth_modes":[]}
  ]})");
}

// A wrong id gives a null pointer even when the API type has other endpoints. Only leaving the id
// out selects the first one.
TEST(CatalogLookups, FindEndpointHasNoFallback) {
  auto p = lookup_fixture();
  EXPECT_EQ(find_endpoint(p, "openai-chat", std::nullopt), &p.endpoints[0]);
  EXPECT_EQ(find_endpoint(p, "openai-chat", "two"), &p.endpoints[1]);
  EXPECT_EQ(find_endpoint(p, "openai-chat", "three"), nullptr);
  EXPECT_EQ(find_endpoint(p, "openai-chat", "Two"), nullptr);
  EXPECT_EQ(find_endpoint(p, "openai-chat", " two"), nullptr);
  EXPECT_EQ(find_endpoint(p, "anthropic", "one"), nullptr);
  EXPECT_EQ(find_endpoint(p, "anthropic", "anthropic"), &p.endpoints[2]);
  // An empty id is still an id, so this endpoint answers to "" and not to its API type. The
  // endpoint without an id does the opposite.
  EXPECT_EQ(find_endpoint(p, "gemini", ""), &p.endpoints[3]);
  EXPECT_EQ(find_endpoint(p, "gemini", "gemini"), nullptr);
  EXPECT_EQ(find_endpoint(p, "anthropic", ""), nullptr);
  EXPECT_EQ(find_endpoint(p, "openai-responses", std::nullopt), nullptr);
}

TEST(CatalogLookups, FindModelByTrimmedIdOrAlias) {
  auto p = lookup_fixture();
  const auto& e = p.endpoints[0];
  // Trimming covers Unicode blanks such as the no-break space, not only ASCII ones.
  EXPECT_EQ(find_model(e, "\u00a0 a \t"), &e.models[0]);
  // An earlier model found through an alias wins over a later id.
  EXPECT_EQ(find_model(e, "b"), &e.models[0]);
  EXPECT_EQ(find_model(e, "A"), nullptr);
  EXPECT_EQ(find_model(e, " \u2003"), nullptr);
  EXPECT_EQ(find_model(e, ""), nullptr);
  // The stored id itself is not trimmed.
  EXPECT_EQ(find_model(e, "spaced"), nullptr);
}

// Only the last bracket group is removed and it must end the trimmed text, so "m[a][b]" gives
// "m[a]" and "m[1m]x" gives no value. A result whose base would be empty is refused too, but empty
// brackets are fine.
TEST(CatalogLookups, BracketSuffixes) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> base;
  };
  const Case cases[] = {
      {" glm-5.2 [1m] ", "glm-5.2"}, {"m[]", "m"},           {"m[a][b]", "m[a]"},     {"m", std::nullopt},
      {"m[", std::nullopt},          {"[1m]", std::nullopt}, {" [1m]", std::nullopt}, {"m[1m]x", std::nullopt},
      {"m]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_bracket_suffix(c.input), c.base) << c.input;

  auto p = lookup_fixture();
  const auto& e = p.endpoints[0];
  EXPECT_EQ(canonical_model_id(e, "a[1m]"), "a");
  // Works in steps: the suffix is cut, the rest is trimmed to "b", and that alias leads to model
  // a.
  EXPECT_EQ(canonical_model_id(e, " b [1m]"), "a");
  EXPECT_EQ(canonical_model_id(e, "unknown[1m]"), std::nullopt);
  // The full text is tried before the suffix is cut. Cutting first would search for "c", which
  // does not exist.
  EXPECT_EQ(canonical_model_id(e, "c[x]"), "c[x]");
  EXPECT_EQ(canonical_model_id(e, "z[1m]"), "a");
  EXPECT_EQ(canonical_model_id(e, "b"), "a");
}

TEST(CatalogLookups, BtreeKvOrdersByName) {
  // Names sort by byte value, so the capital B (0x42) comes before a (0x61) and b (0x62). Rendered
  // output relies on this for a stable order.
  auto m = btree_kv({{"b", "1"}, {"B", "2"}, {"a", "3"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(CustomProvider, FoundOnlyByItsExactId) {
  const ProviderCatalog* custom = get("custom");
  ASSERT_NE(custom, nullptr);
  // Both ways of reaching the provider must lead to the same object, so its address is compared
  // and not just its content.
  EXPECT_EQ(custom, &custom::custom());
  EXPECT_EQ(get("custom"), custom);
  EXPECT_EQ(custom->label, "Custom");
  EXPECT_EQ(*custom->icon, "\xe2\x9c\xa8");
  EXPECT_FALSE(custom->homepage);
  EXPECT_FALSE(custom->hidden_from_picker);
}

// Users supply the URL and model themselves here, so the endpoints must come without defaults that
// could be mistaken for real ones.
TEST(CustomProvider, ThreeEndpointsWithoutModelsOrDefaults) {
  const auto& p = custom::custom();
  ASSERT_EQ(p.endpoints.size(), 3u);
  // The order matters because the loop matches kinds by index, and the checks after it pick the
  // render rules by the same positions.
  const char* kinds[] = {"anthropic", "openai-responses", "openai-chat"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = p.endpoints[i];
    EXPECT_EQ(e.api_type, kinds[i]);
    EXPECT_FALSE(e.id);
    EXPECT_FALSE(e.label);
    EXPECT_EQ(e.default_base_url, "");
    EXPECT_TRUE(e.append_v1_path);
    EXPECT_TRUE(e.headers.empty());
    EXPECT_FALSE(e.auth_header);
    EXPECT_TRUE(e.models.empty());
    EXPECT_TRUE(e.capabilities.content.empty());
    // Only the responses endpoint, at index 1, offers a reasoning effort, which agrees with its
    // template being the one that inserts the variable.
    EXPECT_EQ(e.capabilities.reasoning_effort, i == 1);
    ASSERT_EQ(e.auth_modes.size(), 1u);
    const auto& mode = e.auth_modes[0];
    EXPECT_EQ(mode.mode, "api_key");
    EXPECT_EQ(*mode.label, "Use API key");
    ASSERT_EQ(mode.fields.size(), 1u);
    EXPECT_EQ(mode.fields[0], (FieldDef{.name = "api_key", .label = "API key", .secret = true, .required = true}));
    ASSERT_TRUE(mode.render);
    // With an empty model list no name resolves, so callers have to handle the missing result and
    // cannot expect their text back.
    EXPECT_EQ(find_model(e, "gpt-5"), nullptr);
    EXPECT_EQ(canonical_model_id(e, "gpt-5[1m]"), std::nullopt);
  }
  EXPECT_EQ(find_endpoint(p, "openai-chat", "openai-chat"), &p.endpoints[2]);
  EXPECT_EQ(find_endpoint(p, "gemini", std::nullopt), nullptr);

  const auto& anthropic = *p.endpoints[0].auth_modes[0].render;
  EXPECT_EQ(anthropic.env, btree_kv({{"ANTHROPIC_API_KEY", "{{api_key}}"},
                                     {"ANTHROPIC_BASE_URL", "{{base_url}}"},
                                     {"ANTHROPIC_MODEL", "{{model}}"}}));
  EXPECT_TRUE(anthropic.settings_files.empty());

  const auto& responses = *p.endpoints[1].auth_modes[0].render;
  const auto& chat = *p.endpoints[2].auth_modes[0].render;
  // Both OpenAI kinds share the same environment and auth.json and differ only in config.toml. The
  // size check is fatal because two elements are indexed after it.
  for (const auto* r : {&responses, &chat}) {
    EXPECT_EQ(r->env, btree_kv({{"OPENAI_API_KEY", "{{api_key}}"}}));
    ASSERT_EQ(r->settings_files.size(), 2u);
    EXPECT_EQ(r->settings_files[0].rel_path, "config.toml");
    EXPECT_EQ(r->settings_files[1].rel_path, "auth.json");
    EXPECT_EQ(r->settings_files[1].template_text, "{\n  \"OPENAI_API_KEY\": \"{{api_key|json}}\"\n}\n");
    EXPECT_EQ(r->settings_files[1].template_text.size(), 43u);
  }
  EXPECT_EQ(responses.settings_files[0].template_text,
            "model = \"{{model}}\"\n"
            "model_provider = \"custom\"\n"
            "model_reasoning_effort = \"{{reasoning_effort}}\"\n"
            "disable_response_storage = true\n"
            "\n"
            "[model_providers.custom]\n"
            "name = \"Custom\"\n"
            "base_url = \"{{base_url}}\"\n"
            "wire_api = \"responses\"\n"
            "supports_websockets = false\n"
            "requires_openai_auth = true\n");
  // The chat template is 21 bytes shorter. That is exactly the two differences checked below:
  // "high" in place of the 20-character marker saves 16, and "chat" in place of "responses" saves
  // 5.
  EXPECT_EQ(responses.settings_files[0].template_text.size(), 273u);
  EXPECT_EQ(chat.settings_files[0].template_text.size(), 252u);
  EXPECT_NE(chat.settings_files[0].template_text.find("model_reasoning_effort = \"high\"\n"), std::string::npos);
  EXPECT_NE(chat.settings_files[0].template_text.find("wire_api = \"chat\"\n"), std::string::npos);
}

}  // namespace

}  // namespace common::profiles::catalog
