#include "common/tunnels/providers/cloudflare.hpp"

#include "common/process/env.hpp"
#include "common/process/owner_mark.hpp"
#include "common/resources/tunnels.hpp"
#include "tunnel_test.hpp"

#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace cloudflare = common::tunnels::providers::cloudflare;
namespace status = common::tunnels::status;
using common::config::Config;
using common::tunnels::TunnelProvider;

TEST(CloudflareUrl, FromTheHostName) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://https://app.example.com", "https://app.example.com"},
      {"http://app.example.com/", "https://app.example.com/"},
      {"app.example.com", "https://app.example.com"},
      {"http://https://app.example.com", "https://https://app.example.com"},
      {"app.example.com/base/", "https://app.example.com/base/"},
  };
  for (const auto& [hostname, url] : cases) EXPECT_EQ(cloudflare::public_url(hostname), url) << hostname;
}

class CloudflareTunnel : public hm_test::TunnelTest {
 protected:
  common::config::ConfigHandle configured(std::optional<std::string> token, std::optional<std::string> hostname) {
    return config([&](Config& c) {
      c.cloudflare_tunnel_token = token;
      c.cloudflare_hostname = hostname;
    });
  }
  std::string failure(const common::config::ConfigHandle& view) {
    start(TunnelProvider::Cloudflare, view);
    EXPECT_TRUE(until([&] { return row() && std::holds_alternative<status::Failed>(row()->status); }));
    return std::get<status::Failed>(status()).error;
  }
};

TEST_F(CloudflareTunnel, SettingsThatAreMissing) {
  const std::string no_token = "cloudflare token not set: set tunnel.cloudflare.tunnel_token in settings.json";
  EXPECT_EQ(failure(configured(std::nullopt, std::nullopt)), no_token);
  EXPECT_EQ(failure(configured(std::nullopt, "app.example.com")), no_token);
  EXPECT_EQ(failure(configured("t", std::nullopt)),
            "cloudflare hostname not set: set tunnel.cloudflare.hostname in settings.json (e.g. "
            "hollowmere.example.com)");
}

TEST_F(CloudflareTunnel, TheChildGetsTheChildEnvironmentAndTheTokenOnly) {
  const fs::path env_file = home() / "cloudflared.env";
  const fs::path args_file = home() / "cloudflared.args";
  login_env("FROM_LOGIN=yes; export FROM_LOGIN");
  stand_in("cloudflared", "tr '\\0' '\\n' < /proc/$$/environ > '" + env_file.string() + ".tmp'\n" +
                              "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\n" + "mv '" + env_file.string() +
                              ".tmp' '" + env_file.string() + "'\n" + "exec sleep 1000");
  start(TunnelProvider::Cloudflare, configured("  secret token ", "http://app.example.com/"));
  ASSERT_TRUE(until([&] { return manager_->has_url() && fs::exists(env_file); }));
  EXPECT_EQ(manager_->first_url(), "https://app.example.com/");
  EXPECT_EQ(status(), status::TunnelStatus(status::Running{}));
  EXPECT_EQ(hm_test::read_file(args_file), "tunnel\nrun\n");

  auto expected = common::process::env::child_env();
  expected["TUNNEL_TOKEN"] = "  secret token ";
  // The mark by which a later run's orphan sweep knows the tunnel as ours.
  expected[std::string(common::process::registry::kChildOwnerEnv)] = common::process::registry::child_owner_mark();
  EXPECT_EQ(expected["FROM_LOGIN"], "yes");
  std::map<std::string, std::string> got;
  std::istringstream lines(hm_test::read_file(env_file));
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(CloudflareTunnel, NotInstalled) {
  EXPECT_EQ(failure(configured("t", "app.example.com")),
            "Failed to spawn cloudflared (Run Hollowmere setup, or install cloudflared on PATH): No such file or "
            "directory");
  EXPECT_FALSE(manager_->has_url());
}

TEST_F(CloudflareTunnel, AnEndAfterStartingIsMarkedFailed) {
  stand_in("cloudflared", "exit 4");
  start(TunnelProvider::Cloudflare, configured("t", "app.example.com"));
  ASSERT_TRUE(until_status(status::Failed{"cloudflared exited after reporting its public URL (exit status: 4)"}));
  EXPECT_EQ(manager_->first_url(), "https://app.example.com");
}

TEST(CloudflareProgram, ManagedModeUsesTheInstalledDependency) {
  hm_test::TempDir home;
  hm_test::ScopedEnv data("HOLLOWMERE_DATA_DIR", (home.path() / "data").c_str());
  const auto& def = common::resources::kTunnels.get()[2];
  ASSERT_EQ(def.id, "cloudflare");
  Config system = Config::defaults();
  EXPECT_EQ(cloudflare::resolve_cloudflared_program(def, "cloudflared", system), "cloudflared");
  Config managed = Config::defaults();
  managed.toolchain_mode = common::config::ToolchainMode::Managed;
  EXPECT_EQ(cloudflare::resolve_cloudflared_program(def, "cloudflared", managed),
            home.path() / "data" / "plugins" / "tunnel-cloudflare" / "bin" / "cloudflared");
  auto without = def;
  without.dependency_id.reset();
  EXPECT_EQ(hm_test::error_of([&] { cloudflare::resolve_cloudflared_program(without, "cloudflared", managed); }),
            "cloudflare managed dependency is not configured");
}

}  // namespace
