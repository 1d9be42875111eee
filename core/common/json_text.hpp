#pragma once

#include "common/error.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::json_text {

// Position of one byte of the text: line from 1, column counting bytes from 1.
// Zero means "not from text".
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
};

// A parsed JSON value that keeps what ordered_json loses: repeated keys and
// where each value stands in the text. Record readers need both.
struct Node {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;    // Int: negative integers
  uint64_t uint_value = 0;  // UInt: non-negative integers
  double float_value = 0;   // Float: numbers with a fraction or exponent
  std::string string;
  std::vector<Node> items;
  std::vector<Member> members;  // document order, repeated keys kept
  Pos start;                    // first byte of the value
  Pos end;                      // last byte of the value

  bool is_container() const { return kind == Kind::Array || kind == Kind::Object; }
};

struct Node::Member {
  std::string key;
  Pos key_end;  // the closing quotation mark of the key
  Node value;
};

// A syntax error of JSON text, shown as "<message> at line L column C".
class SyntaxError : public Error {
 public:
  SyntaxError(std::string message, Pos pos);
  const std::string& reason() const { return reason_; }
  Pos pos() const { return pos_; }

 private:
  std::string reason_;
  Pos pos_;
};

// The 128th nested array or object is refused ("recursion limit exceeded").
inline constexpr int kMaxDepth = 128;

// Parses one JSON value followed only by white space.
Node parse(std::string_view text);

// Whether `value`, placed inside `enclosing` arrays or objects, nests no deeper
// than parse() accepts. Nesting is the only limit of the reader that a written
// document can break (the writer replaces bytes that are not UTF-8). Looks no
// deeper than the limit, so any value is safe to check.
bool within_depth(const Json& value, int enclosing = 0);

// Builds a Node (without positions) from a parsed value.
Node from_json(const Json& value);

// The value as an order-keeping document; of repeated keys the last value wins
// in the place of the first. Linear in the members of each object.
Json to_json(const Node& node);

// What to_json(parse(text)) gives, read straight into the document by the
// same reader: strict JSON text reading with positioned errors, in time
// linear in the text.
Json parse_json(std::string_view text);

}  // namespace common::json_text
