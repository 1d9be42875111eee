#pragma once

// The usage log summed for a range of days: the whole, and by day, profile,
// agent and model. A day is the caller's calendar day (its offset from UTC
// given), so "today" is the user's today.

#include "common/json.hpp"
#include "common/result.hpp"
#include "server/usage/log.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace server::usage {

// Longest range one question may ask for.
inline constexpr int kMaxRangeDays = 366;

struct Range {
  std::string from;  // "YYYY-MM-DD", first day
  std::string to;    // "YYYY-MM-DD", last day (included)
  int offset_minutes = 0;
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;  // exclusive
};

// From the query's texts; the message of a clear 400 otherwise. Without
// `from` and `to` the range is the day `now_ms` falls on.
common::Result<Range> read_range(const std::optional<std::string>& from, const std::optional<std::string>& to,
                                 const std::optional<std::string>& offset_minutes, std::uint64_t now_ms);

// Price in US dollars per million tokens of a provider's model, where the
// catalog knows it.
struct Prices {
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> cached;
};
using PriceLookup = std::function<std::optional<Prices>(const std::string& provider, const std::string& model)>;

// The prices of the provider catalog's model records.
PriceLookup catalog_prices();

// The cost of one entry, when its model's prices cover every count it has.
std::optional<double> entry_cost(const UsageEntry& entry, const Prices& prices);

// {"from", "to", "offset_minutes", "total", "days", "profiles", "agents",
// "models", "skipped_lines"}; every total holds "calls", "fell_over", the
// four token counts and, where every priced call is known, "cost_usd" with
// "unpriced_calls".
common::Json totals(const Range& range, const ReadEntries& read, const PriceLookup& prices);

// The totals of the log in `dir` for the range the texts name, priced from
// the catalog; the message of a 400 for a range that cannot be read. Blocks.
common::Result<common::Json> usage_totals(const std::filesystem::path& dir, const std::optional<std::string>& from,
                                          const std::optional<std::string>& to,
                                          const std::optional<std::string>& offset_minutes, std::uint64_t now_ms);

}  // namespace server::usage
