/*
 * Drives the profile store through its public calls in a temporary home and checks the outcome
 * both as returned values and as bytes on disk. Tests often plant settings.json or a profile file
 * by hand, run one save, delete, reorder or connection call, then read the files back, since the
 * profile files and the order kept in settings.json must stay in step. Errors thrown by the store
 * are turned into comparable values, so a refused call can be checked for its kind, its message
 * and the files it left unchanged. The tests on locking run helper programs as separate processes
 * against the same folder.
 */
#include "common/profiles.hpp"

#include "common/config/store.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace profiles = common::profiles;
using common::Json;
using common::agent_state::ProfileConnectionPreference;
using common::record::from_text;
using hm_test::mode_of;
using hm_test::read_file;
using hm_test::write_file;
using profiles::ProfileDef;
using Kind = profiles::ProfileStoreError::Kind;

// Equality is defaulted so that kind and message are compared together, also through
// std::optional. The message is the store's own text without the underlying cause, which only
// what() appends.
struct Failure {
  Kind kind;
  std::string message;
  bool operator==(const Failure&) const = default;
};
// googletest prints this when a comparison fails. Any kind other than Invalid prints as Storage,
// so a further kind would need its own branch here.
std::ostream& operator<<(std::ostream& out, const Failure& f) {
  return out << (f.kind == Kind::Invalid ? "Invalid: " : "Storage: ") << f.message;
}

// Empty means that the call returned normally. Only ProfileStoreError is caught; another exception
// type leaves this function and fails the test.
std::optional<Failure> failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const profiles::ProfileStoreError& e) {
    return Failure{e.kind(), e.message()};
  }
  return std::nullopt;
}

// Files written by this process may grow to `bytes` for one scope, so that a
// write of more fails (EFBIG) where nothing else could make it fail for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // The default action of SIGXFSZ ends the process. It has to be ignored before the limit drops,
    // so that an oversized write returns an error instead.
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. With the hard limit kept, the destructor can raise the soft
    // one again without privileges.
    rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the constructor in reverse: the limit goes back up before the signal gets its old
  // handler, so the low limit is never in force together with a fatal signal. The limit covers the
  // whole process, so the scope should hold nothing but the call under test.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }
  // A copy would restore the limit and the handler a second time, at whatever moment it was
  // destroyed.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_signal_;
};

// Builds a profile that passes validation as it stands, so a test changes just the one property it
// is about.
ProfileDef profile(std::string id, std::string provider = "deepseek") {
  ProfileDef p;
  // The label copies the id, so this must come before the id is moved from.
  p.label = id;
  p.id = std::move(id);
  p.provider = std::move(provider);
  p.api_configs["anthropic"].enabled = true;
  return p;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> ids_of(const std::vector<ProfileDef>& list) {
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.id);
  return ids;
}

class ProfileStore : public hm_test::TempHomeTest {
 protected:
  fs::path settings() const { return data() / "settings.json"; }
  fs::path dir() const { return data() / "profiles"; }
  // Writes past the store, so a test can plant broken JSON or entries that the store would not
  // produce itself.
  void write_settings(const std::string& text) {
    fs::create_directories(data());
    write_file(settings(), text);
  }
  // Throws on text that is not JSON, which is why tests with broken settings compare the raw file
  // text instead.
  Json stored() const { return Json::parse(read_file(settings())); }
  // A save appends an id that is not yet listed, so with no earlier order the arguments end up in
  // profile_order as given here.
  void save_all(std::initializer_list<const char*> ids) {
    for (const char* id : ids) profiles::save_profile(profile(id));
  }
};

TEST_F(ProfileStore, FirstSaveWritesAPrivateFileAndStartsTheOrder) {
  profiles::save_profile(profile("work"));
  // The whole text is compared, which fixes the indentation, the member order and the absence of a
  // final newline. A new settings file also gets an empty workspaces list.
  EXPECT_EQ(read_file(settings()), "{\n  \"workspaces\": [],\n  \"profile_order\": [\n    \"work\"\n  ]\n}");
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "work.json"), 0600u);
  EXPECT_EQ(read_file(dir() / "work.json"), common::profiles::schema::serialize_profile(profile("work")));
  // The lock file stays after the save; it is part of the expected folder content.
  EXPECT_EQ(hm_test::entries(dir()), (std::set<std::string>{"work.json", ".work.json.lock"}))
      << "no temporary file is left";
  EXPECT_EQ(profiles::load_profile("work"), profile("work"));
}

TEST_F(ProfileStore, SavingKeepsOrRepairsTheOrder) {
  write_settings(R"({"profile_order":["b","a"],"theme":"x"})");
  save_all({"a", "b"});
  EXPECT_EQ(stored()["profile_order"], Json::parse(R"(["b","a"])")) << "listed ids keep their place";

  // A profile_order that is not an array is replaced by one holding just the saved id. The file of
  // "b" still exists but is not added, and "theme" survives.
  write_settings(R"({"profile_order":"a","theme":"x"})");
  profiles::save_profile(profile("a"));
  EXPECT_EQ(read_file(settings()), "{\n  \"profile_order\": [\n    \"a\"\n  ],\n  \"theme\": \"x\"\n}");

  // Saving compares ids exactly: " b " does not count as "b", so "b" is appended and the odd
  // entries stay where they are.
  write_settings(R"({"profile_order":[" b ",3]})");
  profiles::save_profile(profile("b"));
  EXPECT_EQ(stored()["profile_order"], Json::parse(R"([" b ",3,"b"])"));
  // Reading the same order yields "b" once, and "a", which is not listed, follows.
  EXPECT_EQ(ids_of(profiles::ordered_profiles()), (std::vector<std::string>{"b", "a"}));
}

TEST_F(ProfileStore, ValidationAgainstTheCatalog) {
  struct Case {
    std::function<void(ProfileDef&)> change;
    // Empty when the changed profile must be accepted.
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {[](ProfileDef& p) { p.label = ""; }, "profile label must not be empty"},
      {[](ProfileDef& p) { p.provider = "nowhere"; }, "unknown provider 'nowhere'"},
      {[](ProfileDef& p) { p.provider = "DeepSeek"; }, "unknown provider 'DeepSeek'"},
      {[](ProfileDef& p) { p.api_configs["openai-chat"].enabled = true; }, std::nullopt},
      {[](ProfileDef& p) { p.api_configs["gemini"].enabled = true; },
       "provider 'deepseek' does not support api kind 'gemini'"},
      {[](ProfileDef& p) { p.api_configs["anthropic"].endpoint_id = "anthropic"; }, std::nullopt},
      {[](ProfileDef& p) { p.api_configs["anthropic"].endpoint_id = "cn"; },
       "provider 'deepseek' does not support api kind 'anthropic' endpoint_id 'cn'"},
      {[](ProfileDef& p) { p.api_configs["gemini"].endpoint_id = "none"; }, std::nullopt},  // disabled: not checked
      {[](ProfileDef& p) {
         // Two kinds are now enabled, but a single message comes back, and it is the one about the
         // anthropic endpoint.
         p.api_configs["openai-responses"].enabled = true;
         p.api_configs["anthropic"].endpoint_id = "cn";
       },
       "provider 'deepseek' does not support api kind 'anthropic' endpoint_id 'cn'"},
      {[](ProfileDef& p) {
         p.provider = "custom";
         p.api_configs["gemini"].enabled = true;
       },
       "provider 'custom' does not support api kind 'gemini'"},
      // A label is bounded in characters, not bytes.
      {[](ProfileDef& p) { p.label = std::string(100, 'x'); }, std::nullopt},
      {[](ProfileDef& p) {
         // The label starts out as "p"; left in place, it would make 101 characters and the case
         // would be refused.
         p.label.clear();
         // These three bytes are one UTF-8 character, so the label ends at 300 bytes but 100
         // characters and is accepted.
         for (int i = 0; i < 100; ++i) p.label += "\xe6\xb7\xb1";
       },
       std::nullopt},
      {[](ProfileDef& p) { p.label = std::string(101, 'x'); }, "profile label must be at most 100 characters"},
      // A base URL given is one a request can go to; an empty one takes the default.
      {[](ProfileDef& p) { p.api_configs["anthropic"].base_url = "not a url"; },
       "api_configs.anthropic.base_url must be an http or https URL with a host, such as https://api.example.com/v1"},
      {[](ProfileDef& p) { p.api_configs["anthropic"].base_url = "api.example.com/v1"; },
       "api_configs.anthropic.base_url must be an http or https URL with a host, such as https://api.example.com/v1"},
      {[](ProfileDef& p) { p.api_configs["anthropic"].base_url = "ftp://files.example.com"; },
       "api_configs.anthropic.base_url must be an http or https URL with a host, such as https://api.example.com/v1"},
      {[](ProfileDef& p) { p.api_configs["anthropic"].base_url = " https://api.example.com/anthropic "; },
       std::nullopt},
      {[](ProfileDef& p) { p.api_configs["anthropic"].base_url = "http://127.0.0.1:8080"; }, std::nullopt},
      {[](ProfileDef& p) { p.api_configs["anthropic"].base_url = ""; }, std::nullopt},
      {[](ProfileDef& p) {
         p.api_configs["gemini"].enabled = false;
         p.api_configs["gemini"].base_url = "junk";
       },
       std::nullopt},  // disabled: not checked
  };
  for (const Case& c : cases) {
    // Starts afresh for each case, so no change leaks into the next. The id stays the same, so
    // accepted cases overwrite one file.
    ProfileDef p = profile("p");
    c.change(p);
    auto failure = failure_of([&] { profiles::save_profile(p); });
    if (c.message) {
      EXPECT_EQ(failure, (Failure{Kind::Invalid, *c.message}));
      // Validation on its own must give the same failure as the save, so a caller can check a
      // profile without writing it.
      EXPECT_EQ(failure_of([&] { profiles::validate_profile(p); }), failure);
    } else {
      EXPECT_EQ(failure, std::nullopt);
    }
  }
  // All accepted cases shared the id "p", so one profile remains.
  EXPECT_EQ(profiles::ordered_profiles().size(), 1u);
}

TEST_F(ProfileStore, FallbackChainsAreKeptAndRefusedWhenTheyCannotBeWalked) {
  // Fallback targets must already exist when a chain is saved, so these come before "a".
  for (const char* id : {"b", "c", "d", "e", "f"}) profiles::save_profile(profile(id));
  ProfileDef a = profile("a");
  a.fallback_profiles = {"c", "b"};
  profiles::save_profile(a);
  EXPECT_EQ(profiles::load_profile("a")->fallback_profiles, (std::vector<std::string>{"c", "b"}));
  // A connection's write keeps the chain.
  ASSERT_TRUE(profiles::set_profile_connection("a", "claude", {}));
  EXPECT_EQ(profiles::load_profile("a")->fallback_profiles, (std::vector<std::string>{"c", "b"}));

  ProfileDef b = profile("b");
  // Stored so that the last case can close a loop: "a" on disk still falls back to "c" and "b",
  // "b" now leads to "d", and giving "d" the fallback "a" completes the circle.
  b.fallback_profiles = {"d"};
  profiles::save_profile(b);
  struct Case {
    const char* id;
    std::vector<std::string> fallbacks;
    std::string message;
  };
  const Case cases[] = {
      {"a", {"a"}, "profile 'a' cannot fall back to itself"},
      {"a", {"gone"}, "fallback profile 'gone' does not exist"},
      {"a", {"../x"}, "fallback profile '../x' does not exist"},
      {"a", {"b", "b"}, "fallback profile 'b' is listed twice"},
      {"a", {"b", "c", "d", "e", "f"}, "profile 'a' may fall back to at most 4 other profiles"},
      {"d", {"a"}, "fallback profiles make a cycle: 'd' -> 'a' -> 'b' -> 'd'"},
  };
  for (const auto& c : cases) {
    // Loads the stored state again for each case. Refused saves write nothing, so the chain of "a"
    // that the cycle case relies on is still on disk when it runs.
    ProfileDef p = *profiles::load_profile(c.id);
    p.fallback_profiles = c.fallbacks;
    EXPECT_EQ(failure_of([&] { profiles::save_profile(p); }), (Failure{Kind::Invalid, c.message})) << c.message;
  }
  // Emptied, the chain is gone from the file.
  a.fallback_profiles.clear();
  profiles::save_profile(a);
  // An empty chain is left out altogether, not written as an empty array.
  EXPECT_EQ(hm_test::read_file(dir() / "a.json").find("fallback_profiles"), std::string::npos);
}

TEST_F(ProfileStore, SaveWaitsForTheProfileLockOfAnotherProcess) {
  // The helper locks a file inside this folder, so the folder has to exist before it starts.
  fs::create_directories(dir());
  const fs::path log = home() / "holder.log";
  int out = -1;
  pid_t holder = hm_test::spawn(
      {hm_test::driver_path("lock_holder").string(), (dir() / ".p.json.lock").string(), log.string(), "300"}, &out);
  std::string line;
  // Saving before the helper reports the lock would let the save win the race and prove nothing.
  ASSERT_TRUE(hm_test::read_line(out, line, 10000));
  ASSERT_EQ(line, "acquired");
  // Has to block until the helper lets go. A save that ignored the lock would return before the
  // end line is in the log.
  profiles::save_profile(profile("p"));
  // The holder wrote its end line before it let go.
  EXPECT_NE(read_file(log).find(" end"), std::string::npos);
  EXPECT_EQ(hm_test::wait_exit(holder), 0);
  ::close(out);
  EXPECT_TRUE(profiles::load_profile("p"));
}

TEST_F(ProfileStore, SaveThatCannotOrderReportsTheSavedId) {
  // The profile file is written first and the order second, so unreadable settings fail only the
  // second step.
  write_settings("{oops");
  try {
    profiles::save_profile(profile("p"));
    FAIL();
  } catch (const profiles::ProfileStoreError& e) {
    EXPECT_EQ(e.kind(), Kind::Storage);
    EXPECT_EQ(e.saved_id(), "p");
    std::string text = e.what();
    // Searching backwards from position 0 makes this a prefix test; what follows "parse " is left
    // open.
    EXPECT_EQ(text.rfind("profile 'p' was saved, but adding it to the profile order failed: parse ", 0), 0u) << text;
  }
  EXPECT_EQ(read_file(settings()), "{oops");
  EXPECT_TRUE(profiles::load_profile("p")) << "the file stays";
  // Listing does not need readable settings; it falls back to the profile files.
  EXPECT_EQ(ids_of(profiles::ordered_profiles()), (std::vector<std::string>{"p"}));

  // A failure before the write reports no saved id.
  write_file(data() / "elsewhere", "");
  // The data folder is now a regular file, so creating a folder beneath it fails even for root.
  hm_test::ScopedEnv moved("HOLLOWMERE_DATA_DIR", (data() / "elsewhere").c_str());
  try {
    profiles::save_profile(profile("q"));
    FAIL();
  } catch (const profiles::ProfileStoreError& e) {
    EXPECT_EQ(e.kind(), Kind::Storage);
    EXPECT_EQ(e.saved_id(), std::nullopt);
    EXPECT_EQ(e.message(), "create \"" + (data() / "elsewhere/profiles").string() + "\"");
    EXPECT_EQ(std::string(e.what()), e.message() + ": Not a directory") << "the cause is kept";
  }
}

TEST_F(ProfileStore, DeletingClearsTheOrderTheLauncherAndTheRenderedState) {
  save_all({"a", "b"});
  // Nested on purpose: the state folder has to be removed with everything below it.
  fs::create_directories(data() / "profile-state/a/sub");
  write_file(data() / "profile-state/a/sub/settings.json", "{}");
  Json doc = stored();
  // Only exact matches count. Both "a" entries go, while " a ", 1 and null stay in place.
  doc["profile_order"] = Json::parse(R"([" a ", 1, null, "a", "b", "a"])");
  doc["launcher"] = Json::parse(R"({"default_agent":"claude","default_profile_id":"a","agents":{
      "claude":{"profile_id":"a"},"codex":{"profile_id":" a "},"gemini":{},"pi":{"profile_id":"a","workspace":"/w"}}})");
  doc["theme"] = "x";
  write_settings(doc.dump());

  profiles::delete_profile("a");
  EXPECT_FALSE(fs::exists(dir() / "a.json"));
  EXPECT_FALSE(fs::exists(data() / "profile-state/a"));
  Json after = stored();
  EXPECT_EQ(after["profile_order"], Json::parse(R"([" a ", 1, null, "b"])"));
  // The default profile goes and the default agent stays. "claude" is dropped because losing its
  // profile_id leaves it empty, and "gemini" because it was empty already; "pi" keeps its
  // workspace, and the " a " of "codex" is no match.
  EXPECT_EQ(after["launcher"], Json::parse(R"({"default_agent":"claude","agents":{
      "codex":{"profile_id":" a "},"pi":{"workspace":"/w"}}})"));

  // The only listed id: the member goes, the last member takes its place.
  write_settings(R"({"profile_order":["b"],"theme":"x","workspaces":[]})");
  profiles::delete_profile("b");
  EXPECT_EQ(read_file(settings()), "{\n  \"workspaces\": [],\n  \"theme\": \"x\"\n}");
}

TEST_F(ProfileStore, DeleteWhoseSettingsWriteFailsRemovesNothing) {
  save_all({"a"});
  fs::create_directories(data() / "profile-state/a");
  Json doc = stored();
  doc["launcher"] = Json::parse(R"({"default_profile_id":"a"})");
  // Makes the rewritten settings longer than the 64 bytes allowed below, so that their write
  // fails.
  doc["padding"] = std::string(200, 'x');
  write_settings(doc.dump());
  const std::string settings_before = read_file(settings());
  const std::string profile_before = read_file(dir() / "a.json");

  // Declared outside the limited scope so that the checks run with the old limit back; googletest
  // may need to write files of its own.
  std::optional<Failure> failure;
  {
    // Room for the profile's lock file, not for the new settings.
    FileSizeLimit limit(64);
    failure = failure_of([] { profiles::delete_profile("a"); });
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, Kind::Storage);
  EXPECT_EQ(failure->message.rfind("write ", 0), 0u) << failure->message;
  // Holds only if the settings are written before the profile and its state are removed. In the
  // opposite order a failed write would lose the profile.
  EXPECT_EQ(read_file(dir() / "a.json"), profile_before) << "the profile is still there";
  EXPECT_TRUE(fs::exists(data() / "profile-state/a"));
  EXPECT_EQ(read_file(settings()), settings_before);
  EXPECT_EQ(ids_of(profiles::ordered_profiles()), (std::vector<std::string>{"a"}));

  // Once the settings can be written, the same delete goes through.
  profiles::delete_profile("a");
  EXPECT_FALSE(fs::exists(dir() / "a.json"));
  EXPECT_FALSE(fs::exists(data() / "profile-state/a"));
  // "a" was the only listed id, so the member itself is gone.
  EXPECT_FALSE(stored().contains("profile_order"));
}

TEST_F(ProfileStore, DeletingAMissingFileStillCleansUp) {
  write_settings(R"({"profile_order":["gone","x"],"launcher":{"default_profile_id":"gone"}})");
  fs::create_directories(data() / "profile-state/gone");
  profiles::delete_profile("gone");
  // The launcher held nothing but the deleted default, so it disappears as a whole.
  EXPECT_EQ(stored(), Json::parse(R"({"profile_order":["x"]})"));
  EXPECT_TRUE(fs::exists(data() / "profile-state/gone")) << "left alone when there was no file";
}

TEST_F(ProfileStore, DeletionRefusalsTouchNothing) {
  save_all({"a"});
  const std::string before = read_file(settings());
  // An upper-case letter, 65 characters and a path that would leave the profiles folder.
  for (const std::string& id : {std::string("A"), std::string(65, 'a'), std::string("../a")}) {
    EXPECT_EQ(failure_of([&] { profiles::delete_profile(id); }),
              (Failure{Kind::Invalid, "invalid profile id '" + id + "'"}));
  }
  // The id is checked before the lock is taken, so a refused id leaves no lock file.
  EXPECT_FALSE(fs::exists(dir() / ".A.json.lock"));

  // A folder in place of the file cannot be removed.
  fs::create_directory(dir() / "b.json");
  EXPECT_EQ(failure_of([] { profiles::delete_profile("b"); }),
            (Failure{Kind::Storage, "remove \"" + (dir() / "b.json").string() + "\""}));

  // Launcher preferences that cannot be read refuse the clean-up; the profile stays.
  Json doc = stored();
  // The unreadable part belongs to an agent that has nothing to do with "a", yet it stops the
  // whole delete.
  doc["launcher"] = Json::parse(R"({"default_profile_id":"a","agents":{"codex":{"executable":{}}}})");
  write_settings(doc.dump());
  const std::string unreadable = read_file(settings());
  auto failure = failure_of([] { profiles::delete_profile("a"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, Kind::Storage);
  EXPECT_NE(failure->message.find("launcher.agents.codex.executable: missing field `path`"), std::string::npos)
      << failure->message;
  EXPECT_TRUE(fs::exists(dir() / "a.json"));
  EXPECT_EQ(read_file(settings()), unreadable);
  // Guards the check above: the planted settings really differ from those the save wrote.
  EXPECT_NE(read_file(settings()), before);
}

TEST_F(ProfileStore, OrderedProfilesFollowTheOrderThenTheList) {
  save_all({"work", "home", "lab"});
  write_settings(R"({"profile_order":["lab","zzz","lab"]})");
  // "lab" is taken once despite being listed twice, "zzz" has no profile and is skipped, and the
  // unlisted ones follow sorted by id.
  EXPECT_EQ(ids_of(profiles::ordered_profiles()), (std::vector<std::string>{"lab", "home", "work"}));
  write_settings("[");
  EXPECT_EQ(ids_of(profiles::ordered_profiles()), (std::vector<std::string>{"home", "lab", "work"}));
  // An object is not an order, even with a profile id as its key, so the sorted list is used.
  write_settings(R"({"profile_order":{"lab":1}})");
  EXPECT_EQ(ids_of(profiles::ordered_profiles()), (std::vector<std::string>{"home", "lab", "work"}));
}

TEST_F(ProfileStore, ReorderPlacesEveryReadableProfileOnce) {
  EXPECT_EQ(failure_of([] { profiles::reorder_profiles({}); }), std::nullopt);
  EXPECT_EQ(stored()["profile_order"], Json::array()) << "no profiles: an empty order";

  save_all({"work", "home", "lab"});
  write_settings(R"({"profile_order":["lab"],"theme":"x"})");
  // Requested ids are trimmed, unlike those compared on a save: " work " counts as "work", the
  // second "work" is a repeat, "zzz" is unknown, and "lab", which was not asked for, goes last.
  const std::vector<std::string> request{" work ", "zzz", "work", "home"};
  profiles::reorder_profiles(request);
  EXPECT_EQ(read_file(settings()),
            "{\n  \"profile_order\": [\n    \"work\",\n    \"home\",\n    \"lab\"\n  ],\n  \"theme\": \"x\"\n}");

  write_settings(R"({"profile_order":["lab","gone","lab"]})");
  // A profile that cannot be parsed gets no place in the new order.
  write_file(dir() / "work.json", "{");
  // With nothing requested the stored order leads: "lab" once, "gone" dropped, then "home", which
  // was not listed.
  profiles::reorder_profiles({});
  EXPECT_EQ(stored()["profile_order"], Json::parse(R"(["lab","home"])"));

  write_settings("{");
  EXPECT_EQ(failure_of([] { profiles::reorder_profiles({}); })->kind, Kind::Storage);
  // Settings that cannot be parsed are refused, not replaced by a fresh file.
  EXPECT_EQ(read_file(settings()), "{");
}

TEST_F(ProfileStore, ConnectionsAreCleanedAndStored) {
  auto pref = [](const char* text) { return from_text<ProfileConnectionPreference>(text); };
  // A missing profile is reported as false, not as an error.
  EXPECT_EQ(profiles::set_profile_connection("p", "codex", pref("{}")), false);
  EXPECT_FALSE(fs::exists(data())) << "no folder: nothing created";

  save_all({"p"});
  EXPECT_EQ(profiles::set_profile_connection("q", "codex", pref("{}")), false);
  EXPECT_FALSE(fs::exists(dir() / "q.json"));

  EXPECT_TRUE(
      profiles::set_profile_connection("p", "codex", pref(R"({"bridge":{"openai-responses":{"enabled":true}}})")));
  // The stored record holds more than was passed in: the bridged kind became the selected one, and
  // the target was filled in with the kind that the profile has enabled.
  EXPECT_EQ(
      common::record::to_compact(profiles::load_profile("p")->connections.at("codex")),
      R"({"selectedApiType":"openai-responses","bridge":{"openai-responses":{"enabled":true,"targetApiType":"anthropic"}}})");
  EXPECT_EQ(mode_of(dir() / "p.json"), 0600u);

  const std::string before = read_file(dir() / "p.json");
  EXPECT_EQ(
      failure_of([&] { profiles::set_profile_connection("p", "claude", pref(R"({"selectedApiType":"gemini"})")); }),
      (Failure{Kind::Invalid, "claude does not support api kind 'gemini'"}));
  EXPECT_EQ(failure_of([&] { profiles::set_profile_connection("p!", "claude", pref("{}")); }),
            (Failure{Kind::Invalid, "invalid profile id 'p!'"}));
  EXPECT_EQ(read_file(dir() / "p.json"), before);

  // A stored profile that no longer validates cannot be rewritten.
  ProfileDef blank = profile("blank");
  // A label of blanks counts as empty. Saving would refuse it, so the file is written directly.
  blank.label = " ";
  write_file(dir() / "blank.json", common::record::to_pretty(blank));
  const std::string blank_before = read_file(dir() / "blank.json");
  // Saving gives this same message as Invalid. Here the fault lies in the stored file and not in
  // the caller's argument, so the kind is Storage.
  EXPECT_EQ(failure_of([&] { profiles::set_profile_connection("blank", "claude", pref("{}")); }),
            (Failure{Kind::Storage, "profile label must not be empty"}));
  EXPECT_EQ(read_file(dir() / "blank.json"), blank_before);
}

TEST_F(ProfileStore, TwoProcessesSavingDifferentProfilesBothEndUpInTheOrder) {
  write_settings(R"({"workspaces":[]})");
  const std::string driver = hm_test::driver_path("profile_saver").string();
  // Every save reads the order, adds an id and writes the settings back. Without a lock shared
  // between processes, one would overwrite the other's addition and fewer than 50 ids would
  // remain.
  hm_test::run_side_by_side({{driver, "a", "25"}, {driver, "b", "25"}});

  std::vector<std::string> order = profiles::read_profile_order();
  EXPECT_EQ(order.size(), 50u);
  // Together with the size of 50, finding all 50 expected ids rules out repeats as well as losses.
  std::set<std::string> unique(order.begin(), order.end());
  for (int i = 0; i < 25; ++i)
    for (const char* tag : {"a-", "b-"}) EXPECT_TRUE(unique.count(tag + std::to_string(i))) << tag << i;
  EXPECT_EQ(profiles::ordered_profiles().size(), 50u);
}

}  // namespace
