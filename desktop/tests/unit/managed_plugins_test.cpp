// The managed plug-ins view and the plug-in update checks through
// hm-desktop-probe: the rows of a fresh data directory, an adapter installed
// from a local verdaccio registry by the managed Node.js without its
// package's install script, a catalog plug-in installed from its local
// repository, and the published versions read from a loopback stand-in of
// GitHub's raw-file service.

#include "probe_client.hpp"

#include "common/json_text.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace hm_desktop_probe_test {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::ElementsAre;

// The rows keep their order here, so a caller can check position as well as presence. A name that
// is not a string makes get throw, which fails the test.
std::vector<std::string> names_of(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["name"].get<std::string>());
  return out;
}

// Both keys are compared because an id is looked up within its category. The result points into
// `rows`, so it must not outlive them, and it is null when nothing matches; callers assert it
// before they dereference it.
const Json* row_with(const Json& rows, const std::string& category, const std::string& id) {
  for (const auto& row : rows)
    if (row["category"] == category && row["id"] == id) return &row;
  return nullptr;
}

class ManagedPlugins : public hm_test::TempHomeTest {
 protected:
  // Tests put ready-built plug-ins here before a probe looks, and expect installs, adapters'
  // node_modules included, to land in the same folder.
  fs::path plugins() const { return data() / "plugins"; }
};

TEST_F(ManagedPlugins, FreshListHasTheCatalogRowsAndADiscoveredChannelWithoutActions) {
  make_built_plugin(plugins() / "otherchat", "otherchat");
  ProbeProcess probe;
  const Json answer = probe.call(1, "list_managed_plugins");
  // The result of finish() is checked before the first ASSERT, since a failing ASSERT returns from
  // the test and would skip it.
  EXPECT_EQ(probe.finish(), 0);
  ASSERT_TRUE(answer["ok"]) << answer;
  const Json& rows = answer["value"];
  // ElementsAre fixes order and number. Names are sorted within a group and not across the list:
  // "Pi ACP" comes before "DingTalk", and "Hollowmere Search Tool" stands last, after "WhatsApp".
  EXPECT_THAT(names_of(rows), ElementsAre("Claude Code ACP", "Codex CLI ACP", "Hollowmere Agent ACP", "Pi ACP",
                                          "DingTalk", "Discord", "Feishu (Lark)", "QQ Bot", "Slack", "Telegram",
                                          "Test chat", "WeChat", "WeCom", "WhatsApp", "Hollowmere Search Tool"));
  // The comparison below is of ordered lists, so a missing, extra or moved member fails it. A row
  // without a version still has to carry the member as null, whereas the rows of
  // check_plugin_updates leave latestVersion out.
  const std::vector<std::string> members{"category", "id",        "kind",        "name",    "description",
                                         "status",   "installed", "installable", "version", "latestVersion",
                                         "source",   "path",      "github",      "message", "actions"};
  for (const auto& row : rows) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    EXPECT_EQ(keys, members) << row;
  }
  const Json* telegram = row_with(rows, "im", "telegram");
  ASSERT_TRUE(telegram);
  // Comparing the dumped text pins member order and tells null from an empty string. The
  // description is spliced in from the answer itself, so its wording may change without breaking
  // this check.
  EXPECT_EQ(telegram->dump(),
            R"({"category":"im","id":"telegram","kind":"channel","name":"Telegram","description":)" +
                (*telegram)["description"].dump() +
                R"(,"status":"missing","installed":false,"installable":true,"version":null,"latestVersion":null,)"
                R"("source":null,"path":null,"github":"",)"  // shipped with the program: no repository to show
                R"("message":"Plugin is not installed","actions":["install"]})");
  const Json* pi = row_with(rows, "acp", "pi");
  ASSERT_TRUE(pi);
  EXPECT_EQ((*pi)["kind"], "ACP adapter");
  // This is the same name and version that ManagedInstalls publishes to its registry, so a change
  // of the pinned adapter has to be made in both places.
  EXPECT_EQ((*pi)["description"], "Adapter package pi-acp@0.0.34");
  EXPECT_EQ((*pi)["status"], "missing");
  EXPECT_EQ((*pi)["message"], "ACP adapter is not installed");
  EXPECT_EQ((*pi)["actions"], Json::array({"install"}));
  // A plug-in that is merely found in the folder counts as installed but not installable, which
  // leaves it no actions. Its path is shown relative to the plug-in, and its github is null where
  // a catalog row without a repository has "".
  const Json* other = row_with(rows, "im", "otherchat");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["installable"], false);
  EXPECT_EQ((*other)["installed"], true);
  EXPECT_EQ((*other)["status"], "ok");
  EXPECT_EQ((*other)["actions"], Json::array());
  EXPECT_EQ((*other)["description"], "channel plugin");
  EXPECT_EQ((*other)["path"], "dist/main.js");
  EXPECT_EQ((*other)["source"], "user");
  EXPECT_EQ((*other)["github"], nullptr);
  const Json* search = row_with(rows, "search", "hm-search-tool");
  ASSERT_TRUE(search);
  EXPECT_EQ((*search)["kind"], "Search runtime");
  EXPECT_EQ((*search)["message"], "Search runtime is not installed");
}

TEST_F(ManagedPlugins, RequestsAreCheckedAndUnknownIdsNamed) {
  ProbeProcess probe;
  // The first four requests can be read and fail on lookup: telegram exists, but not under
  // "search", and gemini is a known agent without an adapter. The array form is read by position,
  // category first, which is why it gets as far as "unknown agent". The last two fail while the
  // arguments are being read, hence their "invalid args" prefix.
  const auto answers =
      call_all(probe, {{"install_managed_plugin", Json{{"request", {{"category", "search"}, {"id", "telegram"}}}}},
                       {"install_managed_plugin", Json{{"request", {{"category", "im"}, {"id", "nope"}}}}},
                       {"install_managed_plugin", Json{{"request", Json::array({"acp", "nope"})}}},
                       {"install_managed_plugin", Json{{"request", {{"category", "acp"}, {"id", "gemini"}}}}},
                       {"install_managed_plugin", Json{{"request", {{"category", "tool"}, {"id", "x"}}}}},
                       {"install_managed_plugin", Json{{"request", {{"category", "acp"}}}}}});
  EXPECT_EQ(probe.finish(), 0);
  // A refused call carries its message in "value", the member that holds the result of a
  // successful one, so "ok" is checked first.
  auto error = [](const Json& answer) {
    EXPECT_EQ(answer["ok"], false) << answer;
    return answer["value"].get<std::string>();
  };
  EXPECT_EQ(error(answers[0]), "unknown search plugin 'telegram'");
  EXPECT_EQ(error(answers[1]), "unknown IM plugin 'nope'");
  EXPECT_EQ(error(answers[2]), "unknown agent 'nope'");
  EXPECT_EQ(error(answers[3]), "agent 'gemini' does not use an installable ACP adapter");
  EXPECT_THAT(error(answers[4]), testing::StartsWith("invalid args `request` for command `install_managed_plugin`: "
                                                     "unknown variant `tool`"));
  EXPECT_EQ(error(answers[5]), "invalid args `request` for command `install_managed_plugin`: missing field `id`");
}

// A pi-acp@0.0.34 stand-in on verdaccio whose postinstall would leave a
// marker, installed by the managed Node.js 22 laid out beforehand; and the
// fixture plug-in installed by its catalog id.
class ManagedInstalls : public ManagedPlugins {
 protected:
  // Members are initialized in the order of their declaration, not of this list. repo_ has to stay
  // declared before git_env_, whose value comes from repo_.git_config(), and registry_ has to
  // exist before the body publishes to it.
  ManagedInstalls()
      : repo_(home() / "fixture"),
        registry_(home() / "registry"),
        git_env_("GIT_CONFIG_GLOBAL", repo_.git_config().c_str()),
        audit_("npm_config_audit", "false"),
        fund_("npm_config_fund", "false"),
        notifier_("npm_config_update_notifier", "false") {
    const fs::path package = home() / "pi-acp";
    hm_test::write_file(
        package / "package.json",
        Json{{"name", "pi-acp"},
             {"version", "0.0.34"},
             {"bin", {{"pi-acp", "cli.js"}}},
             {"scripts",
              {{"postinstall", "node -e \"require('fs').writeFileSync('" + marker().string() + "', 'ran')\""}}}}
            .dump(2));
    hm_test::write_file(package / "cli.js", "#!/usr/bin/env node\nconsole.log('pi-acp stand-in');\n");
    registry_.publish(package);
  }
  // The script gets this as an absolute path outside the plug-ins folder, so the marker would turn
  // up here whichever directory npm ran the script in.
  fs::path marker() const { return home() / "postinstall-ran"; }
  PluginRepository repo_;
  Registry registry_;
  hm_test::ScopedEnv git_env_;
  // npm takes npm_config_* variables as settings. With audit and the update notifier off, an
  // install sends no advisory request and does not look for a newer npm.
  hm_test::ScopedEnv audit_;
  hm_test::ScopedEnv fund_;
  hm_test::ScopedEnv notifier_;
};

TEST_F(ManagedInstalls, AdapterInstallsOnceWithoutItsScriptAndCatalogPluginsByCategory) {
  // The fixture plug-in, by category "im", while the system toolchain is chosen.
  copy_plugin_sources(repo_.work());
  // This writes package-lock.json without creating node_modules. It has to come before the commit,
  // so that the lock file is part of the revision that gets installed.
  run_in(repo_.work(), {"npm", "install", "--package-lock-only", "--ignore-scripts", "--registry", registry_.url()});
  const std::string revision = repo_.commit("plug-in");
  // The catalog entry names the commit just made, so the catalog can be written only now.
  const fs::path catalog = write_catalog(home() / "catalog.json", Json::array({catalog_entry(revision)}));
  {
    ProbeProcess probe(catalog, {{"DADUDARI_NPM_REGISTRY", registry_.url()}});
    const Json answer =
        probe.call(1, "install_managed_plugin", Json{{"request", {{"category", "im"}, {"id", "testchat"}}}});
    EXPECT_EQ(probe.finish(), 0);
    ASSERT_TRUE(answer["ok"]) << answer;
    EXPECT_EQ(answer["value"]["status"], "ok");
    EXPECT_EQ(answer["value"]["installed"], true);
    EXPECT_EQ(answer["value"]["latestVersion"], nullptr);
    // Here the path is absolute, unlike the "dist/main.js" of a plug-in that was merely
    // discovered.
    EXPECT_EQ(answer["value"]["path"], (plugins() / "testchat" / "dist" / "main.js").string());
    EXPECT_TRUE(fs::is_regular_file(plugins() / "testchat" / "dist" / "main.js"));
  }

  // The place of this call matters: the probe above has finished its install without a managed
  // Node.js, and the adapter probe below has to find one when it starts.
  preinstall_managed_node();
  {
    ProbeProcess probe(std::nullopt, {{"DADUDARI_NPM_REGISTRY", registry_.url()}});
    const Json answer = probe.call(1, "install_managed_plugin", Json{{"request", {{"category", "acp"}, {"id", "pi"}}}});
    EXPECT_EQ(probe.finish(), 0);
    ASSERT_TRUE(answer["ok"]) << answer;
    const Json& row = answer["value"];
    EXPECT_EQ(row["status"], "ok");
    EXPECT_EQ(row["installed"], true);
    EXPECT_EQ(row["actions"], Json::array({"refresh"}));
    EXPECT_EQ(row["message"], "ACP adapter is installed");
    const fs::path bin = plugins() / "node_modules" / ".bin" / "pi-acp";
    // fs::canonical throws on a path that does not exist, so the link is asserted first.
    ASSERT_TRUE(fs::exists(bin));
    // The row gives the file behind the .bin link, which is plugins/node_modules/pi-acp/cli.js.
    // Both sides of the next check are resolved too, so a link somewhere above the home directory
    // makes no difference.
    EXPECT_EQ(row["path"], fs::canonical(bin).string());
    EXPECT_EQ(fs::canonical(bin), fs::canonical(plugins() / "node_modules" / "pi-acp" / "cli.js"));
    EXPECT_FALSE(fs::exists(marker())) << "the package's postinstall ran";
  }

  // Installed already: npm is not run, so no registry is asked.
  hm_test::HttpServer silent_registry;
  ProbeProcess probe(std::nullopt, {{"DADUDARI_NPM_REGISTRY", silent_registry.url("/")}});
  const Json again = probe.call(1, "install_managed_plugin", Json{{"request", {{"category", "acp"}, {"id", "pi"}}}});
  const Json listed = probe.call(2, "list_managed_plugins");
  EXPECT_EQ(probe.finish(), 0);
  ASSERT_TRUE(again["ok"]) << again;
  EXPECT_EQ(again["value"]["status"], "ok");
  // Looked at after finish(), so a late request from either call would be counted as well.
  EXPECT_THAT(silent_registry.requests(), testing::IsEmpty());
  const Json* pi = row_with(listed["value"], "acp", "pi");
  ASSERT_TRUE(pi);
  // Equality of the whole row ties the two commands together: an install has to answer with the
  // very row that the list shows afterwards.
  EXPECT_EQ(*pi, again["value"]);
}

// Five adapter installs at once into the one plug-ins folder (the same
// adapter twice among them): each answers only once its package is there,
// and none reads another's half-written package.json or prunes what another
// installed.
TEST_F(ManagedInstalls, AdapterInstallsAtOnceEachLeaveTheirPackage) {
  // `agent` is the id sent in the request, `name` the npm package. `bin` serves as command and as
  // folder name, because a scoped package name contains a slash.
  struct Adapter {
    const char* agent;
    const char* name;
    const char* version;
    const char* bin;
  };
  // pi has no line here because the fixture's constructor has already published its package.
  const Adapter adapters[] = {
      {"hm-agent", "@hollowmere/agent", "0.1.2", "hm-agent"},
      {"claude", "@agentclientprotocol/claude-agent-acp", "0.66.0", "claude-agent-acp"},
      {"codex", "@agentclientprotocol/codex-acp", "1.1.14", "codex-acp"},
  };
  const fs::path stand_ins = home() / "stand-ins";
  for (const auto& a : adapters) {
    const fs::path folder = stand_ins / a.bin;
    hm_test::write_file(folder / "package.json",
                        Json{{"name", a.name}, {"version", a.version}, {"bin", {{a.bin, "cli.js"}}}}.dump(2));
    hm_test::write_file(folder / "cli.js", "#!/usr/bin/env node\nconsole.log('stand-in');\n");
  }
  registry_.publish_all(stand_ins);
  preinstall_managed_node();
  ProbeProcess probe(std::nullopt, {{"DADUDARI_NPM_REGISTRY", registry_.url()}});
  const std::vector<std::string> agents{"hm-agent", "claude", "codex", "pi", "claude"};
  // send() does not wait for an answer, so the installs overlap; call() in its place would run
  // them one after another. Request ids are positions plus one, which keeps the two "claude"
  // requests apart as 2 and 5.
  for (std::size_t i = 0; i < agents.size(); ++i)
    probe.send(static_cast<int>(i + 1), "install_managed_plugin",
               Json{{"request", {{"category", "acp"}, {"id", agents[i]}}}});
  for (std::size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(agents[i]);
    const auto answer = probe.answer(static_cast<int>(i + 1));
    // Without an answer there is nothing to dereference, so this ends the test before the checks
    // on the row.
    ASSERT_TRUE(answer);
    ASSERT_TRUE((*answer)["ok"]) << *answer;
    EXPECT_EQ((*answer)["value"]["status"], "ok") << *answer;
    EXPECT_EQ((*answer)["value"]["installed"], true) << *answer;
  }
  EXPECT_EQ(probe.finish(), 0);
  // The packages are looked for after the last answer, because a later install could still have
  // removed what an earlier one had put there.
  for (const char* name :
       {"@hollowmere/agent", "@agentclientprotocol/claude-agent-acp", "@agentclientprotocol/codex-acp", "pi-acp"})
    EXPECT_TRUE(fs::is_regular_file(plugins() / "node_modules" / name / "package.json")) << name;
  // All the installs share this one package.json, so it has to be whole JSON at the end.
  EXPECT_NO_THROW(common::json_text::parse_json(hm_test::read_file(plugins() / "package.json")));
}

// Catalog plug-ins whose pinned files a loopback server stands in for.
class PluginUpdateChecks : public ManagedPlugins {
 protected:
  // entry() puts this into the catalog and file() into the served paths. The two have to agree, or
  // the probe would ask for paths that the server does not know.
  static constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

  // The id comes back in three places: in the name, so that messages read "Chat equal is up to
  // date", in the repository's address, and through that in the path built by file().
  static Json entry(const std::string& id) {
    return Json{{"id", id},
                {"kind", "channel"},
                {"name", "Chat " + id},
                {"description", "A chat."},
                {"github", "https://github.com/hm-owner/" + id},
                {"revision", kRevision}};
  }
  // file("equal", "package.json") gives "/hm-owner/equal/", then the revision, then
  // "/package.json".
  std::string file(const std::string& id, const std::string& name) const {
    return "/hm-owner/" + id + "/" + kRevision + "/" + name;
  }
  // package.json is written after the built plug-in, so the version given here is the one that
  // stands.
  void install(const std::string& id, const std::string& version) const {
    make_built_plugin(plugins() / id, id);
    hm_test::write_file(plugins() / id / "package.json", Json{{"name", id}, {"version", version}}.dump());
  }

  hm_test::HttpServer raw_;
};

TEST_F(PluginUpdateChecks, RowsFollowPackageThenManifestVersionsInFinishingOrder) {
  // equal: installed 1.2.0, published 1.2.0. fallback: package.json 404,
  // plugin.json 2.0.0, not installed. broken: 500. spaced: " 1.2.0 ".
  // silent: never answers. prefixed: installed v1.2.0, published 1.2.0.
  const std::vector<std::string> ids{"silent", "equal", "fallback", "broken", "spaced", "prefixed"};
  Json catalog = Json::array();
  for (const auto& id : ids) catalog.push_back(entry(id));
  const fs::path catalog_file = write_catalog(home() / "catalog.json", catalog);
  install("equal", "1.2.0");
  install("prefixed", "v1.2.0");
  install("broken", "1.0.0");
  raw_.serve(file("equal", "package.json"), R"({"version":"1.2.0"})");
  raw_.serve(file("fallback", "plugin.json"), R"({"version":"2.0.0"})");
  raw_.serve(file("broken", "package.json"), "oops", 500);
  raw_.serve(file("spaced", "package.json"), R"({"version":" 1.2.0 "})");
  raw_.serve(file("prefixed", "package.json"), R"({"version":"1.2.0"})");
  raw_.handle(file("silent", "package.json"),
              [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
                // The request is held until the client gives up. The probe's limit of 1500 ms is
                // far below these 30 seconds, so the limit is what ends the wait.
                c.wait_for_close(std::chrono::seconds(30));
              });

  ProbeProcess probe(catalog_file, {}, {"--raw-file-base", raw_.url("/"), "--plugin-request-limit-ms", "1500"});
  Json request_ids = Json::array();
  for (const auto& id : ids) request_ids.push_back(id);
  // An id that the catalog lacks is dropped without an error: seven ids are sent and six rows come
  // back.
  request_ids.push_back("not-in-catalog");
  const Json answer = probe.call(1, "check_plugin_updates", Json{{"request", {{"pluginIds", request_ids}}}});
  // The order of these calls matters to the hit counts below. The check and the refresh each read
  // the published files once, and the list that follows must neither ask again nor show what the
  // refresh found.
  const Json refreshed = probe.call(2, "refresh_managed_plugins");
  const Json listed = probe.call(3, "list_managed_plugins");
  const Json refused = probe.call(4, "check_plugin_updates", Json{{"request", Json::object()}});
  EXPECT_EQ(probe.finish(), 0);
  ASSERT_TRUE(answer["ok"]) << answer;
  const Json& rows = answer["value"];
  ASSERT_EQ(rows.size(), ids.size()) << rows;
  // "silent" stands first in both the catalog and the request, so last place can come only from
  // the order of finishing: its row has to wait for the time limit.
  EXPECT_EQ(rows.back()["id"], "channels.plugins.silent") << "the silent repository finishes last";
  // Looking up an absent id would insert null, on which the member checks below throw. References
  // into a std::map stay valid while other keys are inserted.
  std::map<std::string, Json> by_id;
  for (const auto& row : rows) by_id[row["id"].get<std::string>()] = row;

  // These rows are named differently from the managed list: the id has the prefix
  // "channels.plugins." and the category is "channels", where the list has the bare id and "im".
  const Json& equal = by_id["channels.plugins.equal"];
  EXPECT_EQ(equal["label"], "Chat equal");
  EXPECT_EQ(equal["group"], "messaging");
  EXPECT_EQ(equal["category"], "channels");
  EXPECT_EQ(equal["status"], "ok");
  EXPECT_EQ(equal["message"], "Chat equal is up to date");
  EXPECT_EQ(equal["latestVersion"], "1.2.0");
  EXPECT_EQ(equal["version"], "1.2.0");
  EXPECT_EQ(equal["actions"], Json::array());
  EXPECT_EQ(equal["path"], (plugins() / "equal" / "dist" / "main.js").string());

  const Json& fallback = by_id["channels.plugins.fallback"];
  EXPECT_EQ(fallback["status"], "missing");
  EXPECT_EQ(fallback["latestVersion"], "2.0.0");
  EXPECT_EQ(fallback["version"], nullptr);
  EXPECT_EQ(fallback["message"], "Chat fallback 2.0.0 is available");
  EXPECT_EQ(fallback["actions"], Json::array({"install"}));
  EXPECT_EQ(raw_.hits(file("fallback", "package.json")), 2);  // the check's and the refresh's

  // A 500 is not taken for a missing file, so plugin.json is not tried, as it is after a 404. The
  // row falls back to the plain installed state, without a latestVersion.
  const Json& broken = by_id["channels.plugins.broken"];
  EXPECT_EQ(broken["status"], "ok");
  EXPECT_EQ(broken["message"], "Plugin is installed");
  EXPECT_FALSE(broken.contains("latestVersion"));
  EXPECT_EQ(raw_.hits(file("broken", "plugin.json")), 0);

  // The spaces around the published " 1.2.0 " are trimmed before it is shown.
  EXPECT_EQ(by_id["channels.plugins.spaced"]["latestVersion"], "1.2.0");
  EXPECT_EQ(by_id["channels.plugins.spaced"]["message"], "Chat spaced 1.2.0 is available");

  // Running out of time is treated like the 500 above: no second file is tried and no version is
  // reported.
  const Json& silent = by_id["channels.plugins.silent"];
  EXPECT_FALSE(silent.contains("latestVersion"));
  EXPECT_EQ(silent["message"], "Plugin is not installed");
  EXPECT_EQ(raw_.hits(file("silent", "plugin.json")), 0);

  // The leading "v" is not stripped before comparing, so an installed "v1.2.0" differs from the
  // published "1.2.0" and counts as outdated.
  const Json& prefixed = by_id["channels.plugins.prefixed"];
  EXPECT_EQ(prefixed["status"], "outdated");
  EXPECT_EQ(prefixed["message"], "Chat prefixed 1.2.0 is available");
  EXPECT_EQ(prefixed["actions"], Json::array({"install"}));

  ASSERT_TRUE(refreshed["ok"]) << refreshed;
  const Json* equal_row = row_with(refreshed["value"], "im", "equal");
  const Json* prefixed_row = row_with(refreshed["value"], "im", "prefixed");
  const Json* broken_row = row_with(refreshed["value"], "im", "broken");
  ASSERT_TRUE(equal_row && prefixed_row && broken_row);
  EXPECT_EQ((*equal_row)["latestVersion"], "1.2.0");
  EXPECT_EQ((*equal_row)["status"], "ok");
  EXPECT_EQ((*equal_row)["actions"], Json::array({"refresh"}));
  EXPECT_EQ((*prefixed_row)["latestVersion"], "1.2.0");
  EXPECT_EQ((*prefixed_row)["status"], "outdated");
  // The same outdated plug-in offers "update" here but "install" in the check's row, and its
  // message here does not mention the new version.
  EXPECT_EQ((*prefixed_row)["actions"], Json::array({"update"}));
  EXPECT_EQ((*prefixed_row)["message"], "Plugin is installed");
  EXPECT_EQ((*broken_row)["latestVersion"], nullptr);
  EXPECT_EQ((*broken_row)["status"], "ok");
  // The list itself asks nothing.
  const Json* listed_equal = row_with(listed["value"], "im", "equal");
  ASSERT_TRUE(listed_equal);
  EXPECT_EQ((*listed_equal)["latestVersion"], nullptr);
  // Still two after three calls, so the list added no request.
  EXPECT_EQ(raw_.hits(file("equal", "package.json")), 2);

  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["value"], "invalid args `request` for command `check_plugin_updates`: missing field `pluginIds`");
}

}  // namespace
}  // namespace hm_desktop_probe_test
