// Checks the compiled-in provider catalog documents against their intended content
// and totals, so that nothing of the data is missing, misplaced or misspelt, and
// renders every settings-file template to show that it yields a valid file.
#include "catalog_text.hpp"
#include "common/resources/provider_catalog_dir.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using common::Json;
using hm_test::catalog::expect_declared_keys;
using hm_test::catalog::keys_of;
using hm_test::catalog::parse_strict;
using Strings = std::vector<std::string>;

// The order the manifest must list, which is not alphabetical. all_endpoints walks the documents
// in this order too, and the tables below are looked up with these ids.
const Strings kProviderOrder = {"moonshot",   "dashscope", "openrouter", "minimax", "mimo",   "deepseek",
                                "volcengine", "zai",       "gemini",     "xai",     "nvidia", "azure"};

// Owns the parsed documents. Endpoint keeps pointers into them, so they must not be changed or
// moved once loaded.
struct Catalog {
  Json manifest;
  std::map<std::string, Json> documents;  // by provider id
};

// Parses everything once, at the first call, and hands out the same object afterwards, so
// references and pointers into it stay valid for the rest of the run. If a parse throws, the
// static stays uninitialised and the next caller tries again, which makes each test that needs the
// catalog fail by itself.
const Catalog& catalog() {
  static const Catalog loaded = [] {
    std::map<std::string, std::string_view> files;
    // Indexed by file name first, because the manifest decides which documents are loaded and
    // under which id.
    for (const auto& f : common::resources::provider_catalog_dir()) files.emplace(f.name, f.text);
    Catalog c;
    c.manifest = parse_strict(files.at("manifest.json"));
    // A file that the manifest names but the directory lacks makes files.at throw, so a broken
    // reference cannot pass as a missing provider.
    for (const auto& entry : c.manifest.at("providers"))
      c.documents.emplace(entry.at("id"), parse_strict(files.at(entry.at("file"))));
    return c;
  }();
  return loaded;
}

// One endpoint with the provider it belongs to, in manifest and document order.
struct Endpoint {
  std::string provider;
  // Points into the static catalog and is not owned, so copies of an Endpoint are cheap and may
  // outlive the vector they came from.
  const Json* json;
  std::string id() const { return json->value("id", ""); }
  // An endpoint without an id goes by its API type. The two deepseek endpoints have no id, so they
  // are known as "anthropic" and "openai-chat".
  std::string effective_id() const { return json->contains("id") ? id() : api(); }
  std::string api() const { return json->at("api_type"); }
  std::string where() const { return provider + " " + effective_id() + " " + api(); }
  // Looks at the first mode alone. That is enough because AuthModesCarryTheirLabelsAndFields
  // requires exactly one mode per endpoint; an empty list would throw here.
  const Json& auth_mode() const { return json->at("auth_modes").at(0); }
};

// Follows kProviderOrder rather than the manifest; ManifestListsTwelveProvidersInOrder shows that
// the two agree. A provider id without a document throws, so no provider can be passed over
// silently.
std::vector<Endpoint> all_endpoints() {
  std::vector<Endpoint> out;
  for (const auto& id : kProviderOrder)
    for (const auto& e : catalog().documents.at(id).at("endpoints")) out.push_back({id, &e});
  return out;
}

bool has(const Strings& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Placeholders as the renderer knows them: "{{name}}" or "{{name|json}}".
const std::regex kPlaceholder(R"(\{\{([a-z_]+)(\|json)?\}\})");

// Copies the text between placeholders unchanged and puts the values in their place. The matches
// hold iterators into `text`, so it must stay alive and unmodified during the loop. A well-formed
// placeholder whose name is not in `values` throws from at().
std::string render(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kPlaceholder), end; it != end; ++it) {
    const auto& m = *it;
    out.append(last, m[0].first);
    const std::string value = values.at(m[1].str());
    // For "|json" the value is escaped as a JSON string and its outer quotes are cut off, since
    // the template supplies them. The value a"b dumps to six characters, "a\"b", and substr(1, 4)
    // leaves a\"b.
    out += m[2].matched ? Json(value).dump().substr(1, Json(value).dump().size() - 2) : value;
    last = m[0].second;
  }
  out.append(last, text.cend());
  // Catches placeholders that the pattern does not match, such as one with a capital letter or
  // another suffix. A value that itself contains "{{" would be reported as well.
  if (out.find("{{") != std::string::npos) throw std::runtime_error("unknown placeholder left in: " + out);
  return out;
}

TEST(ProviderCatalogData, ManifestListsTwelveProvidersInOrder) {
  const Json& manifest = catalog().manifest;
  EXPECT_EQ(keys_of(manifest), Strings{"providers"});
  Strings ids;
  for (const auto& entry : manifest.at("providers")) {
    EXPECT_EQ(keys_of(entry), (Strings{"id", "file"}));
    ids.push_back(entry.at("id"));
    // The file name must follow from the id, and the document must carry that id itself, so
    // swapped files or a copied document with its old id are found.
    EXPECT_EQ(entry.at("file"), ids.back() + ".json");
    EXPECT_EQ(catalog().documents.at(ids.back()).at("id"), ids.back());
  }
  EXPECT_EQ(ids, kProviderOrder);
}

TEST(ProviderCatalogData, ProvidersHoldTheirLabelsAndCounts) {
  struct Row {
    const char* id;
    const char* label;
    const char* icon;
    // model_entries counts a model once for every endpoint that lists it, distinct_models once per
    // provider. For moonshot, four endpoints with ten models and two with one give 42 entries, but
    // 11 distinct ids.
    std::size_t endpoints, model_entries, distinct_models;
  };
  const Row rows[] = {
      {"moonshot", "Kimi / Moonshot", "\U0001F319", 6, 42, 11},
      {"dashscope", "Alibaba DashScope", "D", 10, 58, 10},
      {"openrouter", "OpenRouter", "\U0001F6E3\uFE0F", 1, 4, 4},
      {"minimax", "MiniMax", "\U0001F98A", 10, 50, 5},
      {"mimo", "Xiaomi MiMo", "Mi", 4, 20, 5},
      {"deepseek", "DeepSeek", "\U0001F40B", 2, 4, 2},
      {"volcengine", "Volcengine", "V", 7, 40, 11},
      {"zai", "Z.AI / GLM", "\U0001F9CA", 6, 28, 6},
      {"gemini", "Google Gemini / Vertex AI", "\u2728", 4, 24, 12},
      {"xai", "xAI / Grok", "xAI", 2, 4, 2},
      {"nvidia", "NVIDIA NIM", "N", 1, 6, 6},
      {"azure", "Azure OpenAI", "\U0001F537", 1, 0, 0},
  };
  // A provider added to kProviderOrder without a row here fails at once instead of going
  // unchecked.
  ASSERT_EQ(std::size(rows), kProviderOrder.size());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    const Json& doc = catalog().documents.at(r.id);
    // Every document gives all five members and never hides itself from the picker.
    EXPECT_EQ(keys_of(doc), (Strings{"id", "label", "icon", "homepage", "endpoints"}));
    EXPECT_EQ(doc.at("label"), r.label);
    EXPECT_EQ(doc.at("icon"), r.icon);
    EXPECT_TRUE(doc.at("homepage").get<std::string>().starts_with("https://")) << doc.at("homepage");
    EXPECT_EQ(doc.at("endpoints").size(), r.endpoints);
    std::size_t entries = 0;
    // Collects ids over all endpoints of the provider; labels or other details that differ between
    // two endpoints do not make a model distinct.
    std::set<std::string> distinct;
    for (const auto& e : doc.at("endpoints")) {
      entries += e.at("models").size();
      for (const auto& m : e.at("models")) distinct.insert(m.at("id"));
    }
    EXPECT_EQ(entries, r.model_entries);
    EXPECT_EQ(distinct.size(), r.distinct_models);
  }
}

// Sums over all providers, as a cross-check of the tables: the endpoint counts per API type, 26 +
// 19 + 7 + 2, give the 54 endpoints.
TEST(ProviderCatalogData, TotalsAddUp) {
  std::map<std::string, int> per_api;
  std::size_t models = 0;
  std::set<std::string> lists;  // provider and model list, for lists shared by endpoints
  for (const auto& e : all_endpoints()) {
    ++per_api[e.api()];
    models += e.json->at("models").size();
    // The key is the provider plus the whole dump of the list, so two lists with equal ids but
    // different model details count separately, as lists 11 and 13 of kModelLists can. The empty
    // list of azure is left out, so list 0 is not among the twenty.
    if (!e.json->at("models").empty()) lists.insert(e.provider + e.json->at("models").dump());
  }
  EXPECT_EQ(all_endpoints().size(), 54u);
  EXPECT_EQ(per_api, (std::map<std::string, int>{
                         {"openai-chat", 26}, {"anthropic", 19}, {"openai-responses", 7}, {"gemini", 2}}));
  EXPECT_EQ(models, 280u);
  EXPECT_EQ(lists.size(), 20u);
}

// The twenty model lists, by number, as their ids in order.
const std::map<int, Strings> kModelLists = {
    {1,
     {"kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6", "kimi-k2.5", "moonshot-v1-8k", "moonshot-v1-32k",
      "moonshot-v1-128k", "moonshot-v1-8k-vision-preview", "moonshot-v1-32k-vision-preview",
      "moonshot-v1-128k-vision-preview"}},
    {2, {"kimi-for-coding"}},
    {3, {"qwen3.7-max", "qwen3.7-plus", "qwen3.6-flash", "deepseek-v4-pro", "kimi-k2.6", "glm-5.2", "MiniMax-M2.5"}},
    {4, {"qwen3.7-plus", "qwen3.6-plus", "kimi-k2.5", "glm-5", "MiniMax-M2.5"}},
    {5,
     {"qwen3.7-max", "qwen3.7-plus", "qwen3.6-plus", "qwen3.6-flash", "deepseek-v4-pro", "kimi-k2.6", "glm-5.2",
      "MiniMax-M2.5"}},
    {6, {"qwen3.7-max", "qwen3.7-plus", "qwen3.6-plus", "qwen3.6-flash"}},
    {7, {"anthropic/claude-sonnet-4.5", "openai/gpt-4o", "deepseek/deepseek-chat", "google/gemini-2.5-pro"}},
    {8, {"MiniMax-M3", "MiniMax-M2.7", "MiniMax-M2.7-highspeed", "MiniMax-M2.5", "MiniMax-M2.5-highspeed"}},
    {9, {"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-pro", "mimo-v2-omni", "mimo-v2-flash"}},
    {10, {"deepseek-v4-pro", "deepseek-v4-flash"}},
    {11,
     {"doubao-seed-2-0-code-preview-260215", "doubao-seed-2-0-pro-260215", "doubao-seed-2-0-lite-260428",
      "deepseek-v4-pro-260425"}},
    {12,
     {"ark-code-latest", "doubao-seed-2.0-code", "doubao-seed-2.0-pro", "minimax-m3", "glm-5.2", "deepseek-v4-pro",
      "kimi-k2.6"}},
    {13,
     {"doubao-seed-2-0-code-preview-260215", "doubao-seed-2-0-pro-260215", "doubao-seed-2-0-lite-260428",
      "deepseek-v4-pro-260425"}},
    {14,
     {"ark-code-latest", "doubao-seed-2.0-code", "doubao-seed-2.0-pro", "minimax-m3", "glm-5.2", "deepseek-v4-pro",
      "kimi-k2.6"}},
    {15, {"glm-5.2", "glm-5-turbo", "glm-5v-turbo", "glm-5.1", "glm-4.7", "glm-4.5-air"}},
    {16, {"glm-5.2", "glm-5-turbo", "glm-4.7", "glm-4.5-air"}},
    {17,
     {"gemini-2.5-flash", "gemini-3.1-flash-lite", "gemini-2.5-flash-lite", "gemini-3-flash-preview", "gemini-2.5-pro",
      "gemini-3.1-pro-preview"}},
    {18,
     {"google/gemini-2.5-flash", "google/gemini-3.1-flash-lite", "google/gemini-2.5-flash-lite",
      "google/gemini-3-flash-preview", "google/gemini-2.5-pro", "google/gemini-3.1-pro-preview"}},
    {19, {"grok-4.3", "grok-build-0.1"}},
    {20,
     {"nvidia/nemotron-3-super-120b-a12b", "nvidia/nemotron-3-nano-30b-a3b", "nvidia/nvidia-nemotron-nano-9b-v2",
      "qwen/qwen3-coder-480b-a35b-instruct", "openai/gpt-oss-120b", "moonshotai/kimi-k2.6"}},
    {0, {}},
};

// What an endpoint gives besides its identity, in a short form: "v1=false",
// "headers=A" or "headers=B", "auth_header=true", "reasoning=true", "content=<flags>".
std::string extras_of(const Json& e) {
  // The two header sets that endpoints may carry. A set that equals neither is reported as
  // "headers=?", which no row of the table contains, so a changed header fails the comparison.
  const Json set_a = {{"User-Agent", "claude-code/0.1.0"}};
  const Json set_b = {{"User-Agent", "codex-cli/0.80.0 (external, cli)"},
                      {"X-DashScope-AuthType", "openai"},
                      {"X-DashScope-CacheControl", "enable"},
                      {"X-DashScope-UserAgent", "codex-cli/0.80.0 (external, cli)"}};
  // The parts are added in a fixed order: v1, headers, auth_header, reasoning, content. A row has
  // to spell them in this order, as in "v1=false reasoning=true".
  Strings parts;
  // A key is reported when it is present, whatever its value. An explicit true therefore reads
  // "v1=true" and differs from an absent key, even if both should have the same effect.
  if (e.contains("append_v1_path")) parts.push_back("v1=" + e.at("append_v1_path").dump());
  if (e.contains("headers"))
    parts.push_back(e.at("headers") == set_a ? "headers=A" : e.at("headers") == set_b ? "headers=B" : "headers=?");
  if (e.contains("auth_header")) parts.push_back("auth_header=" + e.at("auth_header").dump());
  if (e.contains("capabilities")) {
    const Json& caps = e.at("capabilities");
    if (caps.contains("reasoning_effort")) parts.push_back("reasoning=" + caps.at("reasoning_effort").dump());
    if (caps.contains("content")) {
      std::string flags;
      // Flags keep the order in which the document gives them and are joined by commas, as in
      // "content=image_input=true,file_input=true"; the same flags in another order would not
      // match the row.
      for (const auto& [flag, on] : caps.at("content").items())
        flags += (flags.empty() ? "" : ",") + flag + "=" + on.dump();
      parts.push_back("content=" + flags);
    }
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  // "-" stands for an endpoint that gives none of these keys, so the table has no blank cells.
  return out.empty() ? "-" : out;
}

// Compares the endpoints with the table row by row and by position, so an endpoint that moved
// within its document fails just like one that changed.
TEST(ProviderCatalogData, EndpointsHoldTheirPlansUrlsAndModels) {
  struct Row {
    const char* id;     // "" when absent
    const char* label;  // "" when absent
    const char* api;
    const char* host_and_path;  // the base URL without "https://"; "" for no default
    std::string extras;
    // Key into kModelLists. Endpoints that share a list carry the same number, and 0 is the empty
    // list that azure uses.
    int list;
  };
  // Short names for capability texts that several rows share. They must equal what extras_of
  // builds, including the order of the flags.
  const char* ws = "content=web_search=true";
  const char* ifw = "content=image_input=true,file_input=true,web_search=true";
  // A std::string, so that "v1=false " + rif concatenates; for the plain pointer ifw the other
  // operand has to be made a string first.
  const std::string rif = "reasoning=true content=image_input=true,file_input=true";
  const std::map<std::string, std::vector<Row>> tables = {
      {"moonshot",
       {{"moonshot-global", "Moonshot API Global", "openai-chat", "api.moonshot.ai/v1", "-", 1},
        {"moonshot-global", "Moonshot API Global", "anthropic", "api.moonshot.ai/anthropic", "-", 1},
        {"moonshot-cn", "Moonshot API CN", "openai-chat", "api.moonshot.cn/v1", "-", 1},
        {"moonshot-cn", "Moonshot API CN", "anthropic", "api.moonshot.cn/anthropic", "-", 1},
        {"kimi-coding", "Kimi Coding API", "openai-chat", "api.kimi.com/coding/v1", "v1=false", 2},
        {"kimi-coding", "Kimi Coding API", "anthropic", "api.kimi.com/coding/", "headers=A", 2}}},
      {"dashscope",
       {{"api-cn-beijing", "API CN Beijing", "anthropic", "dashscope.aliyuncs.com/apps/anthropic",
         "headers=A auth_header=true", 3},
        {"coding-plan", "Coding Plan International", "anthropic", "coding-intl.dashscope.aliyuncs.com/apps/anthropic",
         "headers=A auth_header=true", 4},
        {"coding-plan-cn", "Coding Plan CN", "anthropic", "coding.dashscope.aliyuncs.com/apps/anthropic",
         "headers=A auth_header=true", 4},
        {"token-plan-cn", "Token Plan CN", "anthropic", "token-plan.dashscope.aliyuncs.com/apps/anthropic",
         "headers=A auth_header=true", 5},
        {"api-cn-beijing", "API CN Beijing", "openai-responses", "dashscope.aliyuncs.com/compatible-mode/v1",
         "headers=B reasoning=true content=web_search=true", 6},
        {"token-plan-cn", "Token Plan CN", "openai-responses", "token-plan.dashscope.aliyuncs.com/compatible-mode/v1",
         "headers=B reasoning=true content=web_search=true", 6},
        {"api-cn-beijing", "API CN Beijing", "openai-chat", "dashscope.aliyuncs.com/compatible-mode/v1", "headers=B",
         3},
        {"coding-plan", "Coding Plan International", "openai-chat", "coding-intl.dashscope.aliyuncs.com/v1",
         "headers=B", 4},
        {"coding-plan-cn", "Coding Plan CN", "openai-chat", "coding.dashscope.aliyuncs.com/v1", "headers=B", 4},
        {"token-plan-cn", "Token Plan CN", "openai-chat", "token-plan.dashscope.aliyuncs.com/compatible-mode/v1",
         "headers=B", 5}}},
      {"openrouter", {{"", "", "openai-chat", "openrouter.ai/api/v1", "-", 7}}},
      {"minimax",
       {{"api-global", "API Global", "anthropic", "api.minimax.io/anthropic", "auth_header=true", 8},
        {"api-global", "API Global", "openai-chat", "api.minimax.io/v1", "-", 8},
        {"api-global", "API Global", "openai-responses", "api.minimax.io/v1", "v1=false reasoning=true", 8},
        {"api-cn", "API CN", "anthropic", "api.minimaxi.com/anthropic", "auth_header=true", 8},
        {"api-cn", "API CN", "openai-chat", "api.minimaxi.com/v1", "-", 8},
        {"token-plan-global", "Token Plan Global", "anthropic", "api.minimax.io/anthropic", "auth_header=true", 8},
        {"token-plan-global", "Token Plan Global", "openai-chat", "api.minimax.io/v1", "-", 8},
        {"token-plan-global", "Token Plan Global", "openai-responses", "api.minimax.io/v1", "v1=false reasoning=true",
         8},
        {"token-plan-cn", "Token Plan CN", "anthropic", "api.minimaxi.com/anthropic", "auth_header=true", 8},
        {"token-plan-cn", "Token Plan CN", "openai-chat", "api.minimaxi.com/v1", "-", 8}}},
      {"mimo",
       {{"pay-as-you-go", "Pay-as-you-go", "openai-chat", "api.xiaomimimo.com/v1", "v1=false content=web_search=true",
         9},
        {"token-plan-cn", "Token Plan CN", "openai-chat", "token-plan-cn.xiaomimimo.com/v1",
         "v1=false content=web_search=true", 9},
        {"pay-as-you-go", "Pay-as-you-go", "anthropic", "api.xiaomimimo.com/anthropic", "auth_header=true", 9},
        {"token-plan-cn", "Token Plan CN", "anthropic", "token-plan-cn.xiaomimimo.com/anthropic", "auth_header=true",
         9}}},
      {"deepseek",
       {{"", "", "anthropic", "api.deepseek.com/anthropic", ws, 10},
        {"", "", "openai-chat", "api.deepseek.com", "-", 10}}},
      {"volcengine",
       {{"ark-api", "Ark API CN Beijing", "anthropic", "ark.cn-beijing.volces.com/api/compatible", "auth_header=true",
         11},
        {"coding-plan", "Coding Plan CN Beijing", "anthropic", "ark.cn-beijing.volces.com/api/coding",
         "auth_header=true", 12},
        {"agent-plan", "Agent Plan CN Beijing", "anthropic", "ark.cn-beijing.volces.com/api/plan", "auth_header=true",
         12},
        {"ark-api", "Ark API CN Beijing", "openai-responses", "ark.cn-beijing.volces.com/api/v3",
         "v1=false reasoning=true", 13},
        {"ark-api", "Ark API CN Beijing", "openai-chat", "ark.cn-beijing.volces.com/api/v3", "v1=false reasoning=true",
         13},
        {"coding-plan", "Coding Plan CN Beijing", "openai-chat", "ark.cn-beijing.volces.com/api/coding/v3", "v1=false",
         14},
        {"agent-plan", "Agent Plan CN Beijing", "openai-chat", "ark.cn-beijing.volces.com/api/plan/v3", "v1=false",
         14}}},
      {"zai",
       {{"global", "Global API", "openai-chat", "api.z.ai/api/paas/v4", "-", 15},
        {"cn", "CN API", "openai-chat", "open.bigmodel.cn/api/paas/v4", "-", 15},
        {"coding-global", "Coding Plan Global", "openai-chat", "api.z.ai/api/coding/paas/v4", "-", 16},
        {"coding-global", "Coding Plan Global", "anthropic", "api.z.ai/api/anthropic", "auth_header=true", 16},
        {"coding-cn", "Coding Plan CN", "openai-chat", "open.bigmodel.cn/api/coding/paas/v4", "-", 16},
        {"coding-cn", "Coding Plan CN", "anthropic", "open.bigmodel.cn/api/anthropic", "auth_header=true", 16}}},
      {"gemini",
       {{"gemini-api", "Gemini API", "gemini", "generativelanguage.googleapis.com", ifw, 17},
        {"google-accounts", "Google accounts", "gemini", "cloudcode-pa.googleapis.com", std::string("v1=false ") + ifw,
         17},
        {"gemini-api", "Gemini API", "openai-chat", "generativelanguage.googleapis.com/v1beta/openai",
         "v1=false " + rif, 17},
        {"vertex-openai-compatible", "Vertex AI (OpenAI-compatible)", "openai-chat", "", "v1=false " + rif, 18}}},
      {"xai",
       {{"", "", "openai-responses", "api.x.ai/v1", "v1=false reasoning=true content=image_input=true,web_search=true",
         19},
        {"", "", "openai-chat", "api.x.ai/v1", "v1=false reasoning=true content=image_input=true", 19}}},
      {"nvidia", {{"", "", "openai-chat", "integrate.api.nvidia.com/v1", "v1=false", 20}}},
      {"azure", {{"", "", "openai-responses", "", "reasoning=true content=web_search=true", 0}}},
  };
  // The declaration order of an endpoint's keys. expect_declared_keys lets keys be absent but not
  // unknown or out of order.
  const Strings declared = {"id",      "label",       "api_type", "default_base_url", "append_v1_path",
                            "headers", "auth_header", "models",   "capabilities",     "auth_modes"};
  for (const auto& provider : kProviderOrder) {
    const Json& endpoints = catalog().documents.at(provider).at("endpoints");
    const auto& rows = tables.at(provider);
    // Must stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(endpoints.size(), rows.size()) << provider;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Json& e = endpoints[i];
      const Row& r = rows[i];
      const std::string where = provider + " #" + std::to_string(i + 1);
      SCOPED_TRACE(where);
      expect_declared_keys(e, declared, where);
      // Absent and empty look alike here, both reading as "". The checks that follow tell them
      // apart by refusing an id or label that is present but empty.
      EXPECT_EQ(e.value("id", ""), r.id);
      EXPECT_EQ(e.value("label", ""), r.label);
      // An id or label that is given is never empty: empty would not read as absent.
      if (e.contains("id")) {
        EXPECT_NE(e.at("id"), "");
      }
      if (e.contains("label")) {
        EXPECT_NE(e.at("label"), "");
      }
      EXPECT_EQ(e.at("api_type"), r.api);
      const std::string url = e.at("default_base_url");
      // An empty cell means that the document gives an empty base URL, not that the key is
      // missing: at() above would throw without the key.
      EXPECT_EQ(url, *r.host_and_path ? std::string("https://") + r.host_and_path : std::string());
      EXPECT_EQ(extras_of(e), r.extras);
      Strings ids;
      for (const auto& m : e.at("models")) ids.push_back(m.at("id"));
      // Compares ids and their order, not labels or other details, which is why lists 11 and 13
      // can hold the same ids.
      EXPECT_EQ(ids, kModelLists.at(r.list)) << "model list " << r.list;
      if (e.contains("capabilities"))
        expect_declared_keys(e.at("capabilities"), {"reasoning_effort", "content"}, where);
    }
  }
}

TEST(ProviderCatalogData, BaseUrlsAreHttpsWithoutPortQueryOrFragment) {
  // The whole URL has to match. The host allows lower case letters, digits, dots and hyphens, so a
  // port fails at its colon, and "?" and "#" are in neither character class. The path is optional,
  // may hold capitals and may end in a slash, as the kimi-coding one does.
  const std::regex form(R"(https://[a-z0-9.-]+(/[A-Za-z0-9._/-]*)?)");
  int empty = 0;
  for (const auto& e : all_endpoints()) {
    const std::string url = e.json->at("default_base_url");
    if (url.empty()) {
      ++empty;
      continue;
    }
    EXPECT_TRUE(std::regex_match(url, form)) << e.where() << ": " << url;
  }
  // The two without a default are vertex-openai-compatible of gemini and the azure endpoint.
  EXPECT_EQ(empty, 2);
}

TEST(ProviderCatalogData, EndpointsAndModelsAreUniqueWhereLookupsNeedIt) {
  // Keyed by provider, because an endpoint has to be unique only within its provider;
  // "token-plan-cn" is an id of dashscope, minimax and mimo.
  std::map<std::string, std::set<std::pair<std::string, std::string>>> seen;
  for (const auto& e : all_endpoints()) {
    // The pair of id and API type must be unique, not the id alone: "moonshot-global" appears once
    // for openai-chat and once for anthropic.
    EXPECT_TRUE(seen[e.provider].emplace(e.effective_id(), e.api()).second) << e.where();
    std::set<std::string> ids, names;
    // All ids are gathered before the aliases are looked at, so that an alias is also compared
    // with models that come later in the list.
    for (const auto& m : e.json->at("models")) ids.insert(m.at("id"));
    for (const auto& m : e.json->at("models")) {
      const std::string id = m.at("id");
      SCOPED_TRACE(e.where() + " " + id);
      expect_declared_keys(m, {"id", "label", "aliases", "context_window", "capabilities"}, id);
      // Ids and aliases share the set `names`, so one name cannot lead to two models of the same
      // endpoint.
      EXPECT_TRUE(names.insert(id).second) << "model listed twice";
      // Every built-in model has a label; capabilities name only flags that are set.
      EXPECT_TRUE(m.at("label").is_string());
      if (m.contains("context_window")) {
        EXPECT_TRUE(m.at("context_window").is_number_unsigned());
      }
      if (m.contains("capabilities")) {
        // An empty capabilities object is refused; a model without flags of its own leaves the key
        // out.
        EXPECT_FALSE(m.at("capabilities").empty());
        for (const auto& [flag, on] : m.at("capabilities").items()) {
          EXPECT_TRUE(flag == "image_input" || flag == "file_input" || flag == "web_search") << flag;
          EXPECT_EQ(on, true) << flag;
        }
      }
      for (const auto& alias : m.value("aliases", Json::array())) {
        EXPECT_EQ(ids.count(alias), 0u) << alias << " is also a model id";
        // Covers an alias repeated within one model as well as one given to two models of the
        // endpoint.
        EXPECT_TRUE(names.insert(alias).second) << alias << " given twice";
      }
    }
    for (const auto& name : names) {
      // Blank names and names with whitespace are refused for ids and aliases alike, since both
      // are in the set by now.
      EXPECT_FALSE(name.empty());
      EXPECT_EQ(name.find_first_of(" \t\r\n"), std::string::npos) << name;
    }
  }
}

TEST(ProviderCatalogData, ModelDetailsThatLookupsRelyOnHold) {
  // The returned reference points into the static catalog, not into the temporary vector that is
  // searched, so it stays valid after the call. The explicit return type matters: without it the
  // lambda would return a copy of the endpoint.
  const auto find = [](const std::string& provider, const std::string& endpoint_id,
                       const std::string& api) -> const Json& {
    for (const auto& e : all_endpoints())
      if (e.provider == provider && e.effective_id() == endpoint_id && e.api() == api) return *e.json;
    throw std::runtime_error("no endpoint " + provider + " " + endpoint_id + " " + api);
  };
  // Returns a reference into the endpoint passed in, so it lives as long as that endpoint does. A
  // model that is not listed throws with its id instead of yielding an empty value.
  const auto model = [](const Json& endpoint, const std::string& id) -> const Json& {
    for (const auto& m : endpoint.at("models"))
      if (m.at("id") == id) return m;
    throw std::runtime_error("no model " + id);
  };
  // The xai endpoints have no id, so the API type serves as the endpoint id and appears twice in
  // the call.
  const Json& xai = find("xai", "openai-chat", "openai-chat");
  EXPECT_EQ(model(xai, "grok-4.3").at("aliases").size(), 10u);
  // Compared as dumped text, which fixes the order of the aliases as well as their spelling.
  EXPECT_EQ(model(xai, "grok-build-0.1").at("aliases").dump(),
            R"(["grok-code-fast-1","grok-code-fast","grok-code-fast-1-0825"])");
  // The dated id carries the undated name as its alias. Lists 12 and 14 have "deepseek-v4-pro" as
  // a model id, but they belong to other endpoints, so the two do not collide.
  EXPECT_EQ(model(find("volcengine", "ark-api", "openai-chat"), "deepseek-v4-pro-260425").at("aliases").dump(),
            R"(["deepseek-v4-pro"])");
  EXPECT_EQ(model(find("volcengine", "ark-api", "openai-chat"), "deepseek-v4-pro-260425").at("context_window"),
            1024000);
  // Both zai lists, 15 and 16, contain glm-5.2, so the alias is required at all six endpoints; a
  // missing model would throw from the lookup.
  for (const auto& e : all_endpoints())
    if (e.provider == "zai") {
      EXPECT_EQ(model(*e.json, "glm-5.2").at("aliases").dump(), R"(["glm-5.2[1m]"])") << e.where();
    }
  EXPECT_EQ(model(find("gemini", "gemini-api", "gemini"), "gemini-3.1-pro-preview").at("aliases").dump(),
            R"(["gemini-3.1-pro"])");
  EXPECT_EQ(model(find("gemini", "vertex-openai-compatible", "openai-chat"), "google/gemini-3-flash-preview")
                .at("aliases")
                .dump(),
            R"(["google/gemini-3-flash"])");
  // No model at the Gemini API endpoint lists a capability: the endpoint's content gives them all.
  for (const auto& m : find("gemini", "gemini-api", "gemini").at("models")) {
    EXPECT_FALSE(m.contains("capabilities"));
  }
  // The dump must match exactly, so the model may list web_search and no other flag.
  EXPECT_EQ(model(find("dashscope", "api-cn-beijing", "openai-responses"), "qwen3.7-max").at("capabilities").dump(),
            R"({"web_search":true})");
  EXPECT_EQ(model(find("moonshot", "moonshot-cn", "anthropic"), "moonshot-v1-128k").at("context_window"), 131072);
  EXPECT_EQ(
      model(find("nvidia", "openai-chat", "openai-chat"), "qwen/qwen3-coder-480b-a35b-instruct").at("context_window"),
      262144);
}

// Finds the one table row that covers each endpoint and compares the labels, the field and the
// placeholder with it. Two running counts then confirm how many placeholders were seen.
TEST(ProviderCatalogData, AuthModesCarryTheirLabelsAndFields) {
  // None expects no placeholder. Shared and Own both expect one, but only the Shared texts are
  // gathered in a set, which must end up with a single member.
  enum Placeholder { None, Shared, Own };
  struct Row {
    const char* provider;
    // A row covers each pairing of its ids and APIs. It may name a pairing that does not exist,
    // such as api-cn of minimax with openai-responses, because the search goes from endpoints to
    // rows.
    Strings ids;  // effective endpoint ids
    Strings apis;
    const char* mode_label;
    const char* field_label;
    Placeholder placeholder;
  };
  const Strings chat_and_anthropic = {"openai-chat", "anthropic"};
  const Strings all_three = {"anthropic", "openai-chat", "openai-responses"};
  const Row rows[] = {
      {"moonshot", {"moonshot-global", "moonshot-cn"}, chat_and_anthropic, "Use API key", "Moonshot API key", Shared},
      {"moonshot", {"kimi-coding"}, chat_and_anthropic, "Use Kimi Coding API key", "Kimi Coding API key", Shared},
      {"dashscope", {"api-cn-beijing"}, all_three, "Use Alibaba Cloud API key", "Alibaba Cloud API key", None},
      {"dashscope", {"coding-plan", "coding-plan-cn"}, chat_and_anthropic, "Use API key", "DashScope API key", None},
      {"dashscope", {"token-plan-cn"}, {"openai-chat"}, "Use API key", "DashScope API key", None},
      {"dashscope",
       {"token-plan-cn"},
       {"anthropic", "openai-responses"},
       "Use API key",
       "DashScope Token Plan key",
       None},
      {"openrouter", {"openai-chat"}, {"openai-chat"}, "Use API key", "OpenRouter API key", Own},
      {"minimax", {"api-global", "api-cn"}, all_three, "Use API key", "MiniMax API key", None},
      {"minimax",
       {"token-plan-global", "token-plan-cn"},
       all_three,
       "Use Token Plan Subscription Key",
       "MiniMax Subscription Key",
       None},
      {"mimo", {"pay-as-you-go"}, chat_and_anthropic, "Use MiMo API key", "MiMo API key", Shared},
      {"mimo", {"token-plan-cn"}, chat_and_anthropic, "Use MiMo token-plan key", "MiMo API key", Own},
      {"deepseek", {"anthropic", "openai-chat"}, chat_and_anthropic, "Use API key", "DeepSeek API key", Shared},
      {"volcengine",
       {"ark-api", "coding-plan", "agent-plan"},
       all_three,
       "Use Volcengine API key",
       "Volcengine API key",
       None},
      {"zai", {"global", "cn", "coding-global", "coding-cn"}, chat_and_anthropic, "Use API key", "Z.AI API key", None},
      {"gemini", {"gemini-api"}, {"gemini", "openai-chat"}, "Use Gemini API key", "Gemini API key", Own},
      {"gemini",
       {"vertex-openai-compatible"},
       {"openai-chat"},
       "Use Google Cloud access token",
       "Google Cloud access token",
       Own},
      {"xai",
       {"openai-responses", "openai-chat"},
       {"openai-responses", "openai-chat"},
       "Use xAI API key",
       "xAI API key",
       Own},
      {"nvidia", {"openai-chat"}, {"openai-chat"}, "Use NVIDIA API key", "NVIDIA API key", Own},
      {"azure", {"openai-responses"}, {"openai-responses"}, "Use Azure OpenAI key", "Azure OpenAI API key", None},
  };
  std::set<std::string> shared_prefixes;
  int shared = 0, placeholders = 0;
  for (const auto& e : all_endpoints()) {
    SCOPED_TRACE(e.where());
    // Has to come before auth_mode(), which reads element 0.
    ASSERT_EQ(e.json->at("auth_modes").size(), 1u);
    const Json& mode = e.auth_mode();
    expect_declared_keys(mode, {"mode", "label", "fields", "render"}, e.where());
    ASSERT_TRUE(mode.at("render").is_object());
    ASSERT_EQ(mode.at("fields").size(), 1u);
    const Json& field = mode.at("fields")[0];
    expect_declared_keys(field, {"name", "label", "secret", "required", "placeholder", "validate"}, e.where());
    EXPECT_FALSE(field.contains("validate"));
    // Counted before the google-accounts branch leaves the loop, so its "Optional project id" is
    // part of the total of twenty.
    if (field.contains("placeholder")) ++placeholders;

    // This endpoint asks for a project instead of a key and has no row in the table, so it is
    // checked in full here. The dump also shows that the field has no "secret" member and is not
    // required.
    if (e.provider == "gemini" && e.id() == "google-accounts") {
      EXPECT_EQ(mode.at("mode"), "google_oauth");
      EXPECT_EQ(mode.at("label"), "Use Google account");
      EXPECT_EQ(field.dump(), R"({"name":"google_cloud_project","label":"Google Cloud project","required":false,)"
                              R"("placeholder":"Optional project id"})");
      continue;
    }
    EXPECT_EQ(mode.at("mode"), "api_key");
    EXPECT_EQ(field.at("name"), "api_key");
    EXPECT_EQ(field.at("secret"), true);
    EXPECT_EQ(field.at("required"), true);
    std::vector<const Row*> matches;
    for (const auto& r : rows)
      if (r.provider == e.provider && has(r.ids, e.effective_id()) && has(r.apis, e.api())) matches.push_back(&r);
    // No match means that an endpoint has no row; two mean that rows overlap and the expected
    // labels would be ambiguous.
    ASSERT_EQ(matches.size(), 1u);
    const Row& r = *matches[0];
    EXPECT_EQ(mode.at("label"), r.mode_label);
    EXPECT_EQ(field.at("label"), r.field_label);
    EXPECT_EQ(field.contains("placeholder"), r.placeholder != None);
    if (!field.contains("placeholder")) continue;
    const std::string placeholder = field.at("placeholder");
    // Longer than three characters, so that something stands before the dots.
    EXPECT_TRUE(placeholder.size() > 3 && placeholder.ends_with("...")) << placeholder;
    if (r.placeholder == Shared) {
      ++shared;
      shared_prefixes.insert(placeholder);
    }
  }
  // One prefix on ten fields; twenty fields in all show a placeholder.
  EXPECT_EQ(shared, 10);
  EXPECT_EQ(shared_prefixes.size(), 1u);
  EXPECT_EQ(placeholders, 20);
}

TEST(ProviderCatalogData, EnvironmentIsOneOfTheSevenSets) {
  using Env = std::map<std::string, std::string>;
  // Expected values are the unrendered templates, with the placeholders still in them. Each set is
  // a complete map, so an extra variable fails as surely as a missing one.
  const Env openai = {{"OPENAI_API_KEY", "{{api_key}}"}};
  const Env azure = {{"AZURE_OPENAI_API_KEY", "{{api_key}}"}};
  const Env token = {{"ANTHROPIC_AUTH_TOKEN", "{{api_key}}"},
                     {"ANTHROPIC_BASE_URL", "{{base_url}}"},
                     {"ANTHROPIC_MODEL", "{{model}}"}};
  // The larger sets grow from the smaller ones: three variables in `token`, a fourth with the API
  // key, and five more for deepseek. A change to `token` therefore changes all three.
  Env key_and_token = token;
  key_and_token["ANTHROPIC_API_KEY"] = "{{api_key}}";
  Env deepseek = key_and_token;
  deepseek.insert({{"ANTHROPIC_DEFAULT_OPUS_MODEL", "{{model}}"},
                   {"ANTHROPIC_DEFAULT_SONNET_MODEL", "{{model}}"},
                   {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "deepseek-v4-flash"},
                   {"CLAUDE_CODE_SUBAGENT_MODEL", "deepseek-v4-flash"},
                   {"CLAUDE_CODE_EFFORT_LEVEL", "max"}});
  const Env gemini_key = {{"GOOGLE_GEMINI_BASE_URL", "{{base_url}}"},
                          {"GOOGLE_API_KEY", "{{api_key}}"},
                          {"GEMINI_API_KEY", "{{api_key}}"},
                          {"GEMINI_DEFAULT_AUTH_TYPE", "gemini-api-key"},
                          {"GEMINI_MODEL", "{{model}}"}};
  const Env google_account = {{"GOOGLE_GENAI_USE_GCA", "true"},
                              {"GOOGLE_CLOUD_PROJECT", "{{google_cloud_project}}"},
                              {"GEMINI_DEFAULT_AUTH_TYPE", "oauth-personal"},
                              {"GEMINI_MODEL", "{{model}}"}};
  std::map<std::string, int> anthropic_per_provider;
  for (const auto& e : all_endpoints()) {
    SCOPED_TRACE(e.where());
    const Json& render = e.auth_mode().at("render");
    expect_declared_keys(render, {"env", "settings_files"}, e.where());
    // Conversion to a map of strings throws on a value of another type and drops the document
    // order, so the order of the variables is not checked.
    const Env env = render.at("env").get<Env>();
    // Stays null for an API type that no branch knows, and the assertion after the branches then
    // ends the test before the pointer is read.
    const Env* expected = nullptr;
    if (e.api() == "openai-chat" || e.api() == "openai-responses") {
      expected = e.provider == "azure" ? &azure : &openai;
    } else if (e.api() == "anthropic") {
      ++anthropic_per_provider[e.provider];
      // Chosen by provider alone, so all anthropic endpoints of one provider must share the same
      // environment.
      expected = e.provider == "deepseek"                          ? &deepseek
                 : e.provider == "moonshot" || e.provider == "zai" ? &key_and_token
                                                                   : &token;
    } else if (e.api() == "gemini") {
      expected = e.id() == "google-accounts" ? &google_account : &gemini_key;
    }
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(env, *expected);
    // The renderer accepts only these names.
    for (const auto& [name, value] : env) {
      EXPECT_TRUE(std::regex_match(name, std::regex("[A-Za-z_][A-Za-z0-9_]*"))) << name;
    }
  }
  // insert() skips keys that exist already, so nine confirms that all five deepseek variables were
  // new.
  EXPECT_EQ(deepseek.size(), 9u);
  // The counts add up to the 19 anthropic endpoints of TotalsAddUp.
  EXPECT_EQ(anthropic_per_provider, (std::map<std::string, int>{{"dashscope", 4},
                                                                {"minimax", 4},
                                                                {"mimo", 2},
                                                                {"volcengine", 3},
                                                                {"moonshot", 3},
                                                                {"zai", 2},
                                                                {"deepseek", 1}}));
}

// The config.toml of one endpoint, built line by line from its display name and effort.
std::string expected_config_toml(const std::string& provider, const std::string& display, const std::string& effort,
                                 const std::string& api) {
  // Two API types reach this function, so whatever is not openai-chat is written as "responses".
  const std::string wire = api == "openai-chat" ? "chat" : "responses";
  // The model and base URL placeholders stay literal, because the result is compared with the
  // template and not with a rendered file.
  std::string t = "model = \"{{model}}\"\n";
  t += "model_provider = \"" + provider + "\"\n";
  t += "model_reasoning_effort = \"" + effort + "\"\n";
  if (provider != "azure") t += "disable_response_storage = true\n";
  // The table name must repeat the model_provider value above, since that is how the file refers
  // to its provider table.
  t += "\n[model_providers." + provider + "]\n";
  t += "name = \"" + display + "\"\n";
  t += "base_url = \"{{base_url}}\"\n";
  // The azure table names an environment variable for the key and puts it before wire_api; the
  // others put requires_openai_auth after it. The order matters because the whole text is
  // compared.
  if (provider == "azure") {
    t += "env_key = \"AZURE_OPENAI_API_KEY\"\n";
    t += "wire_api = \"" + wire + "\"\n";
  } else {
    t += "wire_api = \"" + wire + "\"\n";
    t += "requires_openai_auth = true\n";
  }
  return t;
}

// Describes the config.toml of every endpoint that pairs one of `ids` with one of `apis`.
// Endpoints without such a file have no row.
struct TomlRow {
  const char* provider;
  Strings ids;  // effective endpoint ids
  Strings apis;
  const char* display;
  // Either the fixed text "high" or the reasoning_effort placeholder; the rendering test tells the
  // two apart by comparing with "high".
  const char* effort;
};

const std::vector<TomlRow>& toml_rows() {
  const char* re = "{{reasoning_effort}}";
  // Static, because toml_row_for hands out pointers to its elements. `re` points to a string
  // literal, so the rows that store it stay valid after the first call returns.
  static const std::vector<TomlRow> rows = {
      {"moonshot", {"moonshot-global"}, {"openai-chat"}, "Moonshot", "high"},
      {"moonshot", {"moonshot-cn"}, {"openai-chat"}, "Moonshot CN", "high"},
      {"moonshot", {"kimi-coding"}, {"openai-chat"}, "Kimi Coding", "high"},
      {"dashscope", {"api-cn-beijing"}, {"openai-responses"}, "Alibaba DashScope API CN Beijing", "high"},
      {"dashscope", {"token-plan-cn"}, {"openai-responses"}, "Alibaba DashScope Token Plan", "high"},
      {"dashscope", {"api-cn-beijing"}, {"openai-chat"}, "Alibaba DashScope API CN Beijing", "high"},
      {"dashscope", {"coding-plan", "coding-plan-cn", "token-plan-cn"}, {"openai-chat"}, "Alibaba DashScope", "high"},
      {"openrouter", {"openai-chat"}, {"openai-chat"}, "OpenRouter", "high"},
      {"minimax", {"api-global"}, {"openai-chat", "openai-responses"}, "MiniMax API", "high"},
      {"minimax", {"api-cn"}, {"openai-chat"}, "MiniMax API CN", "high"},
      {"minimax", {"token-plan-global"}, {"openai-chat", "openai-responses"}, "MiniMax Token Plan", "high"},
      {"minimax", {"token-plan-cn"}, {"openai-chat"}, "MiniMax Token Plan CN", "high"},
      {"mimo", {"pay-as-you-go", "token-plan-cn"}, {"openai-chat"}, "Xiaomi MiMo", "high"},
      {"volcengine", {"ark-api"}, {"openai-responses", "openai-chat"}, "Volcengine", re},
      {"volcengine", {"coding-plan", "agent-plan"}, {"openai-chat"}, "Volcengine", "high"},
      {"zai", {"global", "cn", "coding-global", "coding-cn"}, {"openai-chat"}, "Z.AI", "high"},
      {"gemini", {"gemini-api", "vertex-openai-compatible"}, {"openai-chat"}, "Google Gemini / Vertex AI", re},
      {"xai", {"openai-responses", "openai-chat"}, {"openai-responses", "openai-chat"}, "xAI / Grok", re},
      {"nvidia", {"openai-chat"}, {"openai-chat"}, "NVIDIA NIM", "high"},
      {"azure", {"openai-responses"}, {"openai-responses"}, "Azure OpenAI", re},
  };
  return rows;
}

// Returns null for an endpoint without a config.toml, which callers compare with their own
// expectation. The search runs through all rows instead of stopping at the first hit, so that
// overlapping rows are noticed.
const TomlRow* toml_row_for(const Endpoint& e) {
  const TomlRow* found = nullptr;
  for (const auto& r : toml_rows()) {
    if (r.provider != e.provider || !has(r.ids, e.effective_id()) || !has(r.apis, e.api())) continue;
    if (found) throw std::runtime_error("two config.toml rows for " + e.where());
    found = &r;
  }
  return found;
}

TEST(ProviderCatalogData, SettingsFilesAreTheTemplatesOfTheirRows) {
  const std::string auth_json = "{\n  \"OPENAI_API_KEY\": \"{{api_key|json}}\"\n}\n";
  // Guards the expected text itself: 2 characters for the opening line, 39 for the key line with
  // its line feed and 2 for the closing line make 43.
  ASSERT_EQ(auth_json.size(), 43u);
  int config_tomls = 0, auth_jsons = 0;
  for (const auto& e : all_endpoints()) {
    SCOPED_TRACE(e.where());
    const Json& render = e.auth_mode().at("render");
    // A copy, with an empty array standing in for an absent key, so endpoints with and without
    // settings files take the same path below.
    const Json files = render.value("settings_files", Json::array());
    const bool openai = e.api() == "openai-chat" || e.api() == "openai-responses";
    // Endpoints that get no settings files: the anthropic and gemini ones, and the openai-chat
    // endpoint of deepseek, the one exception among the OpenAI types.
    const bool none = !openai || (e.provider == "deepseek" && e.api() == "openai-chat");
    Strings paths;
    for (const auto& f : files) {
      expect_declared_keys(f, {"rel_path", "template"}, e.where());
      paths.push_back(f.at("rel_path"));
    }
    // The order of the files is checked too, config.toml before auth.json. azure goes without
    // auth.json because its table names an environment variable for the key.
    EXPECT_EQ(paths, (none                    ? Strings{}
                      : e.provider == "azure" ? Strings{"config.toml"}
                                              : Strings{"config.toml", "auth.json"}));
    const TomlRow* row = toml_row_for(e);
    // Ties the row table to the rule above in both directions: a row for an endpoint without files
    // is as wrong as a missing row.
    EXPECT_EQ(row != nullptr, !none);
    for (const auto& f : files) {
      if (f.at("rel_path") == "config.toml") {
        ++config_tomls;
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(f.at("template"), expected_config_toml(e.provider, row->display, row->effort, e.api()));
      } else {
        ++auth_jsons;
        EXPECT_EQ(f.at("template"), auth_json);
      }
    }
  }
  // Of the 33 endpoints with an OpenAI API type, deepseek has no files, which leaves 32; azure has
  // no auth.json, which leaves 31.
  EXPECT_EQ(config_tomls, 32);
  EXPECT_EQ(auth_jsons, 31);
}

TEST(ProviderCatalogData, PlaceholdersOccurAsOftenAsTheRenderRulesSay) {
  std::map<std::string, int> counts;
  // Counts by the full text of the match, so "{{api_key}}" and "{{api_key|json}}" are kept apart.
  const auto count_in = [&](const std::string& text) {
    for (std::sregex_iterator it(text.begin(), text.end(), kPlaceholder), end; it != end; ++it)
      ++counts[(*it)[0].str()];
    // Nothing that looks like a placeholder but is not one of the known form.
    EXPECT_EQ(std::regex_replace(text, kPlaceholder, "").find("{{"), std::string::npos) << text;
  };
  for (const auto& e : all_endpoints()) {
    const Json& render = e.auth_mode().at("render");
    // Only the values of the environment are searched; the names are held to their own pattern in
    // EnvironmentIsOneOfTheSevenSets.
    for (const auto& [name, value] : render.at("env").items()) count_in(value);
    for (const auto& f : render.value("settings_files", Json::array())) count_in(f.at("template"));
  }
  // The counts follow from the tables. {{base_url}} occurs in 19 anthropic environments, one
  // gemini environment and 32 config.toml files, 52 in all; {{reasoning_effort}} occurs in two
  // volcengine, two gemini, two xai files and the azure one, which makes seven.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"{{api_key}}", 60},
                                                {"{{model}}", 55},
                                                {"{{base_url}}", 52},
                                                {"{{api_key|json}}", 31},
                                                {"{{reasoning_effort}}", 7},
                                                {"{{google_cloud_project}}", 1}}));
}

TEST(ProviderCatalogData, RenderedTemplatesAreValidTomlAndJson) {
  // The key holds quotes and a backslash on purpose: inserted without escaping, it would break
  // auth.json. The other values need no escaping, as config.toml takes them in unchanged.
  const std::map<std::string, std::string> values = {{"api_key", "sk-test \"quoted\" \\ key"},
                                                     {"model", "test-model"},
                                                     {"base_url", "https://example.invalid/v1"},
                                                     {"reasoning_effort", "medium"},
                                                     {"google_cloud_project", "p"}};
  int rendered = 0;
  for (const auto& e : all_endpoints()) {
    SCOPED_TRACE(e.where());
    for (const auto& f : e.auth_mode().at("render").value("settings_files", Json::array())) {
      const std::string text = render(f.at("template"), values);
      ++rendered;
      if (f.at("rel_path") == "auth.json") {
        Json doc;
        ASSERT_NO_THROW(doc = Json::parse(text)) << text;
        // Parsing must give back the original key, which shows that it was escaped exactly once.
        EXPECT_EQ(doc, (Json{{"OPENAI_API_KEY", values.at("api_key")}}));
        continue;
      }
      // Declared before the try block because the checks after it read the table. FAIL() returns
      // from the test, so they do not run on a document that failed to parse.
      toml::table doc;
      try {
        doc = toml::parse(text);
      } catch (const toml::parse_error& err) {
        FAIL() << err.description() << "\n" << text;
      }
      const TomlRow* row = toml_row_for(e);
      ASSERT_NE(row, nullptr);
      // A row with the fixed effort must keep "high" although the values offer "medium"; the
      // placeholder rows must take "medium".
      const std::string effort = std::string(row->effort) == "high" ? "high" : values.at("reasoning_effort");
      // value<>() gives an empty optional when the key is missing, so an absent key fails the
      // comparison instead of throwing.
      EXPECT_EQ(doc["model"].value<std::string>(), "test-model");
      EXPECT_EQ(doc["model_provider"].value<std::string>(), e.provider);
      EXPECT_EQ(doc["model_reasoning_effort"].value<std::string>(), effort);
      // A view into `doc`, which must outlive it. If the provider table is missing, the view is
      // empty and each lookup below fails its comparison.
      const auto table = doc["model_providers"][e.provider];
      EXPECT_EQ(table["name"].value<std::string>(), row->display);
      EXPECT_EQ(table["base_url"].value<std::string>(), values.at("base_url"));
      EXPECT_EQ(table["wire_api"].value<std::string>(), e.api() == "openai-chat" ? "chat" : "responses");
      if (e.provider == "azure") {
        EXPECT_FALSE(doc.contains("disable_response_storage"));
        EXPECT_EQ(table["env_key"].value<std::string>(), "AZURE_OPENAI_API_KEY");
      } else {
        EXPECT_EQ(doc["disable_response_storage"].value<bool>(), true);
        EXPECT_EQ(table["requires_openai_auth"].value<bool>(), true);
      }
    }
  }
  // 32 config.toml and 31 auth.json files, the same totals as in
  // SettingsFilesAreTheTemplatesOfTheirRows, so no template was left unrendered.
  EXPECT_EQ(rendered, 63);
}

}  // namespace
