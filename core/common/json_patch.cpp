#include "common/json_patch.hpp"

#include "common/error.hpp"
#include "common/quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace common::json_patch {

namespace {

constexpr std::pair<std::string_view, OpKind> kOps[] = {
    {"add", OpKind::add},   {"remove", OpKind::remove}, {"replace", OpKind::replace},
    {"move", OpKind::move}, {"copy", OpKind::copy},     {"test", OpKind::test},
};

// "null", "an object", "a string", ... for "not ..." phrases.
std::string kind_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    default:
      return fmt::format("a {}", value.type_name());
  }
}

// Pointers in messages are shown bare ("/a/b") unless they are empty or hold
// something that would make the message ambiguous.
std::string shown(std::string_view pointer) {
  bool plain = !pointer.empty() && std::all_of(pointer.begin(), pointer.end(),
                                               [](char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\\'; });
  return plain ? std::string(pointer) : quoted(pointer);
}

std::string pointer_prefix(const Pointer& p, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += '/';
    for (char c : p.tokens[i]) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
  }
  return out;
}

// RFC 6901; on a fault returns why in `why`.
std::optional<Pointer> parse_pointer(const std::string& text, std::string& why) {
  Pointer p{text, {}};
  if (text.empty()) return p;
  if (text[0] != '/') {
    why = "a JSON pointer must be empty or start with \"/\"";
    return std::nullopt;
  }
  std::string token;
  for (size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      p.tokens.push_back(std::move(token));
      token.clear();
    } else if (text[i] == '~') {
      char next = i + 1 < text.size() ? text[i + 1] : '\0';
      if (next != '0' && next != '1') {
        why = "\"~\" must be followed by \"0\" or \"1\"";
        return std::nullopt;
      }
      token += next == '0' ? '~' : '/';
      ++i;
    } else {
      token += text[i];
    }
  }
  return p;
}

// A decimal array index without leading zeros; nullopt when the token is not
// one. Indexes too large for size_t come back as the maximum, past any end.
std::optional<size_t> array_index(const std::string& token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  size_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t digit = static_cast<size_t>(c - '0');
    if (value > (std::numeric_limits<size_t>::max() - digit) / 10) {
      value = std::numeric_limits<size_t>::max();
    } else if (value != std::numeric_limits<size_t>::max()) {
      value = value * 10 + digit;
    }
  }
  return value;
}

struct Step {
  size_t index;

  [[noreturn]] void fail(std::string why) const { throw Error(fmt::format("patch operation {}: {}", index, why)); }

  [[noreturn]] void bad_index(std::string_view label, const Pointer& p, const std::string& token) const {
    fail(fmt::format("{} {}: {} is not a valid array index", label, shown(p.text), quoted(token)));
  }

  [[noreturn]] void missing(std::string_view label, const Pointer& p) const {
    fail(fmt::format("{} {} does not exist", label, shown(p.text)));
  }
};

// The value at the first `count` tokens of `p`, or nullptr when there is none.
Json* walk(Json& doc, const Pointer& p, size_t count, std::string_view label, const Step& step) {
  Json* node = &doc;
  for (size_t i = 0; i < count; ++i) {
    const std::string& token = p.tokens[i];
    if (node->is_object()) {
      auto& members = node->get_ref<Json::object_t&>();
      auto it = members.find(token);
      if (it == members.end()) return nullptr;
      node = &it->second;
    } else if (node->is_array()) {
      if (token == "-") return nullptr;
      auto index = array_index(token);
      if (!index) step.bad_index(label, p, token);
      auto& elements = node->get_ref<Json::array_t&>();
      if (*index >= elements.size()) return nullptr;
      node = &elements[*index];
    } else {
      return nullptr;
    }
  }
  return node;
}

Json& existing(Json& doc, const Pointer& p, std::string_view label, const Step& step) {
  Json* target = walk(doc, p, p.tokens.size(), label, step);
  if (!target) step.missing(label, p);
  return *target;
}

void add(Json& doc, const Pointer& path, Json value, const Step& step) {
  if (path.tokens.empty()) {
    doc = std::move(value);
    return;
  }
  size_t last = path.tokens.size() - 1;
  Json* parent = walk(doc, path, last, "path", step);
  if (!parent) {
    step.fail(fmt::format("path {}: parent {} does not exist", shown(path.text), shown(pointer_prefix(path, last))));
  }
  const std::string& key = path.tokens[last];
  if (parent->is_object()) {
    auto& members = parent->get_ref<Json::object_t&>();
    auto it = members.find(key);
    if (it != members.end()) it->second = std::move(value);  // keeps its place
    else members.emplace(key, std::move(value));             // goes last
  } else if (parent->is_array()) {
    auto& elements = parent->get_ref<Json::array_t&>();
    size_t at = elements.size();
    if (key != "-") {
      auto index = array_index(key);
      if (!index) step.bad_index("path", path, key);
      if (*index > elements.size()) {
        step.fail(fmt::format("path {}: index {} is past the end of the array (size {})", shown(path.text), key,
                              elements.size()));
      }
      at = *index;
    }
    elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
  } else {
    // nlohmann would quietly turn a null parent into an object here.
    step.fail(fmt::format("path {}: parent {} is {}, not an object or array", shown(path.text),
                          shown(pointer_prefix(path, last)), kind_text(*parent)));
  }
}

// Removes the value at `p` and returns it.
Json take(Json& doc, const Pointer& p, std::string_view label, const Step& step) {
  if (p.tokens.empty()) step.fail("cannot remove the document root");
  size_t last = p.tokens.size() - 1;
  Json* parent = walk(doc, p, last, label, step);
  const std::string& key = p.tokens[last];
  if (parent && parent->is_object()) {
    auto& members = parent->get_ref<Json::object_t&>();
    auto it = members.find(key);
    if (it != members.end()) {
      Json value = std::move(it->second);
      json::swap_remove(*parent, key);
      return value;
    }
  } else if (parent && parent->is_array() && key != "-") {
    auto index = array_index(key);
    if (!index) step.bad_index(label, p, key);
    auto& elements = parent->get_ref<Json::array_t&>();
    if (*index < elements.size()) {
      auto it = elements.begin() + static_cast<std::ptrdiff_t>(*index);
      Json value = std::move(*it);
      elements.erase(it);
      return value;
    }
  }
  step.missing(label, p);
}

bool is_proper_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& of) {
  return prefix.size() < of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

void apply_one(Json& doc, const Operation& op, const Step& step) {
  switch (op.kind) {
    case OpKind::add:
      add(doc, op.path, op.value, step);
      break;
    case OpKind::remove:
      take(doc, op.path, "path", step);
      break;
    case OpKind::replace:
      existing(doc, op.path, "path", step) = op.value;
      break;
    case OpKind::move:
      if (op.from.tokens == op.path.tokens) {
        existing(doc, op.from, "from", step);
        break;
      }
      if (is_proper_prefix(op.from.tokens, op.path.tokens)) {
        step.fail(fmt::format("cannot move {} into its own child {}", shown(op.from.text), shown(op.path.text)));
      }
      add(doc, op.path, take(doc, op.from, "from", step), step);
      break;
    case OpKind::copy:
      add(doc, op.path, existing(doc, op.from, "from", step), step);
      break;
    case OpKind::test:
      if (!json_equal_unordered(existing(doc, op.path, "path", step), op.value)) {
        step.fail(fmt::format("test failed at {}", shown(op.path.text)));
      }
      break;
  }
}

Pointer pointer_member(const Json& op, const char* name, const Step& step) {
  auto it = op.find(name);
  if (it == op.end()) step.fail(fmt::format("missing `{}`", name));
  if (!it->is_string()) step.fail(fmt::format("`{}` must be a string, not {}", name, kind_text(*it)));
  std::string why;
  auto pointer = parse_pointer(it->get_ref<const std::string&>(), why);
  if (!pointer) step.fail(fmt::format("invalid `{}` {}: {}", name, quoted(it->get_ref<const std::string&>()), why));
  return std::move(*pointer);
}

Operation parse_operation(const Json& op, const Step& step) {
  if (!op.is_object()) step.fail(fmt::format("must be an object, not {}", kind_text(op)));
  auto name = op.find("op");
  if (name == op.end()) step.fail("missing `op`");
  if (!name->is_string()) step.fail(fmt::format("`op` must be a string, not {}", kind_text(*name)));
  const auto& text = name->get_ref<const std::string&>();
  auto known = std::find_if(std::begin(kOps), std::end(kOps), [&](const auto& k) { return k.first == text; });
  if (known == std::end(kOps)) {
    step.fail(fmt::format("unknown `op` {}, expected one of `add`, `remove`, `replace`, `move`, `copy`, `test`",
                          quoted(text)));
  }
  Operation out{known->second, pointer_member(op, "path", step), {}, {}};
  if (out.kind == OpKind::move || out.kind == OpKind::copy) out.from = pointer_member(op, "from", step);
  if (out.kind == OpKind::add || out.kind == OpKind::replace || out.kind == OpKind::test) {
    auto value = op.find("value");
    if (value == op.end()) step.fail("missing `value`");
    out.value = *value;
  }
  return out;
}

// A JSON number as sign and magnitude, or nullopt for a float that is not a
// whole number in the 64-bit range (it equals no integer).
std::optional<std::pair<bool, std::uint64_t>> whole_number(const Json& n) {
  if (n.is_number_unsigned()) return std::pair{false, n.get<std::uint64_t>()};
  if (n.is_number_integer()) {
    auto v = n.get<std::int64_t>();
    auto magnitude = v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    return std::pair{v < 0, magnitude};
  }
  double d = n.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 18446744073709551616.0) return std::nullopt;
  auto magnitude = static_cast<std::uint64_t>(std::fabs(d));
  return std::pair{d < 0 && magnitude != 0, magnitude};
}

// Exact, without a round trip through double that would make 2^53 + 1 equal 2^53.
bool numbers_equal(const Json& a, const Json& b) {
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  auto x = whole_number(a);
  auto y = whole_number(b);
  return x && y && *x == *y;
}

}  // namespace

Patch parse(const Json& patch) {
  if (!patch.is_array()) {
    throw Error(fmt::format("a JSON patch must be an array of operations, not {}", kind_text(patch)));
  }
  Patch out;
  out.reserve(patch.size());
  for (size_t i = 0; i < patch.size(); ++i) out.push_back(parse_operation(patch[i], Step{i}));
  return out;
}

Json apply(const Json& document, const Patch& patch) {
  Json result = document;
  for (size_t i = 0; i < patch.size(); ++i) apply_one(result, patch[i], Step{i});
  return result;
}

void apply_in_place(Json& document, const Patch& patch) {
  Json result = json_patch::apply(document, patch);
  document.swap(result);
}

bool json_equal_unordered(const Json& a, const Json& b) {
  // An explicit stack: a deeply nested value must not overflow the call stack.
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->is_number() && y->is_number()) {
      if (!numbers_equal(*x, *y)) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    if (x->is_object()) {
      const auto& left = x->get_ref<const Json::object_t&>();
      const auto& right = y->get_ref<const Json::object_t&>();
      if (left.size() != right.size()) return false;
      // Sorted lookup: ordered_map's own find is linear.
      std::vector<const Json::object_t::value_type*> sorted;
      sorted.reserve(right.size());
      for (const auto& member : right) sorted.push_back(&member);
      std::sort(sorted.begin(), sorted.end(), [](auto* l, auto* r) { return l->first < r->first; });
      for (const auto& member : left) {
        auto found = std::lower_bound(sorted.begin(), sorted.end(), member.first,
                                      [](auto* m, const std::string& key) { return m->first < key; });
        if (found == sorted.end() || (*found)->first != member.first) return false;
        pending.emplace_back(&member.second, &(*found)->second);
      }
    } else if (x->is_array()) {
      if (x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

}  // namespace common::json_patch
