/*
 * Reads strict JSON text in a single pass of recursive descent and builds either a positioned Node
 * tree or a Json document. One parser template does both: it owns the grammar, the positions and
 * the errors, and hands each finished piece to a tree policy that decides how it is stored.
 * Repeated keys stay in Node and are resolved by one shared helper, called when an object is
 * closed in a direct parse and when a Node is turned into Json. The remaining functions convert
 * between the two forms and check nesting against the parser's limit.
 */
#include "common/json_text.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <vector>

namespace common::json_text {

// The Error base is initialised before the members, so the message is formatted into the full text
// before it is moved into reason_.
SyntaxError::SyntaxError(std::string message, Pos pos)
    : Error(fmt::format("{} at line {} column {}", message, pos.line, pos.column)),
      reason_(std::move(message)),
      pos_(pos) {}

namespace {

// Objects up to this size find a repeated key by a search; larger ones
// through an index.
constexpr size_t kLinearKeySearch = 8;

// Of repeated keys the last value wins in the place of the first. Members are
// appended as they are read and put right once the object is complete: the
// order-keeping map would search its members for every key it is given.
void keep_last_of_repeated_keys(Json::object_t& members) {
  // Works in two passes: the first maps each member to the first one with the same key, the second
  // rebuilds the list. Keys a, b, a with values 1, 2, 3 give first = {0, 1, 0} and end as a: 3, b:
  // 2.
  const size_t n = members.size();
  auto at = [&](size_t i) -> Json::object_t::value_type& {
    return *(members.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // Where each member's key was first seen; empty while no key repeats.
  std::vector<size_t> first;
  auto note_repeat = [&](size_t i, size_t earlier) {
    if (first.empty()) {
      // Starts as the identity, so a member whose key was not seen before points to itself; the
      // rebuild recognises first occurrences by that.
      first.resize(n);
      for (size_t k = 0; k < n; ++k) first[k] = k;
    }
    first[i] = first[earlier];
  };
  if (n <= kLinearKeySearch) {
    // The inner search runs upward from 0, so the match it stops at is the earliest one. Eight
    // members cost at most 28 comparisons.
    for (size_t i = 1; i < n; ++i)
      for (size_t j = 0; j < i; ++j)
        if (at(j).first == at(i).first) {
          note_repeat(i, j);
          break;
        }
  } else {
    // Open addressing over one table of member indices: no allocation per key.
    size_t slots = 1;
    while (slots < 2 * n) slots <<= 1;
    // The value n marks a free slot, since real indices are below n. The slot count is a power of
    // two, so the mask acts as a modulo, and at least twice n, so a probe always meets a free
    // slot: 9 members get 32 slots.
    std::vector<size_t> table(slots, n);
    const std::hash<std::string_view> hash;
    for (size_t i = 0; i < n; ++i) {
      const std::string& key = at(i).first;
      for (size_t slot = hash(key) & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
        size_t held = table[slot];
        if (held == n) {
          table[slot] = i;
          break;
        }
        // Different keys can land on the same slot, so the key itself is compared before a repeat
        // is noted. A repeat is not entered in the table, which keeps the slot on the first
        // occurrence.
        if (at(held).first == key) {
          note_repeat(i, held);
          break;
        }
      }
    }
  }
  // Without a repeat the members stay untouched and the rebuild costs nothing.
  if (first.empty()) return;
  Json::object_t kept;
  kept.reserve(n);
  // Maps the old index of a first occurrence to its index in `kept`. For keys a, a, b, place[0] is
  // 0 and place[2] is 1.
  std::vector<size_t> place(n);
  for (size_t i = 0; i < n; ++i) {
    if (first[i] == i) {
      place[i] = kept.size();
      // A first occurrence comes before its repeats, so its place is already set when a later
      // value overwrites this one.
      kept.emplace_back(at(i).first, std::move(at(i).second));
    } else {
      (kept.begin() + static_cast<std::ptrdiff_t>(place[first[i]]))->second = std::move(at(i).second);
    }
  }
  members = std::move(kept);
}

// `kind` tells which of the three values counts; the others stay zero. Only Int, UInt and Float
// occur here.
struct Number {
  Node::Kind kind = Node::Kind::UInt;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
};

// What the parser builds: the positioned tree, or the document directly.
struct NodeTree {
  using Value = Node;
  // Called once the value is complete, so `end` is its last byte and not the white space after it.
  static void span(Node& n, Pos start, Pos end) {
    n.start = start;
    n.end = end;
  }
  static void boolean(Node& n, bool b) {
    n.kind = Node::Kind::Bool;
    n.boolean = b;
  }
  static void string(Node& n, std::string&& text) {
    n.kind = Node::Kind::String;
    n.string = std::move(text);
  }
  static void number(Node& n, const Number& x) {
    n.kind = x.kind;
    n.int_value = x.int_value;
    n.uint_value = x.uint_value;
    n.float_value = x.float_value;
  }
  static void begin_object(Node& n) { n.kind = Node::Kind::Object; }
  // Appends without looking for an equal key; repeats are kept here and settled in to_json.
  static void member(Node& n, std::string&& key, Pos key_end, Node&& value) {
    n.members.push_back(Node::Member{std::move(key), key_end, std::move(value)});
  }
  static void end_object(Node&) {}
  static void begin_array(Node& n) { n.kind = Node::Kind::Array; }
  static void item(Node& n, Node&& value) { n.items.push_back(std::move(value)); }
};

// Members wait in a list of their level, reused from object to object, so that
// each object's own list is made once at its final size. The lists outlive
// the parse, one set per thread: a stream of small documents (an agent's
// chunks) would otherwise make them again for every line.
class JsonTree {
 public:
  using Value = Json;
  // The lists keep their capacity from earlier parses, while open_ starts at zero for each tree,
  // so levels are counted afresh.
  JsonTree() : pending_(thread_levels()) {
    // A parse that failed leaves the members it had read.
    for (auto& level : pending_) level.clear();
  }
  // Also runs when a SyntaxError unwinds the parser, as the tree is a member of it.
  ~JsonTree() {
    // A long object's room, or a deep document's levels, are not kept for
    // the rest of the thread.
    if (pending_.size() > kKeptLevels) pending_.resize(kKeptLevels);
    // clear() would keep the capacity; swapping with an empty temporary gives the memory back.
    for (auto& level : pending_)
      if (level.capacity() > kKeptMembers) std::vector<std::pair<std::string, Json>>().swap(level);
  }
  // A copy would write to the same thread lists with its own count of open objects, and the two
  // would mix their members.
  JsonTree(const JsonTree&) = delete;
  JsonTree& operator=(const JsonTree&) = delete;
  static void span(Json&, Pos, Pos) {}
  static void boolean(Json& j, bool b) { j = b; }
  static void string(Json& j, std::string&& text) { j = std::move(text); }
  // Keeps signed and unsigned integers apart in the document: 5 is stored as unsigned, -5 as
  // signed.
  static void number(Json& j, const Number& x) {
    switch (x.kind) {
      case Node::Kind::Int:
        j = x.int_value;
        break;
      case Node::Kind::UInt:
        j = x.uint_value;
        break;
      default:
        j = x.float_value;
    }
  }
  // Levels count open objects, not arrays: in {"a":[{"b":1}]} the member a waits in list 0 and b
  // in list 1. Growing `pending_` may move the lists, so no reference to one may be held while a
  // nested value is read.
  void begin_object(Json&) {
    if (open_ == pending_.size()) pending_.emplace_back();
    ++open_;
  }
  // The value has been parsed by the time this runs, so any object inside it is closed again and
  // open_ - 1 is the level of the object that owns the key.
  void member(Json&, std::string&& key, Pos, Json&& value) {
    pending_[open_ - 1].emplace_back(std::move(key), std::move(value));
  }
  // Closes the innermost open object. The list is emptied but keeps its room for the next object
  // on this level, and repeats are settled only after all members have been moved over.
  void end_object(Json& j) {
    auto& waiting = pending_[--open_];
    j = Json::object();
    auto& members = j.get_ref<Json::object_t&>();
    members.reserve(waiting.size());
    for (auto& [key, value] : waiting) members.emplace_back(std::move(key), std::move(value));
    waiting.clear();
    keep_last_of_repeated_keys(members);
  }
  static void begin_array(Json& j) { j = Json::array(); }
  static void item(Json& j, Json&& value) { j.get_ref<Json::array_t&>().push_back(std::move(value)); }

 private:
  using Levels = std::vector<std::vector<std::pair<std::string, Json>>>;
  // Measured as capacity, not as members in use. Between parses a thread holds at most 16 lists
  // with room for up to 64 members each.
  static constexpr size_t kKeptMembers = 64;
  static constexpr size_t kKeptLevels = 16;
  // The parser takes no outside call while it runs, so one parse at a time
  // uses a thread's lists.
  static Levels& thread_levels() {
    thread_local Levels levels;
    return levels;
  }
  Levels& pending_;
  // Number of objects begun and not yet ended; the current list is at open_ - 1.
  size_t open_ = 0;
};

// Each parse method starts at the first byte of its piece and leaves i_ just past the last one.
// The text is only viewed, so it must outlive the parser, and an instance serves one document.
template <class Tree>
class Parser {
 public:
  using Value = typename Tree::Value;

  explicit Parser(std::string_view text) : text_(text) {}

  Value parse_document() {
    skip_ws();
    Value root = parse_value(0);
    skip_ws();
    if (i_ < text_.size()) fail_at_next("trailing characters");
    return root;
  }

 private:
  Tree tree_;
  std::string_view text_;
  // Index of the next unread byte. It has to move together with pos_, or errors and spans point to
  // the wrong place.
  size_t i_ = 0;
  // Position of the last consumed byte.
  Pos pos_{1, 0};

  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }

  // Must not be called at the end of the text. A line feed sets the column to 0, so the first byte
  // of the new line becomes column 1.
  void advance() {
    if (text_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }

  // Position the next byte would have once consumed.
  Pos next_pos() const { return {pos_.line, pos_.column + 1}; }

  // Reports the last consumed byte, which suits an unexpected end; fail_at_next reports the unread
  // byte that does not fit.
  [[noreturn]] void fail(const std::string& message) const { throw SyntaxError(message, pos_); }
  [[noreturn]] void fail_at_next(const std::string& message) const { throw SyntaxError(message, next_pos()); }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') advance();
      else break;
    }
  }

  // `depth` is the number of containers around this value.
  Value parse_value(int depth) {
    if (at_end()) fail("EOF while parsing a value");
    Value node;
    Pos start = next_pos();
    char c = peek();
    switch (c) {
      case '{':
        // Checked before descending, which bounds the recursion. At depth 126 a container is still
        // accepted as the 127th; at depth 127 it is refused.
        if (depth + 1 >= kMaxDepth) fail_at_next("recursion limit exceeded");
        parse_object(node, depth + 1);
        break;
      case '[':
        if (depth + 1 >= kMaxDepth) fail_at_next("recursion limit exceeded");
        parse_array(node, depth + 1);
        break;
      case '"':
        tree_.string(node, parse_string());
        break;
      case 't':
        expect_ident("true");
        tree_.boolean(node, true);
        break;
      case 'f':
        expect_ident("false");
        tree_.boolean(node, false);
        break;
      case 'n':
        // A new Value is already null in both trees, so nothing has to be stored.
        expect_ident("null");
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) tree_.number(node, parse_number());
        else fail_at_next("expected value");
    }
    tree_.span(node, start, pos_);
    return node;
  }

  // The switch has matched the first letter, so comparison starts at index 1. What follows the
  // word is left to the caller: `truex` fails there as trailing characters.
  void expect_ident(std::string_view word) {
    advance();
    for (size_t k = 1; k < word.size(); ++k) {
      if (at_end()) fail("EOF while parsing a value");
      if (peek() != word[k]) fail_at_next("expected ident");
      advance();
    }
  }

  void parse_object(Value& node, int depth) {
    tree_.begin_object(node);
    advance();  // {
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    // An empty object must be closed here, because inside the loop a closing brace in the place of
    // a key can only follow a comma and is an error.
    if (peek() == '}') {
      advance();
      tree_.end_object(node);
      return;
    }
    while (true) {
      if (at_end()) fail("EOF while parsing an object");
      if (peek() != '"') fail_at_next(peek() == '}' ? "trailing comma" : "key must be a string");
      std::string key = parse_string();
      // Taken before white space is skipped, while pos_ still stands on the closing quotation
      // mark.
      Pos key_end = pos_;
      skip_ws();
      if (at_end()) fail("EOF while parsing an object");
      if (peek() != ':') fail_at_next("expected `:`");
      advance();
      skip_ws();
      // std::move only casts here and the key is taken inside member(), so it is intact whichever
      // argument is evaluated first.
      tree_.member(node, std::move(key), key_end, parse_value(depth));
      skip_ws();
      if (at_end()) fail("EOF while parsing an object");
      char c = peek();
      if (c == ',') {
        advance();
        skip_ws();
        continue;
      }
      if (c == '}') {
        advance();
        tree_.end_object(node);
        return;
      }
      fail_at_next("expected `,` or `}`");
    }
  }

  // Items go straight into the node, so arrays need no closing call to the tree as objects do.
  void parse_array(Value& node, int depth) {
    tree_.begin_array(node);
    advance();  // [
    skip_ws();
    if (at_end()) fail("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      return;
    }
    while (true) {
      tree_.item(node, parse_value(depth));
      skip_ws();
      if (at_end()) fail("EOF while parsing a list");
      char c = peek();
      if (c == ',') {
        advance();
        skip_ws();
        if (at_end()) fail("EOF while parsing a list");
        if (peek() == ']') fail_at_next("trailing comma");
        continue;
      }
      if (c == ']') {
        advance();
        return;
      }
      fail_at_next("expected `,` or `]`");
    }
  }

  // Reads exactly four hex digits, so the result is at most 0xFFFF; 00e9 gives 233. A digit is
  // checked before it is consumed, so the error points at the bad one.
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail("EOF while parsing a string");
      char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else fail_at_next("invalid escape");
      advance();
      v = v * 16 + d;
    }
    return v;
  }

  // Validates one UTF-8 sequence starting at the current byte and copies it.
  void copy_utf8(std::string& out) {
    // A length of 0 means the bytes are not valid. Each byte of a sequence advances the column, as
    // columns count bytes and not characters.
    const size_t n = utf8::sequence_length(text_, i_);
    if (n == 0) fail_at_next("invalid unicode code point");
    for (size_t k = 0; k < n; ++k) {
      out.push_back(peek());
      advance();
    }
  }

  std::string parse_string() {
    advance();  // opening quote
    std::string out;
    while (true) {
      if (at_end()) fail("EOF while parsing a string");
      // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and be
      // taken for control characters.
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        advance();
        if (at_end()) fail("EOF while parsing a string");
        char e = peek();
        // Consumed before the switch, so `invalid escape` is reported at the letter after the
        // backslash.
        advance();
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            uint32_t cp = hex4();
            // A low surrogate is only valid as the second half of a pair, so one that comes first
            // is refused.
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end()) fail("EOF while parsing a string");
              if (peek() != '\\') fail("unexpected end of hex escape");
              advance();
              if (at_end()) fail("EOF while parsing a string");
              if (peek() != 'u') fail("unexpected end of hex escape");
              advance();
              uint32_t low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
              // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            utf8::append(out, cp);
            break;
          }
          default:
            fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        // A run of plain characters at once: none of them is a line feed.
        size_t end = i_ + 1;
        while (end < text_.size() && plain_string_byte(static_cast<unsigned char>(text_[end]))) ++end;
        out.append(text_.substr(i_, end - i_));
        pos_.column += static_cast<uint32_t>(end - i_);
        i_ = end;
      } else {
        copy_utf8(out);
      }
    }
  }

  // Has to leave out every byte that parse_string treats specially; otherwise a run would swallow
  // a closing quotation mark, an escape or a control character.
  static bool plain_string_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // Checks the JSON grammar by hand first and converts the matched span afterwards, since
  // std::from_chars alone would accept forms such as 01.
  Number parse_number() {
    Number number;
    size_t begin = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) fail("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      // A leading zero must stand alone: 012 is refused at its second digit, while 0, 0.5 and 0e1
      // go on.
      if (!at_end() && peek() >= '0' && peek() <= '9') fail_at_next("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      fail_at_next("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end()) fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail_at_next("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end()) fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail_at_next("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view digits = text_.substr(begin, i_ - begin);
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    if (!is_float) {
      if (negative) {
        int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc()) {
          number.kind = Node::Kind::Int;
          number.int_value = v;
          return number;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(first, last, v);
        // Fails only when the value does not fit, as the span holds nothing but digits.
        // 18446744073709551615 is still UInt; one more falls through to the floating-point
        // conversion.
        if (r.ec == std::errc()) {
          number.kind = Node::Kind::UInt;
          number.uint_value = v;
          return number;
        }
      }
    }
    // Integers beyond 64 bits are read as floating point, as most readers do.
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // A number too large for a double, such as 1e400, is an error rather than infinity.
    if (r.ec != std::errc() || !std::isfinite(d)) fail("number out of range");
    number.kind = Node::Kind::Float;
    number.float_value = d;
    return number;
  }
};

}  // namespace

Node parse(std::string_view text) { return Parser<NodeTree>(text).parse_document(); }

// With `enclosing` at 126, one array passes but an array inside it does not. Scalars add no level
// and pass at any depth.
bool within_depth(const Json& value, int enclosing) {
  if (!value.is_array() && !value.is_object()) return true;
  // The same count as the parser's: the container at level kMaxDepth is refused.
  if (enclosing + 1 >= kMaxDepth) return false;
  for (const Json& item : value)
    if (!within_depth(item, enclosing + 1)) return false;
  return true;
}

Node from_json(const Json& value) {
  Node node;
  switch (value.type()) {
    // Both keep the default kind, Null.
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
    case Json::value_t::boolean:
      node.kind = Node::Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case Json::value_t::number_integer: {
      auto v = value.get<int64_t>();
      // Json may hold a non-negative number as signed; sorting by sign gives the same kind the
      // parser would, so a signed 5 becomes UInt.
      if (v < 0) {
        node.kind = Node::Kind::Int;
        node.int_value = v;
      } else {
        node.kind = Node::Kind::UInt;
        node.uint_value = static_cast<uint64_t>(v);
      }
      break;
    }
    case Json::value_t::number_unsigned:
      node.kind = Node::Kind::UInt;
      node.uint_value = value.get<uint64_t>();
      break;
    case Json::value_t::number_float:
      node.kind = Node::Kind::Float;
      node.float_value = value.get<double>();
      break;
    case Json::value_t::string:
      node.kind = Node::Kind::String;
      node.string = value.get_ref<const std::string&>();
      break;
    case Json::value_t::array:
      node.kind = Node::Kind::Array;
      node.items.reserve(value.size());
      for (const auto& item : value) node.items.push_back(from_json(item));
      break;
    case Json::value_t::object:
      node.kind = Node::Kind::Object;
      node.members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it)
        node.members.push_back(Node::Member{it.key(), {}, from_json(it.value())});
      break;
    // JSON text has no binary type, so the bytes become an array of unsigned numbers from 0 to
    // 255.
    case Json::value_t::binary:
      node.kind = Node::Kind::Array;
      for (auto byte : value.get_binary()) {
        Node b;
        b.kind = Node::Kind::UInt;
        b.uint_value = byte;
        node.items.push_back(std::move(b));
      }
      break;
  }
  return node;
}

// Copies out of the node, which stays unchanged; positions are dropped.
Json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Bool:
      return node.boolean;
    case Node::Kind::Int:
      return node.int_value;
    case Node::Kind::UInt:
      return node.uint_value;
    case Node::Kind::Float:
      return node.float_value;
    case Node::Kind::String:
      return node.string;
    case Node::Kind::Array: {
      Json out = Json::array();
      for (const auto& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case Node::Kind::Object: {
      Json out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      members.reserve(node.members.size());
      // Appends even repeated keys, which avoids a search per member; the call below then settles
      // them for the whole object.
      for (const auto& m : node.members) members.emplace_back(m.key, to_json(m.value));
      keep_last_of_repeated_keys(members);
      return out;
    }
  }
  // Every named kind returns above, so this is reached only by a value outside the enum.
  return nullptr;
}

// Positions are still counted for error messages, but no Node tree is built on the way.
Json parse_json(std::string_view text) { return Parser<JsonTree>(text).parse_document(); }

}  // namespace common::json_text
