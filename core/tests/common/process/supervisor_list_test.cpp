/*
 * Checks ProcessList against a plain vector that goes through the same additions, changes and
 * removals. Both with and without return a new list and leave the one they were called on as it
 * was, so the tests also keep earlier lists and compare them again at the end. Rows are identified
 * by label and id together and ordered by label, then id.
 */
#include "common/process/supervisor/process_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

namespace sv = common::process::supervisor;
using sv::process_list::ProcessList;

sv::ProcessSnapshot row(std::string label, std::uint64_t id, sv::ProcessPhase phase = sv::ProcessPhase::Pending,
                        std::string reason = "") {
  return sv::ProcessSnapshot{std::move(label), std::move(reason), sv::ProcessId{id}, sv::ProcessKind::ChannelPlugin,
                             phase};
}

// What the list replaced: the table in id order, sorted stably by label.
std::vector<sv::ProcessSnapshot> sorted_table(std::vector<sv::ProcessSnapshot> table) {
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // Stability keeps the id order within a label: b2, a3, b1 becomes b1, b2, a3 by id, and then a3,
  // b1, b2.
  std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  return table;
}

TEST(SupervisorList, KeepsTheTablesOrderThroughEveryChangeAndLeavesEarlierListsAsTheyWere) {
  // Few labels, so that many rows share one and only their ids order them.
  const std::vector<std::string> labels{"b", "a", "", "codex", "a-b", "b"};
  // The fixed seed gives the same sequence on every run, so a step number in a failure message can
  // be reproduced.
  std::mt19937_64 random(54);
  ProcessList list;
  std::vector<sv::ProcessSnapshot> table;
  std::vector<std::pair<ProcessList, std::vector<sv::ProcessSnapshot>>> kept;
  std::uint64_t next_id = 1;
  for (int step = 0; step < 3000; ++step) {
    // Of the ten values, 0 to 3 add, 4 to 6 change and 7 to 9 remove, so the table grows by about
    // one row in ten steps. An empty table always gets an addition, since the other two need a row
    // to pick.
    const auto choice = random() % 10;
    if (table.empty() || choice < 4) {
      auto added = row(labels[random() % labels.size()], next_id++);
      list = list.with(added);
      table.push_back(added);
    } else if (choice < 7) {
      auto& changed = table[random() % table.size()];
      // The label and id stay as they are, so `with` has to replace the row instead of adding a
      // second one; the size check below would notice.
      changed.phase = static_cast<sv::ProcessPhase>(random() % 5);
      changed.reason = "step " + std::to_string(step) + std::string(random() % 40, 'x');
      list = list.with(changed);
    } else {
      const auto at = random() % table.size();
      // The list is updated first, because the erase would invalidate the row whose label and id
      // are passed here.
      list = list.without(table[at].label, table[at].id);
      table.erase(table.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_EQ(list.size(), table.size()) << "step " << step;
    ASSERT_EQ(list.empty(), table.empty());
    // The full comparison sorts the whole table, so it runs at every 97th step only, 31 times from
    // step 0 to 2910.
    if (step % 97 == 0) {
      ASSERT_EQ(list.rows(), sorted_table(table)) << "step " << step;
      kept.emplace_back(list, sorted_table(table));
    }
  }
  for (const auto& [earlier, rows] : kept) EXPECT_EQ(earlier.rows(), rows) << "a published list changed afterwards";
}

TEST(SupervisorList, RemovingARowItDoesNotHoldChangesNothing) {
  ProcessList list = ProcessList{}.with(row("a", 1)).with(row("b", 2));
  const struct {
    std::string label;
    std::uint64_t id;
  } absent[] = {{"a", 2}, {"b", 1}, {"c", 3}, {"", 1}};
  // The first two keys pair the label of one row with the id of the other, so a removal that
  // matched on just one of them would fail here.
  for (const auto& key : absent) {
    ProcessList same = list.without(key.label, sv::ProcessId{key.id});
    EXPECT_EQ(same.size(), 2u) << key.label << " " << key.id;
    EXPECT_EQ(same.rows(), list.rows()) << key.label << " " << key.id;
  }
  EXPECT_TRUE(ProcessList{}.without("a", sv::ProcessId{1}).empty());
}

}  // namespace
