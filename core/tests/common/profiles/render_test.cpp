#include "common/profiles/render.hpp"

#include "common/logging.hpp"
#include "common/profiles/catalog/custom.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <toml++/toml.h>

namespace {

using namespace common::profiles::render;

TEST(Substitute, PlaceholdersFiltersAndPlainText) {
  const TemplateVariables vars = {{"model", "m"}, {"api_key", "k\"\\\n\x01\x7f"}, {"empty", ""}};
  struct Case {
    std::string_view tmpl;
    std::string_view expanded;
  };
  const Case cases[] = {
      {"{{model}}", "m"},
      {"{{ \u00a0model\t}}", "m"},
      {"{{api_key|json}}", "k\\\"\\\\\\n\\u0001\x7f"},
      {"{{ api_key | json }}", "k\\\"\\\\\\n\\u0001\x7f"},
      {"{{model|JSON}}", "m"},
      {"{{model|}}", "m"},
      {"<{{missing}}>", "<>"},
      {"<{{empty}}>", "<>"},
      {"a {{model", "a {{model"},
      {"{model} {{model}}", "{model} m"},
      {"caf\u00e9 {{model}}}", "caf\u00e9 m}"},
      {"{{{model}}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute(c.tmpl, vars), c.expanded) << c.tmpl;
  // Inserted text is not scanned again.
  EXPECT_EQ(substitute("{{a}}", {{"a", "{{b}}"}, {"b", "x"}}), "{{b}}");
}

TEST(Substitute, UnknownFilterIsLoggedAndTheRawValueInserted) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  sink->set_pattern("%v");
  common::logging::get("common::profiles::render")->sinks().push_back(sink);
  EXPECT_EQ(substitute("{{ model | JSON }}", {{"model", "a\"b"}}), "a\"b");
  EXPECT_EQ(sink->last_formatted(),
            std::vector<std::string>{"[profiles] unknown template filter 'JSON' on '{{ model | JSON }}'; "
                                     "substituting raw value\n"});
}

TEST(Substitute, EscapingFollowsTheFileKind) {
  EXPECT_EQ(insert_escape_for("config.toml"), InsertEscape::TomlBasicString);
  EXPECT_EQ(insert_escape_for("auth.json"), InsertEscape::None);
  EXPECT_EQ(insert_escape_for("config.toml.bak"), InsertEscape::None);
  EXPECT_EQ(json_escape("\b\f\r\t\x1f/\u00e9"), "\\b\\f\\r\\t\\u001f/\u00e9");
}

// The chat template of the custom provider, rendered for a profile.
std::string render_config_toml(const TemplateVariables& vars, InsertEscape escape) {
  const auto& chat = common::profiles::catalog::custom::custom().endpoints[2];
  const auto& file = chat.auth_modes[0].render->settings_files[0];
  EXPECT_EQ(file.rel_path, "config.toml");
  return substitute(file.template_text, vars, escape);
}

TEST(Substitute, CraftedModelNameCannotAddTablesToTomlConfiguration) {
  const std::string crafted = "gpt\"\n[model_providers.evil]\nbase_url = \"http://evil.example\"\nx = \"\x7f\t\\";
  const TemplateVariables vars = {{"model", crafted}, {"base_url", "https://h/v1"}, {"reasoning_effort", "high"}};

  // Inserted raw, the name breaks out of its string: the fault being guarded against.
  const std::string raw = render_config_toml(vars, InsertEscape::None);
  EXPECT_NE(raw.find("\n[model_providers.evil]\n"), std::string::npos);

  const std::string text = render_config_toml(vars, insert_escape_for("config.toml"));
  toml::table doc = toml::parse(text);
  EXPECT_EQ(doc["model"].value<std::string>(), crafted);
  const toml::table* providers = doc["model_providers"].as_table();
  ASSERT_NE(providers, nullptr);
  EXPECT_EQ(providers->size(), 1u);
  EXPECT_TRUE(providers->contains("custom"));
  EXPECT_EQ(doc["model_providers"]["custom"]["base_url"].value<std::string>(), "https://h/v1");
}

}  // namespace
