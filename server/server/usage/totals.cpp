/*
 * Turns the query's texts into a range, reads that range's log entries, prices each one and sums
 * them. The range carries the same days twice: as UTC milliseconds to pick entries from the log,
 * and as texts with the offset to answer in the caller's calendar. Offsets are minutes east of
 * UTC, so they are added to go from UTC to local time and subtracted to go back. An entry whose
 * cost is unknown still counts in its sums and only stays out of the cost.
 */
#include "server/usage/totals.hpp"

#include "common/profiles/catalog.hpp"
#include "common/unicode.hpp"
#include "hm_records/usage.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <map>

namespace server::usage {

using common::Json;

namespace {

// Offsets of the world's time zones lie within these.
constexpr int kMinOffset = -14 * 60;
constexpr int kMaxOffset = 14 * 60;
constexpr std::int64_t kMinuteMs = 60 * 1000;
constexpr std::int64_t kDayMs = 24 * 60 * kMinuteMs;

// Takes exactly ten characters, so "2024-2-01" fails on its length, while "2024-02-30" has the
// right shape and fails at `ok()`.
std::optional<std::chrono::sys_days> read_day(std::string_view text) {
  unsigned y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t n, unsigned& out) {
    const char* first = text.data() + at;
    auto [end, ec] = std::from_chars(first, first + n, out);
    // from_chars stops without an error at the first character that is no digit: "2x" would read
    // as 2 if the end were not compared.
    return ec == std::errc() && end == first + n;
  };
  if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(m),
                                        std::chrono::day(d)};
  if (!ymd.ok() || y < 1970) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The zero padding makes the order of the texts the order of the days, which the map keyed by them
// relies on.
std::string day_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::int64_t day_ms(std::chrono::sys_days day) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(day.time_since_epoch()).count();
}

// One running total. `priced` counts the calls that had a cost, so that a sum of known costs can
// be told from a complete one.
struct Sum {
  std::uint64_t calls = 0;
  std::uint64_t fell_over = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached = 0;
  std::uint64_t reasoning = 0;
  double cost = 0;
  std::uint64_t priced = 0;

  void add(const UsageEntry& e, const std::optional<double>& c) {
    ++calls;
    if (e.fell_over) ++fell_over;
    input += e.tokens.input.value_or(0);
    output += e.tokens.output.value_or(0);
    cached += e.tokens.cached.value_or(0);
    reasoning += e.tokens.reasoning.value_or(0);
    if (c) {
      cost += *c;
      ++priced;
    }
  }

  Json json() const {
    hm_records::usage::UsageTotal row{calls, fell_over, input, output, cached, reasoning};
    // With no priced call the cost is left out rather than given as 0. With 5 calls of which 3 had
    // a cost, `cost_usd` covers those 3 and `unpriced_calls` is 2.
    if (priced > 0) {
      row.cost_usd = cost;
      row.unpriced_calls = calls - priced;
    }
    return hm_records::usage::write_record(row);
  }
};

Json keyed(const std::map<std::string, Sum>& sums, const char* key) {
  Json out = Json::array();
  for (const auto& [name, sum] : sums) {
    Json item = sum.json();
    item[key] = name;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

common::Result<Range> read_range(const std::optional<std::string>& from, const std::optional<std::string>& to,
                                 const std::optional<std::string>& offset_minutes, std::uint64_t now_ms) {
  auto refuse = [](std::string message) -> common::Result<Range> {
    return common::failure(common::Error(std::move(message)));
  };
  Range r;
  if (offset_minutes) {
    const auto text = common::unicode::trim(*offset_minutes);
    int value = 0;
    // A minus sign is read but a plus sign is not, and the end is compared so that "60x" is
    // refused instead of read as 60.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < kMinOffset ||
        value > kMaxOffset)
      return refuse("offset_minutes must be a whole number of minutes from -840 to 840");
    r.offset_minutes = value;
  }
  const std::int64_t offset_ms = r.offset_minutes * kMinuteMs;
  // The offset is added before rounding down to a day: at 23:30 UTC an offset of 60 makes it
  // 00:30, and today is already the next date.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::sys_time<std::chrono::milliseconds>(
      std::chrono::milliseconds(static_cast<std::int64_t>(now_ms) + offset_ms)));
  auto first = today;
  auto last = today;
  if (from) {
    auto day = read_day(*from);
    if (!day) return refuse("from must be a date written YYYY-MM-DD");
    first = *day;
  }
  if (to) {
    auto day = read_day(*to);
    if (!day) return refuse("to must be a date written YYYY-MM-DD");
    last = *day;
  } else if (from) {
    // `from` alone runs up to today; a `from` after today gives that single day instead of a range
    // that ends before it starts.
    last = first > today ? first : today;
  }
  if (!to && !from) first = last = today;
  if (last < first) return refuse("to must not be before from");
  // Both ends count, hence the 1: 2023-01-01 to 2024-01-01 is 365 days apart and just fits as 366.
  if ((last - first).count() + 1 > kMaxRangeDays)
    return refuse(fmt::format("a usage range covers at most {} days", kMaxRangeDays));
  r.from = day_text(first);
  r.to = day_text(last);
  // Local midnight is brought back to UTC. For 1970-01-02 at offset 120 the start is 86400000 -
  // 7200000 = 79200000, and the end is one day later.
  const std::int64_t start = day_ms(first) - offset_ms;
  const std::int64_t end = day_ms(last) + kDayMs - offset_ms;
  // 1970-01-01 at a positive offset starts before the epoch; cast to unsigned, that negative value
  // would become a huge one.
  r.from_ms = start < 0 ? 0 : static_cast<std::uint64_t>(start);
  r.to_ms = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  return r;
}

PriceLookup catalog_prices() {
  return [](const std::string& provider, const std::string& model) -> std::optional<Prices> {
    namespace catalog = common::profiles::catalog;
    const catalog::ProviderCatalog* found = catalog::get(provider);
    if (!found) return std::nullopt;
    // The first endpoint that has any price for the model decides, even if some of its three
    // prices are missing; entry_cost deals with those.
    for (const auto& endpoint : found->endpoints) {
      const catalog::ModelDef* def = catalog::find_model(endpoint, model);
      if (def && def->prices.any()) return Prices{def->prices.input, def->prices.output, def->prices.cached};
    }
    return std::nullopt;
  };
}

// With 1000 input tokens, 400 of them cached, 200 output tokens and prices of 3, 0.3 and 15, the
// sum is 600 * 3 + 400 * 0.3 + 200 * 15 = 4920, which is 0.00492 dollars. Without a cached price
// all 1000 are charged as input. A missing input or output price gives no cost only when there are
// tokens to charge for it.
std::optional<double> entry_cost(const UsageEntry& entry, const Prices& prices) {
  const auto& t = entry.tokens;
  const std::uint64_t cached = t.cached.value_or(0);
  const std::uint64_t input = t.input.value_or(0);
  // Cached input is part of the input count and priced on its own where it can be.
  const std::uint64_t fresh = cached > 0 && prices.cached && input >= cached ? input - cached : input;
  double cost = 0;
  if (fresh > 0) {
    if (!prices.input) return std::nullopt;
    cost += static_cast<double>(fresh) * *prices.input;
  }
  if (cached > 0 && prices.cached && input >= cached) cost += static_cast<double>(cached) * *prices.cached;
  if (t.output.value_or(0) > 0) {
    if (!prices.output) return std::nullopt;
    cost += static_cast<double>(*t.output) * *prices.output;
  }
  return cost / 1e6;
}

// Does not check entries against the range: they must have been read for it. Each entry goes into
// the whole and into one sum of each grouping, so the calls of any grouping add up to the total.
Json totals(const Range& range, const ReadEntries& read, const PriceLookup& prices) {
  Sum whole;
  std::map<std::string, Sum> days, profiles, agents, models;
  const std::int64_t offset_ms = range.offset_minutes * kMinuteMs;
  for (const auto& entry : read.entries) {
    std::optional<double> cost;
    if (prices && entry.provider && entry.model)
      if (auto known = prices(*entry.provider, *entry.model)) cost = entry_cost(entry, *known);
    const auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_time<std::chrono::milliseconds>(
        std::chrono::milliseconds(static_cast<std::int64_t>(entry.at_ms) + offset_ms)));
    whole.add(entry, cost);
    days[day_text(day)].add(entry, cost);
    profiles[entry.profile].add(entry, cost);
    // Entries without an agent are gathered under the empty name, as are those without a model
    // below, so they stay visible in the lists.
    agents[entry.agent.value_or("")].add(entry, cost);
    models[entry.model.value_or("")].add(entry, cost);
  }
  Json out = Json::object();
  out["from"] = range.from;
  out["to"] = range.to;
  out["offset_minutes"] = range.offset_minutes;
  out["total"] = whole.json();
  out["days"] = keyed(days, "day");
  out["profiles"] = keyed(profiles, "profile");
  out["agents"] = keyed(agents, "agent");
  out["models"] = keyed(models, "model");
  out["skipped_lines"] = read.skipped_lines;
  return out;
}

common::Result<Json> usage_totals(const std::filesystem::path& dir, const std::optional<std::string>& from,
                                  const std::optional<std::string>& to,
                                  const std::optional<std::string>& offset_minutes, std::uint64_t now_ms) {
  auto range = read_range(from, to, offset_minutes, now_ms);
  if (!range) return common::failure(range.error());
  return totals(*range, read_entries(dir, range->from_ms, range->to_ms), catalog_prices());
}

}  // namespace server::usage
