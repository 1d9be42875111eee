#pragma once

#include "common/json.hpp"

#include <string>
#include <vector>

// RFC 6902 JSON Patch on order-keeping documents. nlohmann's own patch() is not
// used: it erases object members (breaking the member-order rule), creates
// containers under null parents and compares objects order-sensitively in "test".
namespace common::json_patch {

enum class OpKind { add, remove, replace, move, copy, test };

// A JSON Pointer (RFC 6901) as written and split into unescaped tokens.
// The empty pointer "" is the whole document and has no tokens.
struct Pointer {
  std::string text;
  std::vector<std::string> tokens;
};

struct Operation {
  OpKind kind;
  Pointer path;
  Pointer from;  // move and copy only
  Json value;    // add, replace and test only
};

using Patch = std::vector<Operation>;

// Validates a whole patch document (a JSON array of operation objects) before
// any of it is used. Members an operation does not use are ignored. Throws
// common::Error naming the operation index and the fault
// ("patch operation 2: missing `value`").
Patch parse(const Json& patch);

// Applies the operations in order to a copy of `document` and returns it.
// Throws common::Error naming the failing operation and why
// ("patch operation 1: path /a/b does not exist"); `document` is never changed.
// Object members leave through common::json::swap_remove; a member that is
// added goes last, one that is replaced keeps its place.
Json apply(const Json& document, const Patch& patch);

// The same, storing the result in `document` only when every operation
// succeeded; on an error `document` is left exactly as it was.
void apply_in_place(Json& document, const Patch& patch);

// JSON equality as "test" uses it: objects compare without regard to member
// order, arrays element by element in order, numbers by value (1 equals 1.0).
bool json_equal_unordered(const Json& a, const Json& b);

}  // namespace common::json_patch
