#pragma once

// One row of the bridge's usage totals, as GET /hm/api/usage answers it for
// the whole range and for each day, profile, agent and model.

#include "common/json.hpp"
#include "common/record.hpp"

#include <cstdint>
#include <optional>

namespace hm_records::usage {

struct UsageTotal {
  std::uint64_t calls = 0;
  std::uint64_t fell_over = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  // Only where the catalog knows a call's prices: never a guess.
  std::optional<double> cost_usd;
  std::uint64_t unpriced_calls = 0;  // written with the cost only
  bool operator==(const UsageTotal&) const = default;
};

common::Json write_record(const UsageTotal& in);
void read_record(const common::record::Value& v, UsageTotal& out);

}  // namespace hm_records::usage
