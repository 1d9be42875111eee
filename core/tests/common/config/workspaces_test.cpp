/*
 * Checks how workspace folders are compared, registered, reordered, made the default and removed,
 * with settings.json in a temporary home carrying the state from one call to the next. A typical
 * test writes a document through the fixture, calls a cfg function and reads the file back, parsed
 * where the result matters and byte for byte where a refusal must leave it alone. The comparison
 * tests come first because the others rest on their rule: two paths name one place when their
 * components match or when both resolve on disk to the same folder. Entries in the settings may
 * also carry blanks and a leading "~/", which plain path comparison does not expand.
 */
#include "common/config/workspaces.hpp"

#include "common/agent_state.hpp"
#include "common/config/store.hpp"
#include "common/error.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cfg = common::config;
using common::Json;
using hm_test::read_file;
using hm_test::write_file;
using Kind = cfg::RemoveWorkspaceError::Kind;

using hm_test::error_of;

// Works on settings.json below the fixture's data folder, the same file that the cfg functions
// read and write. Nothing is created up front, so a test must write the settings or make its
// folders before it relies on them.
class Workspaces : public hm_test::TempHomeTest {
 protected:
  fs::path settings() const { return data() / "settings.json"; }
  // The data folder may not exist yet, so it is made first. The text is indented by two spaces,
  // and tests that compare raw bytes read the file back afterwards instead of building that text
  // themselves.
  void write_settings(const Json& doc) {
    fs::create_directories(data());
    write_file(settings(), doc.dump(2));
  }
  Json stored() const { return Json::parse(read_file(settings())); }
  // Makes the folder with its missing parents and returns its full path, so a nested name such as
  // "many/d3" works and asking for an existing folder does no harm.
  fs::path dir(const std::string& name) const {
    fs::path p = home() / name;
    fs::create_directories(p);
    return p;
  }
};

// Each pair is put through direct comparison, keys, keys made with a shared resolver, and the set,
// and all four must agree. A difference would let a long list accept a duplicate that a short one
// refuses.
TEST_F(Workspaces, PathsCompareByComponentsThenOnDisk) {
  fs::path real = dir("real");
  fs::create_directory_symlink(real, home() / "link");
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The table holds text only; nothing is resolved until the loop runs. Note that
  // "/nowhere/a/../a" does not equal "/nowhere/a": ".." is not folded as text, since with links on
  // disk it can lead somewhere else.
  const Case cases[] = {
      // Component equality needs no disk: none of these exist.
      {"/nowhere/a/b", "/nowhere/a/b/", true},
      {"/nowhere/a//b", "/nowhere/./a/b", true},
      {"/nowhere/a/./b", "/nowhere/a/b", true},
      {"nowhere/a", "nowhere/a/", true},
      {"/nowhere/A", "/nowhere/a", false},
      {"/nowhere/a/../a", "/nowhere/a", false},  // unresolvable: compared by components
      {"~user/x", "~user/x", true},
      {"~/x", (home() / "x").string(), false},  // no "~" expansion here
      // On disk: links and ".." resolve.
      {(home() / "link").string(), real.string(), true},
      {(home() / "real/../real").string(), real.string(), true},
      {(home() / "REAL").string(), real.string(), false},
      {(home() / "link/sub").string(), (real / "sub").string(), true},
      {(home() / "link/sub/..").string(), real.string(), true},
      {(home() / "real/gone").string(), (real / "gone").string(), true},
      {(home() / "link/gone").string(), (real / "gone").string(), false},  // neither resolves
  };
  // Needed by the "link/sub" and "link/sub/.." cases, which are equal to their partners only if
  // "sub" can be resolved through the link. "gone" is left out on purpose of the same rule:
  // "link/gone" cannot resolve, so only its differing components count.
  dir("real/sub");
  // One resolver for every case, as a listing shares one across its paths.
  cfg::CanonicalPaths canonical;
  for (const Case& c : cases) {
    // Both orders are asked, since equality must not depend on which path comes first.
    EXPECT_EQ(cfg::workspace_paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(cfg::workspace_paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    // The keys a long list is checked with give the same answers.
    const auto key_a = cfg::WorkspacePathKey::of(c.a);
    const auto key_b = cfg::WorkspacePathKey::of(c.b);
    EXPECT_EQ(key_a.same_place(key_b), c.equal) << c.a << " vs " << c.b;
    for (const auto& [path, key] : {std::pair{c.a, key_a}, std::pair{c.b, key_b}}) {
      // The resolver lives across all cases, so what it has already looked up must not change a
      // later key. Both parts of the key are compared, because an equal final answer could hide a
      // difference in one of them.
      const auto through = cfg::WorkspacePathKey::of(path, canonical);
      EXPECT_EQ(through.lexical, key.lexical) << path;
      EXPECT_EQ(through.resolved, key.resolved) << path;
    }
    // A fresh set for each case keeps earlier paths from counting. For "link" and "real" it holds
    // the first, so contains gives true and the second insert gives false; for "/nowhere/A" and
    // "/nowhere/a" the second insert is accepted. Inserting the first key again is refused either
    // way.
    cfg::WorkspacePathSet set;
    EXPECT_TRUE(set.insert(key_a));
    EXPECT_EQ(set.contains(key_b), c.equal) << c.a << " holds " << c.b;
    EXPECT_EQ(set.insert(key_b), !c.equal);
    EXPECT_FALSE(set.insert(key_a));
  }
  // std::filesystem's own equality would call these different.
  EXPECT_NE(fs::path("/nowhere/a/b"), fs::path("/nowhere/a/b/"));
  // Text from the settings is trimmed and its "~/" expanded before comparing, unlike in the "~/x"
  // case above. "proj" does not exist here, so the match comes from components alone.
  EXPECT_TRUE(cfg::settings_path_matches("  ~/proj \t", home() / "proj"));
}

// A list's folders that hold many of its paths are read once; what that gives
// must be exactly what std::filesystem::canonical says of each path, for every
// kind of entry, in a folder read whole, one too big to read and one not read.
TEST_F(Workspaces, AListResolvesAsCanonicalDoesWhereItsFoldersAreRead) {
  const fs::path real = dir("real");
  // Creates `names` folders d0, d1 and so on, three links and a file, and returns names + 13
  // paths: 53 for "many" and 16 for "few". The extra paths cover a working link, a dangling one, a
  // plain file, a missing name and trailing "..", "." and "/". At least three folders are needed
  // for "d2/" to exist.
  const auto fill = [&](const std::string& folder, int names) {
    const fs::path at = dir(folder);
    std::vector<fs::path> paths;
    for (int i = 0; i < names; ++i) paths.push_back(dir(folder + "/d" + std::to_string(i)));
    fs::create_directory_symlink(real, at / "to-real");
    fs::create_directory_symlink(home() / "gone", at / "dangling");
    fs::create_directory_symlink(at / "d0", at / "to-sibling");
    write_file(at / "file", "x");
    for (const char* name : {"to-real", "dangling", "to-sibling", "file", "missing", "d0/..", "d1/.", "d2/"})
      paths.push_back(at / name);
    // The link resolves but "deeper" does not exist behind it, so the whole path must fail. The
    // spellings that follow are joined as strings because the "/" operator would take "//d0" as an
    // absolute path and drop the folder.
    paths.push_back(at / "to-real" / "deeper");
    // The folder spelled with runs of separators and an inner ".".
    for (const char* name : {"//d0", "///to-real", "/./d1", "//missing"}) paths.push_back(at.string() + name);
    return paths;
  };
  std::vector<fs::path> list;
  for (const auto& [folder, names] : {std::pair{"many", 40}, std::pair{"few", 3}}) {
    auto paths = fill(folder, names);
    list.insert(list.end(), paths.begin(), paths.end());
  }
  // Many entries, few of them listed: past what is worth reading.
  auto crowded = fill("crowded", 300);
  // The folder has 304 entries, of which only 20 paths are listed: d0 to d10 from the front, and
  // from the back the last nine, "missing" through "//missing". The direct link and file paths are
  // skipped, but "///to-real" still brings in a link.
  list.insert(list.end(), crowded.begin(), crowded.begin() + 11);
  list.insert(list.end(), crowded.end() - 9, crowded.end());
  list.push_back(home() / "nowhere" / "x");
  // Names in the root folder and relative paths.
  for (const char* path : {"/tmp", "//tmp", "/hm-nowhere", "/", "//", "rel/x", "rel", "."}) list.emplace_back(path);

  // The resolver is given the whole list before the first lookup, so it can see which folders hold
  // many of the paths. The second one is built from the same list as text and must reach the same
  // answers.
  cfg::CanonicalPaths canonical(list);
  std::vector<std::string> texts;
  for (const auto& path : list) texts.push_back(path.native());
  cfg::CanonicalPaths by_text(texts);
  for (const auto& path : list) {
    std::error_code error;
    // The overload with an error code reports a missing path instead of throwing, so failure
    // becomes nullopt on both sides. Relative paths depend on the working directory, which stays
    // the same for both calls.
    const fs::path expected = fs::canonical(path, error);
    const auto got = canonical.resolve(path);
    EXPECT_EQ(got, error ? std::nullopt : std::optional(expected)) << path;
    // The text form says the same, byte for byte.
    const auto text = by_text.resolve_text(path.native());
    EXPECT_EQ(text, error ? std::nullopt : std::optional(expected.native())) << path;
  }
}

// Covers the member being created when absent, then the same place offered under other spellings,
// then entries written by hand.
TEST_F(Workspaces, RegisteringAppendsOncePerPlace) {
  write_settings(Json::parse(R"({"theme":"dark"})"));
  fs::path proj = dir("proj");
  fs::create_directory_symlink(proj, home() / "proj-link");
  cfg::register_workspace_path(proj);
  // The exact text pins three things: "theme" stays ahead of the new member, the indent is two
  // spaces, and no newline ends the file.
  EXPECT_EQ(read_file(settings()),
            "{\n  \"theme\": \"dark\",\n  \"workspaces\": [\n    \"" + proj.string() + "\"\n  ]\n}");

  const std::string before = read_file(settings());
  // The trailing slash and the "./" match by components, while the link matches only because both
  // paths resolve to "proj". The whole file is compared, so even a change of layout would show.
  for (const fs::path& again : {fs::path(proj.string() + "/"), home() / "proj-link", fs::path(home() / "./proj")}) {
    cfg::register_workspace_path(again);
    EXPECT_EQ(read_file(settings()), before) << again;
  }
  // A hand-written "~/" entry with blanks around it names the same place.
  write_settings(Json::parse(R"({"workspaces":[1, " ~/proj/ "]})"));
  // The number 1 is no path; it must neither stop the search nor be dropped when a later call does
  // write the list.
  cfg::register_workspace_path(proj);
  EXPECT_EQ(stored()["workspaces"], Json::parse(R"([1, " ~/proj/ "])"));
  // A place that does not exist yet is compared by its components only.
  cfg::register_workspace_path(home() / "later");
  EXPECT_EQ(stored()["workspaces"].back(), (home() / "later").string());
}

// A long list is checked with its folders read once: what is added and what
// is refused must be what the entry-by-entry comparison gives.
TEST_F(Workspaces, RegisteringInALongListAppendsOncePerPlace) {
  // The list ends up with 44 entries: 40 folders, two links, one "~/" entry with blanks and a
  // number.
  Json list = Json::array();
  for (int i = 0; i < 40; ++i) list.push_back(dir("many/p" + std::to_string(i)).string());
  const fs::path outside = dir("outside");
  fs::create_directory_symlink(outside, home() / "many" / "to-outside");
  fs::create_directory_symlink(home() / "gone", home() / "many" / "dangling");
  list.push_back((home() / "many" / "to-outside").string());
  list.push_back((home() / "many" / "dangling").string());
  list.push_back(" ~/many/p40 ");
  list.push_back(7);
  dir("many/p40");
  dir("elsewhere");
  fs::create_directory_symlink(home() / "many" / "p3", home() / "link-to-p3");
  struct Case {
    fs::path path;
    bool added;
  };
  const Case cases[] = {
      {home() / "many" / "p7", false},
      {home().string() + "//many/./p8/", false},
      {home() / "link-to-p3", false},  // a link to an entry
      {outside, false},                // an entry's link names it
      {home() / "many" / "p40", false},
      {home() / "many" / "dangling", false},  // the same text: equal without resolving
      {home() / "gone", true},                // what a dangling entry names: neither resolves
      {home() / "many" / "missing", true},
      {home() / "elsewhere", true},
      {home() / "many", true},
  };
  // The settings are written anew for every case, so a path added by one case cannot make the next
  // look registered.
  for (const Case& c : cases) {
    write_settings(Json{{"workspaces", list}});
    cfg::register_workspace_path(c.path);
    Json expected = list;
    // An added path goes to the end with the text it was passed in, and the existing entries, the
    // number among them, keep their order and spelling.
    if (c.added) expected.push_back(c.path.string());
    EXPECT_EQ(stored()["workspaces"], expected) << c.path;
    // The path-by-path comparison agrees.
    bool named = false;
    for (const Json& item : list)
      if (item.is_string() && cfg::settings_path_matches(item.get<std::string>(), c.path)) named = true;
    // Recomputes the answer one entry at a time, skipping the number, so that the table, the list
    // check and the single comparison must all agree.
    EXPECT_EQ(named, !c.added) << c.path;
  }
}

// Stored as U+FFFD, such a path would name another place, be registered
// again at every call and never match a removal.
TEST_F(Workspaces, PathThatIsNotUtf8IsRefused) {
  write_settings(Json::parse(R"({"workspaces":[]})"));
  const std::string before = read_file(settings());
  // The byte 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it, so the name is a
  // valid file name on Linux but not valid text for JSON.
  const fs::path path = home() / "caf\xe9";
  const std::vector<std::function<void()>> calls = {
      [&] { cfg::register_workspace_path(path); },
      [&] { cfg::set_default_workspace_path(path); },
      [&] { common::agent_state::write_registered_agent_workspace("codex", path); },
  };
  // All three ways of storing a path must give the same message and fail before anything is
  // written.
  for (const auto& call : calls) {
    EXPECT_EQ(error_of(call), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read_file(settings()), before);
  }
}

TEST_F(Workspaces, NonArrayWorkspacesIsRefusedWithoutAByteChanged) {
  // A null member counts as a wrong type, not as an absent one; only an absent "workspaces" is
  // created on registering. The text is written raw, since dumping it would change the layout that
  // is compared afterwards.
  for (const char* text : {R"({"workspaces":"~/a"})", R"({"workspaces":null})", R"({"workspaces":{}})"}) {
    fs::create_directories(data());
    write_file(settings(), text);
    EXPECT_EQ(error_of([&] { cfg::register_workspace_path(home()); }), "settings.json workspaces must be an array");
    EXPECT_EQ(read_file(settings()), text);
  }
  // This call takes the document itself, so the check of the root is reached without a settings
  // file.
  Json array_root = Json::array();
  EXPECT_EQ(error_of([&] { cfg::add_workspace_to_settings(array_root, home()); }),
            "settings.json root must be a JSON object");
}

// The requested order leads, and registered entries it does not name follow in their old order.
TEST_F(Workspaces, ReorderPlacesRegisteredEntriesAndDropsTheRest) {
  fs::path a = dir("a"), b = dir("b"), c = dir("c"), def = dir("def");
  write_settings({{"workspaces", {a.string(), 7, "~/b", c.string(), (a.string() + "/"), def.string()}},
                  {"default_workspace", def.string()},
                  {"theme", "dark"}});
  const fs::path order[] = {home() / "unregistered", def, c.string() + "/", cfg::builtin_workspaces_dir()};
  cfg::reorder_workspace_paths(order);
  Json doc = stored();
  // "c" moves to the front and keeps its stored text without the requested slash; "a" and "b"
  // follow, with "~/b" written out in full. The number, the second spelling of "a" and the default
  // are dropped, and the unregistered and built-in folders in the request are not added.
  EXPECT_EQ(doc["workspaces"], Json::array({c.string(), a.string(), b.string()}));
  EXPECT_EQ(doc.begin().key(), "workspaces") << "the member keeps its place";
}

TEST_F(Workspaces, SettingTheDefaultTakesItOutOfTheList) {
  fs::path a = dir("a"), b = dir("b"), old_default = dir("old");
  write_settings({{"default_workspace", old_default.string()}, {"workspaces", {a.string(), "~/b/", 3}}});
  // "b" is removed from the list through its "~/b/" spelling. The number 3 survives here, unlike
  // in a reorder, and the former default is not put into the list.
  cfg::set_default_workspace_path(b);
  Json doc = stored();
  EXPECT_EQ(doc["default_workspace"], b.string());
  EXPECT_EQ(doc["workspaces"], Json::array({a.string(), 3}));

  write_settings(Json::object());
  cfg::set_default_workspace_path(a);
  // With no list to clean, none is created: the default is the only member written.
  EXPECT_EQ(stored(), Json::parse("{\"default_workspace\":\"" + a.string() + "\"}"));
}

TEST_F(Workspaces, RemovalRefusesTheDefaultTheBuiltInAndStrangers) {
  fs::path a = dir("a"), def = dir("def");
  const fs::path builtin = cfg::builtin_workspaces_dir();
  // The default and the built-in folder are also listed here, which shows that their protection
  // comes before the lookup: being registered does not make them removable.
  write_settings({{"default_workspace", def.string()}, {"workspaces", {def.string(), a.string(), builtin.string()}}});
  const std::string before = read_file(settings());
  struct Case {
    fs::path path;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {def.string() + "/", Kind::DefaultWorkspace, "cannot remove the default workspace"},
      {builtin, Kind::BuiltInWorkspace, "cannot remove the built-in workspace"},
      {home() / "elsewhere", Kind::NotRegistered, "workspace is not registered"},
  };
  for (const Case& c : cases) {
    // A plain try block is used because both the kind and the text are checked; a call that
    // returns normally is recorded as a failure, and the file is compared in either case.
    try {
      cfg::remove_registered_workspace(c.path);
      ADD_FAILURE() << c.path;
    } catch (const cfg::RemoveWorkspaceError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(read_file(settings()), before);
  }
}

TEST_F(Workspaces, RemovalClearsLauncherReferencesWithSwapRemoval) {
  fs::path a = dir("a"), b = dir("b"), def = dir("def");
  fs::create_directory_symlink(a, home() / "a-link");
  // Refers to "a" by four spellings, namely the plain path, a trailing slash, a link and "~/" with
  // blanks, so every reference must be matched by place and not by text.
  write_settings({
      {"workspaces", {a.string(), b.string(), "~/a-link"}},
      {"default_workspace", def.string()},
      {"launcher",
       {{"agents",
         {{"claude", {{"workspace", a.string() + "/"}}},
          {"codex", {{"workspace", (home() / "a-link").string()}, {"profile_id", "p"}}},
          {"gemini", {{"workspace", b.string()}}}}},
        {"workspace", " ~/a "},
        {"terminal", {{"kind", "kitty"}}}}},
      {"theme", "dark"},
  });
  cfg::remove_registered_workspace(a);
  Json doc = stored();
  // One removal takes out both "a" and "~/a-link", since both resolve to the same folder.
  EXPECT_EQ(doc["workspaces"], Json::array({b.string()}));
  Json launcher = doc["launcher"];
  EXPECT_EQ(launcher["workspace"], def.string()) << "the legacy member points at the default";
  // Claude's entry held only that workspace and is gone; codex keeps its profile.
  EXPECT_EQ(launcher["agents"],
            Json::parse(R"({"codex":{"profile_id":"p"},"gemini":{"workspace":")" + b.string() + R"("}})"));
  // The rewritten launcher members: "agents" kept its place.
  std::vector<std::string> keys;
  // Member names are gathered by iterating, because here the order of the members is part of what
  // is checked.
  for (auto it = launcher.begin(); it != launcher.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "workspace", "terminal"}));

  cfg::remove_registered_workspace(b);
  EXPECT_EQ(stored()["launcher"]["agents"], Json::parse(R"({"codex":{"profile_id":"p"}})"));

  // An "agents" member left empty goes; the last member takes its place.
  write_settings({{"workspaces", {a.string()}},
                  {"launcher",
                   {{"agents", {{"claude", {{"workspace", a.string()}}}}},
                    {"terminal", "kitty"},
                    {"compatibility_bridge", true}}}});
  // Claude's entry goes, which empties "agents", so that goes too. Swap removal turns agents,
  // terminal, compatibility_bridge into compatibility_bridge, terminal; shifting the rest up would
  // have left terminal first. No "workspace" member appears, as there was none to redirect.
  cfg::remove_registered_workspace(a);
  launcher = stored()["launcher"];
  keys.clear();
  for (auto it = launcher.begin(); it != launcher.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"compatibility_bridge", "terminal"}));
}

// The broken codex entry has nothing to do with "a", yet it stops the whole removal: the launcher
// part must be readable before the list is changed, or the two could end up disagreeing.
TEST_F(Workspaces, RemovalWithUnreadableLauncherPreferencesChangesNothing) {
  fs::path a = dir("a");
  write_settings(
      {{"workspaces", {a.string()}}, {"launcher", {{"agents", {{"codex", {{"executable", {{"version", "1"}}}}}}}}}});
  const std::string before = read_file(settings());
  try {
    cfg::remove_registered_workspace(a);
    ADD_FAILURE();
  } catch (const cfg::RemoveWorkspaceError& e) {
    EXPECT_EQ(e.kind(), Kind::Settings);
    // Only the part that names the faulty member is searched for, so any text around it is left
    // open.
    EXPECT_NE(std::string(e.what()).find("launcher.agents.codex.executable: missing field `path`"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(read_file(settings()), before);
}

}  // namespace
