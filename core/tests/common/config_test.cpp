/*
 * Checks where the data directory lies, when an answer about it may be kept, and how the directory
 * is laid out with private modes. The inputs are mostly three environment variables, which
 * ScopedEnv sets or unsets for one block before the functions are called. The later tests look at
 * the disk: first what init_data_dir creates or leaves alone, then who may own a folder below the
 * shared /tmp fallback. The ownership test that needs a second user runs a driver program in its
 * own process, and is skipped without root.
 */
#include "common/config.hpp"
#include "common/config/init.hpp"

#include "support/accounts.hpp"
#include "support/error_text.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using common::config::data_dir;
using common::config::data_dir_follows_environment;
using hm_test::entries;
using hm_test::mode_of;
using hm_test::ScopedEnv;

// Supplies the temporary home() and data() that the tests build on; settings_path() must point
// into this data() when a test sets no variables of its own.
class ConfigTest : public hm_test::TempHomeTest {};

// The result is copied into a string, as getpwuid hands out storage that a later lookup may
// overwrite. An account without an entry gives an empty string.
std::string passwd_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_dir : "";
}

TEST_F(ConfigTest, DataDirectoryFromEnvironment) {
  // Kept in a named string because the table stores h.c_str(); a temporary would leave those
  // pointers dangling.
  const std::string h = home().string();
  struct Case {
    const char* data;  // nullptr: unset
    const char* home;
    const char* userprofile;
    std::string expected;
  };
  // Blanks are trimmed, including the Unicode ones U+3000 and U+00A0. A value that is then empty,
  // or is not UTF-8, counts as unset and gives the folder below the home. A relative path stays
  // relative, and "~other/x" is taken literally since only "~" and "~/" stand for the home.
  const Case cases[] = {
      {"  ~/data \t", h.c_str(), nullptr, h + "/data"},
      {"\u3000~/data\u00a0", h.c_str(), nullptr, h + "/data"},
      {"   ", h.c_str(), nullptr, h + "/.hollowmere"},
      {"", h.c_str(), nullptr, h + "/.hollowmere"},
      {nullptr, h.c_str(), nullptr, h + "/.hollowmere"},
      {"\xff/x", h.c_str(), nullptr, h + "/.hollowmere"},
      {"rel/dir", h.c_str(), nullptr, "rel/dir"},
      {"/abs/dir", h.c_str(), nullptr, "/abs/dir"},
      {"~", h.c_str(), nullptr, h},
      {"~other/x", h.c_str(), nullptr, "~other/x"},
      // An empty HOME is no home: USERPROFILE, then the password database.
      {nullptr, "", "/profile", "/profile/.hollowmere"},
      {nullptr, "\xff", "/profile", "/profile/.hollowmere"},
      {nullptr, nullptr, "/profile", "/profile/.hollowmere"},
      {nullptr, "", "", passwd_home() + "/.hollowmere"},
      {nullptr, nullptr, nullptr, passwd_home() + "/.hollowmere"},
      {"~/d", nullptr, "/profile", "/profile/d"},
  };
  for (const auto& c : cases) {
    // The three variables are set together for every row, so no row depends on the environment the
    // tests were started in. A null pointer unsets the variable, which differs from setting it to
    // an empty string.
    ScopedEnv d("HOLLOWMERE_DATA_DIR", c.data);
    ScopedEnv hm("HOME", c.home);
    ScopedEnv up("USERPROFILE", c.userprofile);
    EXPECT_EQ(data_dir(), fs::path(c.expected))
        << "data=" << (c.data ? c.data : "<unset>") << " home=" << (c.home ? c.home : "<unset>");
  }
}

// Answers kept while the variables stay the same rest on this: wherever the
// password database or the shared fallback's folder decides, it must say no.
TEST_F(ConfigTest, DataDirectoryFollowsTheEnvironmentOnlyWithoutThePasswordDatabase) {
  struct Case {
    const char* data;  // nullptr: unset
    const char* home;
    const char* userprofile;
    bool follows;
  };
  // An absolute or relative path, or "~other/x", needs no home, so it follows the environment even
  // with HOME and USERPROFILE unset. "~", "~/d" and an ignored value do need one: "~/d" gives true
  // with USERPROFILE at "/profile" and false with neither variable set.
  const Case cases[] = {
      {"/abs/dir", nullptr, nullptr, true}, {" rel/dir ", "", nullptr, true},
      {"~other/x", nullptr, nullptr, true}, {nullptr, "/h", nullptr, true},
      {"~/d", nullptr, "/profile", true},   {"~", "/h", nullptr, true},
      {"~/d", nullptr, nullptr, false},     {"~", "", "", false},
      {"   ", nullptr, nullptr, false},     {"\xff/x", nullptr, nullptr, false},
      {nullptr, "\xff", nullptr, false},    {nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    ScopedEnv d("HOLLOWMERE_DATA_DIR", c.data);
    ScopedEnv hm("HOME", c.home);
    ScopedEnv up("USERPROFILE", c.userprofile);
    EXPECT_EQ(data_dir_follows_environment(), c.follows)
        << "data=" << (c.data ? c.data : "<unset>") << " home=" << (c.home ? c.home : "<unset>");
  }
}

// A path kept from data_dir() is used again only while it would be made the
// same: every change of a variable it reads, a set one unset or an unset one
// set too, and every place the password database decides, make it again.
TEST_F(ConfigTest, DataDirectoryVariablesHoldOnlyWhileTheyAreUnchangedAndAlone) {
  struct Case {
    const char* data;  // nullptr: unset
    const char* home;
    const char* userprofile;
    const char* changed;  // the variable set afterwards, or nullptr for none
    const char* to;       // its new value, nullptr to unset it
    bool holds;
  };
  // Setting HOME to "/h" again still holds, as values are compared and not the act of setting
  // them. A new USERPROFILE does not hold even where "/abs/dir" would give the same path: any
  // difference in the three is enough. The last two rows fail without any change, since there the
  // password database decides.
  const Case cases[] = {
      {"/abs/dir", "/h", nullptr, nullptr, nullptr, true},
      {nullptr, "/h", nullptr, nullptr, nullptr, true},
      {nullptr, "/h", nullptr, "HOME", "/h", true},
      {nullptr, "/h", nullptr, "HOME", "/other", false},
      {nullptr, "/h", nullptr, "HOME", nullptr, false},
      {nullptr, "/h", nullptr, "HOLLOWMERE_DATA_DIR", "/abs/dir", false},
      {"/abs/dir", "/h", nullptr, "HOLLOWMERE_DATA_DIR", nullptr, false},
      {"/abs/dir", "/h", nullptr, "USERPROFILE", "/profile", false},
      {"/abs/dir", nullptr, nullptr, "HOME", "/h", false},
      {"~/d", nullptr, nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    ScopedEnv d("HOLLOWMERE_DATA_DIR", c.data);
    ScopedEnv hm("HOME", c.home);
    ScopedEnv up("USERPROFILE", c.userprofile);
    // The snapshot has to be taken after the three variables are set and before the change, or
    // there would be no difference to notice.
    const auto taken = common::config::DataDirVariables::now();
    // The optional puts off the change until after the snapshot, and leaves it out where the row
    // names no variable. Declared last, it is destroyed first, before the ScopedEnv objects that
    // set the same variables.
    std::optional<ScopedEnv> change;
    if (c.changed) change.emplace(c.changed, c.to);
    EXPECT_EQ(taken.still_hold(), c.holds)
        << "data=" << (c.data ? c.data : "<unset>") << " changed=" << (c.changed ? c.changed : "<none>");
  }
}

TEST(ConfigHome, ResolutionOrderAndTmpFallback) {
  using common::config::detail::resolve_home;
  // The arguments stand in order of preference, and the first one that is neither missing nor
  // empty wins.
  auto h = resolve_home("/h", "/u", "/p");
  EXPECT_EQ(h.dir, "/h");
  EXPECT_FALSE(h.shared_fallback);
  EXPECT_EQ(resolve_home("", "/u", "/p").dir, "/u");
  EXPECT_EQ(resolve_home(nullptr, "", "/p").dir, "/p");
  // Missing and empty values must both end at /tmp with the flag set. The flag matters because
  // /tmp is open to all users, so a folder there needs the ownership check tested further down.
  for (auto none : {resolve_home(nullptr, nullptr, std::nullopt), resolve_home("", "", std::string())}) {
    EXPECT_EQ(none.dir, "/tmp");
    EXPECT_TRUE(none.shared_fallback);
  }
}

// Only a leading "~", alone or before a slash, is expanded; one in the middle of a path is an
// ordinary name. The lock's suffix is added to the full file name and does not replace ".json".
TEST_F(ConfigTest, PathHelpers) {
  using common::config::expand_home;
  EXPECT_EQ(expand_home("~"), home());
  EXPECT_EQ(expand_home("~/a/b"), home() / "a/b");
  EXPECT_EQ(expand_home("~x/a"), fs::path("~x/a"));
  EXPECT_EQ(expand_home("a/~/b"), fs::path("a/~/b"));
  EXPECT_EQ(expand_home("rel"), fs::path("rel"));
  EXPECT_EQ(common::config::settings_lock_path("/d/settings.json"), fs::path("/d/settings.json.lock"));
  EXPECT_EQ(common::config::settings_path(), data() / "settings.json");
  EXPECT_EQ(common::config::state_file("workspaces.jsonl"), data() / "state" / "workspaces.jsonl");
  EXPECT_EQ(common::config::builtin_workspaces_dir(), data() / "workspaces");
}

TEST_F(ConfigTest, InitLaysOutThePrivateSkeletonOnceAndOnlyOnce) {
  ScopedEnv d("HOLLOWMERE_DATA_DIR", (home() / "deep/er/data").c_str());
  // None of the three levels exists beforehand, so the call has to create the parents too, and the
  // mode check below includes them.
  fs::path dir = home() / "deep/er/data";
  common::config::init_data_dir();

  std::string settings = hm_test::read_file(dir / "settings.json");
  EXPECT_EQ(settings, "{\n  \"workspaces\": []\n}");
  // The size guards against a trailing newline: 2 bytes for the first line, 19 for the second and
  // 1 for the closing brace make 22.
  EXPECT_EQ(settings.size(), 22u);
  EXPECT_TRUE(fs::is_directory(dir / "workspaces"));
  EXPECT_TRUE(fs::is_empty(dir / "workspaces"));
  EXPECT_TRUE(fs::is_directory(dir / "state"));
  EXPECT_TRUE(fs::is_empty(dir / "state"));
  // The whole listing is compared, so a leftover temporary file would fail the test, while the
  // lock file is expected to stay.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"settings.json", "settings.json.lock", "workspaces", "state"}));
  for (auto p : {home() / "deep", home() / "deep/er", dir, dir / "workspaces", dir / "state"}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "settings.json.lock"), 0600u);

  // A second run that wrote the same text again would pass a comparison of contents. Replacing the
  // file would give it a new inode and writing in place a new modification time, so both are
  // recorded.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &before), 0);
  common::config::init_data_dir();
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(hm_test::read_file(dir / "settings.json"), settings);
  EXPECT_EQ(entries(dir), (std::set<std::string>{"settings.json", "settings.json.lock", "workspaces", "state"}));
}

// The text is not valid JSON, so a call that parsed it would fail or replace it. Missing
// subfolders are still added around it.
TEST_F(ConfigTest, ExistingSettingsAreNeverReadOrRewritten) {
  fs::create_directories(data());
  ::chmod(data().c_str(), 0755);
  hm_test::write_file(data() / "settings.json", "not json {");
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat((data() / "settings.json").c_str(), &before), 0);
  common::config::init_data_dir();
  ASSERT_EQ(::stat((data() / "settings.json").c_str(), &after), 0);
  EXPECT_EQ(hm_test::read_file(data() / "settings.json"), "not json {");
  EXPECT_EQ(before.st_ino, after.st_ino);
  // No lock file shows that the settings step ends before locking once the file is there.
  EXPECT_FALSE(fs::exists(data() / "settings.json.lock"));
  EXPECT_TRUE(fs::is_directory(data() / "workspaces"));
  EXPECT_TRUE(fs::is_directory(data() / "state"));
  EXPECT_EQ(mode_of(data()), 0755u);  // an existing folder keeps its bits
}

TEST_F(ConfigTest, DataDirectoryNamingAFileCreatesNothing) {
  hm_test::write_file(data(), "a file");
  // Tries the file itself as the data directory and then a path that would need the file as a
  // parent. Neither may throw, and the listing of the home proves that nothing was created beside
  // it.
  for (fs::path dir : {data(), data() / "below"}) {
    ScopedEnv d("HOLLOWMERE_DATA_DIR", dir.c_str());
    EXPECT_NO_THROW(common::config::init_data_dir());
    EXPECT_TRUE(fs::is_regular_file(data()));
    EXPECT_EQ(hm_test::read_file(data()), "a file");
    EXPECT_EQ(entries(home()), (std::set<std::string>{"data"}));
  }
}

// A claimed folder must lie strictly below the shared one, and no step on the way to it may be a
// link, a file or another user's folder.
TEST_F(ConfigTest, SharedFallbackFolderMustBeMadeAndOwnedByThisUser) {
  using common::config::detail::claim_shared_dir;
  const fs::path shared = home() / "shared";
  fs::create_directory(shared);

  // Missing folders are made, private; an own folder is taken as it is.
  claim_shared_dir(shared, shared / ".hollowmere");
  claim_shared_dir(shared, shared / "a/b");
  for (auto p : {shared / ".hollowmere", shared / "a", shared / "a/b"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_NO_THROW(claim_shared_dir(shared, shared / ".hollowmere"));

  // The link's target belongs to this very user, so the refusal of "planted" rests on its being a
  // link and not on who owns it.
  fs::create_directories(home() / "elsewhere");
  fs::create_directory_symlink(home() / "elsewhere", shared / "planted");
  hm_test::write_file(shared / "file", "");
  const std::string quoted_shared = "\"" + shared.string();
  struct Case {
    fs::path dir;
    std::string error;
  };
  // The message names the requested folder first and, where the fault lies higher up, also the
  // step that failed: "planted/below" is refused because of "planted". The shared folder itself
  // and a path outside it get a different reason.
  const Case refused[] = {
      {shared / "planted", "refusing data dir " + quoted_shared + "/planted\": not a directory owned by this user"},
      {shared / "planted/below", "refusing data dir " + quoted_shared + "/planted/below\": " + quoted_shared +
                                     "/planted\" is not a directory owned by this user"},
      {shared / "file", "refusing data dir " + quoted_shared + "/file\": not a directory owned by this user"},
      {shared, "refusing data dir " + quoted_shared + "\": not a folder of its own below " + quoted_shared + "\""},
      {home() / "outside", "refusing data dir \"" + (home() / "outside").string() +
                               "\": not a folder of its own below " + quoted_shared + "\""},
  };
  for (const Case& c : refused) EXPECT_EQ(hm_test::error_of([&] { claim_shared_dir(shared, c.dir); }), c.error);
  // Refusing must come before creating: "below" must not appear behind the link, nor "outside" in
  // the home.
  EXPECT_TRUE(fs::is_empty(home() / "elsewhere"));
  EXPECT_FALSE(fs::exists(home() / "outside"));

  // Everything above has already run at this point; without root only the case of a foreign owner
  // is left out.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  fs::path foreign = shared / "foreign";
  fs::create_directory(foreign);
  // The id only has to differ from the caller's. The folder is a real directory in the right
  // place, so its owner is the one thing left to refuse it for.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(hm_test::error_of([&] { claim_shared_dir(shared, foreign); }),
            "refusing data dir " + quoted_shared + "/foreign\": not a directory owned by this user");
  EXPECT_TRUE(fs::is_empty(foreign));
}

// The driver as a user without HOME or password entry, with `standin` as its /tmp.
std::vector<std::string> foreign_user_run(const fs::path& standin, uid_t uid) {
  // Returns the driver's output line by line. Exit code 77 gives an empty list, which the caller
  // takes as a reason to skip. Other failures are recorded with EXPECT, since ASSERT cannot be
  // used in a function that returns a value.
  hm_test::RunResult run =
      hm_test::run({hm_test::driver_path("foreign_data_dir").string(), standin.string(), std::to_string(uid)});
  if (run.exit_code == 77) return {};
  EXPECT_EQ(run.exit_code, 0) << run.out;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ConfigTest, UserWithoutHomeNeverUsesAnotherUsersFallbackFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user and a mount namespace need root";
  const uid_t uid = hm_test::unused_uid();
  // With uid 0 the driver's user would own the folder that root creates below, and the refusal
  // could not be tested.
  ASSERT_NE(uid, 0u);
  const fs::path standin = home() / "tmp";
  // The mode is set by a separate chmod because the umask cuts down the mode given on creation.
  // 01777 matches the usual /tmp: everyone may create entries, but the sticky bit keeps users from
  // removing or renaming those of others.
  fs::create_directory(standin);
  ::chmod(standin.c_str(), 01777);

  // Another user (here root) made the folder first, open to everyone, with
  // settings that would steer this user's programs.
  const fs::path planted = standin / ".hollowmere";
  fs::create_directory(planted);
  ::chmod(planted.c_str(), 0777);
  // The agent name serves as a marker: if this file were read, the view would show "planted"
  // instead of "claude".
  const std::string settings = R"({"default_agent":"planted","workspaces":[]})";
  hm_test::write_file(planted / "settings.json", settings);
  ::chmod((planted / "settings.json").c_str(), 0666);

  std::vector<std::string> lines = foreign_user_run(standin, uid);
  if (lines.empty()) GTEST_SKIP() << "no private mount namespace here";
  // The path reads /tmp and not the test's own folder, because the driver sees `standin` mounted
  // there.
  const std::string refusal = "error: refusing data dir \"/tmp/.hollowmere\": not a directory owned by this user";
  // Calls that need the folder report the refusal, whereas the view falls back to its default
  // agent and the profile list is empty. Neither of those two may take anything from the planted
  // folder.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "data_dir " + refusal,
                       "view default_agent=claude",
                       "read " + refusal,
                       "update " + refusal,
                       "patch " + refusal,
                       "save_profile " + refusal,
                       "profiles 0",
                       "migration " + refusal,
                   }));
  // The folder's mode is 0777, so the system would have allowed the writes; only the ownership
  // check can have prevented them.
  EXPECT_EQ(entries(planted), (std::set<std::string>{"settings.json"})) << "nothing written, no profile, no log";
  EXPECT_EQ(hm_test::read_file(planted / "settings.json"), settings);

  // Without a stranger's folder the same user makes its own and uses it.
  fs::remove_all(planted);
  // No skip is needed this time, as the first run has shown that the mount namespace can be had.
  lines = foreign_user_run(standin, uid);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "data_dir /tmp/.hollowmere",
                       "view default_agent=claude",
                       "read ok",
                       "update ok",
                       "patch ok",
                       "save_profile ok",
                       "profiles 1",
                       "migration ok",
                   }));
  struct stat st {};
  // lstat looks at the entry itself, so a link in its place would not pass for the folder. The
  // mask 07777 also takes in the setuid, setgid and sticky bits, none of which may be set.
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Finding the saved profile through the test's own path confirms that the driver wrote into
  // `standin` and not into the machine's real /tmp.
  EXPECT_TRUE(fs::exists(planted / "profiles/work.json"));
}

// Four threads call at about the same time, and one more call follows when they are done. There is
// no expectation to check: an exception leaving a thread would end the program, so finishing is
// the result.
TEST(ConfigTls, EnsureTlsProviderIsIdempotentAcrossThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { common::config::ensure_tls_provider(); });
  // Each thread must be joined before the vector goes away, because destroying a joinable thread
  // terminates the program.
  for (auto& t : threads) t.join();
  common::config::ensure_tls_provider();
}

}  // namespace
