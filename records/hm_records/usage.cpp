#include "hm_records/usage.hpp"

namespace hm_records::usage {

using common::Json;

Json write_record(const UsageTotal& in) {
  Json out = Json::object();
  out["calls"] = in.calls;
  out["fell_over"] = in.fell_over;
  out["input_tokens"] = in.input_tokens;
  out["output_tokens"] = in.output_tokens;
  out["cached_tokens"] = in.cached_tokens;
  out["reasoning_tokens"] = in.reasoning_tokens;
  if (in.cost_usd) {
    out["cost_usd"] = *in.cost_usd;
    out["unpriced_calls"] = in.unpriced_calls;
  }
  return out;
}

void read_record(const common::record::Value& v, UsageTotal& out) {
  common::record::Fields("UsageTotal")
      .opt("calls", out.calls)
      .opt("fell_over", out.fell_over)
      .opt("input_tokens", out.input_tokens)
      .opt("output_tokens", out.output_tokens)
      .opt("cached_tokens", out.cached_tokens)
      .opt("reasoning_tokens", out.reasoning_tokens)
      .opt_with("cost_usd",
                [&out](const common::record::Value& value) {
                  const auto number = value.to_json();
                  if (!number.is_number()) value.fail_type("a number of dollars");
                  out.cost_usd = number.get<double>();
                })
      .opt("unpriced_calls", out.unpriced_calls)
      .no_array_form()
      .read(v);
}

}  // namespace hm_records::usage
