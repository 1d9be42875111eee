#include "fixture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <set>

namespace server::resources::test {
namespace {

using common::Json;

class ProfileRoutes : public ResourcesTest {
 protected:
  // Written straight to the folder, as a hand-edited file would be: no validation.
  void put_file(const std::string& id, const std::string& label, const std::string& provider,
                const std::string& api_configs = R"({"anthropic":{"enabled":true}})",
                const std::string& credentials = "{}") {
    std::filesystem::create_directories(data() / "profiles");
    hm_test::write_file(data() / "profiles" / (id + ".json"),
                        R"({"id":")" + id + R"(","label":")" + label + R"(","provider":")" + provider +
                            R"(","auth_mode":"api_key","credentials":)" + credentials + R"(,"api_configs":)" +
                            api_configs + "}");
  }
  Json file_of(const std::string& id) { return Json::parse(hm_test::read_file(data() / "profiles" / (id + ".json"))); }
  std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> ids;
    for (const auto& item : list) ids.push_back(item["id"]);
    return ids;
  }
  Json summary_of(const std::string& id) {
    for (const auto& item : body_of(call("GET", "/hm/api/model-profiles")))
      if (item["id"] == id) return item;
    return nullptr;
  }
};

TEST_F(ProfileRoutes, AnEmptyStoreListsNothing) {
  EXPECT_EQ(call("GET", "/hm/api/profiles").body, "[]");
  EXPECT_EQ(call("GET", "/hm/api/model-profiles").body, "[]");
}

TEST_F(ProfileRoutes, SummariesOfAFixtureSet) {
  // A provider the catalog lacks: everything from the profile itself.
  put_file(
      "p-unknown", "Unknown", "nowhere",
      R"({"openai-chat":{"enabled":true,"model":" m1 ","headers":[)"
      R"({"name":" X-A ","value":"1"},{"name":"X-A","value":"2"},{"name":"X-Off","value":"3","enabled":false}]}})");
  // Nothing enabled.
  put_file("p-none", "None", "custom", R"({"anthropic":{"enabled":false}})");
  EXPECT_EQ(summary_of("p-none"),
            Json::parse(
                R"({"id":"p-none","label":"None","provider":"custom","providerLabel":"Custom","providerIcon":"\u2728",)"
                R"("authMode":"api_key","apiTypes":[],"launchTargets":[],"apiTypeModels":{},"apiTypeModelOptions":{},)"
                R"("apiTypeHeaders":{}})"));
  Json unknown = summary_of("p-unknown");
  unknown.erase("launchTargets");
  EXPECT_EQ(unknown.dump(),
            R"({"id":"p-unknown","label":"Unknown","provider":"nowhere","providerLabel":"nowhere","providerIcon":null,)"
            R"("authMode":"api_key","apiTypes":["openai-chat"],"apiTypeModels":{"openai-chat":"m1"},)"
            R"("apiTypeModelOptions":{"openai-chat":[{"id":"m1","label":null}]},)"
            R"("apiTypeHeaders":{"openai-chat":{"X-A":"2"}}})");
  const Json targets = summary_of("p-unknown")["launchTargets"];
  for (const auto& target : targets) EXPECT_EQ(target["apiType"], "openai-chat");

  // The chosen model among the enabled ones: no bare entry, stored order kept.
  put_file("p-models", "Models", "deepseek",
           R"({"anthropic":{"enabled":true,"model":"own","models":[)"
           R"({"id":"deepseek-v4-flash"},{"id":"off","enabled":false},{"id":"own","label":"Own"}]}})");
  Json models = summary_of("p-models");
  EXPECT_EQ(models["providerLabel"], "DeepSeek");
  EXPECT_EQ(models["apiTypeModels"].dump(), R"({"anthropic":"own"})");
  EXPECT_EQ(models["apiTypeModelOptions"].dump(),
            R"({"anthropic":[{"id":"deepseek-v4-flash","label":null},{"id":"own","label":"Own"}]})");
  EXPECT_EQ(models["apiTypeHeaders"].dump(), "{}");

  // Nothing chosen: the endpoint's catalog gives the model and the choices;
  // a chosen model outside them goes first.
  put_file("p-catalog", "Catalog", "deepseek", R"({"anthropic":{"enabled":true}})");
  put_file("p-bare", "Bare", "deepseek", R"({"anthropic":{"enabled":true,"model":"  mine  "}})");
  Json catalog = summary_of("p-catalog");
  EXPECT_EQ(catalog["apiTypeModels"].dump(), R"({"anthropic":"deepseek-v4-pro"})");
  EXPECT_EQ(ids_of(catalog["apiTypeModelOptions"]["anthropic"]),
            (std::vector<std::string>{"deepseek-v4-pro", "deepseek-v4-flash"}));
  EXPECT_EQ(ids_of(summary_of("p-bare")["apiTypeModelOptions"]["anthropic"]),
            (std::vector<std::string>{"mine", "deepseek-v4-pro", "deepseek-v4-flash"}));
  EXPECT_EQ(summary_of("p-bare")["apiTypeModelOptions"]["anthropic"][0].dump(), R"({"id":"mine","label":null})");

  // An endpoint id of no endpoint: no catalog fallback at all.
  put_file("p-miss", "Miss", "deepseek", R"({"anthropic":{"enabled":true,"endpoint_id":"nope"}})");
  Json miss = summary_of("p-miss");
  EXPECT_EQ(miss["apiTypeModels"].dump(), "{}");
  EXPECT_EQ(miss["apiTypeModelOptions"].dump(), "{}");

  // Every header disabled: the endpoint's defaults.
  put_file(
      "p-headers", "Headers", "moonshot",
      R"({"anthropic":{"enabled":true,"endpoint_id":"kimi-coding","headers":[{"name":"X","value":"1","enabled":false}]}})");
  EXPECT_EQ(summary_of("p-headers")["apiTypeHeaders"].dump(), R"({"anthropic":{"User-Agent":"claude-code/0.1.0"}})");

  // The list of launch options names the same profiles, in display order.
  auto options = body_of(call("GET", "/hm/api/profiles"));
  EXPECT_EQ(ids_of(options), ids_of(body_of(call("GET", "/hm/api/model-profiles"))));
  EXPECT_EQ(options[0].size(), 4u);
}

TEST_F(ProfileRoutes, ReorderTakesTheRequestedIdsOnceAndTheRestAfter) {
  put_file("a", "A", "deepseek");
  put_file("b", "B", "deepseek");
  put_file("c", "C", "deepseek");
  auto reply = call("PUT", "/hm/api/model-profiles/order", R"({"profile_ids":["b","zzz","b"," a "]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(ids_of(body_of(reply)), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(ids_of(body_of(call("GET", "/hm/api/model-profiles"))), (std::vector<std::string>{"b", "a", "c"}));
  // The one-element array form, and an empty list that keeps the order.
  EXPECT_EQ(ids_of(body_of(call("PUT", "/hm/api/model-profiles/order", R"([["c"]])"))),
            (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(ids_of(body_of(call("PUT", "/hm/api/model-profiles/order", R"({"profile_ids":[]})"))),
            (std::vector<std::string>{"c", "b", "a"}));

  for (const char* method : {"GET", "DELETE"}) EXPECT_EQ(call(method, "/hm/api/model-profiles/order").status, 405);
}

TEST_F(ProfileRoutes, RefusedRequestsWriteNothing) {
  auto missing = call("GET", "/hm/api/model-profiles/Bad");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "profile 'Bad' not found");
  EXPECT_EQ(call("GET", "/hm/api/model-profiles/Bad%20x").body, "profile 'Bad x' not found");
  for (const char* method : {"GET", "DELETE"}) {
    auto undecodable = call(method, "/hm/api/model-profiles/a%FF");
    EXPECT_EQ(undecodable.status, 400);
    EXPECT_EQ(undecodable.body, "Invalid URL: Invalid UTF-8 in `id`");
  }

  struct Case {
    const char* body;
    int status;
    const char* start;
  };
  const Case cases[] = {
      {R"({"label":"L","provider":"deepseek"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `auth_mode`"},
      {R"({"label":"L","label":"M","provider":"deepseek","auth_mode":"api_key"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `label`"},
      {R"({"label":"L","provider":"Deep Seek","auth_mode":"api_key"})", 400, "invalid provider id 'Deep Seek'"},
      {R"({"label":"L","provider":"deepseek","auth_mode":"api_key"})", 400, ""},
      {"{", 400, "Failed to parse the request body as JSON"},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", "/hm/api/model-profiles", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(reply.body.rfind(c.start, 0), 0u) << reply.body;
  }
  // Not one profile file was written.
  if (std::filesystem::exists(data() / "profiles")) {
    for (const auto& name : hm_test::entries(data() / "profiles"))
      EXPECT_FALSE(name.ends_with(".json") && name[0] != '.') << name;
  }
}

TEST_F(ProfileRoutes, CreateReplaceAndDelete) {
  auto created = call("POST", "/hm/api/model-profiles",
                      R"({"label":"Mine","provider":"deepseek","auth_mode":"api_key",)"
                      R"("credentials":{"api_key":"sk-1"},"api_configs":{"anthropic":{"enabled":true}}})");
  ASSERT_EQ(created.status, 200) << created.body;
  Json profile = body_of(created);
  const std::string id = profile["id"];
  EXPECT_EQ(id.rfind("deepseek-", 0), 0u);
  EXPECT_EQ(id.size(), std::string("deepseek-").size() + 12);
  EXPECT_EQ(file_of(id)["credentials"]["api_key"], "sk-1");
  EXPECT_EQ(body_of(call("GET", "/hm/api/model-profiles/" + id)), profile);

  // A replace under a new valid id creates it, at the end of the order.
  auto fresh = call(
      "PUT", "/hm/api/model-profiles/zz-new",
      R"({"label":"Aaa","provider":"deepseek","auth_mode":"api_key","api_configs":{"anthropic":{"enabled":true}}})");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(ids_of(body_of(call("GET", "/hm/api/model-profiles"))), (std::vector<std::string>{id, "zz-new"}));
  auto bad_id =
      call("PUT", "/hm/api/model-profiles/Bad",
           R"({"label":"L","provider":"deepseek","auth_mode":"api_key","api_configs":{"anthropic":{"enabled":true}}})");
  EXPECT_EQ(bad_id.status, 400);

  // A missing valid id deletes fine and still leaves the settings' references.
  auto order = call("GET", "/hm/api/settings");
  Json settings = body_of(order);
  settings["profile_order"] = Json::array({"gone", id, "zz-new"});
  ASSERT_EQ(call("PUT", "/hm/api/settings", settings.dump(), {{"if-match", *order.header("etag")}}).status, 200);
  auto gone = call("DELETE", "/hm/api/model-profiles/gone");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"deleted":"gone"})");
  EXPECT_EQ(body_of(call("GET", "/hm/api/settings"))["profile_order"], Json::array({id, "zz-new"}));
  auto invalid = call("DELETE", "/hm/api/model-profiles/Bad");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, "invalid profile id 'Bad'");

  EXPECT_EQ(call("DELETE", "/hm/api/model-profiles/zz-new").status, 200);
  EXPECT_FALSE(std::filesystem::exists(data() / "profiles" / "zz-new.json"));
}

TEST_F(ProfileRoutes, CredentialsAreMaskedForRemoteReadersAndKeptWhenSentBack) {
  put_file("k", "Keys", "deepseek", R"({"anthropic":{"enabled":true}})", R"({"api_key":"sk-real","other":""})");
  EXPECT_EQ(body_of(call("GET", "/hm/api/model-profiles/k"))["credentials"]["api_key"], "sk-real");
  auto remote = call("GET", "/hm/api/model-profiles/k", std::nullopt, kForwarded);
  ASSERT_EQ(remote.status, 200);
  Json masked = body_of(remote);
  EXPECT_EQ(masked["credentials"].dump(), R"({"api_key":"********","other":""})");

  masked.erase("id");
  masked["label"] = "Renamed";
  auto put = call("PUT", "/hm/api/model-profiles/k", masked.dump(), kForwarded);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(body_of(put)["credentials"]["api_key"], "********");
  EXPECT_EQ(file_of("k")["credentials"]["api_key"], "sk-real");
  EXPECT_EQ(file_of("k")["label"], "Renamed");

  // A key changed from afar is written.
  masked["credentials"]["api_key"] = "sk-new";
  ASSERT_EQ(call("PUT", "/hm/api/model-profiles/k", masked.dump(), kForwarded).status, 200);
  EXPECT_EQ(file_of("k")["credentials"]["api_key"], "sk-new");
}

TEST_F(ProfileRoutes, SecretHeadersAndLoginsInBaseUrlsAreMaskedForRemoteReadersAndKeptWhenSentBack) {
  const std::string configs = R"({"anthropic":{"enabled":true,"base_url":"https://me:pw@gw.example/v1?key=k1",)"
                              R"("headers":[{"name":"x-api-key","value":"hk-secret"},{"name":"X-Team","value":"blue"},)"
                              R"({"name":"Authorization","value":"Bearer b-secret"}]}})";
  put_file("h", "Headers", "deepseek", configs, R"({"api_key":"sk-real"})");
  const std::vector<hm_test::Headers> remote_readers = {kForwarded,
                                                        {{"forwarded", "for=203.0.113.9"}},
                                                        {{"tailscale-funnel-request", "?1"}},
                                                        {{"origin", "https://evil.example"}},
                                                        {{"host", "evil.example"}}};
  for (const auto& reader : remote_readers) {
    const std::string who = reader.front().first;
    Json masked = body_of(call("GET", "/hm/api/model-profiles/h", std::nullopt, reader));
    const Json& anthropic = masked["api_configs"]["anthropic"];
    EXPECT_EQ(anthropic["base_url"], "https://***@gw.example/v1?key=***") << who;
    EXPECT_EQ(anthropic["headers"][0]["value"], "********") << who;
    EXPECT_EQ(anthropic["headers"][1]["value"], "blue") << who;
    EXPECT_EQ(anthropic["headers"][2]["value"], "********") << who;
    const std::string listed = call("GET", "/hm/api/model-profiles", std::nullopt, reader).body;
    for (const char* secret : {"hk-secret", "b-secret", "pw@", "k1"})
      EXPECT_EQ(listed.find(secret), std::string::npos) << who << " read " << secret << " in " << listed;
  }
  EXPECT_EQ(body_of(call("GET", "/hm/api/model-profiles"))[0]["apiTypeHeaders"]["anthropic"]["x-api-key"], "hk-secret")
      << "the local owner reads them";

  Json masked = body_of(call("GET", "/hm/api/model-profiles/h", std::nullopt, kForwarded));
  masked.erase("id");
  masked["label"] = "Renamed";
  ASSERT_EQ(call("PUT", "/hm/api/model-profiles/h", masked.dump(), kForwarded).status, 200);
  const Json stored = file_of("h");
  EXPECT_EQ(stored["label"], "Renamed");
  const Json& anthropic = stored["api_configs"]["anthropic"];
  EXPECT_EQ(anthropic["base_url"], "https://me:pw@gw.example/v1?key=k1");
  EXPECT_EQ(anthropic["headers"], Json::parse(configs)["anthropic"]["headers"]) << "the masked values kept theirs";
}

}  // namespace
}  // namespace server::resources::test
