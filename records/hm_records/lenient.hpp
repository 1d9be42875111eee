#pragma once

// Reading rules the service's records share beyond common::record: unit
// enumerations also written as an object of one key with a null value
// ({"kiro": null}), and internally tagged records also written as an array
// whose first element is the tag.

#include "common/record.hpp"

#include <span>
#include <string>
#include <string_view>

namespace hm_records::lenient {

using common::record::Value;

// The index of the name `v` gives, as a string or as the one key of an object
// whose value is null.
size_t read_unit_variant(const Value& v, std::span<const std::string_view> names);

// The tag of an internally tagged record: the text under `key` of an object,
// or the first element of an array.
size_t read_tagged(const Value& v, std::string_view key, std::span<const std::string_view> tags,
                   std::string_view type_name);

template <class E>
void read_unit_enum(const Value& v, E& out) {
  auto pairs = record_enum_names(E{});
  std::vector<std::string_view> names;
  for (const auto& entry : pairs) names.push_back(entry.second);
  out = pairs[read_unit_variant(v, names)].first;
}

}  // namespace hm_records::lenient

// An enumeration opts into the unit-variant reading with this in the global
// namespace, after its record_enum_names.
#define HM_RECORDS_UNIT_ENUM(E)                                                                               \
  template <>                                                                                                 \
  struct common::record::Codec<E> {                                                                           \
    static void read(const common::record::Value& v, E& out) { hm_records::lenient::read_unit_enum(v, out); } \
    static common::Json write(E value) { return std::string(enum_name(value)); }                              \
    static std::string_view enum_name(E value) {                                                              \
      for (const auto& [candidate, name] : record_enum_names(E{}))                                            \
        if (candidate == value) return name;                                                                  \
      return {};                                                                                              \
    }                                                                                                         \
  }
