// The files the desktop-app overlays write into Claude Desktop's and Codex's
// folders, golden-checked: what an apply leaves, what a restore gives back,
// the user's own entries and lines, and the files' modes.

#include "probe_client.hpp"

#include "common/auth/token.hpp"
#include "common/config.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/profiles.hpp"
#include "common/quote.hpp"
#include "hollowmere_desktop/profiles/launcher/claude_desktop.hpp"
#include "hollowmere_desktop/profiles/launcher/codex_desktop.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>

namespace {

namespace fs = std::filesystem;
namespace claude = hollowmere_desktop::profiles::launcher::claude_desktop;
namespace codex = hollowmere_desktop::profiles::launcher::codex_desktop;
using common::Json;
using common::profiles::schema::ProfileDef;

constexpr const char* kBridgeToken = "bridge-token-0123456789";

void write_auth(std::uint16_t port) {
  hm_test::write_file(common::auth::token::auth_file_path(), Json{{"port", port},
                                                                  {"token", "service-token"},
                                                                  {"mcp_token", "mcp-token"},
                                                                  {"bridge_token", kBridgeToken},
                                                                  {"agent_token", "agent-token"}}
                                                                 .dump(2));
}

ProfileDef anthropic_profile(const std::string& id, const std::string& label) {
  return hm_desktop_probe_test::save_api_key_profile(
      {id, label, "deepseek", "anthropic", "sk-test", "deepseek-chat", std::nullopt});
}

// Every file below `dir` with its text; temporary siblings would show here.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), dir).string()] = hm_test::read_file(entry.path());
  return out;
}

class ClaudeDesktopOverlay : public hm_test::TempHomeTest {
 protected:
  ClaudeDesktopOverlay() : xdg_("XDG_CONFIG_HOME", (home() / "xdg").c_str()) { write_auth(23456); }

  fs::path dir() const { return home() / "xdg" / "Claude-3p"; }
  fs::path meta() const { return dir() / "configLibrary" / "_meta.json"; }
  fs::path config() const { return dir() / "claude_desktop_config.json"; }
  fs::path state() const { return dir() / ".hollowmere-claude-desktop-state.json"; }
  fs::path entry_file(const std::string& profile) const {
    return dir() / "configLibrary" / (claude::entry_id_for_profile(profile) + ".json");
  }
  static Json json(const fs::path& path) { return common::json_text::parse_json(hm_test::read_file(path)); }
  static void write_json(const fs::path& path, const Json& value) { hm_test::write_file(path, value.dump(2)); }

 private:
  hm_test::ScopedEnv xdg_;
};

TEST_F(ClaudeDesktopOverlay, AnApplyToAnEmptyFolderAndItsRestore) {
  const ProfileDef a = anthropic_profile("a", "Work");
  claude::apply_profile_config(a);
  const std::string id = claude::entry_id_for_profile("a");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '5');
  EXPECT_EQ(json(meta()), (Json{{"appliedId", id}, {"entries", {{{"id", id}, {"name", "Hollowmere: Work"}}}}}));
  EXPECT_EQ(
      hm_test::read_file(entry_file("a")),
      "{\n  \"inferenceProvider\": \"gateway\",\n"
      "  \"inferenceGatewayBaseUrl\": \"http://127.0.0.1:23456/hm/local-api/a/claude-desktop-anthropic/anthropic\",\n"
      "  \"inferenceGatewayApiKey\": \"bridge-token-0123456789\",\n"
      "  \"inferenceGatewayAuthScheme\": \"bearer\",\n  \"modelDiscoveryEnabled\": true\n}");
  EXPECT_EQ(hm_test::read_file(state()), "{}");
  EXPECT_EQ(hm_test::read_file(config()), "{\n  \"deploymentMode\": \"3p\"\n}");
  for (const auto& path : {meta(), config(), state(), entry_file("a")}) EXPECT_EQ(hm_test::mode_of(path), 0600u);
  // The bridge models Claude Desktop lists are stored in the profile.
  const auto stored = common::profiles::load_profile("a");
  const auto& bridge = stored->connections.at("claude-desktop").bridge.at("anthropic");
  ASSERT_EQ(bridge.models.size(), 1u);
  EXPECT_EQ(bridge.models[0].upstream_model, "deepseek-chat");
  EXPECT_EQ(bridge.models[0].fake_model_id, "claude-opus-4-8[1m]");

  claude::cleanup_profile_config();
  EXPECT_EQ(hm_test::read_file(meta()), "{\n  \"entries\": []\n}");
  EXPECT_FALSE(fs::exists(entry_file("a")));
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_EQ(hm_test::read_file(config()), "{}");
  EXPECT_EQ(files_below(dir()).size(), 2u) << "no temporary file is left";
}

TEST_F(ClaudeDesktopOverlay, TheUsersEntryAndModeComeBackAfterTwoProfiles) {
  struct Case {
    const char* name;
    Json user_config;
    Json applied_config;
  };
  const std::vector<Case> cases{
      {"with a mode", Json{{"a", 1}, {"deploymentMode", "x"}, {"b", 2}},
       Json{{"a", 1}, {"deploymentMode", "3p"}, {"b", 2}}},
      // Apply, apply, restore: the second apply must not take the first
      // one's "3p" for the user's.
      {"without a mode", Json{{"a", 1}, {"b", 2}}, Json{{"a", 1}, {"b", 2}, {"deploymentMode", "3p"}}},
  };
  const ProfileDef a = anthropic_profile("a", "A");
  const ProfileDef b = anthropic_profile("b", "B");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    const Json user_meta{{"appliedId", "u"},
                         {"entries", {{{"id", "u"}, {"name", "Mine"}, {"extra", 1}}, {{"id", "o"}, {"name", "Other"}}}},
                         {"zKept", true}};
    write_json(meta(), user_meta);
    write_json(config(), c.user_config);
    hm_test::write_file(dir() / "configLibrary" / "u.json", "{\"mine\": true}");
    const auto before = files_below(dir());

    claude::apply_profile_config(a);
    claude::apply_profile_config(b);
    EXPECT_FALSE(fs::exists(entry_file("a")));
    EXPECT_TRUE(fs::exists(entry_file("b")));
    const Json m = json(meta());
    EXPECT_EQ(m["appliedId"], claude::entry_id_for_profile("b"));
    EXPECT_EQ(m["entries"].size(), 3u);
    EXPECT_EQ(m["zKept"], true);
    EXPECT_EQ(json(config()), c.applied_config);
    Json expected_state{{"previous_applied_id", "u"}};
    if (c.user_config.contains("deploymentMode")) expected_state["previous_deployment_mode"] = "x";
    EXPECT_EQ(json(state()), expected_state);

    claude::cleanup_profile_config();
    EXPECT_EQ(files_below(dir()), before) << "the user's files byte for byte";
  }
}

TEST_F(ClaudeDesktopOverlay, OddFilesOfTheUser) {
  const ProfileDef a = anthropic_profile("a", "A");
  // A top-level array is no configuration: it becomes an object.
  hm_test::write_file(config(), "[1, 2]");
  claude::apply_profile_config(a);
  EXPECT_EQ(json(config()), (Json{{"deploymentMode", "3p"}}));

  // A user's entry named like ours is ours.
  write_json(meta(), Json{{"entries", {{{"id", "h"}, {"name", "Hollowmere: mine"}}, {{"id", "k"}, {"name", "Keep"}}}}});
  hm_test::write_file(dir() / "configLibrary" / "h.json", "{}");
  claude::cleanup_profile_config();
  EXPECT_EQ(json(meta()), (Json{{"appliedId", "k"}, {"entries", {{{"id", "k"}, {"name", "Keep"}}}}}));
  EXPECT_FALSE(fs::exists(dir() / "configLibrary" / "h.json"));

  // An entry without a name: nothing in the library changes.
  const std::string broken = "{\"appliedId\": \"k\", \"entries\": [{\"id\": \"k\"}]}";
  hm_test::write_file(meta(), broken);
  const auto before = files_below(dir());
  try {
    claude::apply_profile_config(a);
    FAIL() << "applied over a broken index";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "read Claude Desktop config library " + common::quoted(meta()));
    EXPECT_NE(std::string(e.what()).find("missing field `name`"), std::string::npos) << e.what();
  }
  EXPECT_EQ(files_below(dir()), before);

  // Nothing to restore: nothing written.
  fs::remove_all(dir());
  claude::cleanup_profile_config();
  EXPECT_FALSE(fs::exists(dir()));
}

TEST(ClaudeDesktopModelIds, RoutesWithoutClaudeIdsGetTheListThenNumbers) {
  common::agent_state::ProfileConnectionPreference preference;
  std::vector<common::profiles::connections::ProfileBridgeModelRoute> routes;
  for (int i = 0; i < 11; ++i) routes.push_back({"up-" + std::to_string(i), "fake-" + std::to_string(i), {}});
  EXPECT_TRUE(claude::upsert_claude_bridge_agent_model_preference(preference, "anthropic", "openai-chat", routes));
  const auto& models = preference.bridge.at("anthropic").models;
  ASSERT_EQ(models.size(), 11u);
  EXPECT_EQ(models[0].fake_model_id, "claude-opus-4-8[1m]");
  EXPECT_EQ(models[1].fake_model_id, "claude-opus-4-7[1m]");
  EXPECT_EQ(models[2].fake_model_id, "claude-opus-4-6[1m]");
  EXPECT_EQ(models[10].fake_model_id, "claude-sonnet-4-5-11");
  EXPECT_EQ(preference.selected_api_type, "anthropic");
  EXPECT_EQ(preference.bridge.at("anthropic").target_api_type, "openai-chat");
  EXPECT_FALSE(claude::upsert_claude_bridge_agent_model_preference(preference, "anthropic", "openai-chat", routes));
}

// ---- Codex ----

const std::vector<std::string> kArgs{
    "-c", "model='m1'", "-c", "model_provider='up'", "-c", "model_providers.up.base_url='http://127.0.0.1:12358/x'"};

std::string marker(const char* kind, const char* run = "r1") {
  return std::string("# HOLLOWMERE-CODEX-DESKTOP BEGIN ") + kind + " run=" + run + " profile=p\n";
}
std::string end(const char* kind) { return std::string("# HOLLOWMERE-CODEX-DESKTOP END ") + kind + "\n"; }

ProfileDef codex_profile(const std::string& id) {
  ProfileDef p;
  p.id = id;
  p.provider = "up";
  return p;
}

std::string crlf(std::string_view text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(CodexDesktopText, ApplyAndRestoreGolden) {
  const std::string active = marker("ACTIVE") + "model = 'm1'\nmodel_provider = 'hollowmere_p'\n" + end("ACTIVE");
  const std::string provider = marker("PROVIDER") +
                               "[model_providers.hollowmere_p]\nbase_url = 'http://127.0.0.1:12358/x'\n"
                               "name = 'hollowmere_p'\n" +
                               end("PROVIDER");
  const std::string saved_gpt = marker("RESTORE") + "# model = 'gpt'\n" + end("RESTORE");
  struct Case {
    const char* name;
    std::string file;
    std::string applied;
    std::string restored;
  };
  const std::string mcp_file =
      "[mcp_servers.a]\nurl = \"http://localhost:12358/mcp\"\n"
      "[mcp_servers.b]\nurl = 'http://127.0.0.1:8080/mcp'\n"
      "[mcp_servers.c]\nurl = 'http://localhost:12358/mcpx'\n";
  const std::string mcp_rewritten =
      "[mcp_servers.a]\nurl = \"http://localhost:12358/hm/mcp\"\n"
      "[mcp_servers.b]\nurl = 'http://127.0.0.1:8080/mcp'\n"
      "[mcp_servers.c]\nurl = 'http://localhost:12358/mcpx'\n";
  const std::vector<Case> cases{
      {"no file", "", active + "\n" + provider, ""},
      {"a model line and a table", "model = 'gpt'\n\n[tui]\nx = 1\n",
       active + "\n" + saved_gpt + "\n" + provider + "\n[tui]\nx = 1\n", "model = 'gpt'\n\n[tui]\nx = 1\n"},
      {"CRLF line ends", "model = 'gpt'\r\nfoo = 1\r\n", crlf(active + "\n" + saved_gpt + "foo = 1\n" + provider),
       "model = 'gpt'\r\nfoo = 1\r\n"},
      {"a managed key below a header stays", "[profiles.x]\nmodel = 'keep'\n",
       active + "\n" + provider + "\n[profiles.x]\nmodel = 'keep'\n", "[profiles.x]\nmodel = 'keep'\n"},
      {"a begin marker without its end", marker("RESTORE") + "# model = 'old'\nmodel = 'gpt'\n",
       active + "\n# model = 'old'\n" + saved_gpt + provider, "# model = 'old'\nmodel = 'gpt'\n"},
      {"the service's /mcp and another port's", mcp_file, active + "\n" + provider + "\n" + mcp_rewritten,
       mcp_rewritten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string applied = codex::overlay_text(c.file, codex_profile("p"), "r1", kArgs, {}, 12358);
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(codex::cleanup_hollowmere_blocks(applied), c.restored);
    // Twice: the same overlay, the user's line saved once.
    EXPECT_EQ(codex::overlay_text(applied, codex_profile("p"), "r1", kArgs, {}, 12358), c.applied);
  }
}

// Files as people keep them: whatever their line ends, spacing and last line,
// a restore gives each back byte for byte, a second apply writes the same
// overlay, and the applied file reads (as Codex reads it, as TOML) with the
// profile's model and provider and every other key of the user's unchanged.
TEST(CodexDesktopText, ARestoreGivesTheUsersFileBackByteForByte) {
  const std::vector<std::pair<const char*, std::string>> files{
      {"CRLF, ragged spacing, comments and tabs",
       "# my settings\r\nmodel   =  \"gpt-5\"   # pinned\r\n\tapproval_policy = 'never'\r\n\r\n\r\n"
       "[tui]\r\n  notifications    = true\r\n"},
      {"root keys only, no final line feed", "foo = 1\nmodel = 'gpt'\nbar = 'b'"},
      {"the managed line last, no final line feed", "foo = 1\n  model='gpt'"},
      {"a table last, no final line feed", "model = 'gpt'\n[tui]\nx = 1"},
      {"blank lines only", "\n\n"},
      {"blank lines before a table, CRLF", "\r\n\r\n[projects.\"/w\"]\r\ntrust_level = \"trusted\"\r\n"},
      {"mixed line ends", "a = 1\r\nmodel = 'x'\nb = 2\r\n"},
      {"every managed key, spaced about",
       "model_provider = 'openai'\n model = 'o3'\n\nmodel_context_window=1000\n"
       "model_reasoning_effort = \"high\"\t\ndisable_response_storage = true\n"
       "model_catalog_json = '/c.json'\n[x]\ny = 1\n"},
  };
  constexpr std::array<std::string_view, 6> managed{"model",
                                                    "model_provider",
                                                    "model_catalog_json",
                                                    "model_context_window",
                                                    "model_reasoning_effort",
                                                    "disable_response_storage"};
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    const std::string applied = codex::overlay_text(file, codex_profile("p"), "r1", kArgs, {}, 12358);
    EXPECT_EQ(codex::cleanup_hollowmere_blocks(applied), file);
    EXPECT_EQ(codex::overlay_text(applied, codex_profile("p"), "r2", kArgs, {}, 12358),
              codex::overlay_text(file, codex_profile("p"), "r2", kArgs, {}, 12358));
    toml::table read;
    try {
      read = toml::parse(applied);
    } catch (const toml::parse_error& e) {
      FAIL() << "the applied file is not TOML: " << e.description() << "\n" << applied;
    }
    EXPECT_EQ(read["model"].value<std::string>(), "m1");
    EXPECT_EQ(read["model_provider"].value<std::string>(), "hollowmere_p");
    EXPECT_EQ(read["model_providers"]["hollowmere_p"]["base_url"].value<std::string>(), "http://127.0.0.1:12358/x");
    toml::table theirs = toml::parse(file);
    toml::table rest = read;
    rest.erase("model_providers");
    for (const auto key : managed) {
      theirs.erase(key);
      rest.erase(key);
    }
    EXPECT_TRUE(rest == theirs) << applied;
  }
}

TEST(CodexDesktopText, TheProvidersKeyBecomesItsBearerToken) {
  auto args = kArgs;
  args.insert(args.end(),
              {"-c", "model_providers.up.env_key='UP_KEY'", "-c", "model_providers.up.requires_openai_auth=true"});
  const std::string applied =
      codex::overlay_text("", codex_profile("work-1"), "r", args, {{"OTHER", "o"}, {"UP_KEY", "sk-up"}}, 12358);
  EXPECT_NE(applied.find("[model_providers.hollowmere_work-1]\nbase_url = 'http://127.0.0.1:12358/x'\n"
                         "experimental_bearer_token = 'sk-up'\n"),
            std::string::npos)
      << applied;
  EXPECT_EQ(applied.find("env_key"), std::string::npos);
  EXPECT_EQ(applied.find("requires_openai_auth"), std::string::npos);
  const std::string lone = codex::overlay_text("", codex_profile("p"), "r", kArgs, {{"ONE", "v"}}, 12358);
  EXPECT_NE(lone.find("experimental_bearer_token = 'v'\n"), std::string::npos) << lone;
}

class CodexDesktopFile : public hm_test::TempHomeTest {
 protected:
  fs::path config() const { return home() / ".codex" / "config.toml"; }
};

TEST_F(CodexDesktopFile, ApplyAndRestoreOnDisk) {
  // No file: a restore creates none.
  codex::cleanup_profile_overlay();
  EXPECT_FALSE(fs::exists(config()));

  const std::string user = "model = 'gpt'\r\n\r\n[tui]\r\nx = 1\r\n";
  hm_test::write_file(config(), user);
  fs::permissions(config(), static_cast<fs::perms>(0644));
  common::profiles::render::RenderedProfile rendered;
  rendered.args = kArgs;
  codex::apply_profile_overlay(codex_profile("p"), "run-1", rendered);
  EXPECT_EQ(hm_test::mode_of(config()), 0600u);
  EXPECT_EQ(hm_test::entries(config().parent_path()), std::set<std::string>{"config.toml"});
  EXPECT_NE(hm_test::read_file(config()).find("run=run-1 profile=p"), std::string::npos);
  codex::cleanup_profile_overlay();
  EXPECT_EQ(hm_test::read_file(config()), user);

  // Not UTF-8: refused, untouched.
  const std::string latin1 = "model = '\xE9'\n";
  hm_test::write_file(config(), latin1);
  for (int restore = 0; restore < 2; ++restore) {
    try {
      if (restore) {
        codex::cleanup_profile_overlay();
      } else {
        codex::apply_profile_overlay(codex_profile("p"), "run-2", rendered);
      }
      FAIL() << "read a file that is not UTF-8";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.message(), "read Codex config " + common::quoted(config()));
    }
    EXPECT_EQ(hm_test::read_file(config()), latin1);
  }
}

}  // namespace
