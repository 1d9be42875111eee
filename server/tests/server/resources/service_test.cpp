#include "common/config.hpp"
#include "common/config/store.hpp"
#include "fixture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace server::resources::test {
namespace {

using common::Json;
using hm_test::HttpClient;

class ServiceRoutes : public ResourcesTest {
 protected:
  std::string etag_of_get() { return call("GET", "/hm/api/settings").header("etag").value_or(""); }
  Json stored() { return Json::parse(hm_test::read_file(data() / "settings.json")); }
};

TEST_F(ServiceRoutes, HealthIsOpenAndInfoNeedsTheToken) {
  auto health = HttpClient(port_).request("GET", "/hm/api/service/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"service":"hollowmere-server","version":"0.7.25"})");

  EXPECT_EQ(HttpClient(port_).request("GET", "/hm/api/service/info").status, 401);
  auto info = call("GET", "/hm/api/service/info");
  ASSERT_EQ(info.status, 200) << info.body;
  auto body = body_of(info);
  EXPECT_EQ(body["port"], port_);
  EXPECT_EQ(body["mode"], "server");
  EXPECT_EQ(body["auth_mode"], "token");
  EXPECT_EQ(body["data_dir"], common::config::data_dir().string());
  EXPECT_EQ(body["settings_path"], common::config::settings_path().string());
  EXPECT_EQ(body["web_dist_path"], std::filesystem::canonical(web_dist_).string());
  EXPECT_EQ(body["host_search_available"], false);
}

// The answer's bytes, and that each one follows the variables naming the
// data folder as they change between requests.
TEST_F(ServiceRoutes, InfoFollowsTheDataFolderVariablesBetweenRequests) {
  const std::string h = home().string();
  const std::string other = (home() / "other").string();
  const std::string own = data().string();
  struct Case {
    const char* data;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, h + "/.hollowmere"}, {other.c_str(), other}, {" ~/d\\\"q ", h + "/d\\\"q"},
      {other.c_str(), other},        {own.c_str(), own},
  };
  const std::string prefix = R"({"service":"hollowmere-server","version":"0.7.25","port":)" + std::to_string(port_) +
                             R"(,"mode":"server","auth_mode":"token","data_dir":)";
  const std::string suffix = R"(,"web_dist_path":)" + Json(std::filesystem::canonical(web_dist_).string()).dump() +
                             R"(,"host_search_available":false,"replace_provider_web_search":false})";
  for (const auto& c : cases) {
    hm_test::ScopedEnv d("HOLLOWMERE_DATA_DIR", c.data);
    for (int twice = 0; twice < 2; ++twice) {
      auto info = call("GET", "/hm/api/service/info");
      ASSERT_EQ(info.status, 200) << info.body;
      EXPECT_EQ(info.header("content-type"), "application/json");
      EXPECT_EQ(info.body, prefix + Json(c.expected).dump() + R"(,"settings_path":)" +
                               Json(c.expected + "/settings.json").dump() + suffix);
    }
  }
}

TEST_F(ServiceRoutes, TheFirstOfTwoWritersWithOneTagWins) {
  std::filesystem::remove(data() / "settings.json");
  auto empty = call("GET", "/hm/api/settings");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"workspaces":[]})");
  const std::string tag = empty.header("etag").value_or("");
  EXPECT_EQ(tag, "\"" + common::config::settings_snapshot(Json::parse(empty.body)).revision + "\"");

  auto first = call("PUT", "/hm/api/settings", R"({"first":1})", {{"if-match", tag}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"ok":true})");
  EXPECT_EQ(stored(), Json::parse(R"({"first":1})"));
  const auto first_tag = first.header("etag");
  EXPECT_EQ(first_tag, etag_of_get());

  auto second = call("PUT", "/hm/api/settings", R"({"second":2})", {{"if-match", tag}});
  EXPECT_EQ(second.status, 412);
  EXPECT_EQ(second.body, "settings changed since the supplied If-Match revision");
  EXPECT_EQ(second.header("etag"), first_tag);
  EXPECT_EQ(stored(), Json::parse(R"({"first":1})"));
}

TEST_F(ServiceRoutes, PutRefusesAnythingButOneStrongTag) {
  const std::string tag = etag_of_get();
  const std::string digits = tag.substr(1, 64);
  std::string upper = digits;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto missing = call("PUT", "/hm/api/settings", R"({"a":1})");
  EXPECT_EQ(missing.status, 428);
  EXPECT_EQ(missing.body, "PUT /api/settings requires If-Match");
  // The body's shape is checked before the tag.
  auto array = call("PUT", "/hm/api/settings", "[]");
  EXPECT_EQ(array.status, 400);
  EXPECT_EQ(array.body, "settings body must be a JSON object");

  const hm_test::Headers refused[] = {
      {{"if-match", "W/" + tag}},
      {{"if-match", "*"}},
      {{"if-match", digits}},
      // A blank at the very end is optional white space to HTTP, gone before
      // any handler; one inside the value is not.
      {{"if-match", "\"" + digits + " \""}},
      {{"if-match", tag + " x"}},
      {{"if-match", tag + ", " + tag}},
      {{"if-match", "\"" + digits.substr(1) + "\""}},
      {{"if-match", tag}, {"if-match", tag}},
  };
  for (const auto& headers : refused) {
    auto reply = call("PUT", "/hm/api/settings", R"({"a":1})", headers);
    EXPECT_EQ(reply.status, 400) << headers.front().second;
    EXPECT_EQ(reply.body, "invalid If-Match header");
  }
  EXPECT_FALSE(std::filesystem::exists(data() / "settings.json") && stored().contains("a"));

  auto passed = call("PUT", "/hm/api/settings", R"({"a":1})", {{"if-match", "\"" + upper + "\""}});
  EXPECT_EQ(passed.status, 200) << passed.body;
  EXPECT_EQ(stored(), Json::parse(R"({"a":1})"));
}

TEST_F(ServiceRoutes, PatchAppliesUnderTheStoresRulesAndHonoursATag) {
  auto put = call("PUT", "/hm/api/settings", R"({"a":1})", {{"if-match", etag_of_get()}});
  ASSERT_EQ(put.status, 200);
  const auto tag = put.header("etag").value_or("");

  auto empty = call("PATCH", "/hm/api/settings", "[]");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.header("etag"), tag);

  struct Case {
    const char* patch;
    int status;
    const char* body_start;
  };
  const Case cases[] = {
      {R"([{"op":"test","path":"/a","value":2}])", 409, "settings patch conflict:"},
      {R"([{"op":"replace","path":"","value":"text"}])", 400, "settings patch must leave the root as a JSON object"},
      {R"({"op":"add"})", 400, "invalid settings patch:"},
  };
  for (const auto& c : cases) {
    auto reply = call("PATCH", "/hm/api/settings", c.patch);
    EXPECT_EQ(reply.status, c.status) << c.patch;
    EXPECT_EQ(reply.body.rfind(c.body_start, 0), 0u) << reply.body;
  }
  EXPECT_EQ(etag_of_get(), tag);

  auto added = call("PATCH", "/hm/api/settings", R"([{"op":"add","path":"/b","value":2}])", {{"if-match", tag}});
  ASSERT_EQ(added.status, 200) << added.body;
  const auto new_tag = added.header("etag");
  EXPECT_NE(new_tag, tag);
  EXPECT_EQ(new_tag, etag_of_get());

  // The old tag is stale now.
  auto stale = call("PATCH", "/hm/api/settings", R"([{"op":"add","path":"/c","value":3}])", {{"if-match", tag}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.header("etag"), new_tag);
  auto twice = call("PATCH", "/hm/api/settings", "[]", {{"if-match", tag}, {"if-match", tag}});
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "invalid If-Match header");
  EXPECT_EQ(stored(), Json::parse(R"({"a":1,"b":2})"));
}

TEST_F(ServiceRoutes, BodiesGetTheCommonRefusals) {
  const hm_test::Headers plain{{"authorization", bearer()}, {"content-type", "text/plain"}};
  auto wrong_type = HttpClient(port_).request("PATCH", "/hm/api/settings", plain, "[]");
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
  auto broken = call("PATCH", "/hm/api/settings", "[");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body.rfind("Failed to parse the request body as JSON", 0), 0u) << broken.body;
}

TEST_F(ServiceRoutes, SecretsAreMaskedForRemoteReadersAndKeptWhenSentBack) {
  const std::string document =
      R"({"search_tool":{"sources":{"exa":{"enabled":true,"api_key":"exa-secret"}}},)"
      R"("tunnel":{"ngrok":{"auth_token":"ngrok-secret"}},"proxy":{"http_proxy":"http://me:pw@proxy:8080"},)"
      R"("channels":{"telegram":{"apiKey":"tg-secret","allowed_sender_ids":["u-1"]}}})";
  ASSERT_EQ(call("PUT", "/hm/api/settings", document, {{"if-match", etag_of_get()}}).status, 200);

  auto local = call("GET", "/hm/api/settings");
  EXPECT_EQ(body_of(local), Json::parse(document));

  auto remote = call("GET", "/hm/api/settings", std::nullopt, kForwarded);
  ASSERT_EQ(remote.status, 200);
  EXPECT_EQ(remote.header("etag"), local.header("etag"));
  Json masked = body_of(remote);
  EXPECT_EQ(masked["search_tool"]["sources"]["exa"]["api_key"], "********");
  EXPECT_EQ(masked["tunnel"]["ngrok"]["auth_token"], "********");
  EXPECT_EQ(masked["proxy"]["http_proxy"], "http://***@proxy:8080");
  EXPECT_EQ(masked["channels"]["telegram"]["apiKey"], "********");
  EXPECT_EQ(masked["channels"]["telegram"]["allowed_sender_ids"], Json::array({"u-1"}));

  // Sent back with one real change: the masked members keep what is stored.
  masked["search_tool"]["sources"]["exa"]["enabled"] = false;
  hm_test::Headers headers = kForwarded;
  headers.emplace_back("if-match", *remote.header("etag"));
  auto put = call("PUT", "/hm/api/settings", masked.dump(), headers);
  ASSERT_EQ(put.status, 200) << put.body;
  Json expected = Json::parse(document);
  expected["search_tool"]["sources"]["exa"]["enabled"] = false;
  EXPECT_EQ(stored(), expected);

  // A patch from afar that writes the mask keeps the key too; a new key is taken.
  auto patch = call("PATCH", "/hm/api/settings",
                    R"([{"op":"replace","path":"/tunnel/ngrok/auth_token","value":"********"},)"
                    R"({"op":"add","path":"/tunnel/ngrok/domain","value":"d.example"}])",
                    kForwarded);
  ASSERT_EQ(patch.status, 200) << patch.body;
  EXPECT_EQ(stored()["tunnel"]["ngrok"], Json::parse(R"({"auth_token":"ngrok-secret","domain":"d.example"})"));
  auto changed = call("PATCH", "/hm/api/settings",
                      R"([{"op":"replace","path":"/tunnel/ngrok/auth_token","value":"new"}])", kForwarded);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(stored()["tunnel"]["ngrok"]["auth_token"], "new");
}

TEST_F(ServiceRoutes, ReloadAnswersOkAndKeepsTheStartFlags) {
  ASSERT_EQ(call("PUT", "/hm/api/settings", R"({"search_tool":{"sources":{"exa":{"enabled":true,"api_key":"k"}}}})",
                 {{"if-match", etag_of_get()}})
                .status,
            200);
  auto reload = call("POST", "/hm/api/settings/reload");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, R"({"ok":true})");
  EXPECT_EQ(body_of(call("GET", "/hm/api/service/info"))["host_search_available"], false);
}

}  // namespace
}  // namespace server::resources::test
