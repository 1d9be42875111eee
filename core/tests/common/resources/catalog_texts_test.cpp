/*
 * Compares the compiled-in JSON texts with the data files of the source tree byte for byte and
 * parses them strictly, so that a text that was altered, shortened or badly written fails here. A
 * table drives the check of the single catalogs, while the provider documents are walked as the
 * directory lists them. The last test turns to parse_strict itself, since the others rely on it to
 * refuse a repeated key.
 */
#include "catalog_text.hpp"
#include "common/resources/agent_launch_json.hpp"
#include "common/resources/agents_json.hpp"
#include "common/resources/mcp_tools_json.hpp"
#include "common/resources/plugins_json.hpp"
#include "common/resources/provider_catalog_dir.hpp"
#include "common/resources/pty_env_json.hpp"
#include "common/resources/tunnels_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hm_test::catalog::parse_strict;
using hm_test::catalog::source_text;

TEST(CatalogTexts, AreTheDataFilesByteForByteAndParse) {
  struct Case {
    const char* file;
    std::string_view text;
    bool is_array;
  };
  const Case cases[] = {
      {"agents.json", common::resources::agents_json(), true},
      {"agent-launch.json", common::resources::agent_launch_json(), false},
      {"plugins.json", common::resources::plugins_json(), true},
      {"tunnels.json", common::resources::tunnels_json(), true},
      {"mcp-tools.json", common::resources::mcp_tools_json(), true},
      {"pty-env.json", common::resources::pty_env_json(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.text, source_text(c.file));
    // Declared outside the assertion because the checks below still need it; a failed parse ends
    // the whole test, so later cases then go unchecked.
    common::Json doc;
    ASSERT_NO_THROW(doc = parse_strict(c.text));
    EXPECT_EQ(doc.is_array(), c.is_array);
    EXPECT_EQ(doc.is_object(), !c.is_array);
  }
}

TEST(CatalogTexts, NonAsciiTextSurvivesEmbedding) {
  // The WeCom description carries Chinese, the provider icons carry emoji.
  EXPECT_NE(common::resources::plugins_json().find("企业微信"), std::string_view::npos);
  const auto dir = common::resources::provider_catalog_dir();
  ASSERT_FALSE(dir.empty());
  bool found_moon = false;
  for (const auto& f : dir) found_moon = found_moon || f.text.find("\U0001F319") != std::string_view::npos;
  EXPECT_TRUE(found_moon);
}

TEST(ProviderCatalogDir, HoldsTheManifestAndTwelveDocumentsByName) {
  const std::vector<std::string> expected = {
      "manifest.json", "azure.json",  "dashscope.json",  "deepseek.json",   "gemini.json", "mimo.json", "minimax.json",
      "moonshot.json", "nvidia.json", "openrouter.json", "volcengine.json", "xai.json",    "zai.json"};
  std::vector<std::string> names;
  for (const auto& file : common::resources::provider_catalog_dir()) {
    // The name is stored before the comparison, because the trace and the source path both read it
    // back from the end of the list.
    names.emplace_back(file.name);
    SCOPED_TRACE(names.back());
    EXPECT_EQ(file.text, source_text("providers/" + names.back()));
    common::Json doc;
    ASSERT_NO_THROW(doc = parse_strict(file.text));
    EXPECT_TRUE(doc.is_object());
  }
  // Compares order as well as content: the manifest comes first, then the documents
  // alphabetically.
  EXPECT_EQ(names, expected);
}

TEST(CatalogTextCheck, RefusesARepeatedKeyAndTrailingText) {
  EXPECT_THROW(parse_strict(R"({"id":"a","x":{"k":1,"k":2}})"), std::exception);
  EXPECT_THROW(parse_strict("[1] [2]"), std::exception);
  // The same key in two sibling objects is fine, as each object opens its own key set.
  EXPECT_NO_THROW(parse_strict("[{\"k\":1},{\"k\":2}] \t\r\n"));
}

}  // namespace
