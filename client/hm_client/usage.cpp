#include "hm_client/usage.hpp"

#include <fmt/format.h>

namespace hm_client::usage {

namespace {

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

void read_record(const common::record::Value& v, UsageTotals& out) {
  common::record::Fields("UsageTotals")
      .req("from", out.from)
      .req("to", out.to)
      .req("total", out.total)
      .no_array_form()
      .read(v);
}

common::Result<UsageTotals> decode_totals(const ResponseSpec& response) { return decode_json<UsageTotals>(response); }

std::string summary_line(const UsageTotal& t) {
  std::string line = fmt::format("{} call{} · {} in · {} out · {} cached · {} reasoning tokens", t.calls,
                                 t.calls == 1 ? "" : "s", grouped(t.input_tokens), grouped(t.output_tokens),
                                 grouped(t.cached_tokens), grouped(t.reasoning_tokens));
  if (t.fell_over > 0) line += fmt::format(" · {} fell over", t.fell_over);
  if (t.cost_usd) {
    line += fmt::format(" · ${:.2f}", *t.cost_usd);
    if (t.unpriced_calls > 0) line += fmt::format(" (without {} unpriced)", t.unpriced_calls);
  }
  return line;
}

}  // namespace hm_client::usage
