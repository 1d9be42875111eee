#include "server/web_server/api_bridge/body.hpp"

#include "common/json_text.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

namespace server::web_server::api_bridge::body {

namespace od = simdjson::ondemand;
using common::Json;

namespace {

// Anything this reader is unsure of (a syntax error, a number past 64 bits,
// nesting past the limit) is the house parser's to judge, so that its value
// or its message is what the client gets, as before.
struct NotMine {};

struct Duplicate {
  std::string key;
};

// The padded copy of the text simdjson reads past its end, and the parser,
// kept per thread: bodies come one after another on each of the service's
// threads.
struct Reader {
  od::parser parser;
  std::string buffer;
};

Reader& thread_reader() {
  thread_local Reader reader;
  return reader;
}

// A number as the house parser reads its text: integers as 64-bit values
// (negative ones signed), anything else as a double.
Json number(od::value v) {
  // The token alone is not checked: the number is read first for that.
  od::number n;
  if (v.get_number().get(n) != simdjson::SUCCESS) throw NotMine{};
  std::string_view token = v.raw_json_token();
  switch (n.get_number_type()) {
    case od::number_type::signed_integer:
      // "-0" too is a signed integer to the house parser.
      if (token.starts_with('-')) return Json(n.get_int64());
      return Json(static_cast<uint64_t>(n.get_int64()));
    case od::number_type::unsigned_integer:
      return Json(n.get_uint64());
    case od::number_type::floating_point_number:
      break;
    default:
      throw NotMine{};
  }
  // An integer's text that simdjson read as a double ("-0" in some
  // versions) is the house parser's; the rest is read as it reads it, so
  // that a number beyond a double's range is its error too.
  if (token.find_first_of(".eE") == std::string_view::npos) throw NotMine{};
  while (!token.empty() && static_cast<unsigned char>(token.back()) <= ' ') token.remove_suffix(1);
  double d = 0;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
  if (r.ec != std::errc() || r.ptr != token.data() + token.size() || !std::isfinite(d)) throw NotMine{};
  return Json(d);
}

Json value(od::value v, int depth);

Json object(od::object o, int depth) {
  Json out = Json::object();
  auto& members = static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>());
  // Most objects are small: their keys are compared in turn, and a set is
  // made only for a long one.
  constexpr size_t kScanned = 16;
  std::optional<std::unordered_set<std::string>> seen;
  for (auto field : o) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) throw NotMine{};
    bool repeated = false;
    if (seen) repeated = !seen->emplace(key).second;
    else repeated = std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (repeated) throw Duplicate{std::string(key)};
    members.emplace_back(std::string(key), value(field.value(), depth + 1));
    if (!seen && members.size() > kScanned) {
      seen.emplace();
      for (const auto& m : members) seen->insert(m.first);
    }
  }
  return out;
}

Json value(od::value v, int depth) {
  od::json_type type{};
  if (v.type().get(type) != simdjson::SUCCESS) throw NotMine{};
  switch (type) {
    case od::json_type::object: {
      // The house parser refuses the kMaxDepth-th nested container.
      if (depth + 1 >= common::json_text::kMaxDepth) throw NotMine{};
      od::object o;
      if (v.get_object().get(o) != simdjson::SUCCESS) throw NotMine{};
      return object(o, depth);
    }
    case od::json_type::array: {
      if (depth + 1 >= common::json_text::kMaxDepth) throw NotMine{};
      od::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS) throw NotMine{};
      Json out = Json::array();
      for (auto element : a) {
        od::value item;
        if (element.get(item) != simdjson::SUCCESS) throw NotMine{};
        out.push_back(value(item, depth + 1));
      }
      return out;
    }
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s) != simdjson::SUCCESS) throw NotMine{};
      return Json(std::string(s));
    }
    case od::json_type::number:
      return number(v);
    case od::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b) != simdjson::SUCCESS) throw NotMine{};
      return Json(b);
    }
    case od::json_type::null:
      if (!v.is_null()) throw NotMine{};
      return Json(nullptr);
    default:
      throw NotMine{};
  }
}

}  // namespace

std::variant<Json, Refused> read(std::string_view text) {
  auto& reader = thread_reader();
  std::optional<Json> read;
  try {
    auto& buffer = reader.buffer;
    if (buffer.size() < text.size() + simdjson::SIMDJSON_PADDING)
      buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
    if (!text.empty()) std::memcpy(buffer.data(), text.data(), text.size());
    std::memset(buffer.data() + text.size(), ' ', simdjson::SIMDJSON_PADDING);
    od::document doc;
    if (reader.parser.iterate(simdjson::padded_string_view(buffer.data(), text.size(), buffer.size())).get(doc) !=
        simdjson::SUCCESS)
      throw NotMine{};
    od::json_type type{};
    if (doc.type().get(type) != simdjson::SUCCESS) throw NotMine{};
    // A body is an object or an array; a scalar root is left to the house
    // parser, as the on-demand reader takes one only through the document.
    if (type != od::json_type::object && type != od::json_type::array) throw NotMine{};
    od::value root;
    if (doc.get_value().get(root) != simdjson::SUCCESS) throw NotMine{};
    read = value(root, 0);
    // Past the root the document has no location left, unless text follows.
    const char* location = nullptr;
    if (doc.current_location().get(location) == simdjson::SUCCESS) throw NotMine{};
  } catch (const Duplicate& d) {
    return Refused{"duplicate field `" + d.key + "`"};
  } catch (const NotMine&) {
    read.reset();
  } catch (const simdjson::simdjson_error&) {
    read.reset();
  }
  // A large body's copy is not kept for the rest of the thread.
  constexpr size_t kKept = 1 << 20;
  if (reader.buffer.capacity() > kKept) std::string().swap(reader.buffer);
  if (read) return std::move(*read);
  try {
    return common::json_text::parse_json(text);
  } catch (const common::json_text::SyntaxError& e) {
    return Refused{e.what()};
  }
}

std::string with_gemini_route(std::string_view text, std::string_view model, bool stream) {
  const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  size_t first = 0;
  while (first < text.size() && blank(text[first])) ++first;
  size_t last = text.size();
  while (last > first && blank(text[last - 1])) --last;
  if (last - first < 2 || text[first] != '{' || text[last - 1] != '}') return std::string(text);
  size_t inner = first + 1;
  while (inner < last - 1 && blank(text[inner])) ++inner;
  const bool empty = inner == last - 1;
  std::string out;
  out.reserve(text.size() + model.size() + 48);
  out.append(text.substr(0, last - 1));
  if (!empty) out += ',';
  out += R"("__hm_model":)";
  out += Json(std::string(model)).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += R"(,"__hm_stream":)";
  out += stream ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace server::web_server::api_bridge::body
