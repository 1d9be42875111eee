/*
 * Resolves enumeration names and record tags to their index in a list given by the caller,
 * accepting the alternative spellings as well as the plain string. Failures are raised on the
 * value at fault.
 */
#include "hm_records/lenient.hpp"

namespace hm_records::lenient {

namespace {

size_t named(const Value& name, std::span<const std::string_view> names) {
  if (!name.is_string()) name.fail_type("variant identifier");
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name.node().string) return i;
  name.fail("unknown variant `" + name.node().string + "`, " + common::record::one_of(names, "there are no variants"));
}

}  // namespace

size_t read_unit_variant(const Value& v, std::span<const std::string_view> names) {
  if (v.is_string()) return named(v, names);
  if (v.is_object()) {
    if (v.size() != 1) v.fail_type("enum with one key");
    const auto& key = v.node().members[0].key;
    // The list's size serves as "not found", being one past the last valid index.
    size_t index = names.size();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == key) index = i;
    if (index == names.size())
      v.fail("unknown variant `" + key + "`, " + common::record::one_of(names, "there are no variants"));
    // With names "a" and "b", {"b":null} gives 1, while {"b":5} is refused.
    if (!v.member(0).is_null()) v.member(0).fail_type("unit variant");
    return index;
  }
  v.fail_type("variant identifier");
}

size_t read_tagged(const Value& v, std::string_view key, std::span<const std::string_view> tags,
                   std::string_view type_name) {
  if (v.is_array()) {
    // Checked first because item(0) needs an element.
    if (v.size() == 0) v.fail("missing field `" + std::string(key) + "`");
    return named(v.item(0), tags);
  }
  return common::record::read_tag(v, key, tags, type_name);
}

}  // namespace hm_records::lenient
