#pragma once

// The bytes the service wrote for a record before its records were shared,
// kept as one file per case under fixtures/<record>/, and the check that a
// record is written as them and read back from them.

#include "common/record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>

namespace hm_records::testing {

inline std::string fixture(const std::string& record, const std::string& name) {
  std::ifstream in(std::string(HM_RECORDS_FIXTURES) + "/" + record + "/" + name + ".json", std::ios::binary);
  EXPECT_TRUE(in) << record << "/" << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
  const char* fixture;
  std::function<void(const std::string&)> check;
};

// Written as the fixture, and read back from it to the record it was written from.
template <class T>
std::function<void(const std::string&)> both_ways(T record) {
  return [record](const std::string& bytes) {
    EXPECT_EQ(write_record(record).dump(), bytes);
    EXPECT_EQ(common::record::from_text<T>(bytes), record);
  };
}

inline void check_cases(const std::string& record, std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    c.check(fixture(record, c.fixture));
  }
}

}  // namespace hm_records::testing
