#include "common/random.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Random, SizesAndForms) {
  EXPECT_EQ(common::random::random_bytes(0).size(), 0u);
  EXPECT_EQ(common::random::random_bytes(1000).size(), 1000u);
  EXPECT_TRUE(std::regex_match(common::random::random_hex(16), std::regex("[0-9a-f]{32}")));
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = common::random::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_TRUE(
      std::regex_match(common::random::uuid_v4_hex(), std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
}

// Ids come from a pool of each thread's: a child made by fork must not hand
// out the ones its parent has still to give, nor two threads the same ones.
TEST(Random, IdsStayDistinctAcrossAForkAndAcrossThreads) {
  (void)common::random::uuid_v4();  // the pool filled before the fork
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = common::random::uuid_v4();
    const auto wrote = ::write(ends[1], id.data(), id.size());
    ::_exit(wrote == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(ends[1]);
  std::string theirs(36, '\0');
  ASSERT_EQ(::read(ends[0], theirs.data(), theirs.size()), 36);
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NE(common::random::uuid_v4(), theirs);

  std::vector<std::string> drawn[4];
  std::vector<std::thread> threads;
  for (auto& ids : drawn)
    threads.emplace_back([&ids] {
      for (int i = 0; i < 100; ++i) ids.push_back(common::random::uuid_v4());
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 400u);
}

TEST(Random, StringUsesOnlyTheAlphabetAndEveryCharacterOfIt) {
  // 3 does not divide 2^32: a modulo-biased draw would still pass this, but a
  // wrong index range or a dropped character would not.
  std::map<char, int> counts;
  std::string s = common::random::random_string("abc", 30000);
  ASSERT_EQ(s.size(), 30000u);
  for (char c : s) ++counts[c];
  ASSERT_EQ(counts.size(), 3u);
  for (auto [c, n] : counts) EXPECT_NEAR(n, 10000, 600) << c;
  EXPECT_EQ(common::random::random_string("x", 5), "xxxxx");
  EXPECT_EQ(common::random::random_string("ab", 0), "");
  EXPECT_THROW(common::random::random_string("", 3), common::Error);
}

TEST(Random, UniformBelowCoversTheRangeEvenly) {
  // 1,000,000 does not divide 2^32; with 6 buckets a draw mapped by a plain
  // modulo or a range off by one still shows up as a missing or extra value.
  std::map<std::uint32_t, int> counts;
  for (int i = 0; i < 30000; ++i) ++counts[common::random::uniform_below(6)];
  ASSERT_EQ(counts.size(), 6u);
  EXPECT_EQ(counts.begin()->first, 0u);
  EXPECT_EQ(counts.rbegin()->first, 5u);
  for (auto [v, n] : counts) EXPECT_NEAR(n, 5000, 400) << v;
  EXPECT_EQ(common::random::uniform_below(1), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(common::random::uniform_below(1000000), 1000000u);
  EXPECT_THROW(common::random::uniform_below(0), common::Error);
}

}  // namespace
