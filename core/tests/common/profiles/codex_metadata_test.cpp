// Codex's model catalog: the template asked from the installed `codex`, the
// entries, the inline "models" setting and the direct launch's catalog file.
#include "common/profiles/codex_metadata.hpp"

#include "common/config.hpp"
#include "common/profiles/render.hpp"
#include "support/error_text.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <limits>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace cm = common::profiles::codex_metadata;
namespace render = common::profiles::render;
using common::Json;
using common::profiles::catalog::ContentCapabilities;

// Keys come out in the object's own iteration order. The tests compare whole vectors, so a key
// that moved fails just like one that is missing.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// A `codex` of the test's own, first and alone on PATH.
class CodexProbe : public hm_test::TempHomeTest {
 protected:
  // May be called again within a test: emplace destroys the previous override before it sets the
  // new one, so overrides do not stack. The system directories stay on PATH because the scripts
  // run cat and sleep.
  void install_codex(const std::string& body) {
    hm_test::write_script(bin() / "codex", body);
    path_.emplace("PATH", (bin().string() + ":/usr/bin:/bin").c_str());
  }
  fs::path bin() const { return home() / "bin"; }

 private:
  // A member rather than a local of install_codex, so the changed PATH still holds when the test
  // body calls the code under test.
  std::optional<hm_test::ScopedEnv> path_;
};

// The model "gpt-5.5" wins even when it comes second with a higher priority number; without it the
// first element is taken, whatever its JSON type. A non-zero exit discards output that would
// otherwise parse.
TEST_F(CodexProbe, TemplateIsTheBundledModelOfTheInstalledCodex) {
  // 204,800 characters, more than a default Linux pipe holds, so the reader has to drain the pipe
  // while the script is still running.
  const std::string big(200 * 1024, 'i');
  struct Case {
    std::string output;
    int exit_code;
    // std::nullopt means that no template was found. Json(42) is a found template, although no
    // entry can be built from such a value.
    std::optional<Json> chosen;
  };
  const Case cases[] = {
      {R"({"models":[{"slug":"gpt-5.4","priority":1},{"slug":"gpt-5.5","priority":2}]})", 0,
       Json{{"slug", "gpt-5.5"}, {"priority", 2}}},
      {R"({"models":[{"slug":"a"},{"slug":"b"}]})", 0, Json{{"slug", "a"}}},
      {R"({"models":[42]})", 0, Json(42)},
      // Codex's descriptions carry whole instructions: far more than a probe's usual capture.
      {R"({"models":[{"slug":"gpt-5.5","base_instructions":")" + big + R"("}]})", 0,
       Json{{"slug", "gpt-5.5"}, {"base_instructions", big}}},
      {R"({"models":[]})", 0, std::nullopt},
      {R"({"models":{}})", 0, std::nullopt},
      {R"({"other":[]})", 0, std::nullopt},
      {"not json", 0, std::nullopt},
      {R"({"models":[{"slug":"gpt-5.5"}]})", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // The output goes through a file, so the JSON needs no quoting inside the shell script.
    hm_test::write_file(home() / "out.json", c.output);
    // Only these arguments, and nothing to read on standard input.
    install_codex("[ \"$*\" = 'debug models --bundled' ] || exit 3\nread -r line && exit 4\ncat '" +
                  (home() / "out.json").string() + "'\nexit " + std::to_string(c.exit_code));
    // The script's exits 3 and 4 reach this line as std::nullopt, so wrong arguments or readable
    // input fail the cases that expect a template. The message is cut to 60 characters because one
    // output is over 200 KiB.
    EXPECT_EQ(cm::load_bundled_model_template(), c.chosen) << c.output.substr(0, 60);
  }
}

TEST_F(CodexProbe, ProbePastItsLimitIsKilledWithItsGroup) {
  const fs::path pid_file = home() / "sleeper.pid";
  // The sleep is a grandchild of the test process, and wait keeps the shell itself running past
  // the limit. Killing just the shell would leave the sleep running for ten minutes.
  install_codex("sleep 600 &\necho $! > '" + pid_file.string() + "'\nwait");
  EXPECT_EQ(cm::load_bundled_model_template(std::chrono::milliseconds(300)), std::nullopt);
  // Fatal on failure, since the next line reads a process id from this file.
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t sleeper = std::stoi(hm_test::read_file(pid_file));
  // Polled, because a killed process does not vanish at the instant the probe returns.
  EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(sleeper); })) << "the probe's child outlived it";
}

// load_bundled_model_template runs codex on each call, as the case loop above relies on. Building
// a catalog without a passed template shares one answer instead, even between threads that ask at
// the same time.
TEST_F(CodexProbe, TemplateIsAskedOncePerProcessAndItsOtherKeysKept) {
  const fs::path count = home() / "count";
  // Each run appends one line to the count file, so a second run would leave "x\nx\n".
  install_codex(
      "echo x >> '" + count.string() + "'\n" +
      R"(echo '{"models":[{"slug":"gpt-5.5","priority":1,"base_instructions":"from codex","upgrade":{"x":1}}]}')");
  // The fields are the context window, the model id, the provider label and the capabilities.
  const cm::CodexModelCatalogSpec spec{std::nullopt, "m", "P", {}};
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> texts(4);
  // The vector has its full size before the threads start and each thread writes its own element,
  // so the results need no lock. They are read after the joins.
  for (size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&, i] { texts[i] = cm::build_model_catalog_json({&spec, 1}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hm_test::read_file(count), "x\n");
  for (const auto& text : texts) EXPECT_EQ(text, texts[0]);
  const Json entry = Json::parse(*texts[0])["models"][0];
  EXPECT_EQ(entry["base_instructions"], "from codex");
  // The value 1 comes from the script's template; the fallback template would have given 99.
  EXPECT_EQ(entry["priority"], 1);
  // Not every template key passes through: the script's {"x":1} is replaced by null.
  EXPECT_EQ(entry["upgrade"], nullptr);
  EXPECT_EQ(entry["slug"], "m");
}

// The array is accepted as the template, but an entry needs an object to write its keys into. The
// fallback template does not step in here; it serves when codex gives no template at all.
TEST_F(CodexProbe, ATemplateThatIsNoObjectLeavesNoCatalog) {
  install_codex(R"(echo '{"models":[[1,2]]}')");
  const cm::CodexModelCatalogSpec spec{std::nullopt, "m", "P", {}};
  EXPECT_EQ(cm::model_catalog_entry(spec), std::nullopt);
  EXPECT_EQ(cm::build_model_catalog_json({&spec, 1}), std::nullopt);

  // A direct Codex launch then gets neither the file nor its argument.
  render::TemplateVariables vars = {{"model", "m"}, {"provider_label", "P"}, {"provider_id", "p"}};
  std::vector<render::RenderedSettingsFile> files;
  std::vector<std::string> args;
  render::add_codex_model_catalog("id", "codex", vars, {}, files, args);
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(args.empty());
}

TEST(CodexCatalog, EntryFromTheFallbackTemplate) {
  hm_test::ScopedEnv no_codex("PATH", "/nonexistent");
  const auto entry = cm::model_catalog_entry({std::nullopt, "m", "P", {}});
  ASSERT_TRUE(entry);
  // Keys the template already has stay where they are. The others are appended in the order they
  // are written, which is the order of this list.
  auto expected_keys = keys_of(cm::fallback_model_template());
  for (const char* added :
       {"model", "id", "displayName", "contextWindow", "maxContextWindow", "inputModalities", "supportsSearchTool"})
    expected_keys.emplace_back(added);
  EXPECT_EQ(keys_of(*entry), expected_keys);
  for (const char* key : {"slug", "model", "id", "display_name", "displayName"}) EXPECT_EQ((*entry)[key], "m") << key;
  EXPECT_EQ((*entry)["description"], "P m");
  // An unknown window is written as null under all four spellings, whereas the TOML form leaves
  // the keys out.
  for (const char* key : {"context_window", "contextWindow", "max_context_window", "maxContextWindow"})
    EXPECT_EQ((*entry)[key], nullptr) << key;
  EXPECT_EQ((*entry)["input_modalities"], Json::array({"text"}));
  EXPECT_EQ((*entry)["inputModalities"], Json::array({"text"}));
  EXPECT_EQ((*entry)["supports_search_tool"], false);
  EXPECT_EQ((*entry)["priority"], 99);
  // Listed: the Codex adapter opens no session when Codex lists no model.
  EXPECT_EQ((*entry)["visibility"], "list");
  EXPECT_EQ((*entry)["effective_context_window_percent"], 95);
  EXPECT_EQ((*entry)["truncation_policy"], (Json{{"mode", "bytes"}, {"limit", 10000}}));
}

TEST(CodexCatalog, KeysKeepTheTemplatesPlaces) {
  // The values of "id", "context_window" and "slug" are replaced in place, so "id" stays first
  // although it held "old". The first key the template lacks is "model", which therefore follows
  // "slug".
  const Json model_template = Json::parse(R"({"id":"old","context_window":1,"extra":"kept","slug":"old"})");
  const ContentCapabilities all{true, true, true};
  const auto entry = cm::model_catalog_entry({12345, "new", "Label", all}, &model_template);
  ASSERT_TRUE(entry);
  EXPECT_EQ(keys_of(*entry), (std::vector<std::string>{
                                 "id", "context_window", "extra", "slug", "model", "display_name", "displayName",
                                 "description", "availability_nux", "upgrade", "additional_speed_tiers",
                                 "service_tiers", "contextWindow", "max_context_window", "maxContextWindow",
                                 "input_modalities", "inputModalities", "supports_search_tool", "supportsSearchTool"}));
  EXPECT_EQ((*entry)["context_window"], 12345);
  EXPECT_EQ((*entry)["extra"], "kept");
  // Codex knows no "file" modality and refuses a catalog that names one.
  EXPECT_EQ((*entry)["input_modalities"], Json::array({"text", "image"}));
  EXPECT_EQ((*entry)["inputModalities"], Json::array({"text", "image"}));
  EXPECT_EQ((*entry)["supportsSearchTool"], true);
}

TEST(CodexCatalog, ProviderModelsAreOneLineOfTomlWithClampedWindows) {
  // This is 18446744073709551615, beyond the signed 64-bit integers that toml++ can read back, so
  // the TOML text must stop at 9223372036854775807.
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  const std::vector<cm::CodexModelCatalogSpec> specs = {
      {huge, "big \"one\"", "P", {.image_input = true, .file_input = true}},
      {std::nullopt, "plain", "P", {.web_search = true}},
  };
  const auto text = cm::build_provider_models_toml(specs);
  ASSERT_TRUE(text);
  // A TOML inline table may not contain a bare line break between its entries.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // The second model has no window and TOML has no null, so its four window keys are absent.
  // Unlike the JSON catalog, this list does name the "file" modality.
  EXPECT_EQ(
      *text,
      R"([{ model = "big \"one\"", id = "big \"one\"", display_name = "big \"one\"", displayName = "big \"one\"", )"
      R"(context_window = 9223372036854775807, contextWindow = 9223372036854775807, )"
      R"(max_context_window = 9223372036854775807, maxContextWindow = 9223372036854775807, )"
      R"(input_modalities = ["text", "image", "file"], inputModalities = ["text", "image", "file"], )"
      R"(supports_search_tool = false, supportsSearchTool = false }, )"
      R"({ model = "plain", id = "plain", display_name = "plain", displayName = "plain", )"
      R"(input_modalities = ["text"], inputModalities = ["text"], supports_search_tool = true, )"
      R"(supportsSearchTool = true }])");
  toml::table doc = toml::parse("models = " + *text);
  EXPECT_EQ(doc["models"][0]["model"].value<std::string>(), "big \"one\"");
  EXPECT_EQ(doc["models"][0]["context_window"].value<int64_t>(), std::numeric_limits<int64_t>::max());

  // The JSON catalog keeps the window unclamped.
  const Json fallback = cm::fallback_model_template();
  const auto catalog = cm::build_model_catalog_json(specs, &fallback);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(Json::parse(*catalog)["models"][0]["context_window"].get<uint64_t>(), huge);
  EXPECT_EQ(Json::parse(*catalog)["models"].size(), 2u);

  // No specs give no text at all, not an empty list, in both formats.
  EXPECT_EQ(cm::build_provider_models_toml({}), std::nullopt);
  EXPECT_EQ(cm::build_model_catalog_json({}, &fallback), std::nullopt);
}

TEST(CodexCatalog, DirectLaunchCatalogFileAndArguments) {
  hm_test::ScopedEnv no_codex("PATH", "/nonexistent");
  const std::string state = (common::config::data_dir() / "profile-state" / "id").string();
  struct Case {
    std::string target;
    render::TemplateVariables vars;
    std::vector<std::string> file_names;
    std::vector<std::string> arg_keys;  // the key of each "-c" argument
  };
  // The slash in "gpt/5" becomes "_", which keeps the file name a single path component. For codex
  // a missing provider_id drops the inline models argument but keeps the file; an empty model or
  // label drops both.
  const Case cases[] = {
      {"codex",
       {{"model", "gpt/5"}, {"provider_label", "P"}, {"provider_id", "p"}},
       {"codex-model-catalog-gpt_5.json"},
       {"model_providers.p.models", "model_catalog_json"}},
      {"codex-desktop",
       {{"model", "m"}, {"provider_label", "P"}, {"provider_id", ""}},
       {"codex-model-catalog-m.json"},
       {"model_catalog_json"}},
      // Each character outside the slug's alphabet is one "_".
      {"codex",
       {{"model", "\u00fc\u20ac"}, {"provider_label", "P"}},
       {"codex-model-catalog-__.json"},
       {"model_catalog_json"}},
      {"claude", {{"model", "m"}, {"provider_label", "P"}, {"provider_id", "p"}}, {}, {}},
      {"codex", {{"model", ""}, {"provider_label", "P"}}, {}, {}},
      {"codex", {{"model", "m"}, {"provider_label", ""}}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<render::RenderedSettingsFile> files;
    std::vector<std::string> args;
    render::add_codex_model_catalog("id", c.target, c.vars, {}, files, args);
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.rel_path);
    EXPECT_EQ(names, c.file_names) << c.target;
    std::vector<std::string> keys;
    // Arguments come in pairs of "-c" and "key=value", hence the step of two. The text before the
    // first "=" is the key.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      EXPECT_EQ(args[i], "-c");
      keys.push_back(args[i + 1].substr(0, args[i + 1].find('=')));
    }
    EXPECT_EQ(keys, c.arg_keys) << c.target;
    if (!files.empty()) {
      // The path is the last argument and stands in single quotes, a TOML literal string in which
      // backslashes are not escapes.
      EXPECT_EQ(args.back(), "model_catalog_json='" + state + "/" + files[0].rel_path + "'");
    }
  }
}

}  // namespace
