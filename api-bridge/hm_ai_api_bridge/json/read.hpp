#pragma once

// Record reading on simdjson's on-demand API, for the sources of this library
// only (simdjson.h is large: keep it out of public headers). A record is read
// straight from the body text in one forward pass; its errors are the texts
// of common::record ("invalid type: null, expected a sequence", "missing
// field `role`", "duplicate field `model`"), thrown as common::record::ReadError
// without position, as a reader of an already parsed value gives them.

#include "hm_ai_api_bridge/json.hpp"

#include "common/record.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm_ai_api_bridge::json::read {

namespace od = simdjson::ondemand;

// Nesting beyond this is refused, as the house parser does.
inline constexpr int kMaxDepth = 128;

[[noreturn]] void fail(std::string reason);
// Refuses an object or array nested `depth` levels below the root of its
// document when that is beyond kMaxDepth.
inline void check_depth(int depth) {
  if (depth >= kMaxDepth) fail("recursion limit exceeded");
}
// "invalid type: <value>, expected <expected>"
[[noreturn]] void fail_type(od::value v, std::string_view expected);
// "invalid value: <value>, expected <expected>"
[[noreturn]] void fail_value(od::value v, std::string_view expected);

// The value as a type error names it: "null", "integer `5`", "string \"x\"", "map".
std::string describe(od::value v);

namespace detail {
struct Slot;
// One parser and padded buffer per nesting level of document(): a captured
// value is read again while its enclosing document is still being read.
class SlotLease {
 public:
  SlotLease();
  ~SlotLease();
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  od::document& iterate(std::string_view text);
  od::document& iterate_wrapped(std::string_view text);  // "[" text "]"
  void finish();                                         // trailing content check

 private:
  Slot* slot_;
};
[[noreturn]] void rethrow_syntax(const simdjson::simdjson_error& e);
std::string describe_scalar_root(od::document& doc);
}  // namespace detail

// Reads JSON text whose root is a record: `read` gets the root value, which it
// must consume whole. A root that is no object or array fails the type check
// with `expectation`; syntax errors of the text become read errors.
template <class F>
void document(std::string_view text, std::string_view expectation, F&& read) {
  detail::SlotLease lease;
  try {
    od::document& doc = lease.iterate(text);
    od::json_type type = doc.type();
    if (type != od::json_type::object && type != od::json_type::array)
      fail("invalid type: " + detail::describe_scalar_root(doc) + ", expected " + std::string(expectation));
    od::value root = doc.get_value();
    read(root);
    lease.finish();
  } catch (const simdjson::simdjson_error& e) {
    detail::rethrow_syntax(e);
  }
}

// A whole record read from JSON text by `read_record(root, record)`.
template <class T, class F>
T record(std::string_view text, std::string_view expectation, F&& read_record) {
  T out{};
  document(text, expectation, [&](od::value root) { read_record(root, out); });
  return out;
}

// Reads any JSON text, a scalar root included: `read` gets the root value.
template <class F>
void any_document(std::string_view text, F&& read) {
  detail::SlotLease lease;
  try {
    od::document& doc = lease.iterate(text);
    od::json_type type = doc.type();
    if (type == od::json_type::object || type == od::json_type::array) {
      od::value root = doc.get_value();
      read(root);
      lease.finish();
      return;
    }
    // The on-demand API reads a scalar root only through the document; as the
    // one element of an array it is an ordinary value.
    od::document& wrapped = lease.iterate_wrapped(text);
    size_t count = 0;
    for (auto element : wrapped.get_array()) {
      if (count++ > 0) fail("trailing characters");
      read(element.value());
    }
    lease.finish();
  } catch (const simdjson::simdjson_error& e) {
    detail::rethrow_syntax(e);
  }
}

// Consumes a null and says so; any other value is left for its reader.
bool take_null(od::value& v);

void string(od::value v, std::string& out);  // null refused
void opt_string(od::value v, std::optional<std::string>& out);
void opt_bool(od::value v, std::optional<bool>& out);
// `name` is the expectation of the type: "u64" or "usize".
void opt_u64(od::value v, std::optional<uint64_t>& out, std::string_view name = "u64");
void opt_f64(od::value v, std::optional<double>& out);

// The value as compact text, validated to its last byte.
Raw raw(od::value v);
void opt_raw(od::value v, std::optional<Raw>& out);  // null gives absent

// Checks `v` to its last byte as `raw` does, keeping nothing.
void skip(od::value v);

// The value built as Value::parse builds it, `depth` levels below the root
// of its document (the nesting limit counts from there).
Value value(od::value v, int depth);
// Reads `v` as `value` does and keeps nothing: the same failures.
void check_value(od::value v, int depth);

// Sets a member of an object as `value` does for a key given twice: the last
// value, in the place of the first.
inline void put_member(Value::Object& o, std::string_view key, Value member) {
  auto it = std::find_if(o.members.begin(), o.members.end(), [&](const auto& m) { return m.first == key; });
  if (it != o.members.end()) it->second = std::move(member);
  else o.members.emplace_back(std::string(key), std::move(member));
}

// Appends the compact text of `v` to `out`.
void capture(od::value v, std::string& out, int depth = 0);

// The named members of one record: the index of a key among them, -1 for a
// key the record does not name; a named key met twice is "duplicate field".
template <size_t N>
class Members {
 public:
  explicit constexpr Members(const std::array<std::string_view, N>& names) : names_(names) {}
  int index(std::string_view key) {
    for (size_t i = 0; i < N; ++i) {
      if (names_[i] != key) continue;
      if (seen_ & (uint64_t{1} << i)) fail("duplicate field `" + std::string(key) + "`");
      seen_ |= uint64_t{1} << i;
      return static_cast<int>(i);
    }
    return -1;
  }
  bool seen(int i) const { return seen_ & (uint64_t{1} << i); }

 private:
  const std::array<std::string_view, N>& names_;
  uint64_t seen_ = 0;
};

// Walks an object's members in order: on_member(key, value) for each.
template <class F>
void object(od::value v, std::string_view expectation, F&& on_member) {
  if (v.type() != od::json_type::object) fail_type(v, expectation);
  od::object obj = v.get_object();
  for (auto field : obj) {
    std::string_view key = field.unescaped_key();
    on_member(key, od::value(field.value()));
  }
}

// A list member: an array (null refused), each element read in order.
template <class T, class F>
void list(od::value v, std::vector<T>& out, F&& read_item) {
  if (v.type() != od::json_type::array) fail_type(v, "a sequence");
  out.clear();
  for (auto element : v.get_array()) {
    T item{};
    read_item(element.value(), item);
    out.push_back(std::move(item));
  }
}

inline void raw_list(od::value v, std::vector<Raw>& out) {
  list(v, out, [](od::value e, Raw& r) { r = raw(e); });
}

// An optional nested record: null gives absent.
template <class T, class F>
void opt_record(od::value v, std::optional<T>& out, F&& read_record) {
  if (take_null(v)) {
    out.reset();
    return;
  }
  T record{};
  read_record(v, record);
  out = std::move(record);
}

// The untagged choice of a text, a list of records or any other value (null
// is the caller's): an array is captured first and read again as the list,
// so that an element that fails only rules the list out and the whole array
// is kept as it came.
template <class Content, class List, class F>
Content untagged(od::value v, F&& read_element) {
  switch (v.type()) {
    case od::json_type::string:
      return Content{std::string(std::string_view(v.get_string()))};
    case od::json_type::array: {
      Raw whole = raw(v);
      List items;
      try {
        document(whole.text, "a sequence", [&](od::value root) { list(root, items, read_element); });
      } catch (const common::record::ReadError&) {
        return Content{std::move(whole)};
      }
      return Content{std::move(items)};
    }
    default:
      return Content{raw(v)};
  }
}

}  // namespace hm_ai_api_bridge::json::read
