#include "common/agent/mcp_toml.hpp"

#include "common/escape.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace common::agent::mcp_toml {

namespace {

using KeyPath = std::vector<std::string>;

// One header or key/value line of a document, with the bytes it covers: from
// the start of its line through its line break (several lines for a value
// such as a multi-line string or array).
struct Statement {
  enum class Kind { table, array_table, key_value };
  Kind kind;
  KeyPath path;  // a header's table, or a key relative to the current table
  size_t begin;
  size_t end;
};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Finds the statements of a document that toml++ has already read, so only
// what tells statements apart is lexed: keys, strings (in all four forms,
// which may hold anything), brackets of values spanning lines, and comments.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::vector<Statement> statements() {
    std::vector<Statement> out;
    while (i_ < s_.size()) {
      const size_t begin = i_;
      skip_blanks();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == '\n' || c == '\r' || c == '#') {
        end_line();
      } else if (c == '[') {
        const bool array = looking_at("[[");
        i_ += array ? 2 : 1;
        KeyPath path = key();
        skip_blanks();
        if (looking_at("]")) ++i_;
        if (array && looking_at("]")) ++i_;
        end_line();
        out.push_back({array ? Statement::Kind::array_table : Statement::Kind::table, std::move(path), begin, i_});
      } else {
        KeyPath path = key();
        skip_blanks();
        if (looking_at("=")) ++i_;
        skip_value();
        end_line();
        out.push_back({Statement::Kind::key_value, std::move(path), begin, i_});
      }
      if (i_ == begin) ++i_;
    }
    return out;
  }

 private:
  bool looking_at(std::string_view lit) const { return s_.substr(std::min(i_, s_.size())).starts_with(lit); }

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  void skip_comment() {
    if (!looking_at("#")) return;
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  void end_line() {
    skip_blanks();
    skip_comment();
    if (looking_at("\r")) ++i_;
    if (looking_at("\n")) ++i_;
  }

  KeyPath key() {
    KeyPath path;
    for (;;) {
      skip_blanks();
      if (looking_at("\"")) {
        path.push_back(basic_key());
      } else if (looking_at("'")) {
        const size_t start = ++i_;
        while (i_ < s_.size() && s_[i_] != '\'' && s_[i_] != '\n') ++i_;
        path.emplace_back(s_.substr(start, i_ - start));
        if (looking_at("'")) ++i_;
      } else {
        const size_t start = i_;
        while (i_ < s_.size() && is_bare_key_char(s_[i_])) ++i_;
        path.emplace_back(s_.substr(start, i_ - start));
      }
      skip_blanks();
      if (!looking_at(".")) return path;
      ++i_;
    }
  }

  // A quoted key, its escapes decoded, so `"hollowmere"` is the same key as
  // `hollowmere`.
  std::string basic_key() {
    std::string out;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\n') {
      const char c = s_[i_++];
      if (c != '\\' || i_ >= s_.size()) {
        out += c;
        continue;
      }
      const char e = s_[i_++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case 'e':
          out += '\x1b';
          break;
        case 'u':
        case 'U': {
          const size_t digits = e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (size_t k = 0; k < digits && i_ < s_.size(); ++k, ++i_) {
            const char h = s_[i_];
            cp = cp * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          utf8::append(out, cp);
          break;
        }
        default:
          out += e;  // \" and \\ stand for themselves
      }
    }
    if (looking_at("\"")) ++i_;
    return out;
  }

  void skip_string() {
    const char q = s_[i_];
    const std::string triple(3, q);
    if (looking_at(triple)) {
      i_ += 3;
      while (i_ < s_.size()) {
        if (q == '"' && s_[i_] == '\\') {
          i_ += 2;
        } else if (looking_at(triple)) {
          // Up to two quotes just before the closing ones belong to the text.
          while (i_ < s_.size() && s_[i_] == q) ++i_;
          return;
        } else {
          ++i_;
        }
      }
      return;
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != q && s_[i_] != '\n') i_ += (q == '"' && s_[i_] == '\\') ? 2 : 1;
    if (looking_at(std::string_view(&q, 1))) ++i_;
  }

  // Up to the line break that ends the value: arrays (and inline tables)
  // may span lines and hold comments.
  void skip_value() {
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (c == '#') {
        skip_comment();
      } else if (c == '\n' && depth <= 0) {
        return;
      } else {
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        ++i_;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool starts_with(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The byte ranges that define <container>.<name>, in order: its tables and
// their sub-tables (each header through its last key line, so comments
// after it stay with what follows), and keys reaching it through dotted
// names or an inline table. `header_at` is where its own header began.
struct Plan {
  std::vector<std::pair<size_t, size_t>> drop;
  std::optional<size_t> header_at;
};

Plan plan_for(std::string_view document, const KeyPath& target) {
  Plan plan;
  KeyPath table;
  std::optional<std::pair<size_t, size_t>> owned;
  auto close_owned = [&] {
    if (owned) plan.drop.push_back(*owned);
    owned.reset();
  };
  for (const Statement& st : Scanner(document).statements()) {
    if (st.kind != Statement::Kind::key_value) {
      close_owned();
      table = st.path;
      if (starts_with(table, target)) {
        owned = {st.begin, st.end};
        if (st.kind == Statement::Kind::table && table.size() == target.size() && !plan.header_at)
          plan.header_at = st.begin;
      }
      continue;
    }
    if (owned) {
      owned->second = st.end;
      continue;
    }
    KeyPath full = table;
    full.insert(full.end(), st.path.begin(), st.path.end());
    if (starts_with(full, target)) plan.drop.emplace_back(st.begin, st.end);
  }
  close_owned();
  return plan;
}

// The document with the planned ranges removed and `insert` put where the
// table's header was; `placed` tells whether it found that place.
std::string apply(std::string_view document, const Plan& plan, std::string_view insert, bool& placed) {
  std::string out;
  size_t pos = 0;
  placed = false;
  for (const auto& [begin, end] : plan.drop) {
    out.append(document.substr(pos, begin - pos));
    if (plan.header_at == begin) {
      out.append(insert);
      placed = true;
    }
    pos = end;
  }
  out.append(document.substr(pos));
  return out;
}

toml::table parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw ParseError(
        fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column));
  }
}

// Whether the container holds a (non-inline) table; throws NotATable when it
// holds anything else.
const toml::table* container_of(const toml::table& doc, std::string_view container) {
  const toml::node* node = doc.get(container);
  if (!node) return nullptr;
  const toml::table* table = node->as_table();
  if (!table || table->is_inline()) throw NotATable(std::string(container));
  return table;
}

// The document without <container>.<name>, and without the container when
// nothing else is left in it, for comparing what an edit left alone.
toml::table without(toml::table doc, std::string_view container, std::string_view name) {
  if (toml::table* table = doc.get_as<toml::table>(container)) {
    table->erase(name);
    if (table->empty()) doc.erase(container);
  }
  return doc;
}

// A TOML basic string, escaped as the profile renderers escape theirs.
std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  escape::toml_basic_into(out, text);
  out += '"';
  return out;
}

std::string key_text(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char);
  return bare ? std::string(key) : quoted_string(key);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = fmt::format("{}", value);
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

std::optional<std::string> value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return float_text(static_cast<double>(u));
      return std::to_string(u);
    }
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_float:
      return float_text(value.get<double>());
    case Json::value_t::string:
      return quoted_string(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// The edited document read again; `change` names the edit in the error.
toml::table reparse(const std::string& edited, std::string_view change) {
  try {
    return parse(edited);
  } catch (const ParseError&) {
    throw Error(fmt::format("{} would break the document", change), std::current_exception());
  }
}

std::string_view newline_of(std::string_view document) {
  const size_t lf = document.find('\n');
  return lf != std::string_view::npos && lf > 0 && document[lf - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

std::string render_table(std::string_view container, std::string_view name, const Json& entry,
                         std::string_view newline) {
  std::string out = fmt::format("[{}.{}]{}", key_text(container), key_text(name), newline);
  if (!entry.is_object()) return out;
  for (const auto& [key, value] : entry.items())
    if (auto text = value_text(value)) out += fmt::format("{} = {}{}", key_text(key), *text, newline);
  return out;
}

std::string set_table(std::string_view document, std::string_view container, std::string_view name, const Json& entry) {
  const toml::table before = parse(document);
  container_of(before, container);

  const std::string_view newline = newline_of(document);
  const std::string table = render_table(container, name, entry, newline);
  const Plan plan = plan_for(document, {std::string(container), std::string(name)});
  bool placed = false;
  std::string out = apply(document, plan, table, placed);
  if (!placed) {
    if (!out.empty() && !out.ends_with('\n')) out += newline;
    // A blank line between what was there and the new table.
    if (!out.empty() && !out.ends_with(std::string(newline) + std::string(newline))) out += newline;
    out += table;
  }

  const toml::table after = reparse(out, fmt::format("setting {}.{}", container, name));
  const toml::table* written = container_of(after, container);
  const toml::table* entry_table = written ? written->get_as<toml::table>(name) : nullptr;
  const toml::table expected = parse(table);
  const toml::table* expected_table = expected.get_as<toml::table>(container)->get_as<toml::table>(name);
  if (!entry_table || *entry_table != *expected_table ||
      without(after, container, name) != without(before, container, name))
    throw Error(fmt::format("{}.{} cannot be set without changing the rest of the document", container, name));
  return out;
}

std::optional<std::string> remove_table(std::string_view document, std::string_view container, std::string_view name) {
  const toml::table before = parse(document);
  const toml::table* table = nullptr;
  try {
    table = container_of(before, container);
  } catch (const NotATable&) {
    return std::nullopt;
  }
  if (!table || !table->contains(name)) return std::nullopt;

  bool placed = false;
  std::string out = apply(document, plan_for(document, {std::string(container), std::string(name)}), "", placed);
  const toml::table after = reparse(out, fmt::format("removing {}.{}", container, name));
  const toml::table* left = after.get_as<toml::table>(container);
  if ((left && left->contains(name)) || without(after, container, name) != without(before, container, name))
    throw Error(fmt::format("{}.{} cannot be removed without changing the rest of the document", container, name));
  return out;
}

}  // namespace common::agent::mcp_toml
