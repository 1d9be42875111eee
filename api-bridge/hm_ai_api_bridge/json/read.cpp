/*
 * Reads JSON with simdjson's forward-only parser and reports syntax errors and type mismatches
 * alike as `ReadError`. A `SlotLease` borrows one of the thread's parser slots, copies the text
 * into its padded buffer and starts the parse. The readers then consume values in document order,
 * checking the type before taking a value, and `finish` looks for text after the root. Strings
 * come out as views into the slot's memory, so readers that keep them copy them.
 */
#include "hm_ai_api_bridge/json/read.hpp"

#include "common/quote.hpp"
#include "common/record.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>

namespace hm_ai_api_bridge::json::read {

namespace detail {

// The document refers to both the parser and the buffer, so the three live together and are reused
// together.
struct Slot {
  od::parser parser;
  std::string buffer;
  od::document doc;
};

namespace {

// Levels of document() in use on this thread and the slots kept for them, so
// that reading allocates nothing once a thread has warmed up.
struct Slots {
  // Held by pointer so that a slot stays put when the vector grows: a nested lease may add one
  // while outer leases still hold their `slot_`.
  std::vector<std::unique_ptr<Slot>> slots;
  size_t depth = 0;
};
thread_local Slots t_slots;

}  // namespace

SlotLease::SlotLease() {
  auto& s = t_slots;
  if (s.depth == s.slots.size()) s.slots.push_back(std::make_unique<Slot>());
  // The first lease takes slot 0 and one opened inside it slot 1. When both have ended, `depth` is
  // 0 again and the two slots wait for the next text.
  slot_ = s.slots[s.depth++].get();
}

// Only the count goes down, so leases must end in the reverse order of their start and on the same
// thread, as scoped locals do, also when a reader throws.
SlotLease::~SlotLease() { --t_slots.depth; }

od::document& SlotLease::iterate(std::string_view text) {
  // The on-demand parser reads up to SIMDJSON_PADDING bytes past the text.
  std::string& buf = slot_->buffer;
  if (buf.size() < text.size() + simdjson::SIMDJSON_PADDING) buf.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(buf.data(), text.data(), text.size());
  // The buffer may still hold a longer, earlier text; the blanks keep its remains away from the
  // end of the new one.
  std::memset(buf.data() + text.size(), ' ', simdjson::SIMDJSON_PADDING);
  slot_->doc = slot_->parser.iterate(simdjson::padded_string_view(buf.data(), text.size(), buf.size()));
  return slot_->doc;
}

od::document& SlotLease::iterate_wrapped(std::string_view text) {
  std::string& buf = slot_->buffer;
  // The text `5` becomes `[5]`, three bytes. This overwrites the slot's buffer and document, so
  // nothing from an earlier `iterate` may be used afterwards. The text `1,2` becomes two elements,
  // which the caller has to refuse.
  size_t size = text.size() + 2;
  if (buf.size() < size + simdjson::SIMDJSON_PADDING) buf.resize(size + simdjson::SIMDJSON_PADDING);
  buf[0] = '[';
  std::memcpy(buf.data() + 1, text.data(), text.size());
  buf[size - 1] = ']';
  std::memset(buf.data() + size, ' ', simdjson::SIMDJSON_PADDING);
  slot_->doc = slot_->parser.iterate(simdjson::padded_string_view(buf.data(), size, buf.size()));
  return slot_->doc;
}

void SlotLease::finish() {
  // Past the root the document has no location left, unless text follows.
  const char* location = nullptr;
  // A location that can still be read means that tokens remain, as after the root of `{} 5`. The
  // root must be consumed whole before this, or its own unread part would count as trailing.
  if (slot_->doc.current_location().get(location) == simdjson::SUCCESS) fail("trailing characters");
}

std::string describe_scalar_root(od::document& doc) {
  switch (doc.type()) {
    case od::json_type::null:
      return "null";
    case od::json_type::boolean:
      return fmt::format("boolean `{}`", bool(doc.get_bool()));
    case od::json_type::string:
      return "string " + common::quoted(std::string_view(doc.get_string()));
    case od::json_type::number: {
      // The raw token runs up to the next token, so white space after the number has to be cut
      // off. The kind then follows the spelling: `5` is an integer, `5e3` floating point.
      std::string_view token = doc.raw_json_token();
      while (!token.empty() &&
             (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' || token.back() == '\t'))
        token.remove_suffix(1);
      bool integer = token.find_first_of(".eE") == std::string_view::npos;
      return fmt::format("{} `{}`", integer ? "integer" : "floating point", token);
    }
    default:
      return "value";
  }
}

void rethrow_syntax(const simdjson::simdjson_error& e) {
  // `fail` does not return, so no case runs into the next. The parser's own depth error gets the
  // same text as `check_depth`.
  switch (e.error()) {
    case simdjson::DEPTH_ERROR:
      fail("recursion limit exceeded");
    case simdjson::UTF8_ERROR:
      fail("invalid unicode code point");
    case simdjson::EMPTY:
      fail("EOF while parsing a value");
    default:
      fail(fmt::format("invalid JSON: {}", simdjson::error_message(e.error())));
  }
}

}  // namespace detail

namespace {

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // 5.0 formats as `5` and becomes `5.0`. The n in the set leaves `nan` and `inf` as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Numbers beyond 64-bit integers read as the nearest double, as they would
// from a parsed value.
double as_double(od::value& v) { return v.get_double(); }

}  // namespace

void fail(std::string reason) {
  // `document` and `any_document` catch only simdjson's errors, so this one passes through them
  // unchanged.
  throw common::record::ReadError(std::move(reason), {}, {}, common::record::Source::Value);
}

std::string describe(od::value v) {
  switch (v.type()) {
    case od::json_type::null:
      return "null";
    case od::json_type::boolean:
      return fmt::format("boolean `{}`", bool(v.get_bool()));
    case od::json_type::number: {
      od::number_type type;
      if (v.get_number_type().get(type) != simdjson::SUCCESS)
        return fmt::format("floating point `{}`", float_text(as_double(v)));
      switch (type) {
        case od::number_type::unsigned_integer:
          return fmt::format("integer `{}`", uint64_t(v.get_uint64()));
        case od::number_type::signed_integer:
          return fmt::format("integer `{}`", int64_t(v.get_int64()));
        case od::number_type::floating_point_number:
          return fmt::format("floating point `{}`", float_text(as_double(v)));
      }
      return "number";
    }
    case od::json_type::string:
      return "string " + common::quoted(std::string_view(v.get_string()));
    case od::json_type::array:
      return "sequence";
    case od::json_type::object:
      return "map";
  }
  return "value";
}

void fail_type(od::value v, std::string_view expected) {
  // The number 5 in place of a string gives "invalid type: integer `5`, expected a string".
  // `describe` reads scalars in full, so a malformed one throws its syntax error instead.
  fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

void fail_value(od::value v, std::string_view expected) {
  fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

bool take_null(od::value& v) {
  // The type is judged by the first character alone, so a misspelt null gets past this test and is
  // refused below.
  if (v.type() != od::json_type::null) return false;
  // Consumes the token, so a reader that stops here leaves nothing unread.
  if (!bool(v.is_null())) fail("invalid JSON: expected null");
  return true;
}

void string(od::value v, std::string& out) {
  if (v.type() != od::json_type::string) fail_type(v, "a string");
  out = std::string_view(v.get_string());
}

void opt_string(od::value v, std::optional<std::string>& out) {
  if (take_null(v)) {
    out.reset();
    return;
  }
  if (v.type() != od::json_type::string) fail_type(v, "a string");
  out = std::string(std::string_view(v.get_string()));
}

void opt_bool(od::value v, std::optional<bool>& out) {
  if (take_null(v)) {
    out.reset();
    return;
  }
  if (v.type() != od::json_type::boolean) fail_type(v, "a boolean");
  out = bool(v.get_bool());
}

void opt_u64(od::value v, std::optional<uint64_t>& out, std::string_view name) {
  if (take_null(v)) {
    out.reset();
    return;
  }
  if (v.type() != od::json_type::number) fail_type(v, name);
  od::number_type type;
  if (v.get_number_type().get(type) != simdjson::SUCCESS) fail_type(v, name);
  switch (type) {
    case od::number_type::unsigned_integer:
      out = uint64_t(v.get_uint64());
      return;
    case od::number_type::signed_integer: {
      int64_t n = v.get_int64();
      // The token has been consumed by now, so the message is made from `n` and not by
      // `fail_value`. -1 is thus an invalid value, while 5.0 is an invalid type although it is
      // whole.
      if (n < 0) fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
      out = static_cast<uint64_t>(n);
      return;
    }
    case od::number_type::floating_point_number:
      fail_type(v, name);
  }
}

void opt_f64(od::value v, std::optional<double>& out) {
  if (take_null(v)) {
    out.reset();
    return;
  }
  if (v.type() != od::json_type::number) fail_type(v, "f64");
  out = as_double(v);
}

// Appends as it goes, so a failure part-way leaves the text written so far in `out`.
void capture(od::value v, std::string& out, int depth) {
  switch (v.type()) {
    case od::json_type::object: {
      check_depth(depth);
      out += '{';
      bool first = true;
      for (auto field : v.get_object()) {
        if (!first) out += ',';
        first = false;
        // Keys are unescaped and escaped anew, so two spellings of one key come out alike.
        // Repeated keys are all kept, unlike in a built `Value`.
        append_quoted(out, field.unescaped_key());
        out += ':';
        capture(od::value(field.value()), out, depth + 1);
      }
      out += '}';
      return;
    }
    case od::json_type::array: {
      check_depth(depth);
      out += '[';
      bool first = true;
      for (auto element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        capture(element.value(), out, depth + 1);
      }
      out += ']';
      return;
    }
    case od::json_type::string:
      append_quoted(out, v.get_string());
      return;
    case od::json_type::number: {
      // Spelled as it came; parsing it first checks that it is a number.
      std::string_view token = v.raw_json_token();
      while (!token.empty() &&
             (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' || token.back() == '\t'))
        token.remove_suffix(1);
      // Runs before the append, so a malformed number throws without its text reaching `out`.
      as_double(v);
      out += token;
      return;
    }
    case od::json_type::boolean:
      out += bool(v.get_bool()) ? "true" : "false";
      return;
    case od::json_type::null:
      if (!bool(v.is_null())) fail("invalid JSON: expected null");
      out += "null";
      return;
  }
}

namespace {

// `capture` without the writing: the same reads of the same values, so that
// it fails exactly where `capture` would.
void check(od::value v, int depth) {
  switch (v.type()) {
    case od::json_type::object:
      check_depth(depth);
      for (auto field : v.get_object()) {
        // Assigning to a plain view unwraps simdjson's result and throws on a bad escape; a bare
        // call would lose the error.
        std::string_view key = field.unescaped_key();
        (void)key;
        check(od::value(field.value()), depth + 1);
      }
      return;
    case od::json_type::array:
      check_depth(depth);
      for (auto element : v.get_array()) check(element.value(), depth + 1);
      return;
    case od::json_type::string: {
      std::string_view text = v.get_string();
      (void)text;
      return;
    }
    case od::json_type::number:
      as_double(v);
      return;
    case od::json_type::boolean: {
      bool b = v.get_bool();
      (void)b;
      return;
    }
    case od::json_type::null:
      if (!bool(v.is_null())) fail("invalid JSON: expected null");
      return;
  }
}

}  // namespace

// Nesting is counted from `v` itself, not from the root of its document.
void skip(od::value v) { check(v, 0); }

Raw raw(od::value v) {
  Raw r;
  r.text.clear();
  capture(v, r.text);
  return r;
}

void opt_raw(od::value v, std::optional<Raw>& out) {
  if (take_null(v)) {
    out.reset();
    return;
  }
  // Should `raw` throw, `out` keeps its former value.
  out = raw(v);
}

}  // namespace hm_ai_api_bridge::json::read
