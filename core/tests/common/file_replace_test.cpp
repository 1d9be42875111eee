/*
 * Checks writing a file by way of a temporary sibling that is renamed over the target. The tests
 * look at content, permission bits and the full list of folder entries, so a leftover temporary
 * file shows up as an extra name. Failures are turned into a pair of step message and
 * operating-system code, which tells at which step a write stopped. The last test covers the
 * variant that keeps an existing file's mode and follows a link to it.
 */
#include "common/file_replace.hpp"

#include "common/error.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

namespace common::file_replace {
namespace {

namespace fs = std::filesystem;
using hm_test::entries;
using hm_test::mode_of;

// The error's step message and the operating-system code it wraps.
std::pair<std::string, int> failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::Error& e) {
    // Stays 0 when the error has no cause or the cause is not an operating-system error.
    int code = 0;
    try {
      // The cause is held as an exception pointer, so rethrowing it is the way to get at its type.
      if (e.cause()) std::rethrow_exception(e.cause());
    } catch (const common::OsError& os) {
      code = os.code();
    } catch (...) {
    }
    return {e.message(), code};
  }
  // Returned rather than reported, so that a missing error shows up as a mismatch in the caller's
  // comparison.
  return {"no error", 0};
}

class WritePrivate : public ::testing::Test {
 protected:
  hm_test::TempDir tmp;
};

TEST_F(WritePrivate, LeavesAnOwnerOnlyFileAndNoTemporarySibling) {
  fs::path target = tmp.path() / "a.json";
  write_private(target, "first");
  EXPECT_EQ(hm_test::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  hm_test::write_file(target, "old");
  // The wide mode is set on purpose: the private write must end at 0600 and not take over the bits
  // of the file it replaces.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // Starts with a zero byte and ends with 255, so handling the data as C text would lose content.
  const std::uint8_t bytes[] = {0, 1, 2, 255};
  write_private(target, std::span<const std::uint8_t>(bytes));
  EXPECT_EQ(hm_test::read_file(target), std::string("\0\1\2\xff", 4));
  EXPECT_EQ(mode_of(target), 0600u);
  write_private(target, "");
  EXPECT_EQ(hm_test::read_file(target), "");
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"a.json"}));
}

TEST_F(WritePrivate, CreatesMissingFoldersPrivately) {
  fs::path target = tmp.path() / "x/y/z.txt";
  write_private(target, "deep");
  EXPECT_EQ(hm_test::read_file(target), "deep");
  // Both new levels are checked, since a private mode on the innermost folder alone would leave
  // the outer one open.
  EXPECT_EQ(mode_of(tmp.path() / "x"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "x/y"), 0700u);
  EXPECT_EQ(entries(tmp.path() / "x/y"), (std::set<std::string>{"z.txt"}));
}

TEST_F(WritePrivate, RelativeTargetIsWrittenInTheWorkingFolder) {
  // The working folder is shared by the whole process, so it is put back before the result is
  // read.
  fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  // A bare name has an empty parent path, which has to be taken as the working folder when the
  // sibling is made.
  write_private("plain.txt", "here");
  fs::current_path(cwd);
  EXPECT_EQ(hm_test::read_file(tmp.path() / "plain.txt"), "here");
}

TEST_F(WritePrivate, FailedReplaceRemovesTheTemporaryFileAndKeepsTheTarget) {
  fs::path target = tmp.path() / "dir";
  // A file cannot be renamed over a directory, so the write gets as far as the last step and fails
  // there, with the temporary file already on disk.
  fs::create_directory(target);
  hm_test::write_file(target / "inside", "kept");
  auto [message, code] = failure([&] { write_private(target, "new"); });
  EXPECT_EQ(message, "replace " + target.string());
  EXPECT_EQ(code, EISDIR);
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"dir"}));
  EXPECT_EQ(entries(target), (std::set<std::string>{"inside"}));
  EXPECT_EQ(hm_test::read_file(target / "inside"), "kept");
}

TEST_F(WritePrivate, ParentThatIsAFileFailsAtCreate) {
  hm_test::write_file(tmp.path() / "file", "x");
  // A folder cannot be made below a plain file, so the write stops before there is a temporary
  // file; hence the "create" message.
  fs::path folder = tmp.path() / "file/sub";
  auto [message, code] = failure([&] { write_private(folder / "t", "new"); });
  EXPECT_EQ(message, "create " + folder.string());
  EXPECT_EQ(code, ENOTDIR);
  EXPECT_EQ(hm_test::read_file(tmp.path() / "file"), "x");
}

TEST_F(WritePrivate, TemporaryNameThatExistsIsReportedAndNotRemoved) {
  fs::path temp = tmp.path() / ".hollowmere-write-1-taken";
  hm_test::write_file(temp, "someone else's");
  // Calls the inner step with a chosen temporary name, because a clash with a random name could
  // not be staged. Cleanup after a failure must spare a file that this call did not create.
  auto [message, code] = failure([&] { write_and_replace(temp, tmp.path() / "t", "new"); });
  EXPECT_EQ(message, "create private file " + temp.string());
  EXPECT_EQ(code, EEXIST);
  EXPECT_EQ(hm_test::read_file(temp), "someone else's");
  EXPECT_FALSE(fs::exists(tmp.path() / "t"));
}

TEST_F(WritePrivate, UniqueSiblingName) {
  // The process id is followed by twelve characters from a set of 64.
  std::regex form("\\.hollowmere-write-" + std::to_string(::getpid()) + "-[-_0-9a-zA-Z]{12}");
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    fs::path p = unique_sibling(tmp.path());
    EXPECT_EQ(p.parent_path(), tmp.path());
    EXPECT_TRUE(std::regex_match(p.filename().string(), form)) << p;
    names.insert(p.filename().string());
  }
  // A set drops duplicates, so 50 entries mean that no two calls gave the same name.
  EXPECT_EQ(names.size(), 50u);
}

TEST_F(WritePrivate, CreatePrivateDirsLeavesExistingFoldersAlone) {
  fs::create_directory(tmp.path() / "open");
  ASSERT_EQ(::chmod((tmp.path() / "open").c_str(), 0755), 0);
  // Two levels are missing below a folder that exists with 0755; just the new ones may get 0700.
  create_private_dirs(tmp.path() / "open/new/er");
  EXPECT_EQ(mode_of(tmp.path() / "open"), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "open/new"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "open/new/er"), 0700u);
  // Covers two cases at once: the folders now exist, and the path ends in a slash, which leaves an
  // empty last component.
  EXPECT_NO_THROW(create_private_dirs(tmp.path() / "open/new/er/"));
  hm_test::write_file(tmp.path() / "f", "");
  try {
    // Something exists at this path but is no folder, which must not pass as already created.
    create_private_dirs(tmp.path() / "f");
    FAIL();
  } catch (const common::OsError& e) {
    EXPECT_EQ(e.code(), ENOTDIR);
  }
}

TEST_F(WritePrivate, ReplaceKeepingModeKeepsTheBitsAndTheLinkOfAnExistingFile) {
  const fs::path shared = tmp.path() / "shared.json";
  hm_test::write_file(shared, "old");
  ASSERT_EQ(::chmod(shared.c_str(), 0664), 0);
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  // The inode tells a rename from a rewrite in place, which would leave the same content and mode.
  const ino_t before = st.st_ino;
  fs::create_symlink("shared.json", tmp.path() / "link.json");

  // The 0600 applies to new files only. The target behind the link exists with 0664 and keeps it.
  replace_keeping_mode(tmp.path() / "link.json", "new", 0600);
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "link.json"));
  EXPECT_EQ(hm_test::read_file(shared), "new");
  EXPECT_EQ(mode_of(shared), 0664u);
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before) << "replaced, not rewritten in place";

  // A new file gets the given bits.
  replace_keeping_mode(tmp.path() / "fresh.md", "x", 0644);
  EXPECT_EQ(mode_of(tmp.path() / "fresh.md"), 0644u);
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"shared.json", "link.json", "fresh.md"}));
}

}  // namespace

}  // namespace common::file_replace
