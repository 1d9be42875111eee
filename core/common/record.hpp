#pragma once

// Typed records read leniently and written sparsely. Keys match exactly and
// case-sensitively; unknown keys are skipped; a recognised key given twice is
// "duplicate field `k`"; absent keys keep the record's defaults; optional values
// and empty lists and maps are left out when writing; maps are written in
// ascending key order. Messages follow the wording users of JSON tools know
// ("missing field `id` at line 1 column 2").
//
// A record opts in with two functions found by argument-dependent lookup:
//   void read_record(const common::record::Value& v, MyRecord& out);
//   common::Json write_record(const MyRecord& in);
// and an enumeration with
//   std::span<const std::pair<MyEnum, std::string_view>> record_enum_names(MyEnum);

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::record {

using json_text::Node;
using json_text::Pos;

// Where the value being read came from; it decides how errors are decorated.
enum class Source {
  Text,   // JSON text: " at line L column C"
  Body,   // a request body: "path.to[1].member: " before, position after
  Value,  // an already parsed value: the message alone
};

class ReadError : public Error {
 public:
  ReadError(std::string reason, Pos pos, std::string path, Source source);
  // The message without position or path.
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return path_; }

 private:
  std::string reason_;
  std::string path_;
};

// One value being read, with the way back to the root for error paths.
class Value {
 public:
  Value(const Node& node, Source source) : node_(&node), source_(source) {}

  const Node& node() const { return *node_; }
  Node::Kind kind() const { return node_->kind; }
  bool is_null() const { return node_->kind == Node::Kind::Null; }
  bool is_object() const { return node_->kind == Node::Kind::Object; }
  bool is_array() const { return node_->kind == Node::Kind::Array; }
  bool is_string() const { return node_->kind == Node::Kind::String; }
  Source source() const { return source_; }

  size_t size() const;               // members or items
  Value member(size_t index) const;  // the value of member `index`
  Value item(size_t index) const;
  // The last member with this key, if any.
  std::optional<Value> find(std::string_view key) const;
  Json to_json() const { return json_text::to_json(*node_); }

  // "string \"x\"", "integer `5`", "map", ...: the value as a type error names it.
  std::string unexpected() const;

  // Errors positioned as a reader of JSON text would place them.
  [[noreturn]] void fail(std::string reason) const;               // after this value
  [[noreturn]] void fail_at(std::string reason, Pos pos) const;   // at a given position
  [[noreturn]] void fail_type(std::string_view expected) const;   // "invalid type: X, expected E"
  [[noreturn]] void fail_value(std::string_view expected) const;  // "invalid value: X, expected E"

  // The path of this value from the root ("a.b[2]"); empty at the root.
  std::string path() const;

 private:
  Value(const Node& node, const Value* parent, std::string_view key, size_t index, bool by_index)
      : node_(&node), parent_(parent), key_(key), index_(index), by_index_(by_index), source_(parent->source_) {}

  const Node* node_;
  const Value* parent_ = nullptr;
  std::string_view key_;
  size_t index_ = 0;
  bool by_index_ = false;
  Source source_;
};

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names, std::string_view none_text);

template <class T, class = void>
struct Codec;

template <class T>
void read(const Value& v, T& out) {
  Codec<T>::read(v, out);
}

template <class T>
Json write(const T& value) {
  return Codec<T>::write(value);
}

// Whether a value is left out when it is a member of a sparse record.
template <class T>
bool is_empty_value(const T& value) {
  if constexpr (requires { value.empty(); }) return value.empty();
  else if constexpr (requires { value.has_value(); }) return !value.has_value();
  else return false;
}

// Reads a record's fields from an object (in document order) or from an array
// (positional form: element k is field k).
class Fields {
 public:
  explicit Fields(std::string_view struct_name) : name_(struct_name) {}

  // A required field: "missing field `key`" when absent.
  template <class T>
  Fields& req(std::string_view key, T& out) {
    return add(key, true, [&out](const Value& v) { record::read(v, out); });
  }
  // A field that keeps its current (default) value when absent.
  template <class T>
  Fields& opt(std::string_view key, T& out) {
    return add(key, false, [&out](const Value& v) { record::read(v, out); });
  }
  // A field that keeps its current value when absent by name, but that the
  // array form must still hold (an optional member of a record whose
  // positional form lists every member).
  template <class T>
  Fields& opt_by_name(std::string_view key, T& out) {
    return add(
        key, false, [&out](const Value& v) { record::read(v, out); }, true);
  }
  // An optional field of the object form only: a member added after the
  // record's positional form was fixed, which that form never holds.
  template <class T>
  Fields& named_only(std::string_view key, T& out) {
    add(key, false, [&out](const Value& v) { record::read(v, out); });
    fields_.back().positional = false;
    return *this;
  }
  Fields& req_with(std::string_view key, std::function<void(const Value&)> reader) {
    return add(key, true, std::move(reader));
  }
  Fields& opt_with(std::string_view key, std::function<void(const Value&)> reader) {
    return add(key, false, std::move(reader));
  }
  // Unknown keys become "unknown field `k`, expected ..." instead of being skipped.
  Fields& deny_unknown() {
    deny_unknown_ = true;
    return *this;
  }
  // The record has no array form.
  Fields& no_array_form() {
    array_form_ = false;
    return *this;
  }

  void read(const Value& v);

 private:
  struct Field {
    std::string_view key;
    bool required;
    std::function<void(const Value&)> reader;
    bool required_in_array;
    bool positional = true;
  };
  Fields& add(std::string_view key, bool required, std::function<void(const Value&)> reader) {
    return add(key, required, std::move(reader), required);
  }
  Fields& add(std::string_view key, bool required, std::function<void(const Value&)> reader, bool required_in_array) {
    fields_.push_back(Field{key, required, std::move(reader), required_in_array});
    return *this;
  }
  void read_object(const Value& v);
  void read_array(const Value& v);

  std::string_view name_;
  std::vector<Field> fields_;
  bool deny_unknown_ = false;
  bool array_form_ = true;
};

// Internally tagged records ({"event": "closed", ...}): the index in `tags` of
// the text under `key`. Not an object: "invalid type: X, expected internally
// tagged enum {type_name}"; no key: "missing field `key`"; the key twice:
// "duplicate field `key`"; any other text: "unknown variant `t`, expected one
// of ..." with the tags in their order. The record's own fields are read
// after this with a Fields that lists `key` too (its value already checked).
size_t read_tag(const Value& v, std::string_view key, std::span<const std::string_view> tags,
                std::string_view type_name);

// Builds a sparse object in the order members are put.
class ObjectWriter {
 public:
  template <class T>
  ObjectWriter& put(std::string_view key, const T& value) {
    object_[std::string(key)] = record::write(value);
    return *this;
  }
  template <class T>
  ObjectWriter& put_if(bool condition, std::string_view key, const T& value) {
    if (condition) put(key, value);
    return *this;
  }
  // Left out when absent (optional) or empty (list, map, text).
  template <class T>
  ObjectWriter& sparse(std::string_view key, const T& value) {
    return put_if(!is_empty_value(value), key, value);
  }
  Json done() { return std::move(object_); }

 private:
  Json object_ = Json::object();
};

// Entry points.
template <class T>
T from_node(const Node& node, Source source) {
  T out{};
  record::read(Value(node, source), out);
  return out;
}
template <class T>
T from_text(std::string_view text) {
  return from_node<T>(json_text::parse(text), Source::Text);
}
template <class T>
T from_body(std::string_view body) {
  return from_node<T>(json_text::parse(body), Source::Body);
}
template <class T>
T from_value(const Json& value) {
  return from_node<T>(json_text::from_json(value), Source::Value);
}
template <class T>
std::string to_pretty(const T& value) {
  return json::pretty(record::write(value));
}
template <class T>
std::string to_compact(const T& value) {
  return json::compact(record::write(value));
}

// ---- codecs of plain types ----

namespace detail {
[[noreturn]] void integer_out_of_range(const Value& v, std::string_view type_name);
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <>
struct Codec<bool> {
  static void read(const Value& v, bool& out) {
    if (v.kind() != Node::Kind::Bool) v.fail_type("a boolean");
    out = v.node().boolean;
  }
  static Json write(bool value) { return value; }
};

template <>
struct Codec<std::string> {
  static void read(const Value& v, std::string& out) {
    if (v.kind() != Node::Kind::String) v.fail_type("a string");
    out = v.node().string;
  }
  static Json write(const std::string& value) { return value; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void read(const Value& v, T& out) {
    constexpr auto name = detail::int_name<T>();
    const Node& n = v.node();
    if (n.kind == Node::Kind::UInt) {
      if (n.uint_value > static_cast<uint64_t>(std::numeric_limits<T>::max())) v.fail_value(name);
      out = static_cast<T>(n.uint_value);
    } else if (n.kind == Node::Kind::Int) {
      if constexpr (std::is_unsigned_v<T>) {
        v.fail_value(name);
      } else {
        if (n.int_value < static_cast<int64_t>(std::numeric_limits<T>::min())) v.fail_value(name);
        out = static_cast<T>(n.int_value);
      }
    } else {
      v.fail_type(name);
    }
  }
  static Json write(T value) { return value; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void read(const Value& v, T& out) {
    const Node& n = v.node();
    if (n.kind == Node::Kind::Float) out = static_cast<T>(n.float_value);
    else if (n.kind == Node::Kind::UInt) out = static_cast<T>(n.uint_value);
    else if (n.kind == Node::Kind::Int) out = static_cast<T>(n.int_value);
    else v.fail_type(std::is_same_v<T, float> ? "f32" : "f64");
  }
  static Json write(T value) { return value; }
};

// A path is a JSON string; one that is not valid UTF-8 cannot be written.
template <>
struct Codec<std::filesystem::path> {
  static void read(const Value& v, std::filesystem::path& out);
  static Json write(const std::filesystem::path& value);
};

template <>
struct Codec<Json> {
  static void read(const Value& v, Json& out) { out = v.to_json(); }
  static Json write(const Json& value) { return value; }
};

// JSON null reads as absent.
template <class T>
struct Codec<std::optional<T>> {
  static void read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T inner{};
    record::read(v, inner);
    out = std::move(inner);
  }
  static Json write(const std::optional<T>& value) { return value ? record::write(*value) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) v.fail_type("a sequence");
    std::vector<T> items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      T item{};
      record::read(v.item(i), item);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }
  static Json write(const std::vector<T>& value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(record::write(item));
    return out;
  }
};

// Of a key given twice, the last value wins. Any comparator: catalogs use
// std::less<> so that lookups by string_view allocate nothing.
template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> {
  static void read(const Value& v, std::map<std::string, T, Compare>& out) {
    if (!v.is_object()) v.fail_type("a map");
    std::map<std::string, T, Compare> entries;
    for (size_t i = 0; i < v.size(); ++i) {
      T item{};
      record::read(v.member(i), item);
      entries.insert_or_assign(v.node().members[i].key, std::move(item));
    }
    out = std::move(entries);
  }
  static Json write(const std::map<std::string, T, Compare>& value) {
    Json out = Json::object();
    for (const auto& [key, item] : value) out[key] = record::write(item);
    return out;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T>>> {
  static void read(const Value& v, T& out) {
    auto names = record_enum_names(T{});
    if (!v.is_string()) v.fail_type("variant identifier");
    for (const auto& [value, name] : names) {
      if (name == v.node().string) {
        out = value;
        return;
      }
    }
    std::vector<std::string_view> all;
    for (const auto& entry : names) all.push_back(entry.second);
    v.fail("unknown variant `" + v.node().string + "`, " + one_of(all, "there are no variants"));
  }
  static Json write(T value) { return std::string(enum_name(value)); }
  static std::string_view enum_name(T value) {
    for (const auto& [v, name] : record_enum_names(T{}))
      if (v == value) return name;
    return {};
  }
};

// The text of an enumeration value.
template <class T>
std::string_view enum_name(T value) {
  return Codec<T>::enum_name(value);
}

// Records: found by argument-dependent lookup.
template <class T>
    struct Codec < T,
    std::enable_if_t < std::is_class_v<T>&& requires(const Value& v, T& t) {
  read_record(v, t);
} >> {static void read(const Value& v, T& out){read_record(v, out);
}  // namespace common::record
static Json write(const T& value) { return write_record(value); }
}
;

}  // namespace common::record
