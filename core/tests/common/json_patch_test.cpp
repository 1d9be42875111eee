/*
 * Runs small JSON documents through patch parsing and application and compares the compact result
 * or the whole error text. Tables of documents and patches go through run_cases; other tests call
 * the parser, the copying apply and the equality function directly. Parsing refuses malformed
 * operations without needing a document, while applying refuses operations that do not fit the
 * document at hand. Messages about a single operation name it by its index, counted from zero.
 * Results are compared as text, so member order is part of what is checked.
 */
#include "common/json_patch.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using common::Json;
namespace jp = common::json_patch;

// One document, one patch and one outcome. `expected` decides which outcome is meant, and `error`
// is read only when it is null, so a row sets one of the two. The JSON is kept as text so that
// member order can be seen in the row.
struct Case {
  const char* name;
  const char* doc;
  const char* patch;
  const char* expected;  // compact result text, or nullptr when an error is expected
  const char* error;     // the whole error text when `expected` is nullptr
};

// Runs each case through apply_in_place, so a failing case also shows that the
// document was left untouched.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the row's name to failures reported in this round; the line numbers alone would be the
    // same for all rows.
    SCOPED_TRACE(c.name);
    Json doc = Json::parse(c.doc);
    // Taken before the patch runs, because apply_in_place edits `doc` itself and the catch block
    // needs the earlier state.
    const std::string before = common::json::compact(doc);
    try {
      // Parsing is inside the try as well, so a refused patch and a failing operation are handled
      // alike.
      jp::apply_in_place(doc, jp::parse(Json::parse(c.patch)));
      if (c.expected) {
        // Text is compared rather than values: {"a":1,"b":2} and {"b":2,"a":1} hold the same
        // members but must not pass for each other here.
        EXPECT_EQ(common::json::compact(doc), c.expected);
      } else {
        // Records the failure and goes on, so one wrong row does not hide the rows after it.
        ADD_FAILURE() << "expected the error: " << c.error;
      }
    } catch (const common::Error& e) {
      if (c.expected) {
        ADD_FAILURE() << "unexpected error: " << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // Runs for expected and unexpected errors alike. As text, it also notices members that were
      // put back in another order.
      EXPECT_EQ(common::json::compact(doc), before);
    }
  }
}

// RFC 6902 Appendix A. Results are written in our member order: added members
// go last, and a removed member's place is taken by its object's last member.
TEST(JsonPatch, RfcAppendixExamples) {
  // Two rows depend on the order of steps. In A.7 the element is removed first, leaving
  // ["all","cows","eat"], so index 3 equals the size and the element is appended. In A.14 "/~01"
  // is decoded from left to right: "~0" gives "~" and the "1" follows, so the member is "~1" with
  // value 10. Decoding "~0" over the whole text first and "~1" afterwards would give "/" and reach
  // the value 9.
  run_cases({
      {"A.1 adding an object member", R"({"foo":"bar"})", R"([{"op":"add","path":"/baz","value":"qux"}])",
       R"({"foo":"bar","baz":"qux"})", nullptr},
      {"A.2 adding an array element", R"({"foo":["bar","baz"]})", R"([{"op":"add","path":"/foo/1","value":"qux"}])",
       R"({"foo":["bar","qux","baz"]})", nullptr},
      {"A.3 removing an object member", R"({"baz":"qux","foo":"bar"})", R"([{"op":"remove","path":"/baz"}])",
       R"({"foo":"bar"})", nullptr},
      {"A.4 removing an array element", R"({"foo":["bar","qux","baz"]})", R"([{"op":"remove","path":"/foo/1"}])",
       R"({"foo":["bar","baz"]})", nullptr},
      {"A.5 replacing a value", R"({"baz":"qux","foo":"bar"})", R"([{"op":"replace","path":"/baz","value":"boo"}])",
       R"({"baz":"boo","foo":"bar"})", nullptr},
      {"A.6 moving a value", R"({"foo":{"bar":"baz","waldo":"fred"},"qux":{"corge":"grault"}})",
       R"([{"op":"move","from":"/foo/waldo","path":"/qux/thud"}])",
       R"({"foo":{"bar":"baz"},"qux":{"corge":"grault","thud":"fred"}})", nullptr},
      {"A.7 moving an array element", R"({"foo":["all","grass","cows","eat"]})",
       R"([{"op":"move","from":"/foo/1","path":"/foo/3"}])", R"({"foo":["all","cows","eat","grass"]})", nullptr},
      {"A.8 testing a value: success", R"({"baz":"qux","foo":["a",2,"c"]})",
       R"([{"op":"test","path":"/baz","value":"qux"},{"op":"test","path":"/foo/1","value":2}])",
       R"({"baz":"qux","foo":["a",2,"c"]})", nullptr},
      {"A.9 testing a value: error", R"({"baz":"qux"})", R"([{"op":"test","path":"/baz","value":"bar"}])", nullptr,
       "patch operation 0: test failed at /baz"},
      {"A.10 adding a nested member object", R"({"foo":"bar"})",
       R"([{"op":"add","path":"/child","value":{"grandchild":{}}}])", R"({"foo":"bar","child":{"grandchild":{}}})",
       nullptr},
      {"A.11 ignoring unrecognized elements", R"({"foo":"bar"})",
       R"([{"op":"add","path":"/baz","value":"qux","xyz":123}])", R"({"foo":"bar","baz":"qux"})", nullptr},
      {"A.12 adding to a nonexistent target", R"({"foo":"bar"})", R"([{"op":"add","path":"/baz/bat","value":"qux"}])",
       nullptr, "patch operation 0: path /baz/bat: parent /baz does not exist"},
      // The duplicate "op" of A.13 is for the JSON text reader to refuse; once
      // parsed into a value the last "op" stands, and that remove fails here.
      {"A.13 invalid patch document", R"({"foo":"bar"})", R"([{"op":"add","path":"/baz","value":"qux","op":"remove"}])",
       nullptr, "patch operation 0: path /baz does not exist"},
      {"A.14 ~ escape ordering", R"({"/":9,"~1":10})", R"([{"op":"test","path":"/~01","value":10}])",
       R"({"/":9,"~1":10})", nullptr},
      {"A.15 comparing strings and numbers", R"({"/":9,"~1":10})", R"([{"op":"test","path":"/~01","value":"10"}])",
       nullptr, "patch operation 0: test failed at /~01"},
      {"A.16 adding an array value", R"({"foo":["bar"]})", R"([{"op":"add","path":"/foo/-","value":["abc","def"]}])",
       R"({"foo":["bar",["abc","def"]]})", nullptr},
  });
}

// Callers that write the result back to a file see this order, so a change to it is a change in
// output even though the values stay equal.
TEST(JsonPatch, MemberOrderFollowsTheSwapRemovalRule) {
  // Removing "b" from a, b, c, d puts "d" in its place: a, d, c. A move is a removal followed by
  // an add. Moving "a" to "d" in a, b, c first gives c, b and then c, b, d. Moving "a" onto "c"
  // also gives c, b first, after which "c" takes the new value where it stands. Arrays do not
  // follow this rule: their later elements shift down by one and keep their order.
  run_cases({
      {"remove puts the last member in the gap", R"({"a":1,"b":2,"c":3,"d":4})", R"([{"op":"remove","path":"/b"}])",
       R"({"a":1,"d":4,"c":3})", nullptr},
      {"remove the last member", R"({"a":1,"b":2,"c":3})", R"([{"op":"remove","path":"/c"}])", R"({"a":1,"b":2})",
       nullptr},
      {"nested remove", R"({"x":{"a":1,"b":2,"c":3},"y":0})", R"([{"op":"remove","path":"/x/a"}])",
       R"({"x":{"c":3,"b":2},"y":0})", nullptr},
      {"add over an existing member keeps its place", R"({"a":1,"b":2,"c":3})",
       R"([{"op":"add","path":"/a","value":9}])", R"({"a":9,"b":2,"c":3})", nullptr},
      {"replace keeps its place", R"({"a":1,"b":2,"c":3})", R"([{"op":"replace","path":"/b","value":[]}])",
       R"({"a":1,"b":[],"c":3})", nullptr},
      {"move within an object: swap-removed, then appended", R"({"a":1,"b":2,"c":3})",
       R"([{"op":"move","from":"/a","path":"/d"}])", R"({"c":3,"b":2,"d":1})", nullptr},
      {"move onto an existing member replaces it in place", R"({"a":1,"b":2,"c":3})",
       R"([{"op":"move","from":"/a","path":"/c"}])", R"({"c":1,"b":2})", nullptr},
      {"array elements shift", R"([1,2,3,4])", R"([{"op":"remove","path":"/1"}])", R"([1,3,4])", nullptr},
      {"copy appends and leaves the source in place", R"({"a":{"k":[1]},"b":2})",
       R"([{"op":"copy","from":"/a","path":"/c"}])", R"({"a":{"k":[1]},"b":2,"c":{"k":[1]}})", nullptr},
  });
}

// Covers the root, missing targets and sources, and paths that overlap. The empty pointer means
// the whole document, which can be added over or replaced but not removed.
TEST(JsonPatch, OperationSemantics) {
  // A move into its own child is refused because removing the source would take the destination
  // with it; a copy there is fine, as the value is taken first, so {"b":1} gains a "c" holding
  // {"b":1}. The root counts as a parent of every other path. The prefix check goes by tokens and
  // not characters: "/a" is no parent of "/ab". A move onto itself must change nothing, whereas a
  // removal and an add would turn a, b, c into c, b, a, and a missing source is still an error.
  run_cases({
      {"add at the root replaces the document", R"({"a":1})", R"([{"op":"add","path":"","value":[1]}])", "[1]",
       nullptr},
      {"replace at the root", R"({"a":1})", R"([{"op":"replace","path":"","value":{"b":2}}])", R"({"b":2})", nullptr},
      {"remove of the root is refused", R"({"a":1})", R"([{"op":"remove","path":""}])", nullptr,
       "patch operation 0: cannot remove the document root"},
      {"replace needs the target", R"({"a":1})", R"([{"op":"replace","path":"/b","value":1}])", nullptr,
       "patch operation 0: path /b does not exist"},
      {"remove needs the target", R"({"a":{"b":1}})", R"([{"op":"remove","path":"/a/c"}])", nullptr,
       "patch operation 0: path /a/c does not exist"},
      {"remove through a scalar", R"({"a":1})", R"([{"op":"remove","path":"/a/b"}])", nullptr,
       "patch operation 0: path /a/b does not exist"},
      {"move needs its source", R"({"a":1})", R"([{"op":"move","from":"/x","path":"/y"}])", nullptr,
       "patch operation 0: from /x does not exist"},
      {"move into its own child", R"({"a":{"b":1}})", R"([{"op":"move","from":"/a","path":"/a/b/c"}])", nullptr,
       "patch operation 0: cannot move /a into its own child /a/b/c"},
      {"move of the root into anything is a move into its own child", R"({"a":1})",
       R"([{"op":"move","from":"","path":"/b"}])", nullptr,
       "patch operation 0: cannot move \"\" into its own child /b"},
      {"move onto a sibling whose name starts the same is fine", R"({"a":1,"ab":2})",
       R"([{"op":"move","from":"/a","path":"/ab"}])", R"({"ab":1})", nullptr},
      {"move to the same place changes nothing", R"({"a":1,"b":2,"c":3})", R"([{"op":"move","from":"/a","path":"/a"}])",
       R"({"a":1,"b":2,"c":3})", nullptr},
      {"move to the same place still needs the source", R"({"a":1})", R"([{"op":"move","from":"/x","path":"/x"}])",
       nullptr, "patch operation 0: from /x does not exist"},
      {"copy into its own child copies the value first", R"({"a":{"b":1}})",
       R"([{"op":"copy","from":"/a","path":"/a/c"}])", R"({"a":{"b":1,"c":{"b":1}}})", nullptr},
      {"copy is deep: a later change to the copy leaves the source", R"({"a":{"b":[1]}})",
       R"([{"op":"copy","from":"/a","path":"/c"},{"op":"add","path":"/c/b/-","value":2}])",
       R"({"a":{"b":[1]},"c":{"b":[1,2]}})", nullptr},
      {"test needs the target", R"({"a":1})", R"([{"op":"test","path":"/b","value":null}])", nullptr,
       "patch operation 0: path /b does not exist"},
      {"an empty patch changes nothing", R"({"a":1})", "[]", R"({"a":1})", nullptr},
  });
}

// An add needs a direct parent that is already an object or array. Null is not turned into a
// container, and missing levels are not created.
TEST(JsonPatch, AddIsRefusedUnderNullOrScalarParents) {
  // The message names the parent, since that is what has to be put right. With {} and "/a/b/c" it
  // names "/a/b", the direct parent, although "/a" is missing too. Tokens that look like array
  // positions, "0" and "-", do not change the outcome for a number or a string.
  run_cases({
      {"null parent", R"({"a":null})", R"([{"op":"add","path":"/a/b","value":1}])", nullptr,
       "patch operation 0: path /a/b: parent /a is null, not an object or array"},
      {"null root", "null", R"([{"op":"add","path":"/a","value":1}])", nullptr,
       "patch operation 0: path /a: parent \"\" is null, not an object or array"},
      {"number parent", R"({"a":1})", R"([{"op":"add","path":"/a/0","value":1}])", nullptr,
       "patch operation 0: path /a/0: parent /a is a number, not an object or array"},
      {"string parent", R"({"a":"text"})", R"([{"op":"add","path":"/a/-","value":1}])", nullptr,
       "patch operation 0: path /a/-: parent /a is a string, not an object or array"},
      {"missing grandparent", R"({})", R"([{"op":"add","path":"/a/b/c","value":1}])", nullptr,
       "patch operation 0: path /a/b/c: parent /a/b does not exist"},
  });
}

// A token is read as an index only once the value it applies to is known to be an array; "01" is
// refused there but is an ordinary member name in an object.
TEST(JsonPatch, ArrayIndexes) {
  // An add may name a position from 0 up to the size, or "-" for the end, so with two elements
  // "/a/2" appends and "/a/3" is past the end. The other operations need an element that exists,
  // so "-" and the size itself do not exist for a remove. An index too large for an integer type
  // is reported with its own digits and must not wrap to a small one. For a move the limit applies
  // after the removal: [0,1,2] has shrunk to size 2 when "/3" is looked at, so it is refused
  // although 3 was the size before.
  run_cases({
      {"add at 0 of an empty array", R"({"a":[]})", R"([{"op":"add","path":"/a/0","value":1}])", R"({"a":[1]})",
       nullptr},
      {"add at size appends", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/2","value":3}])", R"({"a":[1,2,3]})",
       nullptr},
      {"add at - appends", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/-","value":3}])", R"({"a":[1,2,3]})", nullptr},
      {"add past the end", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/3","value":3}])", nullptr,
       "patch operation 0: path /a/3: index 3 is past the end of the array (size 2)"},
      {"add at an index too big for any array", R"({"a":[]})",
       R"([{"op":"add","path":"/a/99999999999999999999999","value":3}])", nullptr,
       "patch operation 0: path /a/99999999999999999999999: index 99999999999999999999999 is past the end of the "
       "array (size 0)"},
      {"leading zero", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/01","value":3}])", nullptr,
       "patch operation 0: path /a/01: \"01\" is not a valid array index"},
      {"negative", R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/-1"}])", nullptr,
       "patch operation 0: path /a/-1: \"-1\" is not a valid array index"},
      {"plus sign", R"({"a":[1,2]})", R"([{"op":"replace","path":"/a/+1","value":0}])", nullptr,
       "patch operation 0: path /a/+1: \"+1\" is not a valid array index"},
      {"empty token", R"({"a":[1,2]})", R"([{"op":"test","path":"/a/","value":1}])", nullptr,
       "patch operation 0: path /a/: \"\" is not a valid array index"},
      {"invalid index in the middle of a path", R"({"a":[{"b":1}]})", R"([{"op":"remove","path":"/a/00/b"}])", nullptr,
       "patch operation 0: path /a/00/b: \"00\" is not a valid array index"},
      {"invalid index in from", R"({"a":[1]})", R"([{"op":"copy","from":"/a/x","path":"/b"}])", nullptr,
       "patch operation 0: from /a/x: \"x\" is not a valid array index"},
      {"the same token is an object key", R"({"a":{"01":1}})", R"([{"op":"remove","path":"/a/01"}])", R"({"a":{}})",
       nullptr},
      {"remove at - does not exist", R"({"a":[1]})", R"([{"op":"remove","path":"/a/-"}])", nullptr,
       "patch operation 0: path /a/- does not exist"},
      {"remove at size does not exist", R"({"a":[1]})", R"([{"op":"remove","path":"/a/1"}])", nullptr,
       "patch operation 0: path /a/1 does not exist"},
      {"replace the last element", R"({"a":[1,2]})", R"([{"op":"replace","path":"/a/1","value":5}])", R"({"a":[1,5]})",
       nullptr},
      {"move forward in an array", R"([0,1,2,3])", R"([{"op":"move","from":"/0","path":"/-"}])", R"([1,2,3,0])",
       nullptr},
      {"move an element to an index only valid before removal", R"([0,1,2])",
       R"([{"op":"move","from":"/0","path":"/3"}])", nullptr,
       "patch operation 0: path /3: index 3 is past the end of the array (size 2)"},
  });
}

// Looks at the decoded tokens first, then at whether such pointers reach the right members and how
// they are printed.
TEST(JsonPatch, PointerEscapes) {
  // The empty text has no tokens and means the root, while "/" has one empty token and means the
  // member named "". In "/~10" the "~1" becomes a slash and the "0" stays, giving "/0".
  const std::pair<const char*, std::vector<std::string>> valid[] = {
      {"", {}},           {"/", {""}},      {"//", {"", ""}}, {"/a~1b", {"a/b"}},
      {"/m~0n", {"m~n"}}, {"/~01", {"~1"}}, {"/~10", {"/0"}}, {"/a/b c/ü", {"a", "b c", "ü"}},
  };
  for (const auto& [text, tokens] : valid) {
    // The braces nest as array, object, member: one operation with two members. A remove is used
    // because it needs nothing besides its path.
    Json patch = Json::array({{{"op", "remove"}, {"path", text}}});
    // at(0) reports an empty result as an exception, where plain indexing would read past the end.
    EXPECT_EQ(jp::parse(patch).at(0).path.tokens, tokens) << text;
  }

  // In messages a plain pointer stands bare, as in "path /b", but one with a blank is put in
  // quotes so that its end can be seen; the empty pointer is quoted for the same reason.
  run_cases({
      {"escaped names reach their members", R"({"a/b":1,"m~n":2,"":3})",
       R"([{"op":"replace","path":"/a~1b","value":10},{"op":"replace","path":"/m~0n","value":20},
           {"op":"replace","path":"/","value":30}])",
       R"({"a/b":10,"m~n":20,"":30})", nullptr},
      {"a pointer that needs quoting in a message", R"({})", R"([{"op":"remove","path":"/a b"}])", nullptr,
       "patch operation 0: path \"/a b\" does not exist"},
  });
}

// None of these patches meets a document, so the errors depend on the patch text alone.
TEST(JsonPatch, ParseRefusesAMalformedPatchWithTheOperationIndex) {
  // Checks run from the outside in: the list, then the operation, its `op`, its `path`, and what
  // that `op` needs besides. Operation names are case-sensitive, so "Add" is unknown. A `value` is
  // required for add, replace and test, a `from` for move and copy. In the last row two valid
  // operations come before the bad one, which therefore has index 2.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"op":"add"})", "a JSON patch must be an array of operations, not an object"},
      {R"(null)", "a JSON patch must be an array of operations, not null"},
      {R"(["add"])", "patch operation 0: must be an object, not a string"},
      {R"([{"path":"/a"}])", "patch operation 0: missing `op`"},
      {R"([{"op":1,"path":"/a"}])", "patch operation 0: `op` must be a string, not a number"},
      {R"([{"op":"Add","path":"/a","value":1}])",
       "patch operation 0: unknown `op` \"Add\", expected one of `add`, `remove`, `replace`, `move`, `copy`, `test`"},
      {R"([{"op":"remove"}])", "patch operation 0: missing `path`"},
      {R"([{"op":"remove","path":null}])", "patch operation 0: `path` must be a string, not null"},
      {R"([{"op":"remove","path":"a"}])",
       "patch operation 0: invalid `path` \"a\": a JSON pointer must be empty or start with \"/\""},
      {R"([{"op":"remove","path":"/a~2"}])",
       "patch operation 0: invalid `path` \"/a~2\": \"~\" must be followed by \"0\" or \"1\""},
      {R"([{"op":"remove","path":"/a~"}])",
       "patch operation 0: invalid `path` \"/a~\": \"~\" must be followed by \"0\" or \"1\""},
      {R"([{"op":"add","path":"/a"}])", "patch operation 0: missing `value`"},
      {R"([{"op":"replace","path":"/a"}])", "patch operation 0: missing `value`"},
      {R"([{"op":"test","path":"/a"}])", "patch operation 0: missing `value`"},
      {R"([{"op":"move","path":"/a"}])", "patch operation 0: missing `from`"},
      {R"([{"op":"copy","path":"/a","from":["/b"]}])", "patch operation 0: `from` must be a string, not an array"},
      {R"([{"op":"copy","path":"/a","from":"b"}])",
       "patch operation 0: invalid `from` \"b\": a JSON pointer must be empty or start with \"/\""},
      {R"([{"op":"remove","path":"/a"},{"op":"test","path":"/b","value":1},{"op":"add","path":"/c"}])",
       "patch operation 2: missing `value`"},
  };
  for (const auto& [patch, error] : cases) {
    try {
      jp::parse(Json::parse(patch));
      // Reached only when parse returned, which is wrong for each row of this table.
      ADD_FAILURE() << "accepted " << patch;
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), error) << patch;
    }
  }

  // null is a value like any other.
  EXPECT_TRUE(jp::parse(Json::parse(R"([{"op":"add","path":"/a","value":null}])")).at(0).value.is_null());
}

// Three operations succeed before the fourth fails, so the document can only come out unchanged if
// their effects are undone or were never made on it.
TEST(JsonPatch, AFailingOperationLeavesTheDocumentUntouched) {
  Json doc = Json::parse(R"({"a":1,"b":{"c":[1,2]},"d":3})");
  // A separate copy, which also serves as the reference for the input of apply further down.
  const Json original = doc;
  // Step by step: removing "a" puts "d" in front, "c" grows to [1,2,3], "d" becomes 4, and the
  // test then compares 1, the first element of "c", with 2 and fails.
  auto patch = jp::parse(Json::parse(R"([
    {"op":"remove","path":"/a"},
    {"op":"add","path":"/b/c/-","value":3},
    {"op":"replace","path":"/d","value":4},
    {"op":"test","path":"/b/c/0","value":2}
  ])"));
  try {
    jp::apply_in_place(doc, patch);
    ADD_FAILURE() << "the failing test was accepted";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "patch operation 3: test failed at /b/c/0");
  }
  // Comparing text makes the order count: "a" has to be first again, so adding it back at the end
  // would not be enough.
  EXPECT_EQ(common::json::compact(doc), common::json::compact(original));

  // apply never touches its input; it hands back the new document.
  patch.pop_back();
  Json result = jp::apply(doc, patch);
  // Without the failing test the same three changes stand. "d" comes before "b" because it took
  // the place of the removed "a".
  EXPECT_EQ(common::json::compact(result), R"({"d":4,"b":{"c":[1,2,3]}})");
  EXPECT_EQ(common::json::compact(doc), common::json::compact(original));
}

// Member order matters in the written result but not in a test operation, which compares values.
TEST(JsonPatch, TestComparesObjectsWithoutRegardToMemberOrder) {
  // Order is ignored at each depth of objects, including objects inside arrays, but the order of
  // array elements counts. Numbers compare by value, so 1 equals 1.0 and 0 equals -0.0. An extra
  // member on one side is enough to fail, so a test is no subset match.
  run_cases({
      {"reordered nested objects", R"({"a":{"x":1,"y":{"p":true,"q":null}},"z":[{"m":1,"n":2}]})",
       R"([{"op":"test","path":"","value":{"z":[{"n":2,"m":1}],"a":{"y":{"q":null,"p":true},"x":1}}}])",
       R"({"a":{"x":1,"y":{"p":true,"q":null}},"z":[{"m":1,"n":2}]})", nullptr},
      {"integer and float are equal", R"({"a":[1,-2,0]})", R"([{"op":"test","path":"/a","value":[1.0,-2.0,-0.0]}])",
       R"({"a":[1,-2,0]})", nullptr},
      {"array order matters", R"({"a":[1,2]})", R"([{"op":"test","path":"/a","value":[2,1]}])", nullptr,
       "patch operation 0: test failed at /a"},
      {"extra member", R"({"a":{"x":1}})", R"([{"op":"test","path":"/a","value":{"x":1,"y":2}}])", nullptr,
       "patch operation 0: test failed at /a"},
      {"test of the root names it quoted", R"({"a":1})", R"([{"op":"test","path":"","value":{}}])", nullptr,
       "patch operation 0: test failed at \"\""},
  });
}

// Calls the comparison directly, for number limits and depths that would be awkward to reach
// through a patch.
TEST(JsonEqualUnordered, Cases) {
  // The large numbers sit where a conversion would give a wrong answer. 9007199254740993 is 2^53 +
  // 1 and would round to 9007199254740992 as a double, so the two would look equal. -1 turned into
  // an unsigned 64-bit number is 18446744073709551615. -2^63 does have an exact double, so it
  // equals its float spelling.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":{"b":[{"c":1,"d":2}]}})", R"({"a":{"b":[{"d":2,"c":1}]}})", true},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1,"b":2})", R"({"a":1})", false},
      {R"({})", R"([])", false},
      {R"([1,2])", R"([2,1])", false},
      {R"([1,2])", R"([1,2,3])", false},
      {"1", "1.0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"-9223372036854775808", "-9223372036854775808.0", true},
      {"1", "1.5", false},
      {"-1", "18446744073709551615", false},
      {"9007199254740993", "9007199254740992.0", false},  // no rounding through double
      {"0.5", "0.5", true},
      {"\"1\"", "1", false},
      {"null", "false", false},
      {"true", "true", true},
      {"\"ü\"", "\"ü\"", true},
  };
  for (const auto& [a, b, equal] : cases) {
    // Both directions are tried, as a check that walks the members of one side only could miss an
    // extra member on the other.
    EXPECT_EQ(jp::json_equal_unordered(Json::parse(a), Json::parse(b)), equal) << a << " vs " << b;
    EXPECT_EQ(jp::json_equal_unordered(Json::parse(b), Json::parse(a)), equal) << b << " vs " << a;
  }

  // Deep nesting is compared without recursion.
  Json deep_a = Json::array();
  Json deep_b = Json::array();
  // Wraps each value in another array 100000 times. A comparison that called itself once per level
  // could run out of stack at such a depth.
  for (int i = 0; i < 100000; ++i) {
    for (Json* deep : {&deep_a, &deep_b}) {
      Json outer = Json::array();
      // Moved and not copied, since a copy would go through the levels built so far in each round.
      outer.push_back(std::move(*deep));
      *deep = std::move(outer);
    }
  }
  // The two values were built separately and differ at no level, so the comparison has to go all
  // the way down before it can answer true.
  EXPECT_TRUE(jp::json_equal_unordered(deep_a, deep_b));
}

}  // namespace
