// The installer's manifest, plans and reports as the window gets them: the
// probe answers "dadudari_manifest" and "dadudari_plan" with the built-in
// manifest, for another platform, or from a manifest file of the test's own.

#include "common/error.hpp"
#include "common/json.hpp"
#include "hollowmere_desktop/dadudari/commands.hpp"
#include "hollowmere_desktop/dadudari/manifest.hpp"
#include "hollowmere_desktop/dadudari/plan.hpp"
#include "hollowmere_desktop/dadudari/report.hpp"
#include "probe_client.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace dadudari = hollowmere_desktop::dadudari;
using common::Json;
using hm_desktop_probe_test::ProbeProcess;

// The helpers return command-line arguments for a probe, and the tests pass them as its third
// constructor argument. A test that passes none gets the built-in manifest on Linux.
class InstallerCommands : public hm_test::TempHomeTest {
 protected:
  std::vector<std::string> platform(const std::string& name) { return {"--platform", name}; }
  // Writes the text to a file in the test's home and returns the arguments that name it. The
  // strict-reading test has two such probes alive at once, so the second manifest must not
  // overwrite the first.
  std::vector<std::string> manifest(const std::string& text) {
    const auto path = home() / ("manifest-" + std::to_string(++files_) + ".toml");
    hm_test::write_file(path, text);
    return {"--manifest", path.string()};
  }
  // Incremented before use, so the first manifest is manifest-1.toml and the second
  // manifest-2.toml.
  int files_ = 0;
};

// Takes both shapes a plan holds: "itemIds" is a list of strings and "items" a list of objects. An
// object without an "id" makes at() throw, so a malformed item fails the test instead of being
// passed over.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& entry : list)
    out.push_back(entry.is_string() ? entry.get<std::string>() : entry.at("id").get<std::string>());
  return out;
}

// Returns the keys in the order the object holds them. The expected lists are not alphabetical, so
// comparing against them relies on Json keeping insertion order and checks that order as well as
// the set.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST_F(InstallerCommands, ManifestSummaryOfTheBuiltInManifest) {
  ProbeProcess probe;
  const Json got = probe.call(1, "dadudari_manifest");
  ASSERT_TRUE(got["ok"].get<bool>()) << got.dump();
  const Json& summary = got["value"];
  // An exact comparison: a field added to the summary, dropped from it or moved within it fails
  // here, so this list has to change together with the summary.
  EXPECT_EQ(keys(summary), (std::vector<std::string>{"id", "name", "schema", "version", "sources", "items"}));
  EXPECT_EQ(summary["id"], "hollowmere.dadudari");
  EXPECT_EQ(summary["name"], "Hollowmere Dadudari");
  EXPECT_EQ(summary["schema"], 1);
  EXPECT_EQ(summary["version"], "0.1.0");
  ASSERT_EQ(summary["sources"].size(), 2u);
  for (const char* source : {"global", "cn"}) {
    EXPECT_EQ(keys(summary["sources"][source]),
              (std::vector<std::string>{"label", "node_index", "node_dist", "npm_registry"}))
        << source;
    for (const char* url : {"node_index", "node_dist", "npm_registry"}) {
      const std::string value = summary["sources"][source][url];
      // The addresses are checked by their shape, not their value, so a mirror can move without a
      // change here. A trailing slash is refused.
      EXPECT_TRUE(value.starts_with("https://") && !value.ends_with("/")) << value;
    }
  }
  EXPECT_EQ(summary["sources"]["global"]["label"], "Global");
  EXPECT_EQ(summary["sources"]["cn"]["label"], "China mirror");

  // The order is part of the check, because later lines pick items by position: index 10 is the
  // localtunnel package and index 13 the Cloudflare token, which the report test also takes from
  // the loaded manifest.
  EXPECT_EQ(ids(summary["items"]),
            (std::vector<std::string>{"essentials.node", "essentials.git", "agents.codex.cli", "agents.claude.cli",
                                      "agents.pi.cli", "agents.gemini.cli", "agents.opencode.cli", "agents.cursor.cli",
                                      "agents.kiro.cli", "agents.qwen-code.cli", "tunnels.localtunnel.package",
                                      "tunnels.cloudflare.binary", "tunnels.tailscale.binary",
                                      "tunnels.cloudflare.token", "tunnels.cloudflare.hostname", "channels.plugins"}));
  const std::vector<std::string> summary_keys{"id",   "label",   "group",     "category", "description", "severity",
                                              "kind", "managed", "hasRepair", "secret",   "settingsKey"};
  for (const auto& item : summary["items"]) {
    const std::string id = item["id"];
    EXPECT_EQ(keys(item), summary_keys) << id;
    EXPECT_EQ(item["hasRepair"], false) << id;
    // The comparison holds for both outcomes: the token must be marked secret, and the other
    // fifteen items must not be.
    EXPECT_EQ(item["secret"], id == "tunnels.cloudflare.token") << id;
    // Four of the sixteen items have a kind. The others still carry the key, with null as its
    // value, which is why the key list above is the same for every item.
    const bool has_kind = id == "tunnels.localtunnel.package" || id == "tunnels.cloudflare.token" ||
                          id == "tunnels.cloudflare.hostname" || id == "channels.plugins";
    EXPECT_EQ(item["kind"].is_null(), !has_kind) << id;
  }
  EXPECT_EQ(summary["items"][13]["settingsKey"], "tunnel.cloudflare.tunnel_token");
  EXPECT_EQ(summary["items"][10]["kind"], "managed_npm_package");
  EXPECT_EQ(probe.finish(), 0);
}

TEST_F(InstallerCommands, LinuxPlansHoldTheChosenAgentsChatPlugInsAndTheManagedTunnelPackageAlone) {
  // The program ships for Linux: the agents chosen, localtunnel's package and
  // the chosen chat plug-ins are installed with npm there, without the
  // Node.js and Git items, which have no Linux form; the rest has no
  // installer here and is not planned.
  ProbeProcess probe;
  struct Case {
    Json choices;
    std::vector<std::string> item_ids;
  };
  // Choices can be an object or an array read by position: in the last case the agents come first,
  // then the tunnel, then the channels. The third case names gemini, codex and claude but gets
  // codex, claude and gemini, so a plan follows the manifest's order and not the user's.
  // Localtunnel's package is planned in managed mode and left out without it.
  const std::vector<Case> cases{
      {Json::object(), {}},
      {Json::array(), {}},
      {Json{{"agents", {"gemini", "codex", "claude"}}, {"tunnel", "cloudflare"}, {"channels", {"telegram"}}},
       {"agents.codex.cli", "agents.claude.cli", "agents.gemini.cli", "channels.plugins"}},
      {Json{{"tunnel", "localtunnel"}, {"toolchainMode", "managed"}, {"shellPath", true}},
       {"tunnels.localtunnel.package"}},
      {Json{{"tunnel", "localtunnel"}}, {}},
      {Json::array({Json::array({"cursor"}), "tailscale", Json::array({"slack"})}),
       {"agents.cursor.cli", "channels.plugins"}},
  };
  // Counts up across the loop and the call after it, so the requests sent to this one probe have
  // distinct ids, starting at 1.
  int id = 0;
  for (const auto& c : cases) {
    const Json got = probe.call(++id, "dadudari_plan", Json{{"choices", c.choices}});
    ASSERT_TRUE(got["ok"].get<bool>()) << got.dump();
    EXPECT_EQ(got["value"]["platform"], "linux");
    EXPECT_EQ(got["value"]["itemIds"], Json(c.item_ids)) << c.choices.dump();
    // The count shows that the detailed list matches the ids in length; the macOS test compares
    // its ids one by one.
    EXPECT_EQ(got["value"]["items"].size(), c.item_ids.size()) << c.choices.dump();
  }
  // The source is repeated as given, even one the manifest does not have.
  const Json eu = probe.call(++id, "dadudari_plan", Json{{"choices", {{"source", "eu"}}}});
  // Comparing the whole text also fixes the key order and shows that an unknown source adds
  // neither an error nor an extra field.
  EXPECT_EQ(eu["value"].dump(), R"({"platform":"linux","source":"eu","itemIds":[],"items":[]})");
  EXPECT_EQ(probe.finish(), 0);
}

// Each expected list is in install order, so an item stands after the ones it depends on. Choosing
// codex alone gives Node.js first and codex second, although the user never named Node.js.
TEST_F(InstallerCommands, MacosPlansOrderDependenciesFirst) {
  struct Case {
    const char* what;
    Json choices;
    std::vector<std::string> item_ids;
  };
  // The toolchain mode is trimmed and compared without regard to case, so " MANAGED " works as
  // "managed", while a tunnel name must match exactly. The three managed channel cases show that
  // an absent portableToolchain counts as true: Git is left out then, and comes back when the
  // value is false.
  const std::vector<Case> cases{
      {"codex declares Node.js", {{"agents", {"codex"}}}, {"essentials.node", "agents.codex.cli"}},
      {"gemini installs through npm", {{"agents", {"gemini"}}}, {"essentials.node", "agents.gemini.cli"}},
      {"cursor needs nothing", {{"agents", {"cursor"}}}, {"agents.cursor.cli"}},
      {"channels with the system toolchain",
       {{"channels", {"telegram"}}},
       {"essentials.node", "essentials.git", "channels.plugins"}},
      {"channels managed: the portable toolchain covers Git",
       {{"channels", {"telegram"}}, {"toolchainMode", " MANAGED "}},
       {"essentials.node", "channels.plugins"}},
      {"channels managed, portable toolchain true",
       {{"channels", {"telegram"}}, {"toolchainMode", "managed"}, {"portableToolchain", true}},
       {"essentials.node", "channels.plugins"}},
      {"channels managed without the portable toolchain",
       {{"channels", {"telegram"}}, {"toolchainMode", "managed"}, {"portableToolchain", false}},
       {"essentials.node", "essentials.git", "channels.plugins"}},
      {"cloudflare",
       {{"tunnel", "cloudflare"}},
       {"tunnels.cloudflare.binary", "tunnels.cloudflare.token", "tunnels.cloudflare.hostname"}},
      {"localtunnel with the system toolchain", {{"tunnel", "localtunnel"}}, {"essentials.node"}},
      {"managed localtunnel",
       {{"tunnel", "localtunnel"}, {"toolchainMode", "managed"}},
       {"essentials.node", "tunnels.localtunnel.package"}},
      {"a capitalised tunnel name is another tunnel", {{"tunnel", "Cloudflare"}}, {}},
  };
  ProbeProcess probe(std::nullopt, {}, platform("macos"));
  int id = 0;
  for (const auto& c : cases) {
    const Json got = probe.call(++id, "dadudari_plan", Json{{"choices", c.choices}});
    ASSERT_TRUE(got["ok"].get<bool>()) << c.what << ": " << got.dump();
    EXPECT_EQ(got["value"]["platform"], "macos") << c.what;
    EXPECT_EQ(ids(got["value"]["itemIds"]), c.item_ids) << c.what;
    // Both lists are compared, so the ids and the detailed items cannot drift apart in content or
    // order.
    EXPECT_EQ(ids(got["value"]["items"]), c.item_ids) << c.what;
  }
  // On Windows Git stays before the channel plug-ins, managed or not.
  ProbeProcess windows(std::nullopt, {}, platform("windows"));
  const Json managed =
      windows.call(1, "dadudari_plan", Json{{"choices", {{"channels", {"telegram"}}, {"toolchainMode", "managed"}}}});
  EXPECT_EQ(ids(managed["value"]["itemIds"]),
            (std::vector<std::string>{"essentials.node", "essentials.git", "channels.plugins"}));
  EXPECT_EQ(probe.finish(), 0);
  EXPECT_EQ(windows.finish(), 0);
}

TEST_F(InstallerCommands, UnreadableChoicesGetTheShellsTexts) {
  struct Case {
    const char* what;
    Json args;
    std::string error;
  };
  const std::string prefix = "invalid args `choices` for command `dadudari_plan`: ";
  // An array of seven values is the longest that fits, so the eighth gives the length error. A key
  // that is present with null is refused, although the same key may be left out altogether, as the
  // empty choices in the other tests show. A missing "choices" has a text of its own without the
  // common prefix.
  const std::vector<Case> cases{
      {"eight elements",
       {{"choices", Json::array({Json::array(), "none", Json::array(), "global", "system", nullptr, false, 1})}},
       prefix + "invalid length 8, expected fewer elements in array"},
      {"tunnel null", {{"choices", {{"tunnel", nullptr}}}}, prefix + "invalid type: null, expected a string"},
      {"shellPath null", {{"choices", {{"shellPath", nullptr}}}}, prefix + "invalid type: null, expected a boolean"},
      {"absent", Json::object(), "command dadudari_plan missing required key choices"},
      {"a string", {{"choices", "codex"}}, "invalid args `choices` for command `dadudari_plan`: expected a map"},
  };
  ProbeProcess probe(std::nullopt, {}, platform("macos"));
  int id = 0;
  for (const auto& c : cases) {
    const Json got = probe.call(++id, "dadudari_plan", c.args);
    EXPECT_FALSE(got["ok"].get<bool>()) << c.what;
    // On failure the answer's "value" holds the error text itself, where a success holds the plan.
    EXPECT_EQ(got["value"], c.error) << c.what;
  }
  EXPECT_EQ(probe.finish(), 0);
}

// The text ends inside the [dadudari] table. Items appended to it must therefore open a table of
// their own, and a root key has to be put in front of it.
constexpr const char* kHeader = R"([dadudari]
id = "test"
name = "Test"
schema = 1
version = "1"
)";

TEST_F(InstallerCommands, ManifestFilesAreReadStrictly) {
  struct Case {
    const char* what;
    std::string items;
    std::string error;           // empty: the plan succeeds
    bool before_header = false;  // root keys, which must come before the first table
  };
  // One text stands for every manifest that cannot be read, whatever the reason. The loop below
  // also uses it to tell reading failures from planning failures.
  const std::string unreadable = "parsing dadudari/settings.toml";
  // The first two manifests are well formed and fail when their dependencies are ordered; the next
  // three have a missing or mistyped field. In the last case "platform" is an unknown key and is
  // ignored, so the item is planned on Linux although it names macOS.
  const std::vector<Case> cases{
      {"a missing dependency",
       "[[items]]\nid = \"a\"\nlabel = \"A\"\ninclude_if = [\"always\"]\ndepends_on = [\"b\"]\n",
       "dadudari item 'a' depends on missing 'b'"},
      {"an item that depends on itself",
       "[[items]]\nid = \"a\"\nlabel = \"A\"\ninclude_if = [\"always\"]\ndepends_on = [\"a\"]\n",
       "cycle in dadudari item dependencies at 'a'"},
      {"no label", "[[items]]\nid = \"a\"\n", unreadable},
      {"detect as text", "[[items]]\nid = \"a\"\nlabel = \"A\"\ndetect = \"scripts/macos/x.sh\"\n", unreadable},
      {"managed as text", "[[items]]\nid = \"a\"\nlabel = \"A\"\nmanaged = \"true\"\n", unreadable},
      {"an item and its detect script by position",
       "items = [[\"a\", \"A\", \"\", \"\", \"d\", [\"linux\"], [\"always\"], [], \"warning\", false, \"dep\", "
       "\"script\", \"1.0\", \"prog\", \"--version\", \"pkg\", \"key\", false, [\"m.sh\", \"w.ps1\"]]]\n"
       "colour = 3\n",
       "", true},
      {"unknown keys and a singular platform",
       "colour = 3\n[runner]\nspeed = \"fast\"\n[[items]]\nid = \"a\"\nlabel = \"A\"\nplatform = [\"macos\"]\n"
       "include_if = [\"always\"]\nshape = [1, 2]\n",
       ""},
  };
  // The command bodies themselves, given each manifest text as the probe gives its file.
  const auto plan_body = dadudari::loop_command("dadudari_plan");
  const auto manifest_body = dadudari::loop_command("dadudari_manifest");
  // Stops the test if either name gives no command, since both are called in the loop below.
  ASSERT_TRUE(plan_body && manifest_body);
  const Json args{{"choices", Json::object()}};
  for (const auto& c : cases) {
    // For the case with root keys the items go before the header; after it, "items = ..." would
    // become a key of the [dadudari] table.
    const dadudari::CommandContext context{"linux", c.before_header ? c.items + kHeader : kHeader + c.items};
    const auto plan = plan_body(context, args);
    const auto summary = manifest_body(context, Json::object());
    if (c.error.empty()) {
      ASSERT_TRUE(plan.ok) << c.what << ": " << plan.value.dump();
      EXPECT_EQ(ids(plan.value["itemIds"]), std::vector<std::string>{"a"}) << c.what;
      EXPECT_TRUE(summary.ok) << c.what;
    } else {
      EXPECT_FALSE(plan.ok) << c.what;
      EXPECT_EQ(plan.value, c.error) << c.what;
      // The summary does not order dependencies, so it fails for the unreadable manifests and
      // succeeds for the missing dependency and the cycle, whose plans fail.
      EXPECT_EQ(summary.ok, c.error != unreadable) << c.what;
    }
  }
  std::string negative = kHeader;
  // The 10 is the length of "schema = 1", which occurs once in the header. If the header's schema
  // line changes, this search has to follow.
  negative.replace(negative.find("schema = 1"), 10, "schema = -1");
  EXPECT_EQ(manifest_body(dadudari::CommandContext{"linux", negative}, Json::object()).value, unreadable);

  // The probe reads its --manifest file into the same bodies.
  ProbeProcess probe(std::nullopt, {}, manifest(std::string(kHeader) + cases[0].items));
  // Takes the case with the missing dependency by its position, so it has to stay first in the
  // list.
  EXPECT_EQ(probe.call(1, "dadudari_plan", args)["value"], cases[0].error);
  ProbeProcess unreadable_probe(std::nullopt, {}, manifest(negative));
  EXPECT_EQ(unreadable_probe.call(1, "dadudari_manifest")["value"], unreadable);
  EXPECT_EQ(probe.finish(), 0);
  EXPECT_EQ(unreadable_probe.finish(), 0);
}

TEST_F(InstallerCommands, ResourceFolderBesideTheProgram) {
  const auto base = home() / "app" / "bin";
  const auto first = base / "_up_" / "resources" / "dadudari";
  const auto second = base / ".." / "Resources" / "_up_" / "resources" / "dadudari";
  const auto third = base / "resources" / "dadudari";
  // The base folder must exist first, because the second candidate goes through its ".." and the
  // system cannot resolve that through a missing folder.
  std::filesystem::create_directories(base);
  // With no candidate on disk the first path is returned all the same. The folders are then
  // created from the lowest rank up: the third wins while it stands alone and loses once the
  // second exists.
  EXPECT_EQ(dadudari::dadudari_root_in(base), first);
  std::filesystem::create_directories(third);
  EXPECT_EQ(dadudari::dadudari_root_in(base), third);
  std::filesystem::create_directories(second);
  EXPECT_EQ(dadudari::dadudari_root_in(base), second);
  // The build puts the scripts beside its programs.
  const char* built = std::getenv("HM_TEST_BINARY_DIR");
  // Checked before use, because a null pointer cannot be turned into a path.
  ASSERT_NE(built, nullptr);
  const auto shipped = dadudari::dadudari_root_in(built);
  for (const char* script :
       {"scripts/macos/detect-node.sh", "scripts/macos/detect-program.sh", "scripts/macos/install-cloudflared.sh",
        "scripts/linux/detect-program.sh", "scripts/windows/detect-node.ps1", "scripts/windows/detect-program.ps1",
        "scripts/windows/install-cloudflared.ps1"})
    EXPECT_TRUE(std::filesystem::is_regular_file(shipped / script)) << shipped / script;
}

TEST(InstallerReport, BaseReportAndProgressEventJson) {
  const auto manifest = dadudari::load_manifest();
  // A reference into the manifest, which therefore has to live as long as the token is used.
  const auto& token = manifest.items.at(13);
  // Guards the position 13: if the manifest's order changes, the test stops here and not at a long
  // text comparison.
  ASSERT_EQ(token.id, "tunnels.cloudflare.token");
  // A base report is what is known before any check: status pending, no version, path or message,
  // and no actions. Latest version, manual command and manual address are absent from its text
  // rather than null.
  const auto report = dadudari::base_report(token);
  EXPECT_EQ(
      dadudari::report_json(report).dump(),
      R"({"id":"tunnels.cloudflare.token","label":"Cloudflare Tunnel Token","group":"remote","category":"config","status":"pending","severity":"needs_input","version":null,"path":null,"message":null,"actions":[],"secret":true,"settingsKey":"tunnel.cloudflare.tunnel_token"})");

  auto checked = report;
  // A value set to the empty string is still written, while the manual command, which was left
  // unset, gives no key. The two states must stay distinct.
  checked.found.latest_version = "";
  checked.found.manual_url = "https://example.invalid/steps";
  checked.status = dadudari::DadudariItemStatus::NeedsConfig;
  const Json written = dadudari::report_json(checked);
  EXPECT_EQ(written["status"], "needs_config");
  EXPECT_EQ(written["latestVersion"], "");
  EXPECT_FALSE(written.contains("manualCommand"));
  EXPECT_EQ(dadudari::reports_json({}).dump(), "[]");

  std::vector<std::pair<std::string, Json>> sent;
  // The sink holds a reference to `sent`, so the list has to outlive it.
  dadudari::EventSink sink = [&sent](std::string name, Json payload) { sent.emplace_back(name, payload); };
  dadudari::emit_progress(sink, std::nullopt, token, dadudari::DadudariItemStatus::Running);
  dadudari::emit_progress(sink, std::string("run-1"), token, dadudari::DadudariItemStatus::Ok, "done", report);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "dadudari-progress");
  EXPECT_EQ(
      sent[0].second.dump(),
      R"({"id":"tunnels.cloudflare.token","label":"Cloudflare Tunnel Token","status":"running","message":null,"report":null})");
  // With a run id the event begins with "runId". Without one, as in the first event, the key is
  // missing and not null, and this is how a window tells a scan's events from a run's.
  EXPECT_EQ(keys(sent[1].second), (std::vector<std::string>{"runId", "id", "label", "status", "message", "report"}));
  EXPECT_EQ(sent[1].second["report"], dadudari::report_json(report));
  // A window that cannot be reached changes nothing for the sender.
  dadudari::EventSink broken = [](std::string, Json) { throw std::runtime_error("window gone"); };
  // The sink throws on this call, and emit_progress must swallow the exception, so that a closed
  // window cannot end an install.
  EXPECT_NO_THROW(dadudari::emit_progress(broken, std::nullopt, token, dadudari::DadudariItemStatus::Running));
}

}  // namespace
