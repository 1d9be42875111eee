// Launch targets and their API kinds, the checks before rendering, writing a
// rendered profile into its state folder, and the settings' proxy.
#include "common/profiles/runtime.hpp"

#include "common/quote.hpp"
#include "fixture_profiles.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace runtime = common::profiles::runtime;
namespace render = common::profiles::render;
using common::profiles::schema::ProfileDef;
using hm_test::error_of;

TEST(LaunchTargets, TargetsAndTheirKinds) {
  // The name comes back unchanged when the target is known. Matching is case sensitive, so
  // "Claude" is refused although "claude" is a target in the offers below.
  EXPECT_EQ(runtime::agent_id_for("codex-desktop"), "codex-desktop");
  EXPECT_EQ(error_of([] { runtime::agent_id_for("Claude"); }), "unsupported launch target: 'Claude'");
  // Copies the kinds into a vector so that two lists can be compared element by element, order
  // included.
  auto kinds = [](std::string_view target) {
    auto span = runtime::api_types_for_launch_target(target);
    return std::vector<std::string_view>(span.begin(), span.end());
  };
  // The order is the target's preference, not just a set. With "anthropic" and "openai-responses"
  // both available, opencode is offered "openai-responses" and pi "anthropic", because each takes
  // the first kind of its own list that is present.
  EXPECT_EQ(kinds("opencode"), (std::vector<std::string_view>{"openai-responses", "openai-chat", "anthropic"}));
  EXPECT_EQ(kinds("pi"), (std::vector<std::string_view>{"anthropic", "openai-responses", "openai-chat"}));
  EXPECT_EQ(kinds("hm-agent"), kinds("pi"));
  EXPECT_EQ(kinds("qwen-code"), (std::vector<std::string_view>{"openai-chat"}));
  EXPECT_EQ(runtime::agent_id_for("qwen-code"), "qwen-code");
  // An empty list, not an error: kiro takes none of these API kinds and so appears in none of the
  // offers below.
  EXPECT_TRUE(kinds("kiro").empty());

  using Offer = runtime::LaunchTargetOffer;
  struct Case {
    std::vector<std::string> kinds;
    std::vector<Offer> offers;
  };
  // Each target is offered at most once, with a single kind. In the third case the input names
  // "anthropic" first, yet opencode still gets "openai-responses", so the target's order decides
  // and not the caller's. Kinds must match exactly: "Anthropic" yields no offers, and neither does
  // an empty input.
  const Case cases[] = {
      {{"openai-chat"},
       {{"hm-agent", "Hollowmere Agent", "openai-chat"},
        {"pi", "Pi", "openai-chat"},
        {"opencode", "OpenCode", "openai-chat"},
        {"qwen-code", "Qwen Code", "openai-chat"}}},
      {{"gemini"}, {{"gemini", "Gemini CLI", "gemini"}}},
      {{"anthropic", "openai-responses"},
       {{"claude", "Claude Code", "anthropic"},
        {"claude-desktop", "Claude Desktop", "anthropic"},
        {"codex", "Codex", "openai-responses"},
        {"codex-desktop", "ChatGPT Desktop (Codex)", "openai-responses"},
        {"hm-agent", "Hollowmere Agent", "anthropic"},
        {"pi", "Pi", "anthropic"},
        {"opencode", "OpenCode", "openai-responses"}}},
      {{"Anthropic", "other"}, {}},
      {{}, {}},
  };
  // Whole vectors are compared, so the order of the offers is checked as well as their contents.
  for (const auto& c : cases) EXPECT_EQ(runtime::launch_targets_for_api_types(c.kinds), c.offers);
}

TEST(LaunchTargets, ChecksBeforeRendering) {
  ProfileDef profile;
  profile.id = "p";
  profile.provider = "deepseek";
  profile.credentials["api_key"] = "k";
  profile.api_configs["anthropic"].enabled = true;
  profile.api_configs["openai-chat"];  // stored, not enabled
  profile.api_configs["gemini"].enabled = true;
  struct Case {
    std::string provider;
    std::string target;
    std::string kind;
    std::string error;
  };
  // The rows also fix the order of the checks. The provider comes first. In the codex row
  // "openai-chat" is both foreign to the target and not enabled in the profile, and the target's
  // message wins. The gemini row shows that an enabled config is not enough by itself, and the pi
  // row that a kind with no stored config is refused with the same message as a disabled one.
  const Case cases[] = {
      {"nope", "claude", "anthropic", "unknown provider 'nope'"},
      {"deepseek", "codex", "openai-chat", "launch target 'codex' does not support api kind 'openai-chat'"},
      {"deepseek", "hm-agent", "openai-chat", "profile 'p' cannot launch 'hm-agent' with api kind 'openai-chat'"},
      {"deepseek", "gemini", "gemini", "profile 'p' cannot launch 'gemini' with api kind 'gemini'"},
      {"deepseek", "pi", "openai-responses", "profile 'p' cannot launch 'pi' with api kind 'openai-responses'"},
  };
  for (const auto& c : cases) {
    profile.provider = c.provider;
    EXPECT_EQ(error_of([&] { runtime::render_for_launch_api_type(profile, c.target, c.kind); }), c.error);
  }
  // Set again so that the last check does not depend on which row ended the table.
  profile.provider = "deepseek";
  // The same profile does render for an accepted pair, so the refusals above come from the checks
  // and not from an unusable profile.
  EXPECT_FALSE(runtime::render_for_launch_api_type(profile, "claude", "anthropic").env.empty());
}

class Materialize : public hm_test::TempHomeTest {
 protected:
  // The last folder is the profile id, so the tests must pass "p" to materialize_env for this path
  // to be the one written.
  fs::path state() const { return data() / "profile-state" / "p"; }

  static render::RenderedProfile files(std::vector<render::RenderedSettingsFile> list) {
    render::RenderedProfile r;
    r.env = {{"A", "1"}};
    r.settings_files = std::move(list);
    return r;
  }
};

TEST_F(Materialize, FilesAreOwnerOnlyAndNothingTemporaryIsLeft) {
  auto rendered = files({{"config.toml", "model = \"m\"\n"}, {"sub/dir/auth.json", "{}"}});
  rendered.args = {"--not-in-the-result"};
  // Pairs a variable name with a path relative to the state folder. The result carries it after
  // the plain variables, with the path made absolute.
  rendered.config_env = {"OPENCODE_CONFIG", "sub/dir/auth.json"};
  const auto env = runtime::materialize_env("p", rendered);
  EXPECT_EQ(env, (render::EnvList{{"A", "1"}, {"OPENCODE_CONFIG", (state() / "sub/dir/auth.json").string()}}));
  EXPECT_EQ(hm_test::read_file(state() / "config.toml"), "model = \"m\"\n");
  EXPECT_EQ(hm_test::mode_of(state() / "config.toml"), 0600u);
  EXPECT_EQ(hm_test::mode_of(state() / "sub/dir/auth.json"), 0600u);
  // Comparing the exact set of names is what would expose a leftover temporary file, whatever its
  // name.
  EXPECT_EQ(hm_test::entries(state()), (std::set<std::string>{"config.toml", "sub"}));
  EXPECT_EQ(hm_test::entries(state() / "sub/dir"), (std::set<std::string>{"auth.json"}));

  // Written again, the files are replaced.
  runtime::materialize_env("p", files({{"config.toml", "model = \"n\"\n"}}));
  EXPECT_EQ(hm_test::read_file(state() / "config.toml"), "model = \"n\"\n");
  // "sub" survives although the second call did not list it: files from an earlier call are
  // replaced when named again, but not cleared away.
  EXPECT_EQ(hm_test::entries(state()), (std::set<std::string>{"config.toml", "sub"}));
}

TEST_F(Materialize, WithoutFilesNoFolderIsMade) {
  render::RenderedProfile rendered;
  rendered.env = {{"A", "1"}};
  EXPECT_EQ(runtime::materialize_env("p", rendered), rendered.env);
  EXPECT_FALSE(fs::exists(data() / "profile-state"));
}

TEST_F(Materialize, AParentLinkedOutsideTheStateFolderIsRefused) {
  const fs::path outside = home() / "outside";
  fs::create_directories(outside);
  fs::create_directories(state());
  fs::create_directory_symlink(outside, state() / "link");
  // The first path has an existing parent behind the link. The second would need new folders
  // there, so the check has to come before any folder is created.
  for (const std::string rel : {"link/config.toml", "link/new/deeper/config.toml"}) {
    const fs::path path = state() / rel;
    EXPECT_EQ(error_of([&] {
                // Files are handled in list order and nothing is rolled back, so "ok.json" is
                // written before the second entry is refused.
                runtime::materialize_env("p", files({{"ok.json", "{}"}, {rel, "x"}}));
              }),
              "rendered settings_file escapes profile-state dir: " + common::quoted(path));
    // Nothing was made outside, not even the missing folders; the earlier file stays.
    EXPECT_TRUE(hm_test::entries(outside).empty()) << rel;
    EXPECT_TRUE(fs::exists(state() / "ok.json"));
  }
}

TEST_F(Materialize, AStateFolderReachedThroughALinkIsAccepted) {
  const fs::path real = home() / "real-state";
  fs::create_directories(real);
  // The parent must exist before the link can be made, while the state folder itself must not.
  fs::create_directories(state().parent_path());
  // Here the link is the state folder itself, not something below it. A check that compared
  // resolved file paths with the unresolved folder would wrongly refuse this.
  fs::create_directory_symlink(real, state());
  runtime::materialize_env("p", files({{"config.toml", "x"}}));
  EXPECT_EQ(hm_test::read_file(real / "config.toml"), "x");
}

TEST_F(Materialize, AFailedWriteNamesTheFile) {
  // A folder in the file's place makes the write fail, since a file cannot replace a directory.
  fs::create_directories(state() / "config.toml");
  const std::string error = error_of([&] { runtime::materialize_env("p", files({{"config.toml", "x"}})); });
  // rfind with position 0 tests for a prefix. The text after it is left open, as it depends on the
  // cause of the failure.
  EXPECT_EQ(error.rfind("write " + common::quoted(state() / "config.toml") + ": ", 0), 0u) << error;
  EXPECT_EQ(hm_test::entries(state()), (std::set<std::string>{"config.toml"})) << "the temporary file is removed";
}

// Materialisations of one profile that run at the same time each write
// through a temporary file of their own: none fails, and the files hold what
// one of them wrote.
TEST_F(Materialize, ConcurrentMaterialisationsOfOneProfile) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  // Not atomic, yet free of races: only the thread that raises the count from 0 writes it, and it
  // is read after the joins.
  std::string first_error;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "writer " + std::to_string(t) + "\n";
        try {
          // An exception that left the thread function would end the whole process, so it is
          // caught here and counted.
          runtime::materialize_env("p", files({{"config.toml", text}, {"auth.json", text}}));
        } catch (const std::exception& e) {
          if (failures++ == 0) first_error = e.what();
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(hm_test::entries(state()), (std::set<std::string>{"auth.json", "config.toml"}));
  // Any of the six writers may come last, so only the common start of the text is checked.
  EXPECT_EQ(hm_test::read_file(state() / "config.toml").rfind("writer ", 0), 0u);
}

TEST(SettingsProxy, ReplacesTheProxyVariablesWhenTheProfileAsksForThem) {
  // HTTPS_PROXY and NO_PROXY are there to be replaced, X and ALL_PROXY to be left alone with their
  // order kept.
  const render::EnvList start = {{"HTTPS_PROXY", "mine"}, {"X", "1"}, {"NO_PROXY", "old"}, {"ALL_PROXY", "keep"}};
  struct Case {
    bool uses;
    common::config::HttpProxyConfig proxy;
    render::EnvList env;
  };
  // In the first two rows the list stays as it was: either the profile does not ask for the proxy,
  // or the proxy is off, in which case a blank URL is no error. Otherwise the old values are
  // dropped and the new ones appended in both spellings, trimmed, so " a,b " becomes "a,b". The
  // old NO_PROXY goes even when the settings give no replacement.
  const Case cases[] = {
      {false, {true, "http://p:1", "local"}, start},
      {true, {false, " ", std::nullopt}, start},
      {true,
       {true, " http://p:1 ", std::nullopt},
       {{"X", "1"},
        {"ALL_PROXY", "keep"},
        {"HTTP_PROXY", "http://p:1"},
        {"HTTPS_PROXY", "http://p:1"},
        {"http_proxy", "http://p:1"},
        {"https_proxy", "http://p:1"}}},
      {true,
       {true, "http://p:1", " a,b "},
       {{"X", "1"},
        {"ALL_PROXY", "keep"},
        {"HTTP_PROXY", "http://p:1"},
        {"HTTPS_PROXY", "http://p:1"},
        {"http_proxy", "http://p:1"},
        {"https_proxy", "http://p:1"},
        {"NO_PROXY", "a,b"},
        {"no_proxy", "a,b"}}},
  };
  for (const auto& c : cases) {
    ProfileDef profile;
    profile.id = "p";
    profile.use_settings_proxy = c.uses;
    // The call edits the list in place, so each case starts from a fresh copy.
    render::EnvList env = start;
    runtime::append_settings_proxy_env(profile, c.proxy, env);
    EXPECT_EQ(env, c.env);
  }
  ProfileDef profile;
  profile.id = "p";
  profile.use_settings_proxy = true;
  render::EnvList env;
  // A URL of spaces counts as empty once the proxy is on and the profile asks for it. The launch
  // is refused rather than continued without a proxy.
  EXPECT_EQ(error_of([&] {
              runtime::append_settings_proxy_env(profile, {true, "  ", std::nullopt}, env);
            }),
            "profile 'p' uses Settings proxy but HTTP proxy URL is empty");
}

}  // namespace
