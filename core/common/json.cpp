#include "common/json.hpp"

namespace common::json {

bool swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& members = object.get_ref<Json::object_t&>();
  size_t n = members.size();
  size_t index = n;
  for (size_t i = 0; i < n; ++i) {
    if ((members.begin() + static_cast<std::ptrdiff_t>(i))->first == key) {
      index = i;
      break;
    }
  }
  if (index == n) return false;
  // The map's pairs have const keys and cannot be assigned, so rebuild it.
  Json::object_t rebuilt;
  rebuilt.reserve(n - 1);
  for (size_t i = 0; i + 1 < n; ++i) {
    auto& source = *(members.begin() + static_cast<std::ptrdiff_t>(i == index ? n - 1 : i));
    rebuilt.emplace(source.first, std::move(source.second));
  }
  members = std::move(rebuilt);
  return true;
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace common::json
