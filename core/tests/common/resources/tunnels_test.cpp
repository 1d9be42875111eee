/*
 * Checks the built-in tunnel list, the choice of the hint shown when a tunnel program cannot be
 * started, and the reading of the JSON behind both. The built-in entries are looked up by id,
 * while the edge cases parse small lists of their own.
 */
#include "common/resources/tunnels.hpp"

#include "catalog_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using common::resources::kTunnels;
using common::resources::parse_tunnels;
using common::resources::TunnelDef;
using Strings = std::vector<std::string>;

// The first entry with the id wins. An unknown id throws, so a renamed or removed tunnel fails the
// test that asks for it instead of passing with an empty entry.
const TunnelDef& tunnel(std::string_view id) {
  for (const auto& t : kTunnels)
    if (t.id == id) return t;
  throw std::runtime_error("no tunnel " + std::string(id));
}

TEST(Tunnels, ListsTheProvidersInCatalogOrder) {
  Strings ids;
  for (const auto& t : kTunnels) ids.push_back(t.id);
  EXPECT_EQ(ids, (Strings{"none", "localtunnel", "cloudflare", "ngrok", "tailscale"}));

  const auto& local = tunnel("localtunnel");
  EXPECT_EQ(local.program, "npx");
  EXPECT_EQ(local.args, (Strings{"localtunnel@2.0.2", "--port"}));
  EXPECT_EQ(local.dependency_id, "tunnel-localtunnel");
  EXPECT_FALSE(tunnel("none").program);
  EXPECT_FALSE(tunnel("none").args);
  EXPECT_FALSE(tunnel("tailscale").dependency_id);
  // ASSERT stops the test, because the next line dereferences the optional.
  ASSERT_TRUE(tunnel("cloudflare").platform_overrides);
  EXPECT_EQ(tunnel("cloudflare").platform_overrides->size(), 1u);
}

TEST(Tunnels, SpawnErrorHints) {
  EXPECT_EQ(common::resources::tunnel_spawn_error_hint(tunnel("cloudflare")),
            "Run Hollowmere setup, or install cloudflared on PATH");
  EXPECT_EQ(common::resources::tunnel_spawn_error_hint(tunnel("none")), std::nullopt);
  EXPECT_EQ(common::resources::tunnel_spawn_error_hint(tunnel("ngrok")), std::nullopt);

  struct Case {
    const char* members;
    // Optional, so that an empty hint and no hint at all stay different expectations.
    std::optional<std::string_view> hint;
  };
  // The expected hints are those of a run on Linux: the "linux" override wins if it has a hint,
  // and an absent or null one falls back to the tunnel's own. Overrides for other platforms are
  // ignored, so "mac" alone gives no hint. An empty text still counts as a hint.
  const Case cases[] = {
      {R"("spawn_error_hint":"own","platform_overrides":{"linux":{}})", "own"},
      {R"("spawn_error_hint":"own","platform_overrides":{"linux":{"spawn_error_hint":null}})", "own"},
      {R"("spawn_error_hint":"own","platform_overrides":{"linux":{"spawn_error_hint":"linux"}})", "linux"},
      {R"("spawn_error_hint":"own","platform_overrides":{"windows":{"spawn_error_hint":"win"}})", "own"},
      {R"("platform_overrides":{"linux":{"spawn_error_hint":""}})", ""},
      {R"("platform_overrides":{"macos":{"spawn_error_hint":"mac"}})", std::nullopt},
      {R"("spawn_error_hint":"own","platform_overrides":{})", "own"},
  };
  for (const auto& c : cases) {
    // The members go in right after a comma, so each case must hold at least one member and no
    // leading comma.
    auto tunnels = parse_tunnels(std::string(R"([{"id":"t","display_name":"T",)") + c.members + "}]");
    EXPECT_EQ(common::resources::tunnel_spawn_error_hint(tunnels.at(0)), c.hint) << c.members;
  }
}

TEST(Tunnels, ReadingRules) {
  // Null reads as absent, while an empty object reads as present with nothing in it; the two must
  // not be merged.
  auto tunnels = parse_tunnels(R"([{"id":"a","display_name":"A","platform_overrides":null,"args":null,"program":null},
                                   {"id":"b","display_name":"B","platform_overrides":{}}])");
  EXPECT_FALSE(tunnels[0].platform_overrides);
  EXPECT_FALSE(tunnels[0].args);
  EXPECT_FALSE(tunnels[0].program);
  ASSERT_TRUE(tunnels[1].platform_overrides);
  EXPECT_TRUE(tunnels[1].platform_overrides->empty());

  auto error = [](std::string_view text) { return hm_test::catalog::error_text([&] { parse_tunnels(text); }); };
  EXPECT_EQ(error(R"([{"id":"a"}])"), "Failed to parse tunnels.json: missing field `display_name` at line 1 column 11");
  EXPECT_EQ(
      error(R"([{"id":"a","display_name":"A","platform_overrides":{"linux":"x"}}])"),
      "Failed to parse tunnels.json: invalid type: string \"x\", expected struct TunnelOverride at line 1 column 63");
}

}  // namespace
