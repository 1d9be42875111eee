/*
 * Checks that a file's stamp changes when the file grows or is replaced, and stays equal when
 * nothing happens. Three outcomes are kept apart: a stamp of an existing file, the default stamp
 * for a missing one, and an empty optional when the lookup itself fails.
 */
#include "common/file_stamp.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using common::file_stamp;
using common::FileStamp;

TEST(FileStamp, TellsRenamesAndGrowthFromNoChangeAndAbsenceFromFailure) {
  hm_test::TempDir tmp;
  const fs::path file = tmp.path() / "log.jsonl";

  EXPECT_EQ(file_stamp(file), FileStamp{}) << "no file is a stamp of its own, which a cache may keep";

  hm_test::write_file(file, "one\n");
  const auto first = file_stamp(file);
  ASSERT_TRUE(first && first->exists);
  EXPECT_EQ(first->size, 4u);
  EXPECT_EQ(file_stamp(file), first) << "looking again changes nothing";

  {
    std::ofstream out(file, std::ios::app);
    out << "two\n";
  }
  const auto appended = file_stamp(file);
  ASSERT_TRUE(appended);
  EXPECT_NE(appended, first);
  // Appending keeps the inode, so here the size, 4 then 8, marks the change.
  EXPECT_EQ(appended->inode, first->inode);
  EXPECT_EQ(appended->size, 8u);

  // The same bytes put in place by rename, with the old modification time.
  const fs::path next = tmp.path() / "log.jsonl.new";
  hm_test::write_file(next, "one\ntwo\n");
  // Size and modification time now match the old file. Both files exist until the rename, so their
  // inodes must differ, and that gives the swap away.
  fs::last_write_time(next, fs::last_write_time(file));
  fs::rename(next, file);
  const auto replaced = file_stamp(file);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->inode, appended->inode);
  EXPECT_NE(replaced, appended);

  // The parent is a plain file, so this is a failed lookup and not an absent file.
  EXPECT_EQ(file_stamp(file / "below-a-file"), std::nullopt) << "a path that cannot be looked at";
}

}  // namespace
