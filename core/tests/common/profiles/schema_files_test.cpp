// Profile ids, files, locks and the locked read-modify-write.
#include "common/profiles/schema.hpp"

#include "common/error.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;
namespace schema = common::profiles::schema;
using common::agent_state::ProfileConnectionPreference;
using common::record::from_text;
using hm_test::mode_of;
using hm_test::read_file;
using hm_test::write_file;
using schema::ProfileDef;

using hm_test::error_of;
using hm_test::message_of;

// The enabled anthropic entry is what lets the result pass validate(), which refuses a profile
// without an enabled api kind. Tests that want a failure start here and spoil one thing.
ProfileDef profile(std::string id, std::string label = "Label") {
  ProfileDef p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.provider = "deepseek";
  p.api_configs["anthropic"].enabled = true;
  return p;
}

// Opens the file anew because flock ties a lock to the open file description, so even within one
// process this probe conflicts with a lock held through another descriptor. Without O_CREAT a
// missing file yields false, the same answer as a held lock.
bool lock_is_free(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock return an error at once; a blocking call would hang the test, since
  // the holder is in the same thread. Closing the descriptor gives up a lock won here.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

class ProfileFiles : public hm_test::TempHomeTest {
 protected:
  fs::path dir() const { return data() / "profiles"; }
  // Passing a name separates the filename stem from the id, which list(), load() and update() each
  // treat differently. The text comes from serialize_profile, which validates, so an invalid
  // profile has to be written by other means.
  void store(const ProfileDef& p, const std::string& name = {}) {
    fs::create_directories(dir());
    write_file(dir() / (name.empty() ? p.id + ".json" : name), schema::serialize_profile(p));
  }
};

TEST(ProfileIds, TheRuleIsExactBytes) {
  // 64 bytes is the longest id allowed; the second loop adds one more to cross the limit.
  const std::string max(64, 'a');
  for (const std::string& id : {std::string("a"), max, std::string("a-b_c-0-9"), std::string("-"), std::string("_")})
    EXPECT_TRUE(schema::is_valid_id(id)) << id;
  for (const std::string& id : {std::string(), max + "a", std::string("Ab"), std::string("a.b"), std::string(" a"),
                                std::string("a "), std::string("\xc3\xa9"), std::string("a/b"), std::string("a!")})
    EXPECT_FALSE(schema::is_valid_id(id)) << id;
}

// A generated id is the provider, a hyphen and 12 random characters. To stay within 64 the
// provider part is cut to 64 - 12 - 1 = 51, so 60 p's become 51 p's plus "-" plus the suffix.
TEST_F(ProfileFiles, GeneratedIdsUseTheProviderPrefixAndAnUnbiasedSuffix) {
  const std::string provider60(60, 'p');
  std::string id = schema::generate_unique_id(provider60);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.substr(0, 52), std::string(51, 'p') + "-");
  EXPECT_TRUE(schema::is_valid_id(id));
  // Surrounding blanks are trimmed before the provider is used, but upper case is refused, not
  // lowered, and the message quotes the trimmed text.
  EXPECT_EQ(schema::generate_unique_id(" \tdeepseek ").substr(0, 9), "deepseek-");
  EXPECT_EQ(message_of([] { schema::generate_unique_id(" DeepSeek "); }),
            "invalid provider id 'DeepSeek': generated profile ids require ^[a-z0-9_-]{1,64}$ provider ids");
  EXPECT_FALSE(fs::exists(dir())) << "nothing is reserved on disk";

  // 36 000 suffix characters: each of the 36 about 1 000 times.
  std::map<char, int> counts;
  for (int i = 0; i < 3000; ++i)
    for (char c : schema::generate_unique_id("x").substr(2)) ++counts[c];
  // Must hold before the sum below: a character that never came up has no map entry, so its term
  // would silently be left out.
  ASSERT_EQ(counts.size(), 36u);
  double chi2 = 0;
  // Chi-squared against an expected count of 1000; a character seen 1030 times adds 900 / 1000 =
  // 0.9.
  for (const auto& [c, n] : counts) chi2 += std::pow(n - 1000.0, 2) / 1000.0;
  EXPECT_LT(chi2, 80.0) << "35 degrees of freedom; 80 is far beyond the 0.9999 quantile";
}

TEST_F(ProfileFiles, LocksMakeTheFolderPrivateAndExcludeEachOther) {
  fs::create_directories(dir());
  // The folder starts out wider than wanted, so the 0700 below shows that acquire tightens an
  // existing folder too.
  fs::permissions(dir(), fs::perms(0755));
  {
    // The lock lives as long as this object; the inner scope ends it so that the release can be
    // checked afterwards.
    auto locked = schema::LockedProfileFile::acquire("work");
    EXPECT_EQ(locked.dir, dir());
    EXPECT_EQ(locked.id, "work");
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(dir() / ".work.json.lock"), 0600u);
    EXPECT_FALSE(lock_is_free(dir() / ".work.json.lock"));
  }
  EXPECT_TRUE(lock_is_free(dir() / ".work.json.lock"));
  EXPECT_TRUE(fs::exists(dir() / ".work.json.lock")) << "lock files stay";

  EXPECT_EQ(error_of([] { schema::LockedProfileFile::acquire("Work"); }), "invalid profile id 'Work'");
  // A regular file as the parent makes creating the folder fail. The comparison covers the prefix
  // alone, because the text after it comes from the system.
  write_file(home() / "file", "");
  std::string error = error_of([&] { schema::LockedProfileFile::acquire_at(home() / "file" / "profiles", "w"); });
  EXPECT_EQ(error.rfind("create \"" + (home() / "file" / "profiles").string() + "\": ", 0), 0u) << error;
}

TEST_F(ProfileFiles, ListSkipsWhatIsNotAProfileOfItsName) {
  EXPECT_TRUE(schema::list().empty());
  EXPECT_FALSE(fs::exists(dir())) << "listing creates nothing";

  store(profile("a", "beta"));
  store(profile("c", "Alpha"));
  store(profile("d", "alpha2"));
  store(profile("b"), "a2.json");  // id b in a2.json
  // Written with to_pretty because serialize_profile would reject this id. Its line feed would
  // start a second log line if the warning printed it raw.
  write_file(dir() / "b2.json", common::record::to_pretty(profile("b\n2030-01-01T00:00:00Z  INFO forged: line")));
  store(profile("e"), "e.JSON");
  store(profile("f"), "notes.txt");
  write_file(dir() / ".a.json.lock", "");
  write_file(dir() / "broken.json", "{");
  // A directory with a matching extension passes the name filter and fails at the read, so it is
  // reported as a read fault.
  fs::create_directory(dir() / "x.json");
  hm_test::LogCapture warnings("common::profiles::schema");
  std::vector<std::string> ids;
  for (const ProfileDef& p : schema::list()) ids.push_back(p.id);
  // Sorted by lower-cased label, not by id or file name: "alpha" (c), "alpha2" (d), "beta" (a).
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d", "a"}));
  std::string text = warnings.text();
  EXPECT_NE(text.find("[profiles] skipping \"" + (dir() / "a2.json").string() + "\": id \"b\" != filename stem \"a2\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[profiles] skipping \"" + (dir() / "broken.json").string() + "\": parse \""), std::string::npos)
      << text;
  EXPECT_NE(text.find("[profiles] skipping \"" + (dir() / "x.json").string() + "\": read \""), std::string::npos)
      << text;
  // A text from the file cannot forge a line of its own.
  EXPECT_NE(text.find("[profiles] skipping \"" + (dir() / "b2.json").string() +
                      "\": id \"b\\n2030-01-01T00:00:00Z  INFO forged: line\" != filename stem \"b2\""),
            std::string::npos)
      << text;
  // One warning for a2, b2, broken and x. The .JSON, .txt and .lock files are passed over without
  // a word, as the extension match is case-sensitive.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

TEST_F(ProfileFiles, ListOrderIsStableOverFullUnicodeLowerCasing) {
  store(profile("z", "Zeta"));
  // Lowered, this label begins with the bytes 69 cc 87, so it follows "ice" (69 63) and precedes
  // "work". Lowering ASCII alone would keep the leading c4 and sort it after "zeta".
  store(profile("i", "\xc4\xb0stanbul"));  // capital I with dot: "i" + U+0307 when lowered
  store(profile("c", "ice"));
  store(profile("w1", "Work"));
  store(profile("w2", "work"));
  std::vector<std::string> listed;
  // Directory order is unspecified, so the test reads the actual order of w1 and w2 and expects
  // the sort to preserve it for their equal labels.
  for (fs::directory_iterator it(dir()), end; it != end; ++it) {
    std::string stem = it->path().stem().string();
    if (stem == "w1" || stem == "w2") listed.push_back(stem);
  }
  std::vector<std::string> ids;
  for (const ProfileDef& p : schema::list()) ids.push_back(p.id);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2), (std::vector<std::string>{"c", "i"}));
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 2, ids.begin() + 4), listed) << "equal labels keep listing order";
  EXPECT_EQ(ids[4], "z");
}

TEST_F(ProfileFiles, LoadNeverFails) {
  EXPECT_EQ(schema::load("../x"), std::nullopt);
  EXPECT_EQ(schema::load("missing"), std::nullopt);
  // Unlike list() and update(), load() doesn't compare the id with the filename stem, so a caller
  // that relies on the match has to check it.
  store(profile("other"), "mine.json");
  auto loaded = schema::load("mine");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, "other") << "returned as read";
  // The byte ff cannot occur in UTF-8. load() turns the fault into nullopt, while load_path()
  // throws it with the path and the cause.
  write_file(dir() / "bad.json", "\xff");
  EXPECT_EQ(schema::load("bad"), std::nullopt);
  EXPECT_EQ(error_of([&] { schema::load_path(dir() / "bad.json"); }),
            "read \"" + (dir() / "bad.json").string() + "\": stream did not contain valid UTF-8");
  EXPECT_EQ(message_of([&] { schema::load_path(dir() / "none.json"); }),
            "read \"" + (dir() / "none.json").string() + "\"");
}

TEST(ProfileValidation, ChecksInOrder) {
  struct Case {
    std::function<void(ProfileDef&)> change;
    std::string message;
  };
  // The first case breaks both id and label and expects the id message, which fixes the order. The
  // second uses U+3000, so blank means Unicode white space. A disabled api entry counts the same
  // as having none.
  const Case cases[] = {
      {[](ProfileDef& p) {
         p.id = "Bad Id";
         p.label = " ";
       },
       "invalid profile id 'Bad Id': must match ^[a-z0-9_-]{1,64}$"},
      {[](ProfileDef& p) { p.label = " \t\xe3\x80\x80"; }, "profile label must not be empty"},
      {[](ProfileDef& p) { p.api_configs["anthropic"].enabled = false; }, "profile must declare at least one api kind"},
      {[](ProfileDef& p) { p.api_configs.clear(); }, "profile must declare at least one api kind"},
      {[](ProfileDef& p) { p.api_configs["anthropic"].model = "m\"\n[x]"; },
       "api_configs.anthropic.model must not contain control characters"},
  };
  for (const Case& c : cases) {
    ProfileDef p = profile("p");
    c.change(p);
    EXPECT_EQ(error_of([&] { schema::validate(p); }), c.message);
    // serialize_profile reports the same faults, so an invalid profile never becomes text to
    // write.
    EXPECT_EQ(error_of([&] { schema::serialize_profile(p); }), c.message);
  }
  std::string text = schema::serialize_profile(profile("p"));
  EXPECT_EQ(text.back(), '}') << "no final line feed";
  EXPECT_EQ(from_text<ProfileDef>(text), profile("p"));
}

TEST_F(ProfileFiles, UpdateCreatesNothingForAMissingProfile) {
  bool ran = false;
  // A callback returning void makes update() return a bool, false when there is no profile. With a
  // result type it returns an optional instead.
  EXPECT_EQ(schema::update("p", [&](ProfileDef&) { ran = true; }), false);
  EXPECT_FALSE(fs::exists(dir())) << "a missing folder is not created";
  fs::create_directories(dir());
  EXPECT_EQ(schema::update("p", [&](ProfileDef&) { ran = true; }), false);
  EXPECT_FALSE(ran);
  // Once the folder exists the lock is taken before the profile is looked for, so the lock file
  // remains although the callback never ran.
  EXPECT_EQ(hm_test::entries(dir()), (std::set<std::string>{".p.json.lock"}));
  EXPECT_EQ(error_of([] { schema::update("P", [](ProfileDef&) {}); }), "invalid profile id 'P'");
}

TEST_F(ProfileFiles, UpdateRewritesPrivatelyOrNotAtAll) {
  store(profile("p"));
  auto result = schema::update("p", [](ProfileDef& p) {
    p.label = "New";
    return 7;
  });
  EXPECT_EQ(result, std::optional<int>(7));
  EXPECT_EQ(schema::load("p")->label, "New");
  EXPECT_EQ(mode_of(dir() / "p.json"), 0600u);

  const std::string before = read_file(dir() / "p.json");
  struct Case {
    std::function<void(ProfileDef&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](ProfileDef& p) { p.id = "q"; }, "profile update cannot change id 'p' to 'q'"},
      {[](ProfileDef& p) { p.label = ""; }, "profile label must not be empty"},
      {[](ProfileDef& p) {
         p.label = "x";
         throw common::Error("refused");
       },
       "refused"},
  };
  // The callback edits a copy in memory, and the id check and validation follow it. A throw at any
  // of these points leaves the file byte for byte as it was, even after the label was changed.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { schema::update("p", c.change); }), c.error);
    EXPECT_EQ(read_file(dir() / "p.json"), before);
  }

  store(profile("other"), "q.json");
  EXPECT_EQ(error_of([] { schema::update("q", [](ProfileDef&) {}); }),
            "profile id 'other' does not match filename stem 'q'");
  write_file(dir() / "r.json", "[1");
  EXPECT_EQ(message_of([] { schema::update("r", [](ProfileDef&) {}); }),
            "parse \"" + (dir() / "r.json").string() + "\"");
}

TEST(ProfileHelpers, ApiKindsAndConnections) {
  ProfileDef p = profile("p");
  p.api_configs["openai-responses"].enabled = true;
  // Configured but not enabled: enabled_api_types leaves gemini out, while api_config_for still
  // returns its entry.
  p.api_configs["gemini"].endpoint_id = "x";
  EXPECT_EQ(schema::enabled_api_types(p), (std::vector<std::string>{"anthropic", "openai-responses"}));
  EXPECT_EQ(schema::api_config_for(p, "gemini")->endpoint_id, "x");
  EXPECT_EQ(schema::api_config_for(p, "openai-chat"), std::nullopt);

  schema::set_connection(p, "codex",
                         from_text<ProfileConnectionPreference>(R"({"selectedApiType":"openai-responses"})"));
  EXPECT_EQ(p.connections.at("codex").selected_api_type, "openai-responses");
  // The new preference replaces the old one whole; the earlier selectedApiType isn't merged in. A
  // bridge switched off counts as nothing set, which leaves the preference empty.
  schema::set_connection(p, "codex", from_text<ProfileConnectionPreference>(R"({"bridge":{"x":{"enabled":false}}})"));
  EXPECT_TRUE(p.connections.empty()) << "an empty preference removes the entry";
  schema::set_connection(p, "gemini", ProfileConnectionPreference{});
  EXPECT_TRUE(p.connections.empty());
}

}  // namespace
