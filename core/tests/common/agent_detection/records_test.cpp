/*
 * Pins down the stored form of agent detections, both as JSON text and as a file. Sample records
 * are written and compared byte for byte with a literal, and hand-written texts go into the same
 * file to see which of them the reader accepts. The unusable contents tried here read as an empty
 * optional, the same answer as for a missing file, while a write that cannot be done throws
 * common::Error. The last test sets a second process against an update in a thread, to show that
 * the lock covers the whole read, change and write.
 */
#include "common/agent_detection/records.hpp"

#include "common/error.hpp"
#include "common/process/spawn.hpp"
#include "common/quote.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace ad = common::agent_detection;
namespace fs = std::filesystem;

// Has all optional fields set, so the expected text shows the full list of keys. The initialiser
// goes by position (path, realpath, version, source, label, rank, user default, package), so a
// member inserted in the middle of the struct would shift these values.
ad::AgentCandidate full_candidate() {
  return ad::AgentCandidate{"/home/me/.local/bin/claude",
                            "/home/me/.local/share/claude/versions/2.0.5",
                            "2.0.5 (Claude Code)",
                            "native",
                            "Native installer",
                            0,
                            true,
                            "@anthropic-ai/claude-code"};
}

// The empty braces leave realpath, version and package unset. In a candidate such fields vanish
// from the JSON, whereas an unset default or systemSelected is written as null.
ad::AgentCandidate bare_candidate() {
  return ad::AgentCandidate{"/usr/bin/codex", {}, {}, "path", "PATH", 4001, false, {}};
}

// The ids go in as codex, claude, cursor but are expected as claude, codex, cursor, so the output
// is ordered by id and not by insertion.
ad::AgentDetectionFile sample_file() {
  ad::AgentDetectionFile file;
  // Thirteen digits, too wide for 32 bits. The schema version and platform are not set here, yet
  // both appear in the expected text.
  file.scanned_at_unix_ms = 1765800000123;
  file.agents["codex"] = ad::AgentDetection{bare_candidate(), bare_candidate(), {bare_candidate()}};
  file.agents["claude"] = ad::AgentDetection{full_candidate(), full_candidate(), {full_candidate(), bare_candidate()}};
  // An agent for which nothing was found still keeps its entry, written as two nulls and an empty
  // array.
  file.agents["cursor"] = ad::AgentDetection{};
  return file;
}

// Compared byte for byte, so indentation, key order and the missing final newline all count. The
// test for invalid UTF-8 also searches this text for "Native installer" and needs that label to
// stay.
const char* const kSamplePretty = R"json({
  "schemaVersion": 2,
  "platform": "linux",
  "scannedAtUnixMs": 1765800000123,
  "agents": {
    "claude": {
      "default": {
        "path": "/home/me/.local/bin/claude",
        "realpath": "/home/me/.local/share/claude/versions/2.0.5",
        "version": "2.0.5 (Claude Code)",
        "source": "native",
        "sourceLabel": "Native installer",
        "rank": 0,
        "isUserDefault": true,
        "package": "@anthropic-ai/claude-code"
      },
      "systemSelected": {
        "path": "/home/me/.local/bin/claude",
        "realpath": "/home/me/.local/share/claude/versions/2.0.5",
        "version": "2.0.5 (Claude Code)",
        "source": "native",
        "sourceLabel": "Native installer",
        "rank": 0,
        "isUserDefault": true,
        "package": "@anthropic-ai/claude-code"
      },
      "candidates": [
        {
          "path": "/home/me/.local/bin/claude",
          "realpath": "/home/me/.local/share/claude/versions/2.0.5",
          "version": "2.0.5 (Claude Code)",
          "source": "native",
          "sourceLabel": "Native installer",
          "rank": 0,
          "isUserDefault": true,
          "package": "@anthropic-ai/claude-code"
        },
        {
          "path": "/usr/bin/codex",
          "source": "path",
          "sourceLabel": "PATH",
          "rank": 4001,
          "isUserDefault": false
        }
      ]
    },
    "codex": {
      "default": {
        "path": "/usr/bin/codex",
        "source": "path",
        "sourceLabel": "PATH",
        "rank": 4001,
        "isUserDefault": false
      },
      "systemSelected": {
        "path": "/usr/bin/codex",
        "source": "path",
        "sourceLabel": "PATH",
        "rank": 4001,
        "isUserDefault": false
      },
      "candidates": [
        {
          "path": "/usr/bin/codex",
          "source": "path",
          "sourceLabel": "PATH",
          "rank": 4001,
          "isUserDefault": false
        }
      ]
    },
    "cursor": {
      "default": null,
      "systemSelected": null,
      "candidates": []
    }
  }
})json";

// Starts from a temporary home whose data directory does not exist yet. The path is spelled out
// here by hand, which lets the first test check detected_agents_path() against an independent
// value.
class DetectionFile : public hm_test::TempHomeTest {
 protected:
  fs::path file() const { return data() / "agents.detected.json"; }
  // Goes round write_detected_agents, so that tests can store texts the writer would not produce.
  // The directory is made first because nothing else has created it at that point.
  void store(const std::string& text) {
    fs::create_directories(data());
    hm_test::write_file(file(), text);
  }
  // Pastes the pieces together unchecked, so a caller can omit, repeat or spoil a key. For
  // example, the header "a":1 gives {"a":1,"agents":{}}.
  std::string minimal(const std::string& header, const std::string& agents = "{}") const {
    return "{" + header + ",\"agents\":" + agents + "}";
  }
};

TEST_F(DetectionFile, WritesThePrettyLayoutAndReadsItBack) {
  ad::write_detected_agents(sample_file());
  EXPECT_EQ(ad::detected_agents_path(), file());
  EXPECT_EQ(hm_test::read_file(file()), kSamplePretty);  // no final newline
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(hm_test::mode_of(file()) & 0777, 0600u);
  EXPECT_EQ(ad::read_detected_agents(), sample_file());
}

TEST_F(DetectionFile, CompactFormHasNoWhiteSpaceBetweenTokens) {
  ad::AgentDetectionFile file;
  file.scanned_at_unix_ms = 7;
  // The first two braces are unset candidates, which must come out as null even though the list
  // has an entry.
  file.agents["codex"] = ad::AgentDetection{{}, {}, {bare_candidate()}};
  EXPECT_EQ(ad::detection_file_compact(file),
            R"({"schemaVersion":2,"platform":"linux","scannedAtUnixMs":7,"agents":{"codex":{"default":null,)"
            R"("systemSelected":null,"candidates":[{"path":"/usr/bin/codex","source":"path","sourceLabel":"PATH",)"
            R"("rank":4001,"isUserDefault":false}]}}})");
  // The reader takes either layout; white space carries no meaning for it.
  EXPECT_EQ(ad::detection_file_from_text(ad::detection_file_compact(file)), file);
  // A default-constructed file has time stamp 0, and its empty agents object stays on one line as
  // {}.
  EXPECT_EQ(ad::detection_file_pretty(ad::AgentDetectionFile{}),
            "{\n  \"schemaVersion\": 2,\n  \"platform\": \"linux\",\n  \"scannedAtUnixMs\": 0,\n  \"agents\": {}\n}");
}

TEST_F(DetectionFile, AnythingUnusableReadsAsNoFile) {
  EXPECT_EQ(ad::read_detected_agents(), std::nullopt);  // no file
  const std::string ok = R"("schemaVersion":2,"platform":"linux","scannedAtUnixMs":1)";
  const std::string candidate = R"("path":"/p","source":"path","sourceLabel":"PATH","rank":1,"isUserDefault":false)";
  // The control for the list below: these pieces form an accepted text. Were they refused
  // themselves, the cases built from them would pass for the wrong reason.
  ASSERT_TRUE(ad::detection_file_from_text(minimal(ok, R"({"a":{"candidates":[{)" + candidate + "}]}}")).agents.size());
  // The cases spoil, in turn, the outer value, the header, the agents and the text after the
  // object. 4294967298 is 2^32 + 2, which would pass as version 2 if it were cut to 32 bits. A
  // time stamp must be a plain whole number, so 1.5, 1e3 and "1" are refused. Known keys given
  // twice are refused too, unlike unknown keys and agent ids, which may repeat.
  const std::string texts[] = {
      "",
      "   ",
      "null",
      "\"text\"",
      "12",
      "[]",
      minimal(R"("schemaVersion":1,"platform":"linux","scannedAtUnixMs":1)"),
      minimal(R"("schemaVersion":3,"platform":"linux","scannedAtUnixMs":1)"),
      minimal(R"("schemaVersion":2,"platform":"macos","scannedAtUnixMs":1)"),
      minimal(R"("schemaVersion":2,"platform":"windows","scannedAtUnixMs":1)"),
      minimal(R"("schemaVersion":-2,"platform":"linux","scannedAtUnixMs":1)"),
      minimal(R"("schemaVersion":4294967298,"platform":"linux","scannedAtUnixMs":1)"),
      minimal(R"("platform":"linux","scannedAtUnixMs":1)"),
      minimal(R"("schemaVersion":2,"scannedAtUnixMs":1)"),
      minimal(R"("schemaVersion":2,"platform":"linux")"),
      R"({"schemaVersion":2,"platform":"linux","scannedAtUnixMs":1})",
      minimal(R"("schemaVersion":2,"platform":"linux","scannedAtUnixMs":-1)"),
      minimal(R"("schemaVersion":2,"platform":"linux","scannedAtUnixMs":1.5)"),
      minimal(R"("schemaVersion":2,"platform":"linux","scannedAtUnixMs":1e3)"),
      minimal(R"("schemaVersion":2,"platform":"linux","scannedAtUnixMs":"1")"),
      // 2^128 is one past the widest time stamp.
      minimal(R"("schemaVersion":2,"platform":"linux","scannedAtUnixMs":340282366920938463463374607431768211456)"),
      minimal(ok + R"(,"platform":"linux")"),
      minimal(ok, "[]"),
      minimal(ok, R"({"a":[]})"),
      minimal(ok, R"({"a":{"candidates":{}}})"),
      minimal(ok, R"({"a":{"default":{}}})"),
      minimal(ok, R"({"a":{"candidates":[{"source":"path","sourceLabel":"PATH","rank":1,"isUserDefault":false}]}})"),
      minimal(ok, R"({"a":{"candidates":[{"path":"/p","sourceLabel":"PATH","rank":1,"isUserDefault":false}]}})"),
      minimal(ok, R"({"a":{"candidates":[{"path":"/p","source":"path","rank":1,"isUserDefault":false}]}})"),
      minimal(ok, R"({"a":{"candidates":[{"path":"/p","source":"path","sourceLabel":"PATH","isUserDefault":false}]}})"),
      minimal(ok, R"({"a":{"candidates":[{"path":"/p","source":"path","sourceLabel":"PATH","rank":1}]}})"),
      minimal(ok, R"({"a":{"candidates":[{)" + candidate + R"(,"rank":2}]}})"),
      minimal(ok, R"({"a":{"candidates":[{)" + candidate + R"(,"version":3}]}})"),
      minimal(ok, R"({"a":{"candidates":[{)" + candidate + R"(,"rank":-1}]}})"),
      minimal(ok, R"({"a":{"default":null,"default":null}})"),
      minimal(ok) + " x",
      minimal(ok) + "\n{}",
      "{\"schemaVersion\":2,\"platform\":\"lin\xFFux\",\"scannedAtUnixMs\":1,\"agents\":{}}",
  };
  // The text is streamed on failure because the loop gives no other hint of which case was
  // accepted.
  for (const std::string& text : texts) {
    store(text);
    EXPECT_EQ(ad::read_detected_agents(), std::nullopt) << text;
  }
  // White space after the object is fine.
  store(minimal(ok) + " \n\t");
  // Only white space may follow the object; the list above holds the refused counterparts, a
  // trailing word and a second object.
  EXPECT_TRUE(ad::read_detected_agents());
}

TEST_F(DetectionFile, WhatIsNoRegularFileThereReadsAsNoFileAtOnce) {
  const fs::path path = ad::detected_agents_path();
  fs::create_directories(path.parent_path());
  // A FIFO that nobody writes would hold the reader (a launch from the tray,
  // a pool thread) for good.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A reader that waited for a writer would hang on this line instead of failing the comparison.
  EXPECT_EQ(ad::read_detected_agents(), std::nullopt);
  fs::remove(path);
  // A directory can be opened for reading on Linux, so a successful open alone does not show that
  // there is a file to read.
  fs::create_directory(path);
  EXPECT_EQ(ad::read_detected_agents(), std::nullopt);
  fs::remove(path);
  // A file far past any detection's size is not read in.
  store(minimal(R"("schemaVersion":2,"platform":"linux","scannedAtUnixMs":1)") +
        std::string(ad::kDetectionFileLimit, ' '));
  // The text is a valid object followed by white space, which is accepted at ordinary sizes. The
  // padding alone equals the limit, so the object in front pushes the total past it, and size is
  // the only ground for refusal.
  EXPECT_EQ(ad::read_detected_agents(), std::nullopt);
}

TEST_F(DetectionFile, OptionalFieldsAndUnknownKeys) {
  // Unknown keys appear at the top level, in a detection and in a candidate, and "extra" even
  // comes twice. A null realpath counts as absent, and a detection may leave out any of its three
  // keys.
  store(R"({"schemaVersion":2,"extra":{"x":1},"extra":2,"platform":"linux","scannedAtUnixMs":5,"agents":{
    "codex":{"candidates":[{"path":"/p","source":"path","sourceLabel":"PATH","rank":3,"isUserDefault":true,
                            "realpath":null,"note":"x"}],"future":[1]},
    "empty":{},
    "twice":{"candidates":[]},
    "twice":{"default":{"path":"/q","source":"npm_global","sourceLabel":"npm global","rank":2,"isUserDefault":false}}
  }})");
  auto file = ad::read_detected_agents();
  ASSERT_TRUE(file);
  const ad::AgentCandidate& c = file->agents.at("codex").candidates.at(0);
  EXPECT_EQ(c, (ad::AgentCandidate{"/p", {}, {}, "path", "PATH", 3, true, {}}));
  EXPECT_EQ(file->agents.at("empty"), ad::AgentDetection{});
  // The later entry of an id given twice replaces the earlier one.
  ASSERT_TRUE(file->agents.at("twice").default_candidate);
  EXPECT_EQ(file->agents.at("twice").default_candidate->path, "/q");

  // Writing back what was read normalises the file: unknown keys are not carried along, and
  // omitted ones gain their null or empty form.
  ad::write_detected_agents(*file);
  const std::string written = hm_test::read_file(this->file());
  // The search is case-sensitive, so "version" does not match the "schemaVersion" key that is
  // still there.
  for (const char* gone : {"extra", "note", "future", "realpath", "version", "package"})
    EXPECT_EQ(written.find(gone), std::string::npos) << gone;
  EXPECT_NE(written.find("\"empty\": {\n      \"default\": null,\n      \"systemSelected\": null,\n      "
                         "\"candidates\": []\n    }"),
            std::string::npos)
      << written;
}

TEST_F(DetectionFile, TimeStampsBeyondSixtyFourBitsAreKeptExactly) {
  // The values are 2^64 - 1, 2^64, a number of 23 digits and 2^128 - 1, the largest that fits.
  // Passing through a 64-bit integer or a double would change at least one of them.
  for (const std::string digits : {"18446744073709551615", "18446744073709551616", "98765432109876543210123",
                                   "340282366920938463463374607431768211455"}) {
    store(R"({"schemaVersion":2,"platform":"linux","scannedAtUnixMs":)" + digits + R"(,"agents":{}})");
    auto file = ad::read_detected_agents();
    ASSERT_TRUE(file) << digits;
    EXPECT_EQ(ad::to_string(file->scanned_at_unix_ms), digits);
    ad::write_detected_agents(*file);
    // The comma straight after the digits shows that the value is written as a bare JSON number,
    // neither quoted nor in exponent form.
    EXPECT_NE(hm_test::read_file(this->file()).find("\"scannedAtUnixMs\": " + digits + ",\n"), std::string::npos);
  }
  EXPECT_EQ(ad::unix_millis_from_digits("0"), ad::UnixMillis{0});
  // Leading zeros are refused, as in JSON numbers, while a single "0" above is valid.
  EXPECT_EQ(ad::unix_millis_from_digits("012"), std::nullopt);
  EXPECT_EQ(ad::unix_millis_from_digits(""), std::nullopt);
}

TEST_F(DetectionFile, WritingCreatesTheDataDirectoryAndReportsFailures) {
  ASSERT_FALSE(fs::exists(data()));
  ad::write_detected_agents(ad::AgentDetectionFile{});
  EXPECT_TRUE(fs::is_regular_file(file()));

  // A directory where the file belongs.
  fs::remove(file());
  // An existing directory cannot be replaced by a regular file, which makes the write fail
  // whatever user runs the test; taking away permissions would not stop root.
  fs::create_directory(file());
  try {
    ad::write_detected_agents(ad::AgentDetectionFile{});
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    // The message names the step and the quoted path only; the system's reason is looked for in
    // what() further down.
    EXPECT_EQ(e.message(), "write " + common::quoted(file()));
  }
  // The failed write must leave what stood in its way untouched.
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(ad::read_detected_agents(), std::nullopt);

  // A regular file where the data directory belongs.
  fs::remove_all(data());
  hm_test::write_file(data(), "not a folder");
  try {
    ad::write_detected_agents(ad::AgentDetectionFile{});
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "create detected agents dir " + common::quoted(data()));
    // The cause from the system appears in what(), although message() above equals the bare step.
    EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
  }
}

TEST_F(DetectionFile, TextThatIsNotUtf8IsNoFile) {
  std::string text = kSamplePretty;
  // Six bytes, "Native", give way to "Nat", C3, 28, "ve". C3 opens a two-byte sequence, but 28 is
  // a plain "(" and no continuation byte. The JSON structure stays intact, so the encoding alone
  // makes the text unusable.
  text.replace(text.find("Native installer"), 6, "Nat\xC3\x28ve");
  store(text);
  EXPECT_EQ(ad::read_detected_agents(), std::nullopt);
}

// Whether some process waits for the flock on `path` (a "->" line of /proc/locks).
bool someone_waits_for_lock(const fs::path& path) {
  struct stat st {};
  // The lock file may not exist yet when the polling starts; that counts as nobody waiting, and
  // the caller asks again.
  if (::stat(path.c_str(), &st) != 0) return false;
  std::istringstream locks(hm_test::read_file("/proc/locks"));
  // A line of /proc/locks names the file as major:minor:inode followed by a space. The colon and
  // the space bound the number, so inode 12 does not match 112 or 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find(" -> FLOCK ") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

TEST_F(DetectionFile, AnotherProcessInTheMiddleOfAnUpdateKeepsItsEntryAndOurs) {
  // The entry "first" is there before either side starts, to show that neither update drops what
  // it did not add.
  ad::AgentDetectionFile initial;
  initial.agents["first"] = {};
  ad::write_detected_agents(initial);

  // The other process has read the file and holds the lock until told.
  common::process::spawn::Command command(hm_test::driver_path("detection_writer").string());
  // The two pipes are the handshake: the child reports "locked" on its output and goes on when a
  // line arrives on its input.
  command.arg("theirs").set_stdin(common::process::spawn::Stdio::Pipe).set_stdout(common::process::spawn::Stdio::Pipe);
  auto driver = command.spawn();
  auto to_driver = driver.take_stdin();
  auto from_driver = driver.take_stdout();
  std::string line;
  ASSERT_TRUE(hm_test::read_line(from_driver.get(), line, 10000));
  // Our thread may start only after this answer; otherwise it could take the lock first and the
  // two updates would simply follow one another.
  ASSERT_EQ(line, "locked");

  std::atomic<bool> done = false;
  std::thread ours([&] {
    // Had this update read the file before getting the lock, it would write back a copy without
    // "theirs".
    ad::update_detected_agents([](ad::AgentDetectionFile& file) { file.agents["ours"] = {}; });
    done = true;
  });
  // Until our update waits for the other process (or, were it not held
  // back, has already written).
  EXPECT_TRUE(hm_test::eventually([&] { return done || someone_waits_for_lock(ad::detected_agents_lock_path()); }));
  // Lets the child finish its update and give up the lock, which in turn releases our thread.
  ASSERT_EQ(::write(to_driver.get(), "\n", 1), 1);
  to_driver.reset();
  ours.join();
  EXPECT_TRUE(driver.wait().success());

  auto file = ad::read_detected_agents();
  ASSERT_TRUE(file);
  std::vector<std::string> ids;
  for (const auto& [id, detection] : file->agents) ids.push_back(id);
  // The ids come in sorted order, so the result does not show who wrote last, only that no entry
  // was lost.
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "ours", "theirs"}));
}

}  // namespace
