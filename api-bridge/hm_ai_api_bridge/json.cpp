/*
 * Reads JSON text into compact raw text or an editable tree, keeps raw texts in a sorted map and
 * writes them back as compact JSON. Both `parse` functions go through `read::any_document`, whose
 * callback must consume the root in one forward pass. `Writer` appends to the caller's string, and
 * its single flag `need_comma_` links its calls: a value or a closing bracket sets it, a key or an
 * opening bracket clears it. A tree returns to text by calling `Writer` for itself and its
 * children.
 */
#include "hm_ai_api_bridge/json.hpp"

#include "hm_ai_api_bridge/json/read.hpp"

#include "common/escape.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace hm_ai_api_bridge::json {

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  common::escape::json_into(out, s);
  out += '"';
}

Raw Raw::string(std::string_view s) {
  Raw r;
  // A new `Raw` holds the text `null`; without the clear, the string x would come out as
  // `null"x"`.
  r.text.clear();
  append_quoted(r.text, s);
  return r;
}

Raw Raw::parse(std::string_view text) {
  Raw r;
  r.text.clear();
  // Providers send their stream events in the compact form capture writes,
  // and most bodies come so: such a text is read as capture reads it, so that
  // it fails where capture would, and taken as it came instead of written
  // again, which was a third of a translated stream's instructions.
  if (common::escape::json_compact_as_written(text)) {
    read::any_document(text, [](read::od::value v) { read::skip(v); });
    r.text.assign(text);
    return r;
  }
  // The compact text is rarely longer than what came: one allocation, not
  // one per doubling.
  r.text.reserve(text.size());
  read::any_document(text, [&](read::od::value v) { read::capture(v, r.text); });
  return r;
}

// ---- Map ----

namespace {
// Gives the first entry whose key is not less than `key`: the entry itself or the place to insert
// it. With keys a and c, b gives the entry of c and d gives the end. It relies on the ascending
// order that `insert_or_assign` keeps.
template <class Entries>
auto lower(Entries& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const Map::Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
}
}  // namespace

void Map::insert_or_assign(std::string_view key, Raw value) {
  // Members mostly arrive in key order or after the last one.
  // Room for the few members a record does not name, in one allocation.
  if (entries_.empty()) entries_.reserve(4);
  // A key beyond the last needs no search. The comparison is strict, so a repeat of the last key
  // goes on to the search and is replaced there, not stored twice.
  if (entries_.empty() || std::string_view(entries_.back().first) < key) {
    entries_.emplace_back(std::string(key), std::move(value));
    return;
  }
  auto it = lower(entries_, key);
  if (it != entries_.end() && it->first == key) it->second = std::move(value);
  else entries_.emplace(it, std::string(key), std::move(value));
}

// The pointer leads into the vector, so a later insert or erase can leave it dangling.
const Raw* Map::find(std::string_view key) const {
  auto it = lower(entries_, key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

bool Map::erase(std::string_view key) {
  auto it = lower(entries_, key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

// ---- Writer ----

void Writer::separate() {
  // For `{"a":1,"b":2}` the brace clears the flag, so a gets no comma; a clears it again, so 1
  // follows its colon directly; 1 sets it, and b then puts the comma first.
  if (need_comma_) out_ += ',';
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  // No comma goes before a closing bracket. The closed object is itself a value of its parent, so
  // the flag can simply be set and no stack of levels is needed.
  out_ += '}';
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  append_quoted(out_, s);
  need_comma_ = true;
  return *this;
}

namespace {
template <class N>
void append_integer(std::string& out, N n) {
  // The longest 64-bit integers, such as 18446744073709551615, take 20 characters, so the
  // conversion cannot run out of room. `to_chars` adds no terminating zero; `r.ptr` marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}
}  // namespace

Writer& Writer::u64(uint64_t n) {
  separate();
  append_integer(out_, n);
  need_comma_ = true;
  return *this;
}

Writer& Writer::i64(int64_t n) {
  separate();
  append_integer(out_, n);
  need_comma_ = true;
  return *this;
}

Writer& Writer::f64(double d) {
  // This comes before `separate` because `null` places its own comma; the other order could write
  // two.
  if (!std::isfinite(d)) return null();
  separate();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, r.ptr - buf);
  out_ += text;
  // The shortest text of 3.0 is `3`, which would read back as an integer, so it becomes `3.0`;
  // `1e+30` already shows that it is a float.
  if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  need_comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

Writer& Writer::raw(const Raw& value) {
  separate();
  out_ += value.text;
  need_comma_ = true;
  return *this;
}

Writer& Writer::opt_string(std::string_view name, const std::optional<std::string>& value) {
  if (value) key(name).string(*value);
  return *this;
}

Writer& Writer::opt_raw(std::string_view name, const std::optional<Raw>& value) {
  if (value) key(name).raw(*value);
  return *this;
}

Writer& Writer::map(const Map& entries) {
  begin_object();
  members(entries);
  return end_object();
}

Writer& Writer::members(const Map& entries) {
  for (const auto& [k, v] : entries) key(k).raw(v);
  return *this;
}

// ---- Value ----

namespace {

// Builds the tree by recursion, one depth level per container. With a limit of 128, containers at
// depths 0 to 127 pass, so from a root at depth 0 the 129th nested array fails. Scalars need no
// depth check.
Value build(read::od::value v, int depth) {
  using read::od::json_type;
  switch (v.type()) {
    case json_type::object: {
      read::check_depth(depth);
      Value::Object o;
      // Room for the few members most objects have, in one allocation.
      o.members.reserve(4);
      for (auto field : v.get_object()) {
        std::string_view key = field.unescaped_key();
        // `{"a":1,"b":2,"a":3}` gives a 3 and then b 2. The repeated value is built in full first,
        // so an error inside it still fails the read.
        read::put_member(o, key, build(read::od::value(field.value()), depth + 1));
      }
      return Value(std::move(o));
    }
    case json_type::array: {
      read::check_depth(depth);
      Value::Array a;
      for (auto element : v.get_array()) a.push_back(build(element.value(), depth + 1));
      return Value(std::move(a));
    }
    case json_type::string:
      return Value(std::string(std::string_view(v.get_string())));
    case json_type::boolean:
      return Value(bool(v.get_bool()));
    case json_type::null:
      read::take_null(v);
      return Value();
    case json_type::number: {
      read::od::number_type type;
      if (v.get_number_type().get(type) != simdjson::SUCCESS) return Value(double(v.get_double()));
      switch (type) {
        case read::od::number_type::unsigned_integer:
          return Value(uint64_t(v.get_uint64()));
        // simdjson reports 5 as signed and uses the unsigned type only for what exceeds `int64_t`.
        // Storing non-negative numbers as `uint64_t` gives each integer one form, on which
        // `as_u64` and the comparison of two values depend.
        case read::od::number_type::signed_integer: {
          int64_t n = v.get_int64();
          if (n >= 0) return Value(static_cast<uint64_t>(n));
          return Value(n);
        }
        case read::od::number_type::floating_point_number:
          return Value(double(v.get_double()));
      }
    }
  }
  return Value();
}

// What `build` reads of a value, in the same order and with the same
// checks, keeping nothing: a member a reader skips fails as its parse would,
// without a value made and dropped.
void check_only(read::od::value v, int depth) {
  using read::od::json_type;
  // A change to the reads in `build` belongs here too, else a skipped member and a kept one would
  // disagree on what is valid.
  switch (v.type()) {
    case json_type::object:
      read::check_depth(depth);
      for (auto field : v.get_object()) {
        (void)std::string_view(field.unescaped_key());
        check_only(read::od::value(field.value()), depth + 1);
      }
      return;
    case json_type::array:
      read::check_depth(depth);
      for (auto element : v.get_array()) check_only(element.value(), depth + 1);
      return;
    case json_type::string:
      (void)std::string_view(v.get_string());
      return;
    case json_type::boolean:
      (void)bool(v.get_bool());
      return;
    case json_type::null:
      read::take_null(v);
      return;
    case json_type::number: {
      read::od::number_type type;
      if (v.get_number_type().get(type) != simdjson::SUCCESS) {
        (void)double(v.get_double());
        return;
      }
      switch (type) {
        case read::od::number_type::unsigned_integer:
          (void)uint64_t(v.get_uint64());
          return;
        case read::od::number_type::signed_integer:
          (void)int64_t(v.get_int64());
          return;
        case read::od::number_type::floating_point_number:
          (void)double(v.get_double());
          return;
      }
    }
  }
}

}  // namespace

Value read::value(read::od::value v, int depth) { return build(v, depth); }
void read::check_value(read::od::value v, int depth) { check_only(v, depth); }

Value Value::parse(std::string_view text) {
  Value out;
  read::any_document(text, [&](read::od::value v) { out = build(v, 0); });
  return out;
}

// Looking at one alternative is enough, since the constructors and `build` store non-negative
// integers there. The float 5.0 gives nothing.
std::optional<uint64_t> Value::as_u64() const {
  if (auto* n = std::get_if<uint64_t>(&v_)) return *n;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  // Integers above 2^53 may be rounded: 9007199254740993 gives 9007199254740992.
  if (auto* n = std::get_if<uint64_t>(&v_)) return static_cast<double>(*n);
  if (auto* n = std::get_if<int64_t>(&v_)) return static_cast<double>(*n);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  for (const auto& m : o->members)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

Value& Value::set(std::string_view key, Value value) {
  // A value that is no object is dropped here, so `set` on a null or an array starts a new object.
  if (!is_object()) v_ = Object{};
  if (Value* existing = find(key)) return *existing = std::move(value);
  auto& members = as_object()->members;
  members.emplace_back(std::string(key), std::move(value));
  return members.back().second;
}

bool Value::remove(std::string_view key) {
  Object* o = as_object();
  if (!o) return false;
  auto& members = o->members;
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    // Removing b from a, b, c, d gives a, d, c without shifting the rest. The test avoids moving
    // the last member onto itself.
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return true;
  }
  return false;
}

void Value::write(Writer& w) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The types are compared exactly, so a bool cannot slip into an integer branch, and what
        // remains for the last branch is `Object`.
        if constexpr (std::is_same_v<T, std::nullptr_t>) w.null();
        else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
        else if constexpr (std::is_same_v<T, uint64_t>) w.u64(v);
        else if constexpr (std::is_same_v<T, int64_t>) w.i64(v);
        else if constexpr (std::is_same_v<T, double>) w.f64(v);
        else if constexpr (std::is_same_v<T, std::string>) w.string(v);
        else if constexpr (std::is_same_v<T, Array>) {
          w.begin_array();
          for (const auto& item : v) item.write(w);
          w.end_array();
        } else {
          w.begin_object();
          for (const auto& [k, item] : v.members) {
            w.key(k);
            item.write(w);
          }
          w.end_object();
        }
      },
      v_);
}

std::string Value::text() const {
  std::string out;
  Writer w(out);
  write(w);
  return out;
}

}  // namespace hm_ai_api_bridge::json
