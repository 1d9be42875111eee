/*
 * Exercises a log of one JSON record per line: its error type, appending, reading back and setting
 * aside a torn last line. A small sample record passes through the same read and write hooks as
 * real ones, and files are compared byte for byte in a fresh temporary folder. Appending is tested
 * both with a file opened for each line and with an Appender that stays on its log, and the two
 * must leave identical folders. Some tests change the umask, a signal handler or a resource limit,
 * which belong to the whole process and are put back before the test ends.
 */
#include "common/storage/jsonl.hpp"

#include "common/json.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <map>

namespace sample {

// A record of the shape the logs hold: a required text and an optional path
// (which cannot be written when it is not UTF-8).
struct Line {
  std::string id;
  std::optional<std::filesystem::path> path;
};
// This and write_record stand in Line's own namespace, where argument-dependent lookup finds them
// for an unqualified call.
void read_record(const common::record::Value& v, Line& out) {
  common::record::Fields("Line").no_array_form().req("id", out.id).opt("path", out.path).read(v);
}
// An absent path leaves its key out altogether: a Line with id "a" becomes {"id":"a"}, with no
// null in it.
common::Json write_record(const Line& line) {
  return common::record::ObjectWriter().put("id", line.id).sparse("path", line.path).done();
}

}  // namespace sample

namespace {

using common::Json;
using common::storage::jsonl::JsonlError;
namespace jsonl = common::storage::jsonl;

// Obtains a genuine exception from the JSON library by reading cut-off text, so the tests wrap
// what real code would wrap. Null means the library did not throw.
std::exception_ptr parse_error() {
  try {
    Json unused = Json::parse("{\"a\":");
    (void)unused;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The byte 0xff is never valid in UTF-8, and the library's strict dump throws on it.
std::exception_ptr dump_error() {
  try {
    (void)Json("\xff").dump();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(JsonlError, DisplayTextsAndCauses) {
  // The library's wording is fetched here and not written out, so the expected texts below check
  // the wrapping and not the library's phrasing.
  std::string parse_text = common::describe(parse_error());
  std::string dump_text = common::describe(dump_error());
  // An empty text would let the comparisons pass without showing that the cause is included.
  ASSERT_FALSE(parse_text.empty());
  ASSERT_FALSE(dump_text.empty());

  struct Case {
    JsonlError error;
    JsonlError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {JsonlError::io("/s/x.jsonl", std::make_exception_ptr(common::OsError(ENOENT))), JsonlError::Kind::Io,
       "jsonl io error at \"/s/x.jsonl\": No such file or directory"},
      {JsonlError::serialize(dump_error()), JsonlError::Kind::Serialize,
       "failed to serialize jsonl event: " + dump_text},
      {JsonlError::deserialize("/s/x.jsonl", 3, parse_error()), JsonlError::Kind::Deserialize,
       "failed to parse jsonl event at \"/s/x.jsonl\":3: " + parse_text},
      {JsonlError::deserialize("/s/a\"b.jsonl", 12, parse_error()), JsonlError::Kind::Deserialize,
       "failed to parse jsonl event at \"/s/a\\\"b.jsonl\":12: " + parse_text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_TRUE(c.error.cause());
  }
  // Rethrowing shows that the stored cause keeps its original type and is more than a copy of its
  // text.
  try {
    std::rethrow_exception(cases[2].error.cause());
  } catch (const nlohmann::json::parse_error&) {
    SUCCEED();
  } catch (...) {
    ADD_FAILURE() << "cause is not the JSON reader's error";
  }
  EXPECT_EQ(cases[0].error.debug(), "Io { path: \"/s/x.jsonl\", source: \"No such file or directory\" }");
  // Compares the beginning alone, since the rest is the JSON library's own message.
  EXPECT_EQ(cases[2].error.debug().rfind("Deserialize { path: \"/s/x.jsonl\", line: 3, source: ", 0), 0u);
}

TEST(JsonlError, ContextHelpersWrapOnceAndKeepTheVariant) {
  try {
    // The inner helper has already made a JsonlError. The outer one must let it through, or the
    // kind would turn into Io and the line number 7 would be lost.
    jsonl::io_context("/s/w.jsonl",
                      [] { jsonl::deserialize_context("/s/w.jsonl", 7, [] { return Json::parse("x"); }); });
    FAIL();
  } catch (const common::Error& e) {
    // A cast to a reference throws when the type is wrong, so any other Error fails the test here.
    auto& j = dynamic_cast<const JsonlError&>(e);
    EXPECT_EQ(j.kind(), JsonlError::Kind::Deserialize);
    EXPECT_EQ(j.line(), 7u);
    EXPECT_EQ(j.path(), "/s/w.jsonl");
  }
  try {
    // An operating-system error is wrapped with its "open: " prefix kept, after the path.
    jsonl::io_context("/s/w.jsonl", [] { common::throw_os_error("open", EACCES); });
    FAIL();
  } catch (const JsonlError& e) {
    EXPECT_EQ(e.kind(), JsonlError::Kind::Io);
    EXPECT_STREQ(e.what(), "jsonl io error at \"/s/w.jsonl\": open: Permission denied");
  }
  EXPECT_THROW(jsonl::serialize_context([] { return Json("\xfe").dump(); }), JsonlError);
  // When nothing fails, the helper returns the callable's own result.
  EXPECT_EQ(jsonl::serialize_context([] { return Json(1).dump(); }), "1");
  try {
    jsonl::throw_io("/s/t.jsonl", ENOSPC);
  } catch (const JsonlError& e) {
    EXPECT_STREQ(e.what(), "jsonl io error at \"/s/t.jsonl\": No space left on device");
  }
}

namespace fs = std::filesystem;
using hm_test::read_file;
using hm_test::write_file;

// Reads the whole log and keeps the ids in file order. Reading errors pass through, which lets
// tests wrap this call in error_of.
std::vector<std::string> ids_of(const fs::path& log) {
  std::vector<std::string> out;
  for (const auto& line : jsonl::read_all<sample::Line>(log)) out.push_back(line.id);
  return out;
}

// Sets the umask for one scope.
struct ScopedUmask {
  // umask() sets the new mask and returns the previous one, which the destructor puts back. The
  // mask belongs to the process, so it also affects files made by other threads during the scope.
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(JsonlAppend, MakesAnOwnerOnlyFolderAndLogWhateverTheUmask) {
  hm_test::TempDir dir;
  // A mask of 0 removes no permission bits, so the modes 0600 and 0700 below must come from the
  // code that creates the file and both folders.
  ScopedUmask open_umask(0);
  fs::path log = dir.path() / "data" / "state" / "x.jsonl";
  jsonl::append(log, sample::Line{"a", std::nullopt});
  jsonl::append(log, sample::Line{"b", "/w/\xc3\xa9"});
  EXPECT_EQ(read_file(log), "{\"id\":\"a\"}\n{\"id\":\"b\",\"path\":\"/w/\xc3\xa9\"}\n");
  EXPECT_EQ(hm_test::mode_of(log), 0600u);
  EXPECT_EQ(hm_test::mode_of(log.parent_path()), 0700u);
  EXPECT_EQ(hm_test::mode_of(log.parent_path().parent_path()), 0700u);
}

TEST(JsonlAppend, MakesALogThatOthersCouldReadOwnerOnly) {
  hm_test::TempDir dir;
  fs::path log = dir.path() / "x.jsonl";
  write_file(log, "{\"id\":\"a\"}\n");
  ::chmod(log.c_str(), 0644);
  // Appending to an existing log also narrows its mode, here from 0644 to 0600, and keeps the line
  // already there.
  jsonl::append(log, sample::Line{"b", std::nullopt}, true);
  EXPECT_EQ(hm_test::mode_of(log), 0600u);
  EXPECT_EQ(ids_of(log), (std::vector<std::string>{"a", "b"}));
}

TEST(JsonlAppend, StartsALineOfItsOwnAfterALastLineWithoutLineFeed) {
  hm_test::TempDir dir;
  fs::path log = dir.path() / "x.jsonl";
  write_file(log, "{\"id\":\"a\"}");
  EXPECT_EQ(ids_of(log), std::vector<std::string>{"a"}) << "a whole last line without a line feed reads";
  // The missing line feed has to be written before the new record, or both would share one line
  // that no longer reads.
  jsonl::append(log, sample::Line{"b", std::nullopt});
  EXPECT_EQ(read_file(log), "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
}

// A write that fails halfway (here the file-size limit, which needs no
// privileges to hit) must not leave half a line behind.
TEST(JsonlAppend, AFailedWriteIsCutBackToTheOldSize) {
  hm_test::TempDir dir;
  fs::path log = dir.path() / "x.jsonl";
  jsonl::append(log, sample::Line{"a", std::nullopt});
  const std::string before = read_file(log);

  // By default SIGXFSZ ends the process. Ignored, it leaves the write to fail with an error the
  // code can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  // The old log is 11 bytes, so the limit is 16. The new line needs 110 bytes, so 5 of them fit
  // before writing fails, and those 5 must be cut off again. Only the soft limit is lowered, so it
  // can be raised back without privileges.
  limit.rlim_cur = before.size() + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string error = hm_test::error_of([&] { jsonl::append(log, sample::Line{std::string(100, 'x'), std::nullopt}); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler are restored before the checks, because both would affect any later write in
  // this process. error_of has caught the exception by then, so the restoring lines are reached.
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error, "jsonl io error at \"" + log.string() + "\": File too large");
  EXPECT_EQ(read_file(log), before);
  // The log must remain usable after the failure, with the new line directly after the first.
  jsonl::append(log, sample::Line{"c", std::nullopt});
  EXPECT_EQ(ids_of(log), (std::vector<std::string>{"a", "c"}));
}

TEST(JsonlAppend, FailuresNameTheFolderOrTheFile) {
  hm_test::TempDir dir;
  write_file(dir.path() / "plain", "");
  // A plain file stands where the folder should be, so the error names that file and not the log
  // beneath it.
  fs::path under_file = dir.path() / "plain" / "x.jsonl";
  EXPECT_EQ(hm_test::error_of([&] {
              jsonl::append(under_file, sample::Line{"a", std::nullopt});
            }),
            "jsonl io error at \"" + (dir.path() / "plain").string() + "\": Not a directory");

  // Here the folder is fine and the log's own name is taken by a directory, so the error names the
  // log.
  fs::path folder_log = dir.path() / "log.jsonl";
  fs::create_directory(folder_log);
  EXPECT_EQ(hm_test::error_of([&] {
              jsonl::append(folder_log, sample::Line{"a", std::nullopt});
            }),
            "jsonl io error at \"" + folder_log.string() + "\": Is a directory");

  // Nothing is opened for a record that cannot be written.
  fs::path log = dir.path() / "new" / "x.jsonl";
  EXPECT_EQ(hm_test::error_of([&] {
              jsonl::append(log, sample::Line{"a", fs::path("/w/\xff")});
            }),
            "failed to serialize jsonl event: path contains invalid UTF-8 characters");
  // The record is turned into text before anything touches the disk, so not even the folder is
  // made.
  EXPECT_FALSE(fs::exists(log.parent_path()));
}

// What a folder holds, for comparing two: each entry's kind, mode and bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    // Names and link targets are stored relative to the root, so that snapshots of two different
    // temporary folders can be equal.
    const std::string name = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // lstat describes a link itself and not its target. The mode is printed in decimal: 0600
    // appears as 384.
    std::string what = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += "link to " + fs::relative(fs::read_symlink(it->path()), root).string();
    } else if (S_ISREG(st.st_mode)) {
      what += "file " + read_file(it->path());
    } else if (S_ISFIFO(st.st_mode)) {
      // What is still in the pipe: nothing, once every writer has closed it.
      what += "fifo ";
      // Without O_NONBLOCK, opening a FIFO that has no writer would wait forever.
      int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      char buffer[256];
      // Stops at the end of the data and also on an error, such as an empty pipe that some writer
      // still holds open.
      for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) what.append(buffer, size_t(n));
      if (fd >= 0) ::close(fd);
    } else if (S_ISDIR(st.st_mode)) {
      what += "folder";
    }
    out[name] = what;
  }
  return out;
}

// A log held open from one line to the next ends as one opened afresh for
// each line, whatever happened to its name between the lines.
TEST(JsonlAppender, EndsAsAFreshOpenForEachLineWhateverHappensBetween) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> between;
    // When set, the second and third lines go to another file name, as when a log changes over to
    // a new period.
    bool next_month = false;
  };
  // Makes a neighbour's name by adding to the whole file name: "x.jsonl" with ".old" gives
  // "x.jsonl.old". The += joins without a slash.
  const auto aside = [](const fs::path& log, const char* suffix) {
    fs::path other = log;
    other += suffix;
    return other;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"removed", [](const fs::path& log) { fs::remove(log); }},
      {"moved aside", [&](const fs::path& log) { fs::rename(log, aside(log, ".old")); }},
      {"replaced by another log",
       [&](const fs::path& log) {
         // The rename puts a different file under the same name in one step. A descriptor opened
         // earlier still leads to the old file, so a holder must notice the change by itself.
         write_file(aside(log, ".new"), "{\"id\":\"other\"}\n");
         fs::rename(aside(log, ".new"), log);
       }},
      {"made readable by others", [](const fs::path& log) { ::chmod(log.c_str(), 0644); }},
      {"a torn line from another writer",
       [](const fs::path& log) { write_file(log, read_file(log) + "{\"id\":\"to"); }},
      {"emptied", [](const fs::path& log) { write_file(log, ""); }},
      {"its folder removed", [](const fs::path& log) { fs::remove_all(log.parent_path()); }},
      {"its folder moved aside",
       [&](const fs::path& log) { fs::rename(log.parent_path(), aside(log.parent_path(), ".old")); }},
      {"replaced by a link to another log",
       [&](const fs::path& log) {
         write_file(aside(log, ".target"), "{\"id\":\"target\"}\n");
         fs::remove(log);
         fs::create_symlink(aside(log, ".target"), log);
       }},
      {"replaced by a link to itself moved aside",
       [&](const fs::path& log) {
         // The name still leads to the very file that was open before, but now through a link, so
         // comparing the files alone would not show a difference.
         fs::rename(log, aside(log, ".old"));
         fs::create_symlink(aside(log, ".old"), log);
       }},
      {"replaced by a FIFO",
       [](const fs::path& log) {
         fs::remove(log);
         ::mkfifo(log.c_str(), 0600);
       }},
      {"replaced by a folder",
       [](const fs::path& log) {
         fs::remove(log);
         fs::create_directory(log);
       }},
      {"the next month's log", [](const fs::path&) {}, true},
  };
  const std::string lines[] = {"{\"id\":\"a\"}\n", "{\"id\":\"b\"}\n", "{\"id\":\"c\"}\n"};
  for (const auto& c : cases) {
    // Index 0 is the run that opens the log for each line, index 1 the run with the held Appender.
    // The first serves as the expected result for the second, so no outcome is written out per
    // case.
    std::map<std::string, std::string> ends[2];
    std::string errors[2];
    for (int held = 0; held < 2; ++held) {
      hm_test::TempDir dir;
      const fs::path log = dir.path() / "usage" / "x.jsonl";
      const fs::path next = c.next_month ? dir.path() / "usage" / "y.jsonl" : log;
      // New for each run, so nothing held over from an earlier case or run can influence this one.
      jsonl::Appender appender;
      const auto append = [&](const fs::path& path, const std::string& line) {
        if (held) appender.append(path, line);
        else jsonl::append_line(path, line);
      };
      append(log, lines[0]);
      c.between(log);
      // Some changes make the second line fail. The error is kept and compared, since failing in
      // the same way is part of behaving alike.
      errors[held] = hm_test::error_of([&] { append(next, lines[1]); });
      // A log that became a folder is one no longer: the next line finds a file again.
      if (fs::is_directory(log)) {
        fs::remove(log);
        write_file(log, "");
      }
      append(next, lines[2]);
      ends[held] = snapshot(dir.path());
      const std::string root = dir.path().string();
      // Each run has its own temporary folder, so its path is replaced in the messages before they
      // are compared.
      for (auto at = errors[held].find(root); at != std::string::npos; at = errors[held].find(root))
        errors[held].replace(at, root.size(), "<dir>");
    }
    EXPECT_EQ(ends[1], ends[0]) << c.name;
    EXPECT_EQ(errors[1], errors[0]) << c.name;
  }
}

// A holder of the log finds what another wrote since its own last line.
TEST(JsonlAppender, TwoHoldersOfOneLogSeeEachOthersLines) {
  hm_test::TempDir dir;
  const fs::path log = dir.path() / "x.jsonl";
  jsonl::Appender first, second;
  first.append(log, "{\"id\":\"1\"}\n");
  // Written without a line feed on purpose. The first holder must look at the file's present end,
  // not the one it remembers from its own last line, to know that a line feed has to come before
  // record 3.
  second.append(log, "{\"id\":\"2\"}");
  first.append(log, "{\"id\":\"3\"}\n");
  EXPECT_EQ(read_file(log), "{\"id\":\"1\"}\n{\"id\":\"2\"}\n{\"id\":\"3\"}\n");
}

TEST(JsonlRead, LinesAreNumberedWithBlanksAndReadWithTheirOwnEndings) {
  hm_test::TempDir dir;
  fs::path log = dir.path() / "x.jsonl";
  // A log that does not exist reads as empty and is no error.
  EXPECT_TRUE(ids_of(log).empty());
  EXPECT_FALSE(fs::exists(log)) << "a read creates nothing";

  struct Case {
    std::string content;
    std::vector<std::string> ids;
    std::string error;  // with PATH for the log's quoted path
  };
  // With the enclosing object this makes 129 levels. The text before the first bracket is 14
  // characters long, so the 127th bracket, which opens level 128, stands at column 141, where the
  // reader gives up.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const Case cases[] = {
      {"{\"id\":\"a\"}\r\n\r\n \t\n{\"id\":\"b\"}\r\n", {"a", "b"}, ""},
      {"  {\"id\":\"a\"}  \n\n{\"id\":\"b\"}", {"a", "b"}, ""},
      {"{\"id\":\"a\"}\n\n{\"id\":1}\n",
       {},
       "failed to parse jsonl event at PATH:3: invalid type: integer `1`, expected a string at line 1 column 7"},
      {"{\"id\":\"a\"}{\"id\":\"b\"}\n",
       {},
       "failed to parse jsonl event at PATH:1: trailing characters at line 1 column 11"},
      {"{\"id\":\"a\"}\n{\"id\":\"\xff\"}\n{\"id\":\n",
       {},
       "jsonl io error at PATH: stream did not contain valid UTF-8"},
      {"{\"id\":\"a\",\"x\":" + deep + "}\n",
       {},
       "failed to parse jsonl event at PATH:1: recursion limit exceeded at line 1 column 141"},
  };
  for (const auto& c : cases) {
    write_file(log, c.content);
    std::string error = c.error;
    if (auto at = error.find("PATH"); at != std::string::npos) error.replace(at, 4, "\"" + log.string() + "\"");
    if (error.empty()) {
      EXPECT_EQ(ids_of(log), c.ids) << c.content;
    } else {
      EXPECT_EQ(hm_test::error_of([&] { ids_of(log); }), error) << c.content;
    }
  }
}

TEST(JsonlTornTail, OnlyAnUnterminatedFragmentThatIsNoRecordIsSetAside) {
  struct Case {
    std::string content;
    std::string kept;       // the log afterwards
    std::string set_aside;  // the fragment's copy, empty when none is made
  };
  const std::string whole = "{\"id\":\"a\"}\n";
  // The last line is moved out when it lacks a line feed and does not read as a record, including
  // one cut in the middle of a UTF-8 letter. A complete record without a line feed stays, and so
  // do trailing blanks.
  const Case cases[] = {
      {whole + "{\"id\":\"b", whole, "{\"id\":\"b"},
      {"{\"id\":\"b", "", "{\"id\":\"b"},
      {whole + "{\"id\":\"\xc3", whole, "{\"id\":\"\xc3"},
      {whole + "{\"id\":\"b\"}", whole + "{\"id\":\"b\"}", ""},
      {whole + "  ", whole + "  ", ""},
      {whole, whole, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    hm_test::TempDir dir;
    fs::path log = dir.path() / "x.jsonl";
    write_file(log, c.content);
    hm_test::LogCapture warnings("common::storage::jsonl");
    // The caller supplies the test for what counts as a record, here whether the tail reads as a
    // Line.
    auto aside = jsonl::set_aside_torn_tail(log, jsonl::reads_as<sample::Line>);
    EXPECT_EQ(read_file(log), c.kept) << c.content;
    if (c.set_aside.empty()) {
      EXPECT_FALSE(aside) << c.content;
      // The log is the single entry, so no empty copy was made on the way.
      EXPECT_EQ(hm_test::entries(dir.path()).size(), 1u);
      EXPECT_TRUE(warnings.lines().empty());
      continue;
    }
    ASSERT_TRUE(aside) << c.content;
    EXPECT_EQ(aside->parent_path(), dir.path());
    EXPECT_TRUE(aside->filename().string().starts_with("x.jsonl.torn-")) << *aside;
    EXPECT_EQ(read_file(*aside), c.set_aside);
    EXPECT_EQ(hm_test::mode_of(*aside), 0600u);
    ASSERT_EQ(warnings.lines().size(), 1u);
    // The byte count is that of the fragment alone: the first case cuts off 8 bytes.
    EXPECT_EQ(warnings.lines()[0], "set aside torn last line of jsonl log path=\"" + log.string() + "\" backup=\"" +
                                       aside->string() + "\" bytes=" + std::to_string(c.set_aside.size()));
  }
}

TEST(JsonlTornTail, ASecondTearDoesNotOverwriteTheFirstCopy) {
  hm_test::TempDir dir;
  fs::path log = dir.path() / "x.jsonl";
  write_file(log, "{\"id");
  auto first = jsonl::set_aside_torn_tail(log, jsonl::reads_as<sample::Line>);
  // The log is torn again right after the first repair, so the copy's name must differ even when
  // both are made in quick succession, or the first fragment would be lost.
  write_file(log, "{\"i");
  auto second = jsonl::set_aside_torn_tail(log, jsonl::reads_as<sample::Line>);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_file(*first), "{\"id");
  EXPECT_EQ(read_file(*second), "{\"i");
}

}  // namespace
