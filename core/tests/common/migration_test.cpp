/*
 * Tests the migration of a data directory at three levels: single change records, the planning of
 * settings rewrites, and whole runs, some in separate processes. Tests derived from the fixture
 * start with an existing data directory, put old or current files in it, run the migration and
 * compare contents, permission bits, backups and log lines. A run takes the migration lock, copies
 * the sources of its planned changes into a numbered backup folder, and then applies the changes.
 * The process tests hold one of the lock files themselves, so that a started driver has to wait
 * while the data changes.
 */
#include "common/migration.hpp"

#include "common/error.hpp"
#include "common/file_lock.hpp"
#include "common/logging.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace common::migration {
// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// Change. With it a failed comparison shows the path and the full new text. A record that is not a
// Write is taken to be a Move; std::get throws for anything else.
void PrintTo(const Change& change, std::ostream* os) {
  if (const auto* write = std::get_if<Change::Write>(&change.kind))
    *os << "write " << write->path << ":\n" << write->contents;
  else *os << "move " << std::get<Change::Move>(change.kind).from << " to " << std::get<Change::Move>(change.kind).to;
}
}  // namespace common::migration

namespace {

namespace fs = std::filesystem;
namespace mig = common::migration;
using common::Json;
using hm_test::mode_of;
using hm_test::read_file;
using mig::Change;

using hm_test::error_of;

// Every entry below a folder: its kind, permission bits and contents.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are paths relative to the root, so two snapshots compare entry by entry and a test can
  // erase a single name such as "migration.lock". The mode is printed in decimal: a folder with
  // 0700 becomes "dir 448". A missing root gives an empty map.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(entry.path(), root).string();
    std::string mode = std::to_string(mode_of(entry.path()));
    out[rel] = entry.is_directory() ? "dir " + mode : "file " + mode + " " + read_file(entry.path());
  }
  return out;
}

// Gives the day in local time, because the backup folder that the tests look up is named by the
// local day. Using UTC here would point to another folder around midnight in most time zones.
std::string local_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // A four-digit year, two two-digit parts, two dashes and the terminator need 11 bytes.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The migration's log lines (message and fields) while the value lives.
class LogCapture {
 public:
  // Splits the text captured so far, anew on each call. The newline after the last message adds no
  // empty entry, so a silent run gives an empty vector and size checks count messages.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(capture_.text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  hm_test::LogCapture capture_{"common::migration"};
};

using hm_test::write_file;

// The base class is constructed first, so data() can be used in this constructor. The folder must
// exist before tests put entries in it or snapshot it.
class Migration : public hm_test::TempHomeTest {
 protected:
  Migration() { fs::create_directories(data()); }
  fs::path settings() const { return data() / "settings.json"; }
  // Folder that holds the numbered backups of one day, as in migration-backups/<version>/<day>/1.
  // Only the path is built; nothing is created here.
  fs::path date_dir() const { return data() / "migration-backups" / mig::version_dir_name() / local_date(); }
};

// ---- the change record ----

TEST_F(Migration, MoveCreatesThePrivateParentAndKeepsTheContents) {
  write_file(data() / "workspaces.jsonl", "{\"a\":1}\n");
  fs::path to = data() / "state" / "workspaces.jsonl";
  Change change = Change::move(data() / "workspaces.jsonl", to);
  // For a move the source is the old path, and for a write it is the file being replaced.
  EXPECT_EQ(change.source(), data() / "workspaces.jsonl");
  mig::apply_change(change);
  EXPECT_EQ(read_file(to), "{\"a\":1}\n");
  // The state folder did not exist before, so this mode comes from the change itself, not from the
  // test setup.
  EXPECT_EQ(mode_of(data() / "state"), 0700u);
  EXPECT_FALSE(fs::exists(data() / "workspaces.jsonl"));
}

TEST_F(Migration, MoveOntoAnExistingTargetOnlyRemovesTheSource) {
  write_file(data() / "workspaces.jsonl", "old\n");
  // With both files present the target is the newer truth: the move must not overwrite it, and the
  // old file still has to go, or the next run would find it again.
  write_file(data() / "state" / "workspaces.jsonl", "current\n");
  mig::apply_change(Change::move(data() / "workspaces.jsonl", data() / "state" / "workspaces.jsonl"));
  EXPECT_FALSE(fs::exists(data() / "workspaces.jsonl"));
  EXPECT_EQ(read_file(data() / "state" / "workspaces.jsonl"), "current\n");
}

TEST_F(Migration, WriteReplacesTheContentsOwnerOnly) {
  write_file(settings(), "{}");
  ::chmod(settings().c_str(), 0644);
  // The file was just opened up to 0644, so the 0600 below proves that the write narrows the mode
  // and does not carry over the old one.
  Change change = Change::write(settings(), "{\n  \"a\": 1\n}");
  EXPECT_EQ(change.source(), settings());
  mig::apply_change(change);
  EXPECT_EQ(read_file(settings()), "{\n  \"a\": 1\n}");
  EXPECT_EQ(mode_of(settings()), 0600u);
}

TEST_F(Migration, FailedChangesSayWhatFailed) {
  fs::path from = data() / "workspaces.jsonl";
  fs::path to = data() / "state" / "workspaces.jsonl";
  // Neither the file nor its target exists. The message names both ends of the move, followed by
  // the system's error text.
  EXPECT_EQ(error_of([&] { mig::apply_change(Change::move(from, to)); }),
            "move " + from.string() + " to " + to.string() + ": No such file or directory");

  // A regular file used as a parent folder makes creation fail whatever the user's rights are,
  // which a read-only folder would not do for root.
  write_file(data() / "blocker", "");
  fs::path inside = data() / "blocker" / "settings.json";
  // rfind with position 0 returns 0 only when the text starts with the prefix. The nested "create"
  // shows that the error of the inner step is kept behind the outer one.
  EXPECT_EQ(error_of([&] {
              mig::apply_change(Change::write(inside, "{}"));
            }).rfind("write migrated " + inside.string() + ": create ", 0),
            0u);
  // An existing path that is no folder is reported as such, and not as a file that already exists.
  EXPECT_EQ(error_of([&] { mig::create_private_dir(data() / "blocker"); }),
            "create " + (data() / "blocker").string() + ": Not a directory");
  EXPECT_EQ(error_of([&] { mig::make_private_file(data() / "missing"); }),
            "set permissions on " + (data() / "missing").string() + ": No such file or directory");
}

TEST_F(Migration, PrivateDirTightensAnExistingFolder) {
  // The chmod sets 0755 explicitly, since the mode from create_directories depends on the umask.
  // An existing folder must be tightened as well as a new one created private.
  fs::create_directories(data() / "x");
  ::chmod((data() / "x").c_str(), 0755);
  mig::create_private_dir(data() / "x");
  EXPECT_EQ(mode_of(data() / "x"), 0700u);
  mig::create_private_dir(data() / "a" / "b");
  EXPECT_EQ(mode_of(data() / "a" / "b"), 0700u);
}

// ---- move_alias ----

TEST(MoveAlias, FirstLegacyKeyWinsAndACurrentValueAlwaysWins) {
  // The order of the legacy list decides, not the order in the text: old2 comes first in the
  // object, yet the value of old1 is kept because old1 is listed first.
  Json object = Json::parse(R"({"a":1,"old2":"two","b":2,"old1":"one"})");
  EXPECT_TRUE(mig::move_alias(object, "cur", {"old1", "old2"}));
  // old1, the last member, is appended back as cur; removing old2 then moves
  // cur into old2's place.
  EXPECT_EQ(object.dump(), R"({"a":1,"cur":"one","b":2})");

  // The current value 0 counts as present although it is falsy. The result is still true because
  // old1 was removed: true means the object changed, not that a value was moved.
  Json kept = Json::parse(R"({"cur":0,"old1":"one"})");
  EXPECT_TRUE(mig::move_alias(kept, "cur", {"old1"}));
  EXPECT_EQ(kept.dump(), R"({"cur":0})");

  Json none = Json::parse(R"({"cur":0})");
  EXPECT_FALSE(mig::move_alias(none, "cur", {"old1"}));
  // A value that is not an object is left alone and reported as unchanged, so callers need no type
  // check first.
  Json not_object = Json::array();
  EXPECT_FALSE(mig::move_alias(not_object, "cur", {"old1"}));
}

// ---- legacy settings keys: each fixture is the stored text and the text it
// is rewritten to, byte for byte; member order follows the swap removal ----

struct SettingsCase {
  // Also becomes part of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* input;
  const char* expected;  // nullptr: the document is not rewritten
};
// Prints the case name in failure messages; without it GoogleTest would fall back to dumping the
// bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// Removing a member puts the last one in its place, and a renamed member is appended. In the first
// case bridge, theme, workspaces becomes workspaces, theme, and then api_bridge is added at the
// end. A current key beats its legacy keys, and among legacy keys the first listed wins:
// maxResults 7 beats num_results 8. Values of an unexpected type, such as a proxy that is a
// string, pass through unchanged. An integrations object is dropped only when the rewrite empties
// it; one that was already empty does not cause a rewrite.
const SettingsCase kSettingsCases[] = {
    {"bridge_takes_the_place_order_of_swap_removal",
     R"({"bridge": {"enabled": true}, "theme": "dark", "workspaces": []})",
     "{\n  \"workspaces\": [],\n  \"theme\": \"dark\",\n  \"api_bridge\": {\n    \"enabled\": true\n  }\n}"},
    {"local_agent_api_first_legacy_key_wins",
     R"({"localAgentApi": {"enabled": true}, "local_api": {"enabled": false}, "x": 1})",
     "{\n  \"x\": 1,\n  \"local_agent_api\": {\n    \"enabled\": true\n  }\n}"},
    {"local_api_alone", R"({"local_api": {"port": 1}})", "{\n  \"local_agent_api\": {\n    \"port\": 1\n  }\n}"},
    {"search_tool_current_value_wins", R"({"search_tool": {"max_results": 3}, "searchTool": {"max_results": 9}})",
     "{\n  \"search_tool\": {\n    \"max_results\": 3\n  }\n}"},
    {"service_side_and_image_input",
     R"({"serviceSide": {"imageInput": {"profileId": "p1", "apiType": "anthropic", "model": "m"}}})",
     "{\n  \"service_side\": {\n    \"image_input\": {\n      \"model\": \"m\",\n      \"profile_id\": \"p1\",\n"
     "      \"api_type\": \"anthropic\"\n    }\n  }\n}"},
    {"im_remote_and_channels",
     R"({"im_remote": {"channels": {"tg": {"agentId": "codex", "agent": "claude", "profile": "p2", "workspace": "/w",
         "workspacePath": "/w2", "workspace_path": "/w3", "enabled": true},
         "sl": {"profileId": "p3", "profile": "p4"}, "bad": 5}}, "remote_extra": 1})",
     "{\n  \"remote_extra\": 1,\n  \"remote\": {\n    \"channels\": {\n      \"tg\": {\n        \"enabled\": true,\n"
     "        \"agent_id\": \"codex\",\n        \"profile_id\": \"p2\"\n      },\n      \"sl\": {\n"
     "        \"profile_id\": \"p3\"\n      },\n      \"bad\": 5\n    }\n  }\n}"},
    {"channel_workspace_keys_alone",
     R"({"remote": {"channels": {"tg": {"workspace_path": "/w", "agent_id": "codex"}}}})",
     "{\n  \"remote\": {\n    \"channels\": {\n      \"tg\": {\n        \"agent_id\": \"codex\"\n      }\n    }\n  "
     "}\n}"},
    {"working_dir_and_launcher_workspace",
     R"({"working_dir": "/old", "launcher": {"workspace": "/w", "terminal": "kitty"}, "theme": "x"})",
     "{\n  \"theme\": \"x\",\n  \"launcher\": {\n    \"terminal\": \"kitty\"\n  },\n  \"default_workspace\": "
     "\"/w\"\n}"},
    {"launcher_workspace_does_not_replace_the_default",
     R"({"default_workspace": "/keep", "launcher": {"workspace": "/w"}})",
     "{\n  \"default_workspace\": \"/keep\",\n  \"launcher\": {}\n}"},
    {"portable_toolchain_from_legacy_key_before_the_mode_rule",
     R"({"dadudari": {"toolchain_mode": "managed", "portableToolchain": false}})",
     "{\n  \"dadudari\": {\n    \"toolchain_mode\": \"managed\",\n    \"portable_toolchain\": false\n  }\n}"},
    {"managed_toolchain_mode", R"({"dadudari": {"toolchain_mode": "managed"}})",
     "{\n  \"dadudari\": {\n    \"toolchain_mode\": \"managed\",\n    \"portable_toolchain\": true\n  }\n}"},
    {"other_toolchain_mode", R"({"dadudari": {"toolchain_mode": "system"}})", nullptr},
    {"integrations_keys",
     R"({"integrations": {"mcp_auto_install": true, "skill_auto_install": true, "keep": 1, "auto_install_mcp": false,
         "auto_install_skills": false}, "z": 0})",
     "{\n  \"integrations\": {\n    \"keep\": 1\n  },\n  \"z\": 0\n}"},
    {"emptied_integrations_leave_the_root", R"({"integrations": {"mcp_auto_install": true}, "a": 1, "b": 2})",
     "{\n  \"b\": 2,\n  \"a\": 1\n}"},
    {"empty_integrations_alone", R"({"integrations": {}, "a": 1})", nullptr},
    {"proxy_url", R"({"proxy": {"url": "http://p:1", "no_proxy": "localhost"}})",
     "{\n  \"proxy\": {\n    \"no_proxy\": \"localhost\",\n    \"http_proxy\": \"http://p:1\"\n  }\n}"},
    {"api_bridge_and_retry",
     R"({"bridge": {"rate_limit_retry": {"delay": 5, "retries": 2, "enabled": true}, "replaceProviderWebSearch": true}})",
     "{\n  \"api_bridge\": {\n    \"retry_429\": {\n      \"enabled\": true,\n      \"delay_seconds\": 5,\n"
     "      \"max_retries\": 2\n    },\n    \"replace_provider_web_search\": true\n  }\n}"},
    {"search_tool_and_sources",
     R"({"searchTool": {"command": "/bin/s", "stdioPath": "/bin/t", "num_results": 4, "searchContextSize": "high",
         "sources": {"brave": {"key": "k1", "keyEnv": "E", "url": "https://b", "enabled": true},
                     "tavily": {"apiKey": "k2", "apiKeyEnv": "E2", "baseUrl": "https://t"}, "skip": "x"}}})",
     "{\n  \"search_tool\": {\n    \"stdio_path\": \"/bin/t\",\n    \"sources\": {\n      \"brave\": {\n"
     "        \"enabled\": true,\n        \"api_key\": \"k1\",\n        \"api_key_env\": \"E\",\n"
     "        \"base_url\": \"https://b\"\n      },\n      \"tavily\": {\n        \"api_key_env\": \"E2\",\n"
     "        \"api_key\": \"k2\",\n        \"base_url\": \"https://t\"\n      },\n      \"skip\": \"x\"\n    },\n"
     "    \"max_results\": 4,\n    \"search_context_size\": \"high\"\n  }\n}"},
    {"max_results_first_legacy_key", R"({"search_tool": {"maxResults": 7, "num_results": 8}})",
     "{\n  \"search_tool\": {\n    \"max_results\": 7\n  }\n}"},
    {"rules_on_values_that_are_not_objects",
     R"({"proxy": "http://x", "search_tool": [1], "launcher": "l", "remote": {"channels": []}, "dadudari": 1})",
     nullptr},
    {"current_document", R"({"api_bridge": {"retry_429": {"delay_seconds": 3}}, "workspaces": ["/a"]})", nullptr},
    {"root_is_an_array", R"([{"bridge": 1}])", nullptr},
};

class LegacySettings : public Migration, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(LegacySettings, RewritesByteForByte) {
  const SettingsCase& c = GetParam();
  write_file(settings(), c.input);
  LogCapture log;
  // The planning step returns records and leaves applying them to others, so the expected text is
  // compared with the record and not with the file.
  std::vector<Change> changes = mig::legacy_settings_changes(data());
  // A null expectation means no record at all. A record that rewrites the same text would fail
  // here, and in a real run it would cause a needless backup.
  if (c.expected == nullptr) {
    EXPECT_TRUE(changes.empty());
  } else {
    ASSERT_EQ(changes.size(), 1u);
    // Compares the path and the whole text, so a difference in member order or indentation fails
    // the case.
    EXPECT_EQ(changes[0], Change::write(settings(), c.expected));
  }
  EXPECT_TRUE(log.lines().empty());
}

// The generator names each instance after its fixture, for example
// Fixtures/LegacySettings.RewritesByteForByte/proxy_url, which lets a single case be selected by
// filter.
INSTANTIATE_TEST_SUITE_P(Fixtures, LegacySettings, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Migration, SettingsThatCannotBeReadOrParsedAreLeftWithAWarning) {
  EXPECT_TRUE(mig::legacy_settings_changes(data()).empty());  // missing: silent

  write_file(settings(), "{\"bridge\": ");
  {
    // Each capture gets its own block, so its line count covers one failure only.
    LogCapture log;
    EXPECT_TRUE(mig::legacy_settings_changes(data()).empty());
    ASSERT_EQ(log.lines().size(), 1u);
    // Only the start is compared, because the rest is the wording of the JSON parser.
    EXPECT_EQ(log.lines()[0].rfind(
                  "skipping invalid settings during migration path=\"" + settings().string() + "\" error=", 0),
              0u)
        << log.lines()[0];
  }

  // Text that is not UTF-8 is no settings text at all.
  write_file(settings(), "{\"bridge\": \"\xff\"}");
  {
    LogCapture log;
    EXPECT_TRUE(mig::legacy_settings_changes(data()).empty());
    ASSERT_EQ(log.lines().size(), 1u);
    // Apart from the one bad byte the text is well-formed JSON, so this failure must be reported
    // as unreadable rather than invalid.
    EXPECT_EQ(log.lines()[0], "skipping unreadable settings during migration path=\"" + settings().string() +
                                  "\" error=stream did not contain valid UTF-8");
  }

  // A folder in place of the file makes the read itself fail. This too ends in a warning and an
  // empty plan, not in an exception.
  fs::remove(settings());
  fs::create_directories(settings());
  LogCapture log;
  EXPECT_TRUE(mig::legacy_settings_changes(data()).empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "skipping unreadable settings during migration path=\"" + settings().string() + "\" error=Is a directory");
}

// ---- the run ----

const char* const kLegacyProfile = R"({"id": "p", "label": "P", "provider": "xai", "auth_mode": "api_key",
    "api_types": ["openai-chat"]})";
// Already has api_configs in place of the api_types list of the legacy profile, so a run must
// neither rewrite it nor back it up.
const char* const kCurrentProfile = R"({"id": "c", "label": "C", "provider": "xai", "auth_mode": "api_key",
    "api_configs": {"openai-chat": {"enabled": true}}})";

TEST_F(Migration, UpToDateDirectoryIsLeftAsItIs) {
  write_file(settings(), "{\n  \"workspaces\": [],\n  \"api_bridge\": {}\n}");
  write_file(data() / "state" / "workspaces.jsonl", "{}\n");
  write_file(data() / "profiles" / "c.json", kCurrentProfile);
  // The snapshot includes modes, so even a run that only changed permissions would be noticed.
  auto before = tree(data());
  mig::run_at(data());
  auto after = tree(data());
  ASSERT_TRUE(after.contains("migration.lock"));
  // The migration lock is taken before it is known whether there is work, so its file stays
  // behind. It is the only permitted trace: current settings and profiles leave no lock files of
  // their own.
  after.erase("migration.lock");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(data() / "migration-backups"));
}

TEST_F(Migration, StateLogsMoveIntoStateWithAPrivateBackup) {
  write_file(data() / "workspaces.jsonl", "w\n");
  write_file(data() / "workspace-threads.jsonl", "t\n");
  LogCapture log;
  mig::run_at(data());

  EXPECT_EQ(read_file(data() / "state" / "workspaces.jsonl"), "w\n");
  EXPECT_EQ(read_file(data() / "state" / "workspace-threads.jsonl"), "t\n");
  EXPECT_EQ(mode_of(data() / "state"), 0700u);
  EXPECT_FALSE(fs::exists(data() / "workspaces.jsonl"));
  EXPECT_FALSE(fs::exists(data() / "workspace-threads.jsonl"));

  fs::path backup = date_dir() / "1";
  // Checks each level, since a private leaf folder alone would still let others list the names
  // above it.
  for (const fs::path& dir :
       {data() / "migration-backups", data() / "migration-backups" / mig::version_dir_name(), date_dir(), backup})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(read_file(backup / "workspaces.jsonl"), "w\n");
  EXPECT_EQ(mode_of(backup / "workspaces.jsonl"), 0600u);
  EXPECT_EQ(read_file(backup / "workspace-threads.jsonl"), "t\n");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"completed configuration migration backup=\"" + backup.string() + "\""});

  // A second migrating run the same day takes the next number.
  write_file(data() / "workspaces.jsonl", "again\n");
  mig::run_at(data());
  EXPECT_EQ(read_file(date_dir() / "2" / "workspaces.jsonl"), "again\n");
  // The state log from the first run is already in place, so the second legacy file is removed
  // without replacing it. Its text "again" survives only in backup 2.
  EXPECT_EQ(read_file(data() / "state" / "workspaces.jsonl"), "w\n");
  EXPECT_FALSE(fs::exists(data() / "workspaces.jsonl"));
}

TEST_F(Migration, BackupNumbersIgnoreNamesThatAreNotNumbers) {
  struct Case {
    std::vector<std::string> present;
    std::string next;
  };
  // The next number is the highest valid name plus one: 1 and 7 give 8, and 007 counts as 7. The
  // largest accepted name is 4294967295, yet its successor 4294967296 must not wrap to 0. A name
  // above that limit, a negative one, a fraction or a lone plus sign is ignored, so such a folder
  // starts at 1.
  const Case cases[] = {
      {{}, "1"},
      {{"1", "7", "notes"}, "8"},
      {{"+3", "007"}, "8"},
      {{"4294967295"}, "4294967296"},
      {{"4294967296", "-1", "2.5", "+", ""}, "1"},
  };
  for (const Case& c : cases) {
    hm_test::TempDir dir;
    // The empty name cannot be created as a folder and is skipped.
    for (const std::string& name : c.present)
      if (!name.empty()) fs::create_directories(dir.path() / name);
    // The call also creates the folder it returns, which the mode check after it relies on.
    EXPECT_EQ(mig::next_backup_dir(dir.path()), dir.path() / c.next);
    EXPECT_EQ(mode_of(dir.path() / c.next), 0700u);
  }
  // A path that cannot be listed must raise an error; treating it as empty would hand out number
  // 1.
  hm_test::TempDir dir;
  write_file(dir.path() / "file", "");
  EXPECT_EQ(error_of([&] { mig::next_backup_dir(dir.path() / "file"); }),
            "read " + (dir.path() / "file").string() + ": Not a directory");
}

TEST_F(Migration, BackupRefusesSourcesOutsideTheDataDirectory) {
  hm_test::TempDir other;
  write_file(other.path() / "x.json", "{}");
  std::vector<Change> changes{Change::write(other.path() / "x.json", "{}")};
  // The place of a file inside the backup is its path relative to the data directory, so a source
  // elsewhere has no place there.
  EXPECT_EQ(error_of([&] { mig::create_backup(data(), changes); }),
            (other.path() / "x.json").string() + " is outside " + data().string());
  // This path begins with the data directory as text but leaves it through "..", so a plain prefix
  // comparison would accept it.
  changes = {Change::write(data() / ".." / "x.json", "{}")};
  EXPECT_NE(error_of([&] { mig::create_backup(data(), changes); }).find(" is outside "), std::string::npos);
}

TEST_F(Migration, StateLogAlreadyInPlaceWins) {
  write_file(data() / "workspaces.jsonl", "legacy\n");
  write_file(data() / "state" / "workspaces.jsonl", "current\n");
  mig::run_at(data());
  EXPECT_FALSE(fs::exists(data() / "workspaces.jsonl"));
  EXPECT_EQ(read_file(data() / "state" / "workspaces.jsonl"), "current\n");
  // The legacy text loses against the current file, but the backup is made before the removal and
  // keeps it.
  EXPECT_EQ(read_file(date_dir() / "1" / "workspaces.jsonl"), "legacy\n");
}

TEST_F(Migration, SettingsAreRewrittenWithTheirBackup) {
  const std::string legacy = R"({"searchTool": {"maxResults": 5}})";
  write_file(settings(), legacy);
  mig::run_at(data());
  EXPECT_EQ(read_file(settings()), "{\n  \"search_tool\": {\n    \"max_results\": 5\n  }\n}");
  EXPECT_EQ(mode_of(settings()), 0600u);
  // The backup holds the stored text byte for byte, not a reformatted version of it.
  EXPECT_EQ(read_file(date_dir() / "1" / "settings.json"), legacy);
  EXPECT_EQ(mode_of(date_dir() / "1" / "settings.json"), 0600u);
}

TEST_F(Migration, ProfilesAreRewrittenOnceWithTheirBackup) {
  write_file(data() / "profiles" / "p.json", kLegacyProfile);
  // Not a profile id: no lock exists for it, and it is still migrated.
  write_file(data() / "profiles" / "Old Profile.json", kLegacyProfile);
  write_file(data() / "profiles" / "c.json", kCurrentProfile);
  mig::run_at(data());
  for (const char* name : {"p.json", "Old Profile.json"}) {
    std::string text = read_file(data() / "profiles" / name);
    EXPECT_EQ(text.find("api_types"), std::string::npos) << text;
    EXPECT_NE(text.find("\"endpoint_id\": \"openai-chat\""), std::string::npos) << text;
    // The backup repeats the layout of the data directory, so both profiles lie under profiles/
    // with their original names and text.
    EXPECT_EQ(read_file(date_dir() / "1" / "profiles" / name), kLegacyProfile);
    EXPECT_EQ(mode_of(date_dir() / "1" / "profiles" / name), 0600u);
  }
  EXPECT_EQ(mode_of(date_dir() / "1" / "profiles"), 0700u);
  EXPECT_FALSE(fs::exists(date_dir() / "1" / "profiles" / "c.json"));
  // The lock file of a profile lies beside it, named with a leading dot and a .lock ending.
  EXPECT_TRUE(fs::exists(data() / "profiles" / ".p.json.lock"));

  // Lock files from the first run are already in this snapshot, so nothing has to be erased.
  // Equality shows that a second run finds no work and makes no backup 2.
  auto before = tree(data());
  mig::run_at(data());
  EXPECT_EQ(tree(data()), before);
}

TEST_F(Migration, InvalidSettingsStayAndTheStateLogsStillMove) {
  write_file(settings(), "{ not json");
  write_file(data() / "workspaces.jsonl", "w\n");
  LogCapture log;
  mig::run_at(data());
  EXPECT_EQ(read_file(settings()), "{ not json");
  EXPECT_EQ(read_file(data() / "state" / "workspaces.jsonl"), "w\n");
  // The first line is the warning about the settings, the second the completion of the run. Broken
  // settings are therefore reported once and do not hold back the state logs.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].rfind("skipping invalid settings during migration", 0), 0u);
  // Nothing was planned for the settings, and only sources of planned changes are backed up.
  EXPECT_FALSE(fs::exists(date_dir() / "1" / "settings.json"));
}

TEST_F(Migration, FailedBackupChangesNothing) {
  write_file(settings(), R"({"bridge": {}})");
  write_file(data() / "workspaces.jsonl", "w\n");
  // A regular file where the backup root belongs makes the backup fail while both a move and a
  // settings rewrite are pending.
  write_file(data() / "migration-backups", "in the way");
  auto before = tree(data());
  LogCapture log;
  mig::run_at(data());
  auto after = tree(data());
  // Locks are taken before the backup, so their files may remain. Erasing a name that is absent
  // does nothing.
  after.erase("migration.lock");
  after.erase("settings.json.lock");
  EXPECT_EQ(after, before);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"skipping configuration migration because backup failed "
                                                  "error=create " +
                                                  (data() / "migration-backups").string() + ": Not a directory"});
}

TEST_F(Migration, AFailedChangeDoesNotStopTheOthers) {
  write_file(data() / "workspaces.jsonl", "w\n");
  // The move cannot create its parent folder, while the settings rewrite does not depend on it.
  write_file(data() / "state", "a file where the folder belongs");
  write_file(settings(), R"({"bridge": {}})");
  LogCapture log;
  mig::run_at(data());
  // A failed move must leave its source where it was, so that no data is lost and a later run can
  // try again.
  EXPECT_EQ(read_file(data() / "workspaces.jsonl"), "w\n");
  EXPECT_EQ(read_file(settings()), "{\n  \"api_bridge\": {}\n}");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "failed to apply configuration migration path=\"" + (data() / "workspaces.jsonl").string() +
                          "\" error=create " + (data() / "state").string() + ": Not a directory");
  // The run still ends with its completion line, so that line does not mean that each change
  // succeeded.
  EXPECT_EQ(lines[1].rfind("completed configuration migration", 0), 0u);
}

TEST_F(Migration, OnlyAMissingFolderOrLockReachesTheCaller) {
  // These two failures come before any migration work and are thrown; a failed backup or change is
  // only logged.
  write_file(data() / "plain", "");
  EXPECT_EQ(error_of([&] { mig::run_at(data() / "plain"); }),
            "create data directory " + (data() / "plain").string() + ": Not a directory");
  // A folder with the name of the lock file makes it impossible to open the lock.
  fs::create_directories(data() / "d" / "migration.lock");
  EXPECT_EQ(error_of([&] { mig::run_at(data() / "d"); }),
            "lock migrations in " + (data() / "d").string() + ": Is a directory");
}

TEST_F(Migration, RunUsesTheConfiguredDataDirectory) {
  write_file(data() / "workspaces.jsonl", "w\n");
  // Without an argument the run has to find the directory itself, and it must arrive at the one
  // the fixture set up.
  mig::run();
  EXPECT_EQ(read_file(data() / "state" / "workspaces.jsonl"), "w\n");
}

// ---- other processes ----

// All a driver printed until it ended, and its exit status.
std::pair<std::string, int> finish(pid_t pid, int out) {
  // Output is read to its end before the wait, because a child that still has text to write could
  // block and never exit.
  std::string all, line;
  while (hm_test::read_line(out, line, 20000)) all += line + "\n";
  ::close(out);
  return {all, hm_test::wait_exit(pid)};
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Migration, TwoProgramsStartingTogetherMakeOneBackup) {
  write_file(data() / "workspaces.jsonl", "w\n");
  write_file(settings(), R"({"bridge": {"x": 1}, "working_dir": "/w"})");
  write_file(data() / "profiles" / "p.json", kLegacyProfile);
  std::vector<std::pair<pid_t, int>> drivers;
  {
    // Both wait on the migration lock, then race for it.
    auto held = common::file_lock::ExclusiveFileLock::acquire(data() / "migration.lock");
    // Both drivers are started while the test holds the lock, which is released at the end of the
    // block. Starting them without it could let the first finish before the second begins.
    for (int i = 0; i < 2; ++i) {
      int out = -1;
      pid_t pid = hm_test::spawn({hm_test::driver_path("migrate").string(), data().string()}, &out);
      drivers.emplace_back(pid, out);
    }
  }
  std::string output;
  for (auto [pid, out] : drivers) {
    auto [text, status] = finish(pid, out);
    EXPECT_EQ(status, 0) << text;
    output += text;
  }
  // The driver that gets the lock second finds the work done, so it makes no backup and logs no
  // completion, yet still ends normally.
  EXPECT_EQ(count_of(output, "completed configuration migration"), 1u) << output;
  EXPECT_EQ(count_of(output, "done"), 2u) << output;
  EXPECT_EQ(hm_test::entries(date_dir()), std::set<std::string>{"1"});
  EXPECT_EQ(read_file(settings()), "{\n  \"api_bridge\": {\n    \"x\": 1\n  }\n}");
  EXPECT_EQ(read_file(data() / "state" / "workspaces.jsonl"), "w\n");
  // All three kinds of source go into the same numbered folder, so one backup covers the whole
  // run.
  EXPECT_EQ(hm_test::entries(date_dir() / "1"),
            (std::set<std::string>{"profiles", "settings.json", "workspaces.jsonl"}));
  EXPECT_EQ(read_file(date_dir() / "1" / "profiles" / "p.json"), kLegacyProfile);
}

TEST_F(Migration, SettingsChangedByARunningProgramAreNotLost) {
  write_file(settings(), R"({"bridge": {"x": 1}})");
  int out = -1;
  pid_t pid;
  {
    auto held = common::file_lock::ExclusiveFileLock::acquire(data() / "settings.json.lock");
    pid = hm_test::spawn({hm_test::driver_path("migrate").string(), data().string()}, &out);
    std::string line;
    // No line within the limit means the driver is still waiting. Any output here would show that
    // it went ahead without the lock.
    EXPECT_FALSE(hm_test::read_line(out, line, 500)) << "migrated without the settings lock: " << line;
    // What a running program writes under the lock it holds.
    write_file(settings(), R"({"bridge": {"x": 1}, "onboarded": true})");
  }
  auto [text, status] = finish(pid, out);
  EXPECT_EQ(status, 0) << text;
  // The onboarded member was written after the driver started, so the rewrite must be based on
  // text read once the lock was obtained. It comes first because it takes the place of the removed
  // bridge.
  EXPECT_EQ(read_file(settings()), "{\n  \"onboarded\": true,\n  \"api_bridge\": {\n    \"x\": 1\n  }\n}");
  // The backup needs the newer text as well; one copied before the lock was obtained would lack
  // onboarded.
  EXPECT_EQ(read_file(date_dir() / "1" / "settings.json"), R"({"bridge": {"x": 1}, "onboarded": true})");
}

TEST_F(Migration, ProfileChangedByARunningProgramIsNotLost) {
  write_file(data() / "profiles" / "p.json", kLegacyProfile);
  int out = -1;
  pid_t pid;
  {
    // Holds the lock of this one profile, under the same name the migration uses; with another
    // name the driver would not wait.
    auto held = common::file_lock::ExclusiveFileLock::acquire(data() / "profiles" / ".p.json.lock");
    pid = hm_test::spawn({hm_test::driver_path("migrate").string(), data().string()}, &out);
    std::string line;
    EXPECT_FALSE(hm_test::read_line(out, line, 500)) << "migrated without the profile lock: " << line;
    write_file(data() / "profiles" / "p.json", R"({"id": "p", "label": "Renamed", "provider": "xai",
        "auth_mode": "api_key", "api_types": ["openai-chat"]})");
  }
  auto [text, status] = finish(pid, out);
  EXPECT_EQ(status, 0) << text;
  // Parsed instead of compared as text, because only two facts matter: the new label survived, and
  // api_types became an entry in api_configs.
  Json written = Json::parse(read_file(data() / "profiles" / "p.json"));
  EXPECT_EQ(written["label"], "Renamed");
  EXPECT_TRUE(written["api_configs"].contains("openai-chat"));
}

}  // namespace
