#include "common/config.hpp"
#include "common/json.hpp"
#include "fixture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace server::resources::test {
namespace {

using common::Json;
namespace fs = std::filesystem;

class WorkspaceRoutes : public ResourcesTest {
 protected:
  void SetUp() override {
    ResourcesTest::SetUp();
    builtin_ = common::config::builtin_workspaces_dir();
    fs::create_directories(home() / "def");
    default_ = fs::canonical(home() / "def");
  }
  void write_settings(const Json& document) { hm_test::write_file(data() / "settings.json", document.dump()); }
  Json stored() { return Json::parse(hm_test::read_file(data() / "settings.json")); }
  // The listed paths with their two flags, as "path default builtin".
  std::vector<std::string> listed(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& item : answer["workspaces"])
      out.push_back(item["path"].get<std::string>() + (item["is_default"] ? " D" : "") +
                    (item["is_builtin"] ? " B" : ""));
    return out;
  }
  std::string path_body(const fs::path& path) { return Json{{"path", path.string()}}.dump(); }

  fs::path builtin_;
  fs::path default_;
};

TEST_F(WorkspaceRoutes, WithoutSettingsTheBuiltInFolderIsTheDefault) {
  fs::remove(data() / "settings.json");
  // The service's start lays the folder out; listing must not make it again.
  fs::remove_all(builtin_);
  auto reply = call("GET", "/hm/api/workspaces");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json body = body_of(reply);
  EXPECT_EQ(listed(body), (std::vector<std::string>{builtin_.string() + " D B"}));
  EXPECT_EQ(body["default_workspace"], builtin_.string());
  EXPECT_FALSE(fs::exists(builtin_));
}

TEST_F(WorkspaceRoutes, EachPlaceIsListedOnceInItsFirstPosition) {
  fs::create_directories(home() / "target");
  fs::create_symlink(home() / "target", home() / "link");
  write_settings(
      {{"default_workspace", "  " + default_.string() + " "},
       {"workspaces",
        {(home() / "target").string(), (home() / "link").string(), builtin_.string(), default_.string(), 7, "  "}}});
  auto body = body_of(call("GET", "/hm/api/workspaces"));
  EXPECT_EQ(listed(body), (std::vector<std::string>{default_.string() + " D", builtin_.string() + " B",
                                                    (home() / "target").string()}));
  EXPECT_EQ(body["default_workspace"], default_.string());
}

// A long list (its folder read whole) gives the answer entry by entry
// comparison gives: each place once at its first position, links and other
// spellings of a place dropped, missing folders kept, the body byte for byte.
TEST_F(WorkspaceRoutes, ALongListNamesEachPlaceOnceByteForByte) {
  const fs::path many = home() / "many";
  std::vector<std::string> registered;
  for (int i = 0; i < 40; ++i) {
    fs::create_directories(many / ("p" + std::to_string(i)));
    registered.push_back((many / ("p" + std::to_string(i))).string());
  }
  fs::create_directories(many / R"(q"uote\d)");
  fs::create_directory_symlink(many / "p3", many / "to-p3");
  fs::create_directory_symlink(default_, many / "to-default");
  fs::create_directory_symlink(home() / "gone", many / "dangling");
  const std::vector<std::string> extra{
      (many / "to-p3").string(),          // p3 again
      many.string() + "//p5/",            // p5 again
      (many / "to-default").string(),     // the default again
      (many / "missing").string(),        // kept: compared by its text
      (many / "dangling").string(),       // kept: resolves nowhere
      (many / "missing").string() + "/",  // the missing one again
      (many / R"(q"uote\d)").string(),
      (home() / "many/../many/p7").string(),  // p7 again, once resolved
  };
  std::vector<std::string> stored_list = registered;
  stored_list.insert(stored_list.end(), extra.begin(), extra.end());
  write_settings({{"default_workspace", default_.string()}, {"workspaces", stored_list}});

  Json items = Json::array();
  auto item = [&](const std::string& path, bool is_default, bool is_builtin) {
    items.push_back({{"path", path}, {"is_default", is_default}, {"is_builtin", is_builtin}});
  };
  item(default_.string(), true, false);
  item(builtin_.string(), false, true);
  for (const auto& path : registered) item(path, false, false);
  for (std::size_t i : {3u, 4u, 6u}) item(extra[i], false, false);
  const Json expected{{"workspaces", items}, {"default_workspace", default_.string()}};
  auto reply = call("GET", "/hm/api/workspaces");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, common::json::compact(expected));
}

TEST_F(WorkspaceRoutes, CreateMakesASingleFolderInsideTheDefault) {
  write_settings({{"default_workspace", default_.string()}});
  auto created = call("POST", "/hm/api/workspaces/create", R"({"name":" Notes "})");
  ASSERT_EQ(created.status, 200) << created.body;
  Json body = body_of(created);
  const fs::path notes = default_ / "Notes";
  EXPECT_TRUE(fs::is_directory(notes));
  EXPECT_EQ(body["workspace"].dump(), R"({"path":")" + notes.string() + R"(","is_default":false,"is_builtin":false})");
  EXPECT_EQ(listed(body).back(), notes.string());
  // Again: accepted, registered once.
  ASSERT_EQ(call("POST", "/hm/api/workspaces/create", R"({"name":"Notes"})").status, 200);
  EXPECT_EQ(stored()["workspaces"], Json::array({notes.string()}));

  struct Case {
    const char* name;
    const char* text;
  };
  const Case refused[] = {
      {"a/b", "Workspace name must be a single folder name"},
      {"..", "Workspace name must be a single folder name"},
      {".", "Workspace name must be a single folder name"},
      {"a\\\\b", "Workspace name must be a single folder name"},
      {"", "Workspace name is required"},
      {" \\u3000 ", "Workspace name is required"},
  };
  for (const auto& c : refused) {
    auto reply = call("POST", "/hm/api/workspaces/create", std::string(R"({"name":")") + c.name + "\"}");
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.body, c.text) << c.name;
  }
  EXPECT_EQ(call("POST", "/hm/api/workspaces/create", R"({"name":"..."})").status, 200);
  hm_test::write_file(default_ / "file", "x");
  auto file = call("POST", "/hm/api/workspaces/create", R"({"name":"file"})");
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body, "Path exists but is not a directory: " + (default_ / "file").string());
  auto no_name = call("POST", "/hm/api/workspaces/create", R"({"title":"x"})");
  EXPECT_EQ(no_name.status, 422);
}

TEST_F(WorkspaceRoutes, RegisterRemoveReorderAndChooseTheDefault) {
  write_settings({{"default_workspace", default_.string()}});
  for (const char* name : {"a", "b", "c"}) fs::create_directories(home() / name);
  const auto a = (home() / "a").string(), b = (home() / "b").string(), c = (home() / "c").string();
  for (const auto& path : {a, b, c, a}) {
    auto added = call("POST", "/hm/api/workspaces", path_body(path));
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(added.body, (Json{{"added", path}}.dump()));
  }
  EXPECT_EQ(stored()["workspaces"], Json::array({a, b, c}));
  auto missing = call("POST", "/hm/api/workspaces", path_body(home() / "x" / ".." / "nowhere"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Path does not exist or is not a directory: " + (home() / "x" / ".." / "nowhere").string());

  auto reordered = call("PUT", "/hm/api/workspaces/order", Json{{"paths", {c, "/not/registered", c}}}.dump());
  ASSERT_EQ(reordered.status, 200) << reordered.body;
  EXPECT_EQ(listed(body_of(reordered)),
            (std::vector<std::string>{default_.string() + " D", builtin_.string() + " B", c, a, b}));

  // Removing refuses the default, the built-in folder and unknown paths, naming them as sent.
  struct Case {
    std::string path;
    int status;
    std::string text;
  };
  const Case refused[] = {
      {default_.string(), 400, "Cannot remove the default workspace"},
      {builtin_.string(), 400, "Cannot remove the built-in workspace"},
      {home().string() + "//zz/", 404, "Workspace is not registered: " + home().string() + "//zz/"},
  };
  for (const auto& r : refused) {
    auto reply = call("POST", "/hm/api/workspaces/remove", path_body(r.path));
    EXPECT_EQ(reply.status, r.status) << r.path;
    EXPECT_EQ(reply.body, r.text);
  }
  auto removed = call("POST", "/hm/api/workspaces/remove", path_body(b + "/"));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, (Json{{"removed", b + "/"}}.dump()));
  EXPECT_EQ(stored()["workspaces"], Json::array({c, a}));

  // A new default is created, and a registered one leaves the list.
  const auto fresh = home() / "new" / "default";
  auto chosen = call("PUT", "/hm/api/workspaces/default", path_body(fresh));
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(listed(body_of(chosen)), (std::vector<std::string>{fresh.string() + " D", builtin_.string() + " B", c, a}));
  auto registered = call("PUT", "/hm/api/workspaces/default", path_body(a));
  EXPECT_EQ(listed(body_of(registered)), (std::vector<std::string>{a + " D", builtin_.string() + " B", c}));
  // The built-in folder is the default: it can be removed neither way.
  call("PUT", "/hm/api/workspaces/default", path_body(builtin_));
  EXPECT_EQ(call("POST", "/hm/api/workspaces/remove", path_body(builtin_)).body, "Cannot remove the default workspace");
}

}  // namespace
}  // namespace server::resources::test
