/*
 * Checks how a parsed settings document becomes a typed configuration, and how workspace paths are
 * compared. Most tests pass JSON text through one fixture helper, which parses and converts it,
 * and compare the resulting fields with literal values; a few call a section loader or a path
 * helper directly, or build the document in code. The recurring rule is tolerance: a value of the
 * wrong type or out of range gives way to its default, or a bad list entry is dropped, without an
 * error and without touching its neighbours. Expected paths are built from the fixture's home and
 * data folders, so no test depends on the real home.
 */
#include "common/config/view.hpp"

#include "common/config/path_texts.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace cfg = common::config;
using cfg::ToolchainMode;
using common::Json;
using common::tunnels::TunnelProvider;

using Text = std::optional<std::string>;
using Ids = std::vector<std::string>;
// Vectors compare in order, so this is both the set and the sequence the converter must give when
// a document has no usable "enabled_agents" list.
const Ids kCatalogIds{"hm-agent", "claude",   "claude-desktop", "codex", "codex-desktop", "pi",
                      "gemini",   "opencode", "cursor",         "kiro",  "qwen-code"};
// The largest count a document can express; one more, 18446744073709551616, no longer fits and is
// treated as a bad value.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The temporary home matters even for tests that name no path, because the default workspace lies
// under data() and "~" expands to home().
class ConfigView : public hm_test::TempHomeTest {
 protected:
  static cfg::Config view(const std::string& text) { return cfg::config_from_settings_json(Json::parse(text)); }
};

TEST_F(ConfigView, EmptyAndNonObjectDocumentsGiveTheDefaults) {
  const cfg::Config d = cfg::Config::defaults();
  // The last text holds a valid key inside an array. It must still give the defaults, since
  // settings are read only from an object at the top level.
  for (const char* text : {"{}", "[]", "null", "5", "\"x\"", "[{\"default_agent\":\"codex\"}]"})
    EXPECT_EQ(view(text), d) << text;

  EXPECT_EQ(d.tunnel_provider, TunnelProvider::None);
  // The operands are optionals, so this tests that all four are absent, not that their texts are
  // empty.
  EXPECT_FALSE(d.ngrok_auth_token || d.ngrok_domain || d.cloudflare_tunnel_token || d.cloudflare_hostname);
  EXPECT_EQ(d.toolchain_mode, ToolchainMode::System);
  EXPECT_FALSE(d.portable_toolchain);
  EXPECT_EQ(d.channels, Json::object());
  EXPECT_EQ(d.default_workspace, data() / "workspaces");
  EXPECT_TRUE(d.workspaces.empty());
  EXPECT_TRUE(d.tmux_detach_others);
  EXPECT_EQ(d.default_agent, "claude");
  EXPECT_EQ(d.enabled_agents, kCatalogIds);
  EXPECT_TRUE(d.retry_429_enabled);
  EXPECT_EQ(d.retry_429_max_retries, std::optional<std::uint64_t>(10));
  EXPECT_EQ(d.retry_429_delay_seconds, 10u);
  EXPECT_EQ(d.fallback_attempt_timeout(), std::chrono::seconds(60));
  EXPECT_FALSE(d.replace_provider_web_search);
  EXPECT_EQ(d.local_agent_api, cfg::LocalAgentApiConfig{});
  EXPECT_EQ(d.search_tool, cfg::SearchToolConfig{});
  EXPECT_EQ(d.service_side, cfg::ServiceSideConfig{});
  EXPECT_TRUE(d.remote_channels.empty());
  EXPECT_EQ(d.proxy, cfg::HttpProxyConfig{});
  // With no listed workspaces the result still holds one entry, the default workspace.
  EXPECT_EQ(d.all_workspaces(), std::vector<fs::path>{data() / "workspaces"});
  EXPECT_EQ(d.resolve_workspace(), data() / "workspaces");
}

// Three sections here have the wrong type at different depths. "retry_429" is a string where an
// object belongs, so its counts stay at 10, yet its sibling in the same "api_bridge" object is
// still read.
TEST_F(ConfigView, OneBadKeyNeverSpoilsAnother) {
  auto c = view(R"({"tunnel": 7, "tmux": {"detach_others": false}, "proxy": [1],
                    "api_bridge": {"retry_429": "fast", "replace_provider_web_search": true}})");
  EXPECT_EQ(c.tunnel_provider, TunnelProvider::None);
  EXPECT_FALSE(c.tmux_detach_others);
  EXPECT_FALSE(c.proxy.enabled);
  EXPECT_EQ(c.retry_429_max_retries, std::optional<std::uint64_t>(10));
  EXPECT_TRUE(c.replace_provider_web_search);
}

TEST_F(ConfigView, TunnelKeys) {
  struct Case {
    const char* provider;  // a JSON value
    TunnelProvider expected;
  };
  const Case providers[] = {
      {R"(" NGROK ")", TunnelProvider::Ngrok},
      {R"("Cloudflare")", TunnelProvider::Cloudflare},
      {R"("tailscale")", TunnelProvider::Tailscale},
      {R"("\tlocaltunnel\n")", TunnelProvider::Localtunnel},
      {R"("NGRO\u212a")", TunnelProvider::Ngrok},  // KELVIN SIGN lower-cases to "k"
      {R"("none")", TunnelProvider::None},
      {R"("")", TunnelProvider::None},
      {R"("ngrok2")", TunnelProvider::None},
      {R"(5)", TunnelProvider::None},
      {R"(null)", TunnelProvider::None},
  };
  for (const auto& c : providers) {
    auto got = view(std::string(R"({"tunnel":{"provider":)") + c.provider + "}}").tunnel_provider;
    EXPECT_EQ(got, c.expected) << c.provider << " gave " << got.name();
  }
  EXPECT_EQ(TunnelProvider(TunnelProvider::Cloudflare).name(), "cloudflare");

  // Tokens are taken as written; host names are trimmed.
  auto c = view(R"({"tunnel":{"ngrok":{"auth_token":"  ","domain":"  "},
                              "cloudflare":{"tunnel_token":" t ","hostname":" h.example "}}})");
  // Two spaces survive as a token but not as a domain: trimming leaves the domain empty, and an
  // empty text counts as absent.
  EXPECT_EQ(c.ngrok_auth_token, Text("  "));
  EXPECT_EQ(c.ngrok_domain, std::nullopt);
  EXPECT_EQ(c.cloudflare_tunnel_token, Text(" t "));
  EXPECT_EQ(c.cloudflare_hostname, Text("h.example"));
  // An empty token is absent too, although tokens are not trimmed. A number for "domain" and a
  // string for the "cloudflare" object are handled as if the key were missing.
  auto empty = view(R"({"tunnel":{"ngrok":{"auth_token":"","domain":7},"cloudflare":"x"}})");
  EXPECT_EQ(empty.ngrok_auth_token, std::nullopt);
  EXPECT_EQ(empty.ngrok_domain, std::nullopt);
  EXPECT_EQ(empty.cloudflare_tunnel_token, std::nullopt);
}

TEST_F(ConfigView, ToolchainKeys) {
  struct Case {
    const char* mode;
    ToolchainMode expected;
  };
  // Three spellings select Managed after trimming and lower-casing. Everything else, including a
  // near miss such as "managed!" and a JSON boolean, falls back to System.
  const Case cases[] = {
      {R"(" MANAGED ")", ToolchainMode::Managed},
      {R"("hollowmere")", ToolchainMode::Managed},
      {R"("Hollowmere_Managed")", ToolchainMode::Managed},
      {R"("system")", ToolchainMode::System},
      {R"("")", ToolchainMode::System},
      {R"("managed!")", ToolchainMode::System},
      {R"(true)", ToolchainMode::System},
  };
  for (const auto& c : cases)
    EXPECT_EQ(view(std::string(R"({"dadudari":{"toolchain_mode":)") + c.mode + "}}").toolchain_mode, c.expected)
        << c.mode;
  EXPECT_EQ(ToolchainMode(ToolchainMode::Managed).label(), "managed");
  EXPECT_EQ(ToolchainMode(ToolchainMode::System).label(), "system");
  EXPECT_TRUE(view(R"({"dadudari":{"portable_toolchain":true}})").portable_toolchain);
  // Only a JSON boolean counts; the string "true" leaves the default of false.
  EXPECT_FALSE(view(R"({"dadudari":{"portable_toolchain":"true"}})").portable_toolchain);
}

TEST_F(ConfigView, ChannelsAreKeptAsWritten) {
  auto c = view(R"({"channels":{"telegram":{"token":"t"},"slack":[1],"discord":null}})");
  // The names must come back in document order. Sorted keys would give discord first, so this also
  // fails if the JSON type stops keeping insertion order.
  EXPECT_EQ(c.channel_names(), (std::vector<std::string>{"telegram", "slack", "discord"}));
  EXPECT_EQ(c.channel_raw_config("telegram"), Json::parse(R"({"token":"t"})"));
  // A channel written as null is present and gives a JSON null, whereas a name that is not there
  // gives nullopt. Callers can tell the two apart. Names match by exact case.
  EXPECT_EQ(c.channel_raw_config("discord"), Json(nullptr));
  EXPECT_EQ(c.channel_raw_config("Telegram"), std::nullopt);

  // A value that is not an object is kept raw in the field, but the accessors treat it as having
  // no channels. Looking up "0" must not index into the array [1,2].
  for (const char* channels : {"[1,2]", "null", "\"x\""}) {
    auto odd = view(std::string(R"({"channels":)") + channels + "}");
    EXPECT_EQ(odd.channels, Json::parse(channels));
    EXPECT_TRUE(odd.channel_names().empty());
    EXPECT_EQ(odd.channel_raw_config("0"), std::nullopt);
  }
}

TEST_F(ConfigView, Workspaces) {
  const std::string h = home().string();
  // The first entry is the default workspace with a trailing slash, so it must be recognised as a
  // duplicate of "~" after expansion. The number and the blank texts are to be dropped, and the
  // two spellings of ~/a and of /x/y test where duplicates are removed.
  Json doc = {{"default_workspace", "~"},
              {"workspaces",
               {h + "/", " ~/a ", "~/a", 5, "", "  ", "/x/./y", "/x//y/", "rel", (data() / "workspaces").string()}}};
  auto ws = cfg::workspace_settings_from_json(doc);
  EXPECT_EQ(ws.default_workspace, home());
  // Only unusable entries and the default itself are gone. The repeated home() / "a" stays,
  // because this list mirrors the document; removing duplicates is left to all_workspaces().
  EXPECT_EQ(ws.workspaces,
            (std::vector<fs::path>{home() / "a", home() / "a", "/x/./y", "/x//y/", "rel", data() / "workspaces"}));
  // The texts are the entries as written, trimmed and expanded, byte for byte
  // (path equality would not tell "/x//y/" from "/x/y").
  auto texts = cfg::workspace_setting_texts_from_json(doc);
  EXPECT_EQ(texts.default_workspace, home().native());
  const std::string a = (home() / "a").native();
  EXPECT_EQ(texts.workspaces,
            (std::vector<std::string>{a, a, "/x/./y", "/x//y/", "rel", (data() / "workspaces").native()}));
  auto c = cfg::config_from_settings_json(doc);
  EXPECT_EQ(c.default_workspace, ws.default_workspace);
  EXPECT_EQ(c.workspaces, ws.workspaces);
  // The default comes first, then the built-in folder, although the document lists it last, then
  // the remaining entries in order. Duplicates are judged lexically and the first spelling stays,
  // so "/x/./y" is kept and "/x//y/" is dropped.
  EXPECT_EQ(c.all_workspaces(), (std::vector<fs::path>{home(), data() / "workspaces", home() / "a", "/x/./y", "rel"}));
  EXPECT_EQ(c.resolve_workspace(), home());

  // A blank or non-string default falls back to the built-in folder, and a bare string is not read
  // as a list of one workspace.
  for (const char* blank : {R"({"default_workspace":"  "})", R"({"default_workspace":7})", R"({"workspaces":"~"})"}) {
    auto d = cfg::workspace_settings_from_json(Json::parse(blank));
    EXPECT_EQ(d.default_workspace, data() / "workspaces") << blank;
    EXPECT_TRUE(d.workspaces.empty());
  }
  // The built-in folder is removed from the list when it is the default.
  auto builtin = view(R"({"workspaces":[")" + (data() / "workspaces/").string() + R"(","/w"]})");
  EXPECT_EQ(builtin.workspaces, std::vector<fs::path>{"/w"});
  EXPECT_EQ(builtin.all_workspaces(), (std::vector<fs::path>{data() / "workspaces", "/w"}));
}

TEST(PathsEqualLexically, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Repeated slashes, a trailing slash and inner "." parts do not count. A leading "." does, so
  // "./a" differs from "a", and ".." is never resolved, since with symbolic links /a/../b need not
  // be /b. Plain std::filesystem::path equality would already tell "/a/b" from "/a/b/".
  const Case cases[] = {
      {"/a/b", "/a/b/", true},  {"/a//b", "/a/b", true}, {"/a/./b", "/a/b", true},
      {"/a/b/.", "/a/b", true}, {"/a/B", "/a/b", false}, {"/a/../b", "/b", false},
      {"./a", "a", false},      {"a/b", "/a/b", false},  {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg::paths_equal_lexically(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// The texts are cut as std::filesystem::path cuts them: every text of up to
// six of "/", "." and "a" keys and compares as the path's own components do.
TEST(PathsEqualLexically, TextsSplitAsStdFilesystemDoes) {
  std::vector<std::string> texts{""};
  // Builds the texts breadth first: each one shorter than six characters appends three longer ones
  // to the vector being walked. Lengths never decrease, so the first text of six characters ends
  // the loop with 1 + 3 + 9 + 27 + 81 + 243 + 729 = 1093 texts. The index is used because
  // push_back may move the elements.
  for (std::size_t from = 0; texts[from].size() < 6; ++from)
    for (char c : {'/', '.', 'a'}) texts.push_back(texts[from] + c);
  // The reference answer, built on the standard library's own splitting. A trailing slash yields
  // an empty part, which is skipped, and "." is kept only as the first component: "/a/./b/" gives
  // "/", "a", "b", while "././a" gives ".", "a".
  auto components = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& part : fs::path(text)) {
      if (part.empty() || (part == "." && !out.empty())) continue;
      out.push_back(part.native());
    }
    return out;
  };
  for (const std::string& text : texts) {
    const auto parts = components(text);
    EXPECT_EQ(cfg::lexical_components(text), parts) << text;
    std::string key;
    // The NUL after each component, the last one included, keeps boundaries visible: "a/b" and
    // "ab" get different keys, and the key of "/a" is not a byte prefix of the key of "/ab".
    for (const auto& part : parts) key.append(part).push_back('\0');
    EXPECT_EQ(cfg::lexical_key(text), key) << text;
    // The text left of it names the same components, and is its own.
    const std::string lexical = cfg::lexical_text(text);
    EXPECT_EQ(components(lexical), parts) << text;
    // Normalising twice must change nothing; otherwise two equal paths could end up with different
    // texts depending on how often each was processed.
    EXPECT_EQ(cfg::lexical_text(lexical), lexical) << text;
    // Passes a temporary string, so the result must be the same when the argument is an rvalue.
    EXPECT_EQ(cfg::lexical_text(std::string(text)), lexical) << text;
  }
  for (const std::string& a : texts) {
    // Limits the pairs to texts of at most four characters: 121 texts and 14641 pairs, instead of
    // more than a million for the full set.
    if (a.size() > 4) continue;
    for (const std::string& b : texts) {
      if (b.size() > 4) continue;
      const bool equal = components(a) == components(b);
      EXPECT_EQ(cfg::texts_equal_lexically(a, b), equal) << a << " vs " << b;
      // Equal normalised texts must mean equal components and the reverse, so the text can stand
      // in for the path as a lookup key.
      EXPECT_EQ(cfg::lexical_text(a) == cfg::lexical_text(b), equal) << a << " vs " << b;
      EXPECT_EQ(cfg::paths_equal_lexically(a, b), equal) << a << " vs " << b;
    }
  }
}

TEST_F(ConfigView, TerminalAndDefaultAgent) {
  EXPECT_FALSE(view(R"({"tmux":{"detach_others":false}})").tmux_detach_others);
  // The default is true, so a value that is not a boolean leaves detaching on, even the string
  // "no".
  EXPECT_TRUE(view(R"({"tmux":{"detach_others":"no"}})").tmux_detach_others);
  EXPECT_TRUE(view(R"({"tmux":false})").tmux_detach_others);

  // The default agent is trimmed but keeps its case and is not checked against the catalog, so an
  // unknown name comes through. Only a blank or non-string value gives "claude".
  EXPECT_EQ(view(R"({"default_agent":" Codex "})").default_agent, "Codex");
  EXPECT_EQ(view(R"({"default_agent":"no-such-agent"})").default_agent, "no-such-agent");
  EXPECT_EQ(view(R"({"default_agent":"  "})").default_agent, "claude");
  EXPECT_EQ(view(R"({"default_agent":5})").default_agent, "claude");
}

TEST_F(ConfigView, EnabledAgentsResolveAliasesAndKeepTheBuiltInOnes) {
  struct Case {
    const char* list;
    Ids expected;
  };
  // Entries are trimmed, matched without regard to case, mapped from alias to catalog id, and
  // dropped when unknown. Duplicates stay: "codex" and "OpenAI-Codex" give "codex" twice.
  // "hm-agent" is appended when missing but keeps its place when listed. An empty array therefore
  // enables just that one, while a value that is not an array enables the whole catalog.
  const Case cases[] = {
      {R"([" CLAUDE-CODE ", "no-such-agent", 5, null])", {"claude", "hm-agent"}},
      {R"([])", {"hm-agent"}},
      {R"(["codex", "OpenAI-Codex", "gemini-cli"])", {"codex", "codex", "gemini", "hm-agent"}},
      {R"(["qwen", "hm-agent", "pi"])", {"qwen-code", "hm-agent", "pi"}},
      {R"(null)", kCatalogIds},
      {R"("codex")", kCatalogIds},
      {R"({"codex": true})", kCatalogIds},
  };
  for (const auto& c : cases)
    EXPECT_EQ(view(std::string(R"({"enabled_agents":)") + c.list + "}").enabled_agents, c.expected) << c.list;
}

TEST_F(ConfigView, BridgeRetryCounts) {
  using Limit = std::optional<std::uint64_t>;
  struct Case {
    // The same JSON value is written to both keys, so each row shows how the two differ.
    const char* value;
    Limit max_retries;
    std::uint64_t delay_seconds;
  };
  // The keys part ways on two inputs. For null, the retry limit becomes nullopt but the delay
  // returns to 10; for 0, the limit stays 0 but the delay is raised to 1. Counts must be written
  // as integers, so 2.0 and 1e2 are refused despite their whole values.
  const Case cases[] = {
      {"null", std::nullopt, 10},
      {"0", 0, 1},
      {"3", 3, 3},
      {"18446744073709551615", kU64Max, kU64Max},
      {"18446744073709551616", 10, 10},  // beyond 64 bits
      {"-1", 10, 10},
      {"1.5", 10, 10},
      {"2.0", 10, 10},
      {"1e2", 10, 10},
      {"\"3\"", 10, 10},
      {"true", 10, 10},
  };
  for (const auto& c : cases) {
    auto v = view(std::string(R"({"api_bridge":{"retry_429":{"max_retries":)") + c.value + R"(,"delay_seconds":)" +
                  c.value + "}}}");
    EXPECT_EQ(v.retry_429_max_retries, c.max_retries) << c.value;
    EXPECT_EQ(v.retry_429_delay_seconds, c.delay_seconds) << c.value;
  }
  EXPECT_FALSE(view(R"({"api_bridge":{"retry_429":{"enabled":false}}})").retry_429_enabled);
  // The number 0 is not read as false, so retrying keeps its default of true.
  EXPECT_TRUE(view(R"({"api_bridge":{"retry_429":{"enabled":0}}})").retry_429_enabled);
  EXPECT_TRUE(view(R"({"api_bridge":{"replace_provider_web_search":true}})").replace_provider_web_search);
  // A document built in code may hold signed integers.
  Json signed_doc = {{"api_bridge", {{"retry_429", {{"max_retries", std::int64_t{4}}}}}}};
  EXPECT_EQ(cfg::config_from_settings_json(signed_doc).retry_429_max_retries, Limit(4));
}

TEST_F(ConfigView, LargeCountsSaturateWhenTheyBecomeDurationsOrInts) {
  auto huge = view(R"({"api_bridge":{"retry_429":{"delay_seconds":18446744073709551615}}})");
  EXPECT_EQ(huge.retry_429_delay(), cfg::kMaxRetry429Delay);
  // Safe to add to a clock reading in nanoseconds.
  auto deadline = std::chrono::steady_clock::now() + huge.retry_429_delay();
  // An unsigned 64-bit count of seconds far exceeds what a signed 64-bit nanosecond clock can
  // hold, about 292 years. Without the cap the addition would overflow, and the deadline could
  // land in the past.
  EXPECT_GT(deadline, std::chrono::steady_clock::now());
  EXPECT_EQ(view(R"({"api_bridge":{"retry_429":{"delay_seconds":7}}})").retry_429_delay(), std::chrono::seconds(7));
  EXPECT_EQ(view("{}").retry_429_delay(), std::chrono::seconds(10));
  // A fallback attempt's limit: 0 is none, a bad value the default.
  const auto attempt = [&](const char* value) {
    return view(std::string(R"({"api_bridge":{"fallback":{"attempt_timeout_seconds":)") + value + "}}}")
        .fallback_attempt_timeout();
  };
  // Zero has a different meaning here than for the retry delay, which turns 0 into 1 second. The
  // upper cap is the same one.
  EXPECT_EQ(attempt("0"), std::nullopt);
  EXPECT_EQ(attempt("5"), std::chrono::seconds(5));
  EXPECT_EQ(attempt("-1"), std::chrono::seconds(60));
  EXPECT_EQ(attempt("\"5\""), std::chrono::seconds(60));
  EXPECT_EQ(attempt("18446744073709551615"), cfg::kMaxRetry429Delay);

  EXPECT_EQ(cfg::clamp_count<int>(kU64Max), std::numeric_limits<int>::max());
  // A plain cast of 2^32 to 32 bits would give 0, and kU64Max cast to int would typically give -1.
  // Clamping stops at the target type's maximum instead.
  EXPECT_EQ(cfg::clamp_count<std::uint32_t>(std::uint64_t{1} << 32), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(cfg::clamp_count<int>(25), 25);
  EXPECT_EQ(cfg::clamp_count<std::size_t>(kU64Max), std::numeric_limits<std::size_t>::max());
}

TEST_F(ConfigView, LocalAgentApi) {
  // Entries are trimmed but keep their case, so " claude " and "claude" merge while "Claude"
  // remains a separate name. The lookup is exact and does not trim its argument.
  auto c = view(R"({"local_agent_api":{"enabled":true,"agents":[" claude ","Claude",7,"","  ","claude",null]}})");
  EXPECT_TRUE(c.local_agent_api.enabled);
  EXPECT_EQ(c.local_agent_api.agents, (std::set<std::string>{"Claude", "claude"}));
  EXPECT_TRUE(c.local_agent_api.agent_enabled("claude"));
  EXPECT_FALSE(c.local_agent_api.agent_enabled("CLAUDE"));
  EXPECT_FALSE(c.local_agent_api.agent_enabled(" claude"));

  auto off = view(R"({"local_agent_api":{"enabled":"yes","agents":["codex"]}})");
  EXPECT_FALSE(off.local_agent_api.enabled);
  // Being listed is not enough: "codex" is in the document, but the string "yes" does not turn the
  // switch on, so the answer is false.
  EXPECT_FALSE(off.local_agent_api.agent_enabled("codex"));
  // The loader takes the whole settings document, not the "local_agent_api" section.
  EXPECT_EQ(cfg::load_local_agent_api_config(Json::parse(R"({"local_agent_api":{"agents":"codex"}})")),
            cfg::LocalAgentApiConfig{});
}

TEST_F(ConfigView, SearchTool) {
  // The path is trimmed and its "~" expanded, and the context size is trimmed and lower-cased
  // before it is matched. A relative path stays relative, as the last check shows.
  auto c = view(R"({"search_tool":{"stdio_path":" ~/bin/search ","max_results":18446744073709551615,
                                   "search_context_size":" HIGH "}})");
  EXPECT_EQ(c.search_tool.stdio_path, home() / "bin/search");
  EXPECT_EQ(c.search_tool.max_results, kU64Max) << "kept without clamping";
  EXPECT_EQ(c.search_tool.search_context_size, Text("high"));
  auto other = view(R"({"search_tool":{"stdio_path":"  ","max_results":-3,"search_context_size":"maximal"}})");
  EXPECT_EQ(other.search_tool, cfg::SearchToolConfig{});
  EXPECT_EQ(view(R"({"search_tool":{"stdio_path":"rel/s"}})").search_tool.stdio_path, fs::path("rel/s"));
}

TEST_F(ConfigView, SearchSources) {
  // Nine members become six sources. Names are trimmed and lower-cased, the blank name and the
  // non-object are dropped, and "exa" and "EXA" fall together.
  auto sources = cfg::load_search_tool_config(Json::parse(R"({"search_tool":{"sources":{
      " Brave ": {"api_key_env": " BRAVE_KEY "},
      "exa": {"api_key": "k", "enabled": false},
      "tavily": {"base_url": "http://t"},
      "Zeta": {"enabled": true},
      "alpha": {"api_key": "a"},
      "grok": {"api_key": "  ", "enabled": "yes"},
      "  ": {"api_key": "x"},
      "bad": "not an object",
      "EXA": {"api_key": " k2 "}
  }}})"))
                     .sources;
  EXPECT_EQ(sources.size(), 6u);
  // The fields are enabled, api_key, api_key_env and base_url. With no "enabled" given, a key or
  // the name of a key variable turns the source on; a base_url alone, as for tavily, does not.
  EXPECT_EQ(sources.at("brave"), (cfg::SearchSourceConfig{true, std::nullopt, "BRAVE_KEY", std::nullopt}));
  // The later member replaces the earlier one whole: the explicit false of "exa" does not carry
  // over, so the key "k2" enables it.
  EXPECT_EQ(sources.at("exa"), (cfg::SearchSourceConfig{true, "k2", std::nullopt, std::nullopt}))
      << "the later of two members with one name wins";
  EXPECT_EQ(sources.at("tavily"), (cfg::SearchSourceConfig{false, std::nullopt, std::nullopt, "http://t"}));
  EXPECT_TRUE(sources.at("zeta").enabled);
  // A blank key counts as none and "yes" is not a boolean, so nothing enables this source.
  EXPECT_FALSE(sources.at("grok").enabled);
  EXPECT_FALSE(sources.contains("bad"));

  cfg::SearchToolConfig tool;
  tool.sources = sources;
  EXPECT_TRUE(tool.has_enabled_sources());
  // The order is neither that of the document nor purely alphabetical: exa and brave lead, then
  // alpha and zeta follow by name, although the document has Zeta first.
  EXPECT_EQ(tool.enabled_source_names(), (std::vector<std::string>{"exa", "brave", "alpha", "zeta"}));

  // An explicit false outweighs a configured key, and an empty object leaves its source off.
  auto disabled = view(R"({"search_tool":{"sources":{"brave":{"api_key_env":"B","enabled":false},"x":{}}}})");
  EXPECT_FALSE(disabled.search_tool.has_enabled_sources());
  EXPECT_TRUE(disabled.search_tool.enabled_source_names().empty());
}

TEST_F(ConfigView, ServiceSideImageInput) {
  auto c = view(
      R"({"service_side":{"image_input":{"enabled":true,"profile_id":" p ","api_type":" gemini ","model":" m "}}})");
  EXPECT_EQ(c.service_side.image_input, (cfg::ServiceSideImageInputConfig{true, "p", "gemini", "m"}));
  EXPECT_TRUE(c.service_side.image_input.is_configured());

  struct Case {
    cfg::ServiceSideImageInputConfig input;
    bool configured;
  };
  // These values are built directly and skip the trimming done on loading, so is_configured() has
  // to judge raw texts itself. It needs the switch, a non-blank profile and model, and a known
  // api_type. Padding around the type is accepted, but its case must match: " openai-responses "
  // passes and "OpenAI-Chat" fails.
  const Case cases[] = {
      {{true, "p", "anthropic", "m"}, true},     {{true, "p", " openai-responses ", "m"}, true},
      {{true, "p", "openai-chat", "m"}, true},   {{true, "p", "OpenAI-Chat", "m"}, false},
      {{false, "p", "openai-chat", "m"}, false}, {{true, std::nullopt, "openai-chat", "m"}, false},
      {{true, " ", "openai-chat", "m"}, false},  {{true, "p", std::nullopt, "m"}, false},
      {{true, "p", "openai-chat", " "}, false},  {{true, "p", "bedrock", "m"}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(k.input.is_configured(), k.configured) << k.input.api_type.value_or("<none>");
  // Complete details do not switch this on by themselves, unlike a search source, which a key
  // enables.
  EXPECT_FALSE(view(R"({"service_side":{"image_input":{"profile_id":"p","api_type":"gemini","model":"m"}}})")
                   .service_side.image_input.is_configured())
      << "\"enabled\" missing";
}

TEST_F(ConfigView, RemoteChannelAgentsAreCatalogIds) {
  auto c = view(R"({"remote":{"channels":{
      "telegram": {"agent_id": " Claude-Code ", "profile_id": "p1"},
      "slack": {"agent_id": "nobody", "profile_id": " p2 "},
      "discord": {"agent_id": "  "},
      "wecom": {"agent_id": 7}
  }}})");
  EXPECT_EQ(c.remote_channel_defaults("telegram"), (cfg::RemoteChannelDefaults{"claude", "p1"}));
  // An unknown agent is dropped on its own; the profile beside it is kept.
  EXPECT_EQ(c.remote_channel_defaults("slack"), (cfg::RemoteChannelDefaults{std::nullopt, "p2"}));
  EXPECT_EQ(c.remote_channel_defaults("discord"), cfg::RemoteChannelDefaults{});
  EXPECT_EQ(c.remote_channel_defaults("wecom"), cfg::RemoteChannelDefaults{});
}

TEST_F(ConfigView, RemoteChannelProfiles) {
  auto c = view(R"({"remote":{"channels":{
      " telegram ": {"profile_id": " p1 "},
      "Slack": {"profile_id": "  "},
      "": {"profile_id": "x"},
      "discord": "not an object",
      "telegram": {"profile_id": "p2"}
  }}})");
  // " telegram " and "telegram" become one entry after trimming, and "Slack" is the other. The
  // empty name and the non-object are dropped.
  EXPECT_EQ(c.remote_channels.size(), 2u);
  EXPECT_EQ(c.remote_channel_defaults("telegram").profile_id, Text("p2")) << "a later member with the same name wins";
  EXPECT_EQ(c.remote_channel_defaults("Slack"), cfg::RemoteChannelDefaults{});
  // The lookup gives the same empty defaults for a blank entry and for an unknown channel, so only
  // the map shows that "Slack" was kept.
  EXPECT_TRUE(c.remote_channels.contains("Slack"));
  EXPECT_EQ(c.remote_channel_defaults(" telegram"), cfg::RemoteChannelDefaults{}) << "looked up exactly";
  EXPECT_TRUE(view(R"({"remote":{"channels":[1]}})").remote_channels.empty());
  EXPECT_TRUE(view(R"({"remote":"x"})").remote_channels.empty());
}

TEST_F(ConfigView, Proxy) {
  struct Case {
    const char* proxy;
    cfg::HttpProxyConfig expected;
  };
  // Without a boolean "enabled", the proxy is on exactly when a non-blank address is given, so
  // "off" in quotes does not disable it. A boolean decides even without an address. Only the outer
  // blanks of "no_proxy" are trimmed, and a bare string in place of the object is not taken as an
  // address.
  const Case cases[] = {
      {R"({"http_proxy":"   "})", {false, std::nullopt, std::nullopt}},
      {R"({"http_proxy":" http://p:3128 ","no_proxy":" localhost, .corp "})",
       {true, "http://p:3128", "localhost, .corp"}},
      {R"({"http_proxy":"http://p","enabled":false})", {false, "http://p", std::nullopt}},
      {R"({"enabled":true})", {true, std::nullopt, std::nullopt}},
      {R"({"http_proxy":"http://p","enabled":"off"})", {true, "http://p", std::nullopt}},
      {R"("http://p")", {false, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(view(std::string(R"({"proxy":)") + c.proxy + "}").proxy, c.expected) << c.proxy;
}

}  // namespace
