#include "common/json_unique.hpp"

#include "common/error.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace common::json {

Json parse_unique_members(std::string_view text) {
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && parsed.is_string() && !open.back().insert(parsed.get<std::string>()).second && !repeated)
          repeated = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    throw Error(e.what());
  }
  if (repeated) throw Error("duplicate field `" + *repeated + "`");
  return value;
}

}  // namespace common::json
