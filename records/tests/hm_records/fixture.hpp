#pragma once

// The bytes the service wrote for a record before its records were shared,
// kept as one file per case under fixtures/<record>/.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace hm_records::testing {

inline std::string fixture(const std::string& record, const std::string& name) {
  std::ifstream in(std::string(HM_RECORDS_FIXTURES) + "/" + record + "/" + name + ".json", std::ios::binary);
  EXPECT_TRUE(in) << record << "/" << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace hm_records::testing
