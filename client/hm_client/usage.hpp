#pragma once

// The bridge's usage totals, as GET /hm/api/usage answers them.

#include "common/record.hpp"
#include "common/result.hpp"
#include "hm_client/http.hpp"
#include "hm_records/usage.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace hm_client::usage {

using hm_records::usage::UsageTotal;

struct UsageTotals {
  std::string from;
  std::string to;
  UsageTotal total;
};

void read_record(const common::record::Value& v, UsageTotals& out);

common::Result<UsageTotals> decode_totals(const ResponseSpec& response);

// "12 calls · 3,400 in · 800 out · 1,200 cached · 40 reasoning tokens ·
// $0.04" (the cost only where known, with the calls it leaves out).
std::string summary_line(const UsageTotal& total);

}  // namespace hm_client::usage
