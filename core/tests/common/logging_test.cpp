#include "common/logging.hpp"

#include "common/time.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using common::logging::Filter;
using common::logging::Level;
using hm_test::ScopedEnv;

TEST(LogFields, EveryControlCharacterButTheTabIsEscapedWhereverItStands) {
  // Each byte at each place of a text longer than two words, and two
  // controls side by side, so that no place a word starts or ends hides one.
  const auto escaped = [](unsigned char c) -> std::string {
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      char text[5];
      std::snprintf(text, sizeof text, "\\x%02x", c);
      return text;
    }
    return std::string(1, static_cast<char>(c));
  };
  for (int byte = 0; byte < 256; ++byte) {
    const auto c = static_cast<unsigned char>(byte);
    for (std::size_t at = 0; at < 18; ++at) {
      std::string value(18, 'a');
      value[at] = static_cast<char>(c);
      std::string expected = std::string(at, 'a') + escaped(c) + std::string(17 - at, 'a');
      if (at + 1 < 18) {
        value[at + 1] = '\x01';
        expected = std::string(at, 'a') + escaped(c) + "\\x01" + std::string(16 - at, 'a');
      }
      EXPECT_EQ(common::logging::display("n", value).value, expected) << byte << " at " << at;
      std::string line = "m";
      common::logging::append_field(line, "n", value);
      EXPECT_EQ(line, "m n=" + expected) << byte << " at " << at;
    }
  }
}

TEST(LogFields, AFieldAddedInPlaceReadsAsTheFieldDisplayMakes) {
  const std::pair<std::string, std::string> cases[] = {
      {"request_id", "4f1c2a"},
      {"upstream", "http://127.0.0.1:8080/v1"},
      {"upstream", "https://user:hunter2@example.com/v1?key=abc"},
      {"upstream", "http://u:p@host/\nnext"},
      {"upstream", "http://u:p@host/\x1b[31m"},
      {"note", "tab\there"},
      {"note", ""},
      {"api_key", "sk-live-1234"},
      {"Authorization_Bearer", "abc"},
      {"client_secret", "http://u:p@host/"},
      {"tokens", "12"},
      {"monkey", "banana"},
  };
  for (const auto& [name, value] : cases) {
    const auto field = common::logging::display(name, value);
    std::string line;
    common::logging::append_field(line, name, value);
    EXPECT_EQ(line, " " + field.name + "=" + field.value) << name << "=" << value;
    EXPECT_EQ(line, common::logging::with_fields("", {field})) << name << "=" << value;
  }
}

TEST(LogFilter, DirectivesAndMostSpecificTarget) {
  Filter def = Filter::defaults();
  EXPECT_EQ(def.level_for("common::migration"), Level::debug);
  EXPECT_EQ(def.level_for("common"), Level::debug);
  EXPECT_EQ(def.level_for("server::web_server"), Level::info);
  EXPECT_EQ(def.level_for("commonplace"), Level::info);

  auto f = Filter::parse(" warn , common=info,common::migration=TRACE,server::web_server=off,common=error ");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("common::migration::legacy"), Level::trace);
  EXPECT_EQ(f->level_for("common::config"), Level::err);  // a repeated target: the last one counts
  EXPECT_EQ(f->level_for("server::web_server"), Level::off);
  EXPECT_EQ(f->level_for("server::other"), Level::warn);

  auto only_target = Filter::parse("common=debug");
  ASSERT_TRUE(only_target);
  EXPECT_EQ(only_target->level_for("server"), Level::off);
  EXPECT_EQ(only_target->level_for("common::x"), Level::debug);

  for (const char* bad :
       {"", " , ", "verbose", "info,common", "common=loud", "=debug", "comm on=debug", "a=b=c", "info;common=debug"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
}

class LoggingRun : public hm_test::TempHomeTest {
 protected:
  struct Result {
    int exit_code;
    std::string out;
    std::string file;  // the day's log file, empty when missing
    bool file_exists;
  };

  Result run(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{hm_test::driver_path("log_driver").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string before = common::time::utc_date(std::chrono::system_clock::now());
    auto r = hm_test::run(argv);
    std::string after = common::time::utc_date(std::chrono::system_clock::now());
    Result out{r.exit_code, r.out, {}, false};
    for (const auto& date : std::set<std::string>{before, after}) {
      fs::path file = log_dir() / ("hollowmere.log." + date);
      if (fs::exists(file)) {
        out.file += hm_test::read_file(file);
        out.file_exists = true;
      }
    }
    return out;
  }

  fs::path log_dir() const { return data() / "logs" / "runtime"; }
  static void expect_driver_lines_then(const std::string& out, const Result& r, const std::string& then);
};

const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
// The driver's lines after init, as the default filter lets them through.
const std::string kDriverLines = kStamp + R"( DEBUG common::migration: \[migration\] moved path="/d/x" count=2\n)" +
                                 kStamp + R"(  INFO server::web_server: \[web\] listening\n)" + kStamp +
                                 R"(  WARN spdlog: through the library default\n)";

// Standard output (`out`, the run's or a part of it) holds the early line,
// the driver's lines and then `then`; the day's file the same without the
// early line.
void LoggingRun::expect_driver_lines_then(const std::string& out, const Result& r, const std::string& then) {
  EXPECT_TRUE(std::regex_match(
      out, std::regex(kStamp + R"(  INFO common::early: \[early\] before init\n)" + kDriverLines + then)))
      << r.out;
  ASSERT_TRUE(r.file_exists);
  EXPECT_TRUE(std::regex_match(r.file, std::regex(kDriverLines + then))) << r.file;
}

TEST_F(LoggingRun, DefaultFilterReachesStandardOutputAndTheDayFile) {
  ScopedEnv no_colour("NO_COLOR", "1");
  ScopedEnv filter(common::logging::kFilterEnv, nullptr);
  Result r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;

  const std::string migration = kStamp + R"( DEBUG common::migration: \[migration\] moved path="/d/x" count=2\n)";
  const std::string web = kStamp + R"(  INFO server::web_server: \[web\] listening\n)";
  const std::string library = kStamp + R"(  WARN spdlog: through the library default\n)";
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(kStamp + R"(  INFO common::early: \[early\] before init\n)" + migration + web + library)))
      << r.out;
  ASSERT_TRUE(r.file_exists);
  EXPECT_TRUE(std::regex_match(r.file, std::regex(migration + web + library))) << r.file;

  struct stat st {};
  for (auto [path, mode] : {std::pair{data() / "logs", 0700u}, {log_dir(), 0700u}}) {
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
  for (const auto& e : fs::directory_iterator(log_dir())) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
}

TEST_F(LoggingRun, AWriterStartedBeforeTheFirstLineWritesEachLineOnceInOrder) {
  ScopedEnv no_colour("NO_COLOR", "1");
  ScopedEnv filter(common::logging::kFilterEnv, nullptr);
  Result r = run({"writer-first"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_TRUE(r.file_exists);
  EXPECT_TRUE(std::regex_match(r.file, std::regex(kDriverLines))) << r.file;
}

// A forked child has none of its parent's threads: its line is written on
// its own thread, and the parent's lines reach both outputs whole.
TEST_F(LoggingRun, AForkedChildsLineReachesStandardOutput) {
  ScopedEnv no_colour("NO_COLOR", "1");
  ScopedEnv filter(common::logging::kFilterEnv, nullptr);
  Result r = run({"fork"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string child = kStamp + R"(  INFO server::web_server: \[child\] logged after fork\n)";
  const std::string parent = kStamp + R"(  INFO server::web_server: \[parent\] the child ended\n)";
  std::string out = r.out;
  const auto at = out.find("[child] logged after fork");
  ASSERT_NE(at, std::string::npos) << r.out;
  const auto before = out.rfind('\n', at);
  const auto line_start = before == std::string::npos ? 0 : before + 1;
  const std::string child_line = out.substr(line_start, out.find('\n', at) + 1 - line_start);
  EXPECT_TRUE(std::regex_match(child_line, std::regex(child))) << child_line;
  out.erase(line_start, child_line.size());
  expect_driver_lines_then(out, r, parent);
}

// The writer thread ends at exit once all is written (a thread left running
// then keeps its buffers where a sanitizer's leak check may not see them);
// what is logged after that still reaches both outputs.
TEST_F(LoggingRun, AtExitTheWriterEndsAndALaterLineIsStillWritten) {
  ScopedEnv no_colour("NO_COLOR", "1");
  ScopedEnv filter(common::logging::kFilterEnv, nullptr);
  Result r = run({"exit"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  expect_driver_lines_then(r.out, r, kStamp + R"(  INFO server::web_server: \[exit\] 1 thread\(s\) left\n)");
}

TEST_F(LoggingRun, ValuesFromOutsideStayOnTheirLineAndSecretsStayOut) {
  ScopedEnv no_colour("NO_COLOR", "1");
  ScopedEnv filter(common::logging::kFilterEnv, "info");
  Result r = run({"outside"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> lines;
  std::istringstream in(r.file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << r.file;
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, std::regex("^" + kStamp + "  INFO "))) << line;
  EXPECT_TRUE(lines[0].ends_with(
      R"([telegram] ACP prompt chat_id="c1\n2026-01-01T00:00:00.000000Z  INFO common::channels: forged")"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(R"(forged\r\x1b[31m)")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(R"(sent url=http://***@h.example/?Token=***&a=b apiKey=*** bearer_token=***)"))
      << lines[2];
  for (const char* secret : {"pw", "t1", "k1", "t2"})
    EXPECT_EQ(lines[2].find(std::string("=") + secret), std::string::npos) << secret;
}

TEST_F(LoggingRun, ColourOnlyOnStandardOutputAndOnlyWithoutNoColor) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv no_colour("NO_COLOR", value);
    Result r = run();
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\x1b["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[migration] moved"), std::string::npos);
    EXPECT_EQ(r.file.find('\x1b'), std::string::npos) << r.file;
  }
}

TEST_F(LoggingRun, FilterFromTheEnvironmentOrTheDefaultWhenInvalid) {
  ScopedEnv no_colour("NO_COLOR", "1");
  struct Case {
    const char* value;
    bool migration_debug;
    bool web_info;
  };
  const Case cases[] = {
      {"nonsense", true, true}, {"info,common=chatty", true, true}, {"\xff", true, true},
      {"error", false, false},  {"warn,server=info", false, true},  {"common::migration=debug", true, false},
  };
  for (const auto& c : cases) {
    ScopedEnv filter(common::logging::kFilterEnv, c.value);
    Result r = run();
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find("[migration] moved") != std::string::npos, c.migration_debug) << c.value << "\n" << r.out;
    EXPECT_EQ(r.out.find("[web] listening") != std::string::npos, c.web_info) << c.value << "\n" << r.out;
    EXPECT_EQ(r.out.find("below the filter"), std::string::npos) << c.value;
  }
}

TEST_F(LoggingRun, LogsEntryThatIsAFileLeavesStandardOutputOnly) {
  ScopedEnv no_colour("NO_COLOR", "1");
  fs::create_directories(data());
  hm_test::write_file(data() / "logs", "not a folder");
  Result r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("[migration] moved"), std::string::npos) << r.out;
  EXPECT_FALSE(r.file_exists);
  EXPECT_EQ(hm_test::read_file(data() / "logs"), "not a folder");
}

TEST_F(LoggingRun, SecondInitKeepsTheFirstSetUp) {
  ScopedEnv no_colour("NO_COLOR", "1");
  ScopedEnv filter(common::logging::kFilterEnv, nullptr);
  Result r = run({"twice"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("[migration] moved"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.file.find("[migration] moved"), std::string::npos) << r.file;
}

}  // namespace
