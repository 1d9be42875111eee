#pragma once

// JSON on the bridge's hot path. Values that the bridge carries without
// reading them (unknown members, raw items, arguments, extensions) stay the
// compact text they were read as (`Raw`), copied verbatim; outgoing JSON is
// written by `Writer` into a buffer the caller reuses; a value that later
// steps edit is one `Value` of our own, built and written once. Nothing here
// goes through nlohmann.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hm_ai_api_bridge::json {

// One JSON value as compact text: no white space outside strings, members in
// their input order, numbers spelled as they came. Built only by the readers
// and the writer, so the text is always valid JSON.
struct Raw {
  std::string text = "null";

  static Raw null() { return Raw{}; }
  static Raw string(std::string_view s);  // the JSON string holding s
  // Takes text the caller knows to be compact, valid JSON (our own writer's).
  static Raw trusted(std::string text) { return Raw{std::move(text)}; }
  // Validates and compacts any JSON text; fails as the readers do.
  static Raw parse(std::string_view text);

  bool is_null() const { return text == "null"; }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// A map from text key to JSON value in ascending byte order of the key: the
// `extra` of the wire records and the `extensions` of the universal model.
// A sorted vector: these maps hold a handful of entries.
class Map {
 public:
  using Entry = std::pair<std::string, Raw>;

  // Replaces the value of a key already there.
  void insert_or_assign(std::string_view key, Raw value);
  const Raw* find(std::string_view key) const;
  bool erase(std::string_view key);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  friend bool operator==(const Map&, const Map&) = default;

 private:
  std::vector<Entry> entries_;
};

// Writes compact JSON into `out`, appending. Commas are placed by the writer;
// the caller only opens, names and closes.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view s);
  Writer& u64(uint64_t n);
  Writer& i64(int64_t n);
  // Shortest text that reads back the same; integral values keep ".0";
  // NaN and infinities, which JSON cannot hold, are written as null.
  Writer& f64(double d);
  Writer& boolean(bool b);
  Writer& null();
  Writer& raw(const Raw& value);

  // A member only when the value is present.
  Writer& opt_string(std::string_view name, const std::optional<std::string>& value);
  Writer& opt_raw(std::string_view name, const std::optional<Raw>& value);

  // An object of the map's entries in key order.
  Writer& map(const Map& entries);
  // The entries as members of the object being written.
  Writer& members(const Map& entries);

  std::string& buffer() { return out_; }

 private:
  void separate();
  std::string& out_;
  bool need_comma_ = false;
};

// Appends the JSON string of `s` (quotation marks included).
void append_quoted(std::string& out, std::string_view s);

// An editable JSON value: objects keep their member order, a new member is
// appended, setting a member keeps its place, and removing one moves the
// object's last member into its place. Numbers stay u64, i64 or f64 as read.
class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  struct Object {
    std::vector<Member> members;
    friend bool operator==(const Object&, const Object&) = default;
  };
  enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(uint64_t n) : v_(n) {}
  // A non-negative integer is held as u64, as reading gives it.
  Value(int64_t n) {
    if (n >= 0) v_ = static_cast<uint64_t>(n);
    else v_ = n;
  }
  Value(int n) : Value(static_cast<int64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }

  // Reads JSON text; fails as the record readers do.
  static Value parse(std::string_view text);
  static Value from(const Raw& raw) { return parse(raw.text); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_bool() const { return kind() == Kind::Bool; }

  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  // The value when it is a non-negative integer.
  std::optional<uint64_t> as_u64() const;
  // Any number, integers converted.
  std::optional<double> as_f64() const;
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // Object members; null when this is no object or has no such member.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets a member of an object (in place when present, else appended).
  Value& set(std::string_view key, Value value);
  // Removes a member, the last member taking its place; whether it was there.
  bool remove(std::string_view key);

  void write(Writer& w) const;
  std::string text() const;
  Raw raw() const { return Raw::trusted(text()); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

}  // namespace hm_ai_api_bridge::json
