#include "common/config/store.hpp"

#include "common/config/init.hpp"

#include "common/check.hpp"
#include "common/config/values.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/profiles/schema.hpp"
#include "support/error_text.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cfg = common::config;
using common::Json;
using hm_test::read_file;
using hm_test::write_file;
using Outcome = cfg::SettingsReplaceResult::Outcome;

const std::string kDefaultRevision = "c9beacbd16adee3629e3a467fa0eb07ff81945c6c709b0a7106ec07881957a1d";

// The text of the error a call throws, or "<no error>".
using hm_test::error_of;

// What a file holds and which file it is: an atomic rewrite changes the inode
// even when the bytes stay the same.
struct FileState {
  std::string bytes;
  ino_t inode;
  bool operator==(const FileState&) const = default;
};

FileState state_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {"<missing>", 0};
  return {read_file(path), st.st_ino};
}

Json patch_add(const std::string& path, Json value) {
  return Json::array({{{"op", "add"}, {"path", path}, {"value", std::move(value)}}});
}

// `value` set at the pointer `path` of `document`, as an "add" would.
void json_patch_add(Json& document, const std::string& path, Json value) {
  document[Json::json_pointer(path)] = std::move(value);
}

class SettingsStore : public hm_test::TempHomeTest {
 protected:
  fs::path settings() const { return data() / "settings.json"; }
  fs::path lock() const { return data() / "settings.json.lock"; }
  void write_settings(const std::string& text) {
    fs::create_directories(data());
    write_file(settings(), text);
  }
};

TEST_F(SettingsStore, MissingFileReadsAsTheDefaultDocument) {
  EXPECT_EQ(cfg::read_settings_json(), Json::parse(R"({"workspaces":[]})"));
  auto snapshot = cfg::read_settings_snapshot();
  EXPECT_EQ(snapshot.settings, Json::parse(R"({"workspaces":[]})"));
  EXPECT_EQ(snapshot.revision, kDefaultRevision);
  EXPECT_FALSE(fs::exists(data())) << "raw reads create nothing";
}

TEST_F(SettingsStore, RevisionIsTheHashOfTheCompactTextInDocumentOrder) {
  // Members keep their order, only required escapes, UTF-8 as is, shortest numbers.
  Json doc = Json::parse("{\"b\":1,\"a\":\"\xc3\xa9\\u0001\\\"\",\"c\":[1.5,true,null]}");
  auto snapshot = cfg::settings_snapshot(doc);
  EXPECT_EQ(snapshot.revision, "c017184fcb01608050ca1ad5b3b6b6ed716355a5257460bc011fff6599388aff");
  EXPECT_NE(cfg::settings_snapshot(Json::parse(R"({"a":"\u00e9\u0001\"","b":1,"c":[1.5,true,null]})")).revision,
            snapshot.revision)
      << "another member order is another revision";
  EXPECT_EQ(common::json::compact(Json(cfg::settings_snapshot(Json::parse(R"({"workspaces":[]})")))),
            R"({"settings":{"workspaces":[]},"revision":")" + kDefaultRevision + "\"}");
}

TEST_F(SettingsStore, ArrayRootIsReadButNeverChanged) {
  write_settings("[1, 2]");
  EXPECT_EQ(cfg::read_settings_json(), Json::parse("[1,2]"));
  const FileState before = state_of(settings());
  const std::string expected = settings().string() + " must contain a JSON object";
  EXPECT_EQ(error_of([] { cfg::patch_settings_json(Json::array()); }), expected);
  EXPECT_EQ(error_of([] { cfg::update_settings_json([](Json& d) { d["x"] = 1; }); }), expected);
  EXPECT_EQ(error_of([] { cfg::replace_settings_json_if_revision(kDefaultRevision, Json::object()); }), expected);
  EXPECT_EQ(state_of(settings()), before);
}

TEST_F(SettingsStore, EmptyOrInvalidFileFailsEveryChangeAndStaysAsItWas) {
  for (const std::string text : {"", "{\"a\": 1,", "{\"a\": tru}"}) {
    SCOPED_TRACE("settings.json: '" + text + "'");
    write_settings(text);
    cfg::init_data_dir();
    EXPECT_EQ(read_file(settings()), text) << "an existing file is never rewritten by the layout";
    EXPECT_EQ(*cfg::reload(), cfg::Config::defaults());

    // The raw read gives the reader's message alone, without the path.
    std::string raw = error_of([] { cfg::read_settings_json(); });
    EXPECT_NE(raw, "<no error>");
    EXPECT_EQ(raw.find(settings().string()), std::string::npos) << raw;

    const FileState before = state_of(settings());
    const std::string prefix = "parse " + settings().string() + ": ";
    const std::string errors[] = {
        error_of([] { cfg::patch_settings_json(patch_add("/x", 1)); }),
        error_of([] { cfg::patch_settings_json(Json::array()); }),
        error_of([] { cfg::update_settings_json([](Json& d) { d["x"] = 1; }); }),
        error_of([] { cfg::replace_settings_json_if_revision(kDefaultRevision, Json::object()); }),
        error_of([] { cfg::update_settings_json([](Json& d) { cfg::set_onboarded(d); }); }),
    };
    for (const auto& e : errors) {
      EXPECT_EQ(e.rfind(prefix, 0), 0u) << e;
      EXPECT_GT(e.size(), prefix.size()) << "the reader's reason follows: " << e;
    }
    EXPECT_EQ(state_of(settings()), before);
  }
}

TEST_F(SettingsStore, MalformedPatchTouchesNoFile) {
  for (const Json& patch :
       {Json::parse(R"({"op":"add","path":"/a","value":1})"),
        Json::parse(R"([{"op":"add","path":"/a","value":1},{"op":"frobnicate","path":"/b"}])"),
        Json::parse(R"([{"op":"add","path":"a","value":1}])"), Json::parse(R"([{"op":"remove"}])")}) {
    std::string e = error_of([&] { cfg::patch_settings_json(patch); });
    EXPECT_EQ(e.rfind("invalid settings patch: ", 0), 0u) << e;
    EXPECT_GT(e.size(), std::string("invalid settings patch: ").size());
  }
  EXPECT_FALSE(fs::exists(data())) << "no folder, no lock file, no settings file";
}

TEST_F(SettingsStore, FailedPatchOperationWritesNothing) {
  write_settings(R"({"a": 1, "b": {"c": 2}})");
  const FileState before = state_of(settings());
  auto view = cfg::ensure_loaded();

  // The first operation would succeed; the second fails, so neither lands.
  std::string conflict = error_of([] {
    cfg::patch_settings_json(Json::parse(R"([{"op":"add","path":"/z","value":1},{"op":"remove","path":"/nope"}])"));
  });
  EXPECT_EQ(conflict.rfind("settings patch conflict: ", 0), 0u) << conflict;
  std::string failed_test =
      error_of([] { cfg::patch_settings_json(Json::parse(R"([{"op":"test","path":"/b","value":{"c":3}}])")); });
  EXPECT_EQ(failed_test.rfind("settings patch conflict: ", 0), 0u) << failed_test;

  EXPECT_EQ(error_of([] { cfg::patch_settings_json(Json::parse(R"([{"op":"replace","path":"","value":[1]}])")); }),
            "settings patch must leave the root as a JSON object");
  EXPECT_EQ(state_of(settings()), before);
  EXPECT_EQ(cfg::ensure_loaded(), view) << "a failed change keeps the cached view";
}

// A value the service would ignore on reading is refused with why, whichever
// way the change comes; one already stored does not hold other changes up.
TEST_F(SettingsStore, ValuesTheServiceWouldIgnoreAreRefusedWithWhy) {
  const std::string retries =
      "invalid settings value: api_bridge.retry_429.max_retries must be a whole number from 0 to 1000000, or null "
      "for no limit";
  const std::string delay =
      "invalid settings value: api_bridge.retry_429.delay_seconds must be a whole number from 1 to 86400";
  struct Case {
    std::string path;
    Json value;
    std::string error;  // empty: written
  };
  const std::vector<Case> cases{
      {"/api_bridge/retry_429/max_retries", Json::parse("1e20"), retries},
      {"/api_bridge/retry_429/max_retries", Json::parse("99999999999999999999"), retries},
      {"/api_bridge/retry_429/max_retries", 3.5, retries},
      {"/api_bridge/retry_429/max_retries", -1, retries},
      {"/api_bridge/retry_429/max_retries", "3", retries},
      {"/api_bridge/retry_429/max_retries", 1'000'001, retries},
      {"/api_bridge/retry_429/max_retries", 1'000'000, ""},
      {"/api_bridge/retry_429/max_retries", 0, ""},
      {"/api_bridge/retry_429/max_retries", nullptr, ""},
      {"/api_bridge/retry_429/delay_seconds", 0, delay},
      {"/api_bridge/retry_429/delay_seconds", 86'401, delay},
      {"/api_bridge/retry_429/delay_seconds", 7.0, delay},
      {"/api_bridge/retry_429/delay_seconds", 86'400, ""},
      {"/api_bridge/retry_429", Json::parse(R"({"delay_seconds":1e3})"), delay},
      {"/api_bridge", Json::parse(R"({"retry_429":{"max_retries":2.5}})"), retries},
      {"/proxy/http_proxy", "not a url",
       "invalid settings value: proxy.http_proxy is not a proxy URL: " + *cfg::proxy_url_error("not a url")},
      {"/proxy/http_proxy", "ftp://proxy.example:21",
       "invalid settings value: proxy.http_proxy is not a proxy URL: unsupported proxy scheme 'ftp'"},
      {"/proxy/http_proxy", 7, "invalid settings value: proxy.http_proxy must be text"},
      {"/proxy/http_proxy", "  http://127.0.0.1:7890 ", ""},
      {"/proxy/http_proxy", "socks5h://[::1]:1080", ""},
      {"/proxy/http_proxy", "", ""},
  };
  const std::string kStart = R"({"api_bridge":{"retry_429":{"max_retries":3,"delay_seconds":5}},"proxy":{}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " = " + c.value.dump());
    write_settings(kStart);
    const FileState before = state_of(settings());
    EXPECT_EQ(error_of([&] { cfg::patch_settings_json(patch_add(c.path, c.value)); }),
              c.error.empty() ? "<no error>" : c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(state_of(settings()), before);
    }

    // A replacement of the whole document and the revisioned patch check alike.
    write_settings(kStart);
    Json document = Json::parse(kStart);
    json_patch_add(document, c.path, c.value);
    const std::string revision = cfg::read_settings_snapshot().revision;
    EXPECT_EQ(error_of([&] { cfg::replace_settings_json_if_revision(revision, document); }),
              c.error.empty() ? "<no error>" : c.error);
    write_settings(kStart);
    EXPECT_EQ(error_of([&] { cfg::patch_settings_json_if_revision(patch_add(c.path, c.value), std::nullopt, true); }),
              c.error.empty() ? "<no error>" : c.error);
  }

  // Written before these bounds: every other change still lands, and the
  // stored value stays as it was.
  write_settings(R"({"api_bridge":{"retry_429":{"max_retries":1e20}},"proxy":{"http_proxy":"junk"}})");
  EXPECT_EQ(error_of([] { cfg::patch_settings_json(patch_add("/default_agent", "gemini")); }), "<no error>");
  EXPECT_EQ(cfg::read_settings_json()["proxy"]["http_proxy"], "junk");
}

TEST_F(SettingsStore, PatchAppendsPrettyPrintsAndAnswersTheStoredSnapshot) {
  write_settings(R"({"workspaces":[],"a":1,"b":2,"c":3})");
  auto snapshot = cfg::patch_settings_json(
      Json::parse(R"([{"op":"add","path":"/tunnel","value":{"provider":"ngrok"}},{"op":"remove","path":"/a"}])"));
  // "tunnel" goes last; removing "a" moves the last member into its place.
  const std::string expected =
      "{\n  \"workspaces\": [],\n  \"tunnel\": {\n    \"provider\": \"ngrok\"\n  },\n  \"b\": 2,\n  \"c\": 3\n}";
  EXPECT_EQ(read_file(settings()), expected);
  EXPECT_EQ(snapshot, cfg::read_settings_snapshot());
  EXPECT_EQ(snapshot.revision, cfg::settings_snapshot(Json::parse(expected)).revision);
  EXPECT_EQ(hm_test::mode_of(settings()), 0600u);
}

TEST_F(SettingsStore, EmptyPatchRewritesTheFileAndDropsTheView) {
  write_settings(R"({"default_agent":"codex"})");
  auto before = cfg::ensure_loaded();
  const FileState file_before = state_of(settings());
  auto snapshot = cfg::patch_settings_json(Json::array());
  EXPECT_EQ(read_file(settings()), "{\n  \"default_agent\": \"codex\"\n}");
  EXPECT_NE(state_of(settings()).inode, file_before.inode);
  EXPECT_EQ(snapshot, cfg::read_settings_snapshot());
  auto after = cfg::ensure_loaded();
  EXPECT_NE(after, before) << "the cached view was dropped";
  EXPECT_EQ(*after, *before);
}

TEST_F(SettingsStore, PatchWithoutAFileStartsFromTheDefaultDocument) {
  auto snapshot = cfg::patch_settings_json(patch_add("/onboarded", true));
  EXPECT_EQ(snapshot.settings, Json::parse(R"({"workspaces":[],"onboarded":true})"));
  EXPECT_EQ(read_file(settings()), "{\n  \"workspaces\": [],\n  \"onboarded\": true\n}");
  EXPECT_TRUE(fs::exists(lock()));
}

TEST_F(SettingsStore, GuardedReplacement) {
  write_settings(R"({"a":1})");
  auto first = cfg::read_settings_snapshot();

  EXPECT_EQ(error_of([&] { cfg::replace_settings_json_if_revision(first.revision, Json::array()); }),
            "settings.json root must be a JSON object");
  EXPECT_FALSE(fs::exists(lock())) << "refused before any file access";

  // Upper-case hexadecimal is not the revision.
  std::string upper = first.revision;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const FileState untouched = state_of(settings());
  auto refused = cfg::replace_settings_json_if_revision(upper, Json::parse(R"({"b":2})"));
  EXPECT_EQ(refused.outcome, Outcome::Conflict);
  EXPECT_EQ(refused.snapshot, first);
  EXPECT_EQ(state_of(settings()), untouched);

  auto view = cfg::ensure_loaded();
  auto written = cfg::replace_settings_json_if_revision(first.revision, Json::parse(R"({"b":2,"default_agent":"pi"})"));
  EXPECT_EQ(written.outcome, Outcome::Written);
  EXPECT_EQ(written.snapshot, cfg::read_settings_snapshot());
  EXPECT_EQ(read_file(settings()), "{\n  \"b\": 2,\n  \"default_agent\": \"pi\"\n}");
  EXPECT_EQ(cfg::ensure_loaded()->default_agent, "pi");
  EXPECT_EQ(view->default_agent, "claude");

  // The same revision again is stale: the answer carries what is stored now.
  const FileState after_write = state_of(settings());
  auto cached = cfg::ensure_loaded();
  auto stale = cfg::replace_settings_json_if_revision(first.revision, Json::parse(R"({"c":3})"));
  EXPECT_EQ(stale.outcome, Outcome::Conflict);
  EXPECT_EQ(stale.snapshot, written.snapshot);
  EXPECT_EQ(state_of(settings()), after_write) << "no byte changed, the file was not replaced";
  EXPECT_EQ(cfg::ensure_loaded(), cached) << "a conflict keeps the cached view";
}

TEST_F(SettingsStore, CachedViewIsSharedAndReplacedAfterEachWrite) {
  auto first = cfg::ensure_loaded();
  EXPECT_EQ(read_file(settings()), "{\n  \"workspaces\": []\n}") << "the first load lays out the data directory";
  EXPECT_EQ(cfg::ensure_loaded(), first);

  // Another program's write is seen at the next own write or reload, not before.
  write_file(settings(), R"({"default_agent":"codex"})");
  EXPECT_EQ(cfg::ensure_loaded()->default_agent, "claude");
  auto reloaded = cfg::reload();
  EXPECT_EQ(reloaded->default_agent, "codex");
  EXPECT_EQ(cfg::ensure_loaded(), reloaded);

  cfg::patch_settings_json(patch_add("/default_agent", "gemini"));
  auto patched = cfg::ensure_loaded();
  EXPECT_EQ(patched->default_agent, "gemini");
  EXPECT_EQ(reloaded->default_agent, "codex") << "a handle taken before keeps the old values";
  EXPECT_EQ(first->default_agent, "claude");

  // A deleted file is recreated at the next load.
  fs::remove(settings());
  EXPECT_EQ(*cfg::reload(), cfg::Config::defaults());
  EXPECT_EQ(read_file(settings()), "{\n  \"workspaces\": []\n}");
}

TEST_F(SettingsStore, ThreadsNeverSeeAViewOlderThanTheirOwnWrite) {
  write_settings(R"({"channels":{}})");
  std::vector<std::thread> threads;
  std::atomic<int> stale{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        cfg::patch_settings_json(patch_add("/channels/" + name, i));
        if (!cfg::ensure_loaded()->channel_raw_config(name)) ++stale;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(cfg::ensure_loaded()->channel_names().size(), 60u);
}

TEST_F(SettingsStore, MutationResultsAndErrors) {
  write_settings(R"({"a":1})");
  int result = cfg::mutate_settings_json([](Json& doc) {
    EXPECT_TRUE(doc.is_object());
    doc["b"] = 2;
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(cfg::read_settings_json(), Json::parse(R"({"a":1,"b":2})"));

  auto view = cfg::ensure_loaded();
  const FileState before = state_of(settings());
  EXPECT_EQ(error_of([] {
              cfg::mutate_settings_json([](Json& doc) {
                doc["c"] = 3;
                throw common::Error("no such agent");
              });
            }),
            "no such agent");
  EXPECT_EQ(error_of([] { cfg::update_settings_json([](Json& doc) { doc = Json::array(); }); }),
            "settings.json root must remain a JSON object");
  EXPECT_EQ(state_of(settings()), before);
  EXPECT_EQ(cfg::ensure_loaded(), view);

  // An explicit path needs no data directory of its own.
  fs::path other = home() / "elsewhere" / "s.json";
  cfg::mutate_settings_json_at(other, [](Json& doc) { doc["x"] = true; });
  EXPECT_EQ(read_file(other), "{\n  \"workspaces\": [],\n  \"x\": true\n}");
  EXPECT_TRUE(fs::exists(home() / "elsewhere" / "s.json.lock"));
}

TEST_F(SettingsStore, FileSystemFailuresNameTheirStep) {
  // A regular file where the data directory should be.
  write_file(data(), "not a folder");
  std::string create = error_of([] { cfg::update_settings_json([](Json&) {}); });
  EXPECT_EQ(create, "create " + data().string() + ": Not a directory");
  EXPECT_EQ(*cfg::ensure_loaded(), cfg::Config::defaults());
  fs::remove(data());

  // A folder where the lock file should be.
  fs::create_directories(lock());
  EXPECT_EQ(error_of([] { cfg::update_settings_json([](Json&) {}); }), "lock " + lock().string() + ": Is a directory");
  fs::remove(lock());

  // A folder where the document should be.
  fs::create_directories(settings());
  const std::string read = "read " + settings().string() + ": Is a directory";
  EXPECT_EQ(error_of([] { cfg::update_settings_json([](Json&) {}); }), read);
  EXPECT_EQ(error_of([] { cfg::read_settings_json(); }), read);
}

TEST_F(SettingsStore, WriterFailureGivesTheStepWithItsCause) {
  fs::path target = home() / "d" / "settings.json";
  fs::create_directories(target / "occupied");  // a non-empty folder: rename cannot replace it
  try {
    cfg::write_settings_json_to_path(target, Json::object());
    FAIL() << "no error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "replace " + target.string());
    EXPECT_EQ(std::string(e.what()), "replace " + target.string() + ": Is a directory");
  }
}

// The failures of every step keep their cause below the step's own text.
TEST_F(SettingsStore, ErrorsKeepTheirCauseChain) {
  auto chain_of = [](const std::function<void()>& call) {
    std::vector<std::string> messages;
    try {
      call();
    } catch (const common::Error& e) {
      const common::Error* at = &e;
      std::exception_ptr next;
      for (;;) {
        messages.push_back(at->message());
        next = at->cause();
        if (!next) break;
        try {
          std::rethrow_exception(next);
        } catch (const common::Error& cause) {
          // Kept alive by `next` for the next round.
          at = &cause;
          continue;
        } catch (const std::exception& cause) {
          messages.push_back(std::string("(not an Error) ") + cause.what());
        }
        break;
      }
    }
    return messages;
  };

  write_file(data(), "not a folder");
  EXPECT_EQ(chain_of([] { cfg::update_settings_json([](Json&) {}); }),
            (std::vector<std::string>{"create " + data().string(), "Not a directory"}));
  fs::remove(data());

  write_settings("{");
  auto parse = chain_of([] { cfg::patch_settings_json(Json::array()); });
  ASSERT_EQ(parse.size(), 2u);
  EXPECT_EQ(parse[0], "parse " + settings().string());
  EXPECT_EQ(parse[1], "EOF while parsing an object at line 1 column 1");

  write_settings("{}");
  EXPECT_EQ(chain_of([] { cfg::patch_settings_json(Json::parse(R"([{"op":"nope","path":""}])")); }).at(0),
            "invalid settings patch");
  EXPECT_EQ(chain_of([] { cfg::patch_settings_json(Json::parse(R"([{"op":"remove","path":"/x"}])")); }).at(0),
            "settings patch conflict");
}

Json nested_arrays(int levels) {
  Json value = 0;
  for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

// The reader refuses the 128th level; nothing it would refuse is written, so
// the file can always be read and changed again.
TEST_F(SettingsStore, NothingTheReaderRefusesIsWritten) {
  write_settings(R"({"a":{"b":{"c":{}}}})");
  const std::string too_deep = "settings.json must not nest deeper than 127 levels";

  // Below /a/b/c/d a value sits inside four containers: 123 levels fit.
  cfg::patch_settings_json(patch_add("/a/b/c/d", nested_arrays(123)));
  EXPECT_EQ(cfg::read_settings_json()["a"]["b"]["c"]["d"], nested_arrays(123));
  EXPECT_NO_THROW(cfg::patch_settings_json(patch_add("/x", 1)));

  write_settings(R"({"a":{"b":{"c":{}}}})");
  for (int levels : {124, 125}) {
    EXPECT_EQ(error_of([&] { cfg::patch_settings_json(patch_add("/a/b/c/d", nested_arrays(levels))); }),
              "invalid settings patch: patch operation 0: the value at \"/a/b/c/d\" would nest deeper than 127 levels");
  }
  EXPECT_EQ(error_of([&] {
              cfg::patch_settings_json(
                  Json::array({{{"op", "add"}, {"path", "/e"}, {"value", 1}},
                               {{"op", "replace"}, {"path", "/a/b"}, {"value", {{"deep", nested_arrays(126)}}}}}));
            }),
            "invalid settings patch: patch operation 1: the value at \"/a/b\" would nest deeper than 127 levels");
  // A copy deepens the document only as it is applied: refused under the lock.
  cfg::patch_settings_json(patch_add("/a/b/c/d", nested_arrays(123)));
  const FileState with_deep_value = state_of(settings());
  EXPECT_EQ(
      error_of([] { cfg::patch_settings_json(Json::parse(R"([{"op":"copy","from":"/a","path":"/a/b/c/again"}])")); }),
      too_deep);
  EXPECT_EQ(error_of([] { cfg::update_settings_json([](Json& d) { d["z"] = nested_arrays(127); }); }), too_deep);
  EXPECT_EQ(state_of(settings()), with_deep_value);

  // A replacement is refused before the lock is taken.
  fs::remove(settings());
  fs::remove(lock());
  Json document = Json::object();
  document["deep"] = nested_arrays(127);
  EXPECT_EQ(error_of([&] { cfg::replace_settings_json_if_revision(kDefaultRevision, document); }), too_deep);
  EXPECT_FALSE(fs::exists(lock()));
  document["deep"] = nested_arrays(126);
  EXPECT_EQ(cfg::replace_settings_json_if_revision(kDefaultRevision, document).outcome, Outcome::Written);
  EXPECT_EQ(cfg::read_settings_json(), document);
}

// A mutation that calls back into the store would wait for its own lock.
TEST_F(SettingsStore, LockTakenAgainByTheSameThreadFailsAtOnce) {
  if (!common::check::kAbort) GTEST_SKIP() << "the lock-order check aborts in debug and sanitizer builds only";
  write_settings("{}");
  const std::string settings_lock = "settings lock \"[^\"]*/data/settings\\.json\\.lock\"";
  EXPECT_DEATH(cfg::update_settings_json([](Json&) { cfg::update_settings_json([](Json&) {}); }),
               "taking " + settings_lock + " while this thread holds " + settings_lock);
  EXPECT_DEATH(
      cfg::update_settings_json([](Json&) { common::profiles::schema::LockedProfileFile::acquire("p"); }),
      "taking profile lock \"[^\"]*/data/profiles/\\.p\\.json\\.lock\" while this thread holds " + settings_lock);

  // Another thread waiting for the lock is no fault: it goes on once the
  // lock is released.
  std::optional<std::thread> other;
  cfg::update_settings_json([&](Json& d) {
    d["first"] = true;
    other.emplace([] { cfg::update_settings_json([](Json& d) { d["second"] = true; }); });
  });
  other->join();
  EXPECT_EQ(cfg::read_settings_json(), Json::parse(R"({"first":true,"second":true})"));
}

TEST_F(SettingsStore, TwoProcessesPatchingTheSameFileLoseNothing) {
  write_settings(R"({"workspaces":[]})");
  const std::string driver = hm_test::driver_path("settings_patcher").string();
  hm_test::run_side_by_side({{driver, settings().string(), "a", "50"}, {driver, settings().string(), "b", "50"}});

  Json doc = cfg::read_settings_json();
  EXPECT_EQ(doc.size(), 101u);
  for (int i = 0; i < 50; ++i) {
    for (const char* tag : {"a", "b"}) {
      std::string key = std::string(tag) + "_" + std::to_string(i);
      EXPECT_EQ(doc.value(key, -1), i) << key;
    }
  }
}

TEST_F(SettingsStore, InterfaceLanguageAndOnboarding) {
  write_settings(R"({"workspaces":[]})");
  cfg::update_settings_json([](Json& d) { cfg::set_ui_locale(d, "zh-CN"); });
  cfg::update_settings_json([](Json& d) { d["after"] = 1; });
  cfg::update_settings_json([](Json& d) { cfg::set_ui_locale(d, "zh-CN"); });
  cfg::update_settings_json([](Json& d) { cfg::set_onboarded(d); });
  EXPECT_EQ(cfg::read_settings_json().dump(), R"({"workspaces":[],"ui_locale":"zh-CN","after":1,"onboarded":true})");
}

TEST_F(SettingsStore, LocalAgentApiSwitches) {
  write_settings(R"({"local_agent_api":{"agents":[" claude ",7,"","codex"],"x":1}})");
  cfg::update_settings_json([](Json& d) { cfg::set_local_agent_api_agent(d, "codex", true); });
  EXPECT_EQ(cfg::read_settings_json()["local_agent_api"], Json::parse(R"({"agents":["claude","codex"],"x":1})"));
  cfg::update_settings_json([](Json& d) { cfg::set_local_agent_api_agent(d, "codex", false); });
  EXPECT_EQ(cfg::read_settings_json()["local_agent_api"]["agents"], Json::parse(R"(["claude"])"));
  cfg::update_settings_json([](Json& d) { cfg::set_local_agent_api_agent(d, "amp", true); });
  cfg::update_settings_json([](Json& d) { cfg::set_local_agent_api_agent(d, "amp", true); });
  EXPECT_EQ(cfg::read_settings_json()["local_agent_api"]["agents"], Json::parse(R"(["amp","claude"])"));
  cfg::update_settings_json([](Json& d) { cfg::set_local_agent_api_enabled(d, true); });
  EXPECT_TRUE(cfg::ensure_loaded()->local_agent_api.agent_enabled("amp"));

  Json doc = Json::parse(R"({"local_agent_api":true})");
  cfg::set_local_agent_api_agent(doc, "codex", false);
  EXPECT_EQ(doc, Json::parse(R"({"local_agent_api":{"agents":[]}})"));
  doc = Json::parse(R"({"a":1})");
  cfg::set_local_agent_api_enabled(doc, false);
  EXPECT_EQ(doc.dump(), R"({"a":1,"local_agent_api":{"enabled":false}})");
}

TEST(AgentTextLists, CollectAndRemove) {
  auto list = cfg::collect_agent_texts(Json::parse(R"([" b ", 1, "", "\u3000", null, "a", "b"])"));
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a", "b"}));
  cfg::remove_agent_text(list, "b");
  EXPECT_EQ(list, (std::vector<std::string>{"a"}));
  cfg::remove_agent_text(list, "A");
  EXPECT_EQ(list, (std::vector<std::string>{"a"})) << "removal is exact";
  EXPECT_TRUE(cfg::collect_agent_texts(Json::parse(R"({"a":"b"})")).empty());
}

TEST(MaskSecrets, MasksSecretMembersAtAnyDepth) {
  Json settings = Json::parse(R"({
    "tunnel": {"provider": "ngrok", "ngrok": {"auth_token": "tok", "domain": "d.example"},
               "cloudflare": {"Tunnel_Token": "cf"}},
    "search_tool": {"sources": {"brave": {"API_KEY": "k", "api_key_env": "BRAVE_KEY", "base_url": "u"}}},
    "channels": {"slack": {"bot": {"client_secret": {"nested": "x"}}, "admin_password": 1234},
                 "list": [{"token": "t"}, "token"], "telegram": {"apiKey": "123:abc", "chat": "c"},
                 "matrix": {"accessCredential": "m", "Bearer": "b", "oauth": {"x": 1}}},
    "proxy": {"http_proxy": "http://user:pass@proxy.example:8080", "no_proxy": "localhost"},
    "hooks": ["https://tok@hooks.example/x?y=1", "see http://a@b.example and https://c.example/?Token=t&z=1"],
    "empty": {"api_key": "", "token": null}
  })");
  Json masked = cfg::mask_secrets(settings);
  EXPECT_EQ(masked, Json::parse(R"({
    "tunnel": {"provider": "ngrok", "ngrok": {"auth_token": "********", "domain": "d.example"},
               "cloudflare": {"Tunnel_Token": "********"}},
    "search_tool": {"sources": {"brave": {"API_KEY": "********", "api_key_env": "********", "base_url": "u"}}},
    "channels": {"slack": {"bot": {"client_secret": "********"}, "admin_password": "********"},
                 "list": [{"token": "********"}, "token"], "telegram": {"apiKey": "********", "chat": "c"},
                 "matrix": {"accessCredential": "********", "Bearer": "********", "oauth": "********"}},
    "proxy": {"http_proxy": "http://***@proxy.example:8080", "no_proxy": "localhost"},
    "hooks": ["https://***@hooks.example/x?y=1", "see http://***@b.example and https://c.example/?Token=***&z=1"],
    "empty": {"api_key": "", "token": null}
  })"));
  EXPECT_EQ(cfg::mask_secrets(Json::parse("[1]")), Json::parse("[1]"));
  EXPECT_EQ(settings["tunnel"]["ngrok"]["auth_token"], "tok") << "the original is left alone";
}

TEST(MaskSecrets, WhatComesBackMaskedKeepsTheStoredSecrets) {
  const Json stored = Json::parse(R"({
    "tunnel": {"ngrok": {"auth_token": "tok"}},
    "channels": {"slack": {"bot": {"client_secret": {"nested": "x"}}}, "list": [{"token": "t1"}, {"token": "t2"}]},
    "proxy": {"http_proxy": "http://user:pass@proxy.example:8080"},
    "telegram": {"apiKey": "123:abc"},
    "hook": "https://h.example/?token=t9"
  })");
  Json back = cfg::mask_secrets(stored);
  cfg::keep_masked_secrets(back, stored);
  EXPECT_EQ(back, stored) << "a masked copy sent back unchanged is the stored document";

  // Changed values are taken; a mask with nothing stored at its place stays.
  Json changed = Json::parse(R"({
    "tunnel": {"ngrok": {"auth_token": "new"}, "cloudflare": {"tunnel_token": "********"}},
    "channels": {"list": [{"token": "********"}, {"token": "t3"}, {"token": "********"}]},
    "proxy": {"http_proxy": "http://***@other.example:8080"}
  })");
  cfg::keep_masked_secrets(changed, stored);
  EXPECT_EQ(changed, Json::parse(R"({
    "tunnel": {"ngrok": {"auth_token": "new"}, "cloudflare": {"tunnel_token": "********"}},
    "channels": {"list": [{"token": "t1"}, {"token": "t3"}, {"token": "********"}]},
    "proxy": {"http_proxy": "http://***@other.example:8080"}
  })"));
}

}  // namespace
