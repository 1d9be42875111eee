#include "server/web_server/api_bridge/body.hpp"

#include "common/escape.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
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

// An object's keys so far, to refuse one given twice. Most objects are
// small: their keys are compared in turn, kept where the walk stands rather
// than on the heap, and a set is made only for a long one.
class SeenKeys {
 public:
  // Throws Duplicate when `key` came before.
  void take(std::string_view key) {
    if (seen_) {
      if (!seen_->insert(key).second) throw Duplicate{std::string(key)};
      return;
    }
    const auto end = first_.begin() + static_cast<std::ptrdiff_t>(count_);
    if (std::find(first_.begin(), end, key) != end) throw Duplicate{std::string(key)};
    if (count_ < first_.size()) {
      first_[count_++] = key;
      return;
    }
    seen_.emplace(first_.begin(), first_.end());
    seen_->insert(key);
  }

 private:
  std::array<std::string_view, 16> first_;
  std::size_t count_ = 0;
  std::optional<std::unordered_set<std::string_view>> seen_;
};

// The walk builds the document only when asked to (kBuild); either way it
// checks every value to its last byte and every object's keys. Keys are
// views of the parser's own copies, which last as long as the document.
template <bool kBuild>
Json value(od::value v, int depth);

template <bool kBuild>
Json object(od::object o, int depth) {
  Json out = kBuild ? Json::object() : Json();
  SeenKeys keys;
  for (auto field : o) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) throw NotMine{};
    keys.take(key);
    Json member = value<kBuild>(field.value(), depth + 1);
    if constexpr (kBuild)
      static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>())
          .emplace_back(std::string(key), std::move(member));
  }
  return out;
}

template <bool kBuild>
Json value(od::value v, int depth) {
  od::json_type type{};
  if (v.type().get(type) != simdjson::SUCCESS) throw NotMine{};
  switch (type) {
    case od::json_type::object: {
      // The house parser refuses the kMaxDepth-th nested container.
      if (depth + 1 >= common::json_text::kMaxDepth) throw NotMine{};
      od::object o;
      if (v.get_object().get(o) != simdjson::SUCCESS) throw NotMine{};
      return object<kBuild>(o, depth);
    }
    case od::json_type::array: {
      if (depth + 1 >= common::json_text::kMaxDepth) throw NotMine{};
      od::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS) throw NotMine{};
      Json out = kBuild ? Json::array() : Json();
      for (auto element : a) {
        od::value item;
        if (element.get(item) != simdjson::SUCCESS) throw NotMine{};
        Json built = value<kBuild>(item, depth + 1);
        if constexpr (kBuild) out.push_back(std::move(built));
      }
      return out;
    }
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s) != simdjson::SUCCESS) throw NotMine{};
      if constexpr (kBuild) return Json(std::string(s));
      return Json();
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

// The document's root, which `read` gets and must consume whole: a body is
// an object or an array (a scalar root is left to the house parser, as the
// on-demand reader takes one only through the document).
template <class F>
void walk_root(std::string_view text, F&& read) {
  auto& reader = thread_reader();
  auto& buffer = reader.buffer;
  if (buffer.size() < text.size() + simdjson::SIMDJSON_PADDING) buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
  if (!text.empty()) std::memcpy(buffer.data(), text.data(), text.size());
  std::memset(buffer.data() + text.size(), ' ', simdjson::SIMDJSON_PADDING);
  // A large body's copy is not kept for the rest of the thread.
  struct Shrink {
    std::string& buffer;
    ~Shrink() {
      if (buffer.capacity() > (size_t{1} << 20)) std::string().swap(buffer);
    }
  } shrink{buffer};
  od::document doc;
  if (reader.parser.iterate(simdjson::padded_string_view(buffer.data(), text.size(), buffer.size())).get(doc) !=
      simdjson::SUCCESS)
    throw NotMine{};
  od::json_type type{};
  if (doc.type().get(type) != simdjson::SUCCESS) throw NotMine{};
  if (type != od::json_type::object && type != od::json_type::array) throw NotMine{};
  od::value root;
  if (doc.get_value().get(root) != simdjson::SUCCESS) throw NotMine{};
  read(root);
  // Past the root the document has no location left, unless text follows.
  const char* location = nullptr;
  if (doc.current_location().get(location) == simdjson::SUCCESS) throw NotMine{};
}

// "model", else "__hm_model", as wire_model reads it from a document.
std::optional<std::string> model_of(const std::optional<std::string>& model, bool has_model,
                                    const std::optional<std::string>& routed) {
  const auto& found = has_model ? model : routed;
  if (!found) return std::nullopt;
  auto trimmed = common::unicode::trim(*found);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::variant<Json, Refused> read(std::string_view text) {
  std::optional<Json> read;
  try {
    walk_root(text, [&](od::value root) { read = value<true>(root, 0); });
  } catch (const Duplicate& d) {
    return Refused{"duplicate field `" + d.key + "`"};
  } catch (const NotMine&) {
    read.reset();
  } catch (const simdjson::simdjson_error&) {
    read.reset();
  }
  if (read) return std::move(*read);
  try {
    return common::json_text::parse_json(text);
  } catch (const common::json_text::SyntaxError& e) {
    return Refused{e.what()};
  }
}

namespace {

std::variant<Checked, Json, Refused> as_checked(std::variant<Json, Refused> read) {
  return std::visit([](auto&& r) -> std::variant<Checked, Json, Refused> { return std::move(r); }, std::move(read));
}

}  // namespace

std::variant<Checked, Json, Refused> check(std::string_view text) {
  Checked checked;
  try {
    walk_root(text, [&](od::value root) {
      if (root.type() != od::json_type::array) {
        od::object o = root.get_object();
        SeenKeys keys;
        std::optional<std::string> model;
        std::optional<std::string> routed;
        bool has_model = false;
        for (auto field : o) {
          std::string_view key = field.unescaped_key();
          keys.take(key);
          od::value member = field.value();
          const bool is_model = key == "model";
          if ((is_model || key == "__hm_model") && member.type() == od::json_type::string) {
            std::string_view s;
            if (member.get_string().get(s) != simdjson::SUCCESS) throw NotMine{};
            (is_model ? model : routed) = std::string(s);
          } else {
            value<false>(member, 1);
          }
          has_model = has_model || is_model;
        }
        checked.model = model_of(model, has_model, routed);
      } else {
        value<false>(root, 0);
      }
    });
  } catch (const Duplicate& d) {
    return Refused{"duplicate field `" + d.key + "`"};
  } catch (const NotMine&) {
    return as_checked(read(text));
  } catch (const simdjson::simdjson_error&) {
    return as_checked(read(text));
  }
  return checked;
}

namespace {

// The writer's text of the number `token` reads as, compared with the token.
bool number_written_compact(std::string_view token) {
  const char* first = token.data();
  const char* last = first + token.size();
  if (token.find_first_of(".eE") == std::string_view::npos) {
    // "-0" is read as the integer 0.
    if (token == "-0") return false;
    // Past 64 bits the value is a double, written otherwise.
    if (token.starts_with('-')) {
      std::int64_t value = 0;
      const auto r = std::from_chars(first, last, value);
      return r.ec == std::errc() && r.ptr == last;
    }
    std::uint64_t value = 0;
    const auto r = std::from_chars(first, last, value);
    return r.ec == std::errc() && r.ptr == last;
  }
  double value = 0;
  const auto r = std::from_chars(first, last, value);
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(value)) return false;
  // The writer's own conversion, so that what is compared is what it writes.
  std::array<char, 64> written{};
  const char* end = nlohmann::detail::to_chars(written.data(), written.data() + written.size(), value);
  return std::string_view(written.data(), static_cast<size_t>(end - written.data())) == token;
}

bool number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// JSON's own bytes between the values: a parser that skips anything else
// (a byte order mark) leaves it out of the document.
bool structural_byte(char c) {
  switch (c) {
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case ',':
    case 't':
    case 'r':
    case 'u':
    case 'e':
    case 'f':
    case 'a':
    case 'l':
    case 's':
    case 'n':
      return true;
    default:
      return false;
  }
}

// Every number outside the strings of `text`, whose strings are whole, and
// nothing there but JSON's own bytes.
bool numbers_written_compact(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      // To the quotation mark that ends the string: one behind an odd
      // number of backslashes is part of it.
      const char* q = p + 1;
      for (;;) {
        q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end - q)));
        if (q == nullptr) return false;
        const char* b = q;
        while (b > p + 1 && b[-1] == '\\') --b;
        if ((q - b) % 2 == 0) break;
        ++q;
      }
      p = q + 1;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      if (!structural_byte(c)) return false;
      ++p;
      continue;
    }
    const char* start = p;
    while (p < end && number_byte(*p)) ++p;
    if (!number_written_compact(std::string_view(start, static_cast<size_t>(p - start)))) return false;
  }
  return true;
}

}  // namespace

bool written_compact(std::string_view text) {
  return common::escape::json_compact_as_written(text) && numbers_written_compact(text);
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
