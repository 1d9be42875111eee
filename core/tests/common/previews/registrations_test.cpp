#include "common/previews/registrations.hpp"

#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace registrations = common::previews::registrations;
using common::previews::types::PortListeners;

class RegistrationFile : public hm_test::TempHomeTest {
 protected:
  fs::path file() const { return data() / "state" / "preview-cleanup-ports.json"; }
};

TEST_F(RegistrationFile, PortsAreMergedSortedAndOnce) {
  const std::vector<PortListeners> given = {{5173, {{9, 1}}}, {3000, {{7, 2}, {5, 3}}}, {5173, {{9, 1}, {4, 4}}}};
  const auto merged = registrations::normalised(given);
  EXPECT_EQ(merged, (std::vector<PortListeners>{{3000, {{5, 3}, {7, 2}}}, {5173, {{4, 4}, {9, 1}}}}));
  EXPECT_EQ(registrations::file_form(merged),
            R"([{"port":3000,"listeners":[{"pid":5,"start_time":3},{"pid":7,"start_time":2}]},)"
            R"({"port":5173,"listeners":[{"pid":4,"start_time":4},{"pid":9,"start_time":1}]}])");
}

TEST_F(RegistrationFile, NothingIsWrittenBeforeActivation) {
  registrations::persist_active({{3000, {}}});
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(registrations::activate_path(), file());
  registrations::persist_active({{3000, {{42, 7}}}, {3000, {}}});
  EXPECT_EQ(hm_test::read_file(file()), R"([{"port":3000,"listeners":[{"pid":42,"start_time":7}]}])");
  EXPECT_EQ(hm_test::mode_of(file()), 0600u);
  EXPECT_EQ(registrations::read_at(file()), (std::vector<PortListeners>{{3000, {{42, 7}}}}));
  registrations::persist_active({});
  EXPECT_FALSE(fs::exists(file()));
}

// A suite's cases share one process, each with a data folder of its own that
// it removes at its end.
TEST_F(RegistrationFile, AfterTheDataFolderMovedNothingIsWrittenBelowTheOldOneAndTheNewOneIsActivatedAgain) {
  EXPECT_EQ(registrations::activate_path(), file());
  hm_test::TempDir next;
  const fs::path next_data = next.path() / "data";
  const fs::path next_file = next_data / "state" / "preview-cleanup-ports.json";
  {
    hm_test::ScopedEnv moved("HOLLOWMERE_DATA_DIR", next_data.c_str());
    fs::remove_all(data());
    registrations::persist_active({{3000, {{42, 7}}}});
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_FALSE(fs::exists(next_data));

    EXPECT_EQ(registrations::activate_path(), next_file);
    registrations::persist_active({{3000, {{42, 7}}}});
    EXPECT_EQ(registrations::read_at(next_file), (std::vector<PortListeners>{{3000, {{42, 7}}}}));
    registrations::persist_active({});
    EXPECT_FALSE(fs::exists(next_file));
    EXPECT_FALSE(fs::exists(data()));
  }
}

TEST_F(RegistrationFile, AFailedWriteIsOnlyLogged) {
  registrations::activate_path();
  // The state folder is a file: nothing can be written below it.
  fs::create_directories(data());
  hm_test::write_file(data() / "state", "");
  hm_test::LogCapture log("common::previews");
  registrations::persist_active({{3000, {}}});
  EXPECT_TRUE(log.contains("failed to persist Preview cleanup ports path="));
}

TEST_F(RegistrationFile, ReadingAndRemoving) {
  EXPECT_TRUE(registrations::read_at(file()).empty());
  EXPECT_NO_THROW(registrations::remove_at(file()));
  fs::create_directories(file().parent_path());

  const std::pair<std::string, std::string> unreadable[] = {
      {"[3000]", "invalid type: integer `3000`, expected struct PortListeners at line 1 column 5"},
      {R"([{"port":70000,"listeners":[]}])", "invalid value: integer `70000`, expected u16 at line 1 column 14"},
      {R"([{"port":1}])", "missing field `listeners` at line 1 column 11"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const auto& [text, cause] : unreadable) {
    hm_test::write_file(file(), text);
    EXPECT_EQ(hm_test::error_of([&] { registrations::read_at(file()); }), "parse " + file().string() + ": " + cause)
        << text;
  }
  fs::remove(file());
  fs::create_directories(file() / "inside");
  EXPECT_EQ(hm_test::error_of([&] { registrations::read_at(file()); }), "read " + file().string() + ": Is a directory");
  EXPECT_EQ(hm_test::error_of([&] { registrations::remove_at(file()); }),
            "remove " + file().string() + ": Directory not empty");
}

}  // namespace
