/*
 * Implements the reading side of typed records over parsed JSON nodes. Fields matches an object's
 * members or an array's elements to registered readers, which receive child Values linked to their
 * parents. When a reader rejects a value, the fail methods funnel into fail_at, which walks those
 * links for a path where the source calls for one and throws ReadError. The wording and the
 * reported position depend on the node's kind and on the Source handed down from the root.
 */
#include "common/record.hpp"

#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

namespace common::record {

namespace {

std::string decorate(const std::string& reason, Pos pos, const std::string& path, Source source) {
  if (source == Source::Value) return reason;
  std::string out;
  if (source == Source::Body && !path.empty()) out = path + ": ";
  out += reason;
  if (pos.line != 0) out += fmt::format(" at line {} column {}", pos.line, pos.column);
  return out;
}

// Where a reader of JSON text stands when it rejects a value of the wrong
// type: after a scalar, before the bracket of an array or object.
Pos type_error_pos(const Node& n) {
  // Column 0 stays 0, so the step back never goes below it.
  if (n.is_container()) return {n.start.line, n.start.column > 0 ? n.start.column - 1 : 0};
  return n.end;
}

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // A whole number such as 2.0 can format as "2", which would look like an integer in the message,
  // so ".0" is added. The "n" in the search set leaves "nan" and "inf" as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// The base class is initialised before the members, so decorate still sees the full reason and
// path; they are moved from only afterwards.
ReadError::ReadError(std::string reason, Pos pos, std::string path, Source source)
    : Error(decorate(reason, pos, path, source)), reason_(std::move(reason)), path_(std::move(path)) {}

size_t Value::size() const {
  if (node_->kind == Node::Kind::Object) return node_->members.size();
  if (node_->kind == Node::Kind::Array) return node_->items.size();
  return 0;
}

Value Value::member(size_t index) const {
  const auto& m = node_->members.at(index);
  // The child points back to this Value and views the key stored in the node, so both must outlive
  // it. Calling member on a temporary and keeping the result would leave a dangling parent.
  return Value(m.value, this, m.key, 0, false);
}

Value Value::item(size_t index) const { return Value(node_->items.at(index), this, {}, index, true); }

std::optional<Value> Value::find(std::string_view key) const {
  if (node_->kind != Node::Kind::Object) return std::nullopt;
  // Searching from the back makes the last of several equal keys win.
  for (size_t i = node_->members.size(); i-- > 0;)
    if (node_->members[i].key == key) return member(i);
  return std::nullopt;
}

std::string Value::unexpected() const {
  const Node& n = *node_;
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Int:
      return fmt::format("integer `{}`", n.int_value);
    case Node::Kind::UInt:
      return fmt::format("integer `{}`", n.uint_value);
    case Node::Kind::Float:
      return fmt::format("floating point `{}`", float_text(n.float_value));
    case Node::Kind::String:
      return "string " + quoted(n.string);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

std::string Value::path() const {
  std::vector<const Value*> chain;
  // Collects the steps from this value up to the root, which has no parent and adds nothing; they
  // are then written in reverse. For member "a", its member "b" and item 2, the result is
  // "a.b[2]".
  for (const Value* v = this; v->parent_ != nullptr; v = v->parent_) chain.push_back(v);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Value* v = *it;
    if (v->by_index_) {
      out += fmt::format("[{}]", v->index_);
    } else {
      if (!out.empty()) out += '.';
      out += v->key_;
    }
  }
  return out;
}

void Value::fail_at(std::string reason, Pos pos) const {
  // The path is worked out for request bodies only, so ReadError::path() is empty for the other
  // sources.
  throw ReadError(std::move(reason), pos, source_ == Source::Body ? path() : std::string(), source_);
}

void Value::fail(std::string reason) const { fail_at(std::move(reason), node_->end); }

void Value::fail_type(std::string_view expected) const {
  fail_at(fmt::format("invalid type: {}, expected {}", unexpected(), expected), type_error_pos(*node_));
}

void Value::fail_value(std::string_view expected) const {
  fail_at(fmt::format("invalid value: {}, expected {}", unexpected(), expected), type_error_pos(*node_));
}

std::string one_of(std::span<const std::string_view> names, std::string_view none_text) {
  switch (names.size()) {
    case 0:
      return std::string(none_text);
    case 1:
      return fmt::format("expected `{}`", names[0]);
    case 2:
      return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "expected one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

void Codec<std::filesystem::path>::read(const Value& v, std::filesystem::path& out) {
  if (!v.is_string()) v.fail_type("path string");
  out = v.node().string;
}

Json Codec<std::filesystem::path>::write(const std::filesystem::path& value) {
  const std::string& text = value.native();
  if (!unicode::is_valid_utf8(text)) throw Error("path contains invalid UTF-8 characters");
  return text;
}

size_t read_tag(const Value& v, std::string_view key, std::span<const std::string_view> tags,
                std::string_view type_name) {
  if (!v.is_object()) v.fail_type(fmt::format("internally tagged enum {}", type_name));
  const Node& n = v.node();
  // The scan goes on after the first match so that a second occurrence of the key is noticed and
  // reported at its own position.
  std::optional<size_t> found;
  for (size_t i = 0; i < n.members.size(); ++i) {
    if (n.members[i].key != key) continue;
    if (found) v.fail_at(fmt::format("duplicate field `{}`", key), n.members[i].key_end);
    found = i;
  }
  if (!found) v.fail(fmt::format("missing field `{}`", key));
  Value tag = v.member(*found);
  if (!tag.is_string()) tag.fail_type("variant identifier");
  for (size_t t = 0; t < tags.size(); ++t)
    if (tags[t] == tag.node().string) return t;
  // This call never returns, which is why no return statement follows it.
  tag.fail("unknown variant `" + tag.node().string + "`, " + one_of(tags, "there are no variants"));
}

namespace detail {
void integer_out_of_range(const Value& v, std::string_view type_name) { v.fail_value(type_name); }
}  // namespace detail

void Fields::read(const Value& v) {
  if (v.is_object()) return read_object(v);
  if (v.is_array() && array_form_) return read_array(v);
  v.fail_type(fmt::format("struct {}", name_));
}

void Fields::read_object(const Value& v) {
  const Node& n = v.node();
  // Runs parallel to fields_: seen[f] tells whether field f has already been read.
  std::vector<bool> seen(fields_.size(), false);
  for (size_t i = 0; i < n.members.size(); ++i) {
    const auto& m = n.members[i];
    size_t f = 0;
    while (f < fields_.size() && fields_[f].key != m.key) ++f;
    // Reaching the end of fields_ means that no registered key matched.
    if (f == fields_.size()) {
      if (deny_unknown_) {
        std::vector<std::string_view> names;
        for (const auto& field : fields_) names.push_back(field.key);
        v.fail_at("unknown field `" + m.key + "`, " + one_of(names, "there are no fields"), m.key_end);
      }
      continue;
    }
    if (seen[f]) v.fail_at(fmt::format("duplicate field `{}`", m.key), m.key_end);
    seen[f] = true;
    // Readers run in document order, so a bad value early in the object is reported before a
    // duplicate or missing field further on.
    fields_[f].reader(v.member(i));
  }
  // Absence can be judged only once all members are read. The first missing field in registration
  // order is the one reported.
  for (size_t f = 0; f < fields_.size(); ++f)
    if (fields_[f].required && !seen[f]) v.fail(fmt::format("missing field `{}`", fields_[f].key));
}

void Fields::read_array(const Value& v) {
  const Node& n = v.node();
  size_t count = n.items.size();
  // Fields added with named_only take no array slot. With fields a, b and c, where b is
  // named-only, element 0 goes to a and element 1 to c.
  std::vector<const Field*> positional;
  for (const auto& field : fields_)
    if (field.positional) positional.push_back(&field);
  for (size_t f = 0; f < positional.size(); ++f) {
    // A short array is accepted as long as the fields it leaves out are not required in array
    // form; those keep their current values.
    if (f < count) {
      positional[f]->reader(v.item(f));
    } else if (positional[f]->required_in_array) {
      // A reader of text notices the missing element at the closing bracket.
      v.fail_at(fmt::format("invalid length {}, expected struct {} with {} element{}", count, name_, positional.size(),
                            positional.size() == 1 ? "" : "s"),
                {n.end.line, n.end.column > 0 ? n.end.column - 1 : 0});
    }
  }
  // Surplus elements are an error even though unknown object keys may be skipped. An already
  // parsed value has no text position to point at, so its message gives the count instead.
  if (count > positional.size()) {
    if (v.source() == Source::Value) v.fail(fmt::format("invalid length {}, expected fewer elements in array", count));
    v.fail_at("trailing characters", n.items[positional.size()].start);
  }
}

}  // namespace common::record
