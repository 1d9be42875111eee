/*
 * Checks the JSON helpers by parsing a short document, changing it and comparing its printed text,
 * so the order of members counts as well as their values.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace {

using common::Json;

TEST(JsonSwapRemove, MovesLastMemberIntoThePlaceOfTheRemovedOne) {
  struct Case {
    const char* doc;
    const char* key;
    bool removed;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"c":3,"d":4})", "b", true, R"({"a":1,"d":4,"c":3})"},
      {R"({"a":1,"b":2,"c":3})", "c", true, R"({"a":1,"b":2})"},
      {R"({"a":1})", "a", true, R"({})"},
      {R"({"a":1,"b":2})", "x", false, R"({"a":1,"b":2})"},
      {R"({"a":{"n":[1,2]},"b":2})", "a", true, R"({"b":2})"},
  };
  // compact() prints members in stored order, so the text shows where the moved one landed:
  // without "b", "d" takes second place and "c" stays third.
  for (const auto& c : cases) {
    Json doc = Json::parse(c.doc);
    EXPECT_EQ(common::json::swap_remove(doc, c.key), c.removed) << c.doc;
    EXPECT_EQ(common::json::compact(doc), c.expected) << c.doc << " without " << c.key;
  }
}

TEST(JsonSwapRemove, NonObjectIsLeftAlone) {
  Json arr = Json::parse("[1,2]");
  EXPECT_FALSE(common::json::swap_remove(arr, "0"));
  EXPECT_EQ(common::json::compact(arr), "[1,2]");
}

TEST(JsonForms, PrettyUsesTwoSpacesAndNoFinalNewline) {
  Json doc = Json::object();
  doc["workspaces"] = Json::array();
  EXPECT_EQ(common::json::pretty(doc), "{\n  \"workspaces\": []\n}");
  EXPECT_EQ(common::json::pretty(Json::object()), "{}");
  Json added = Json::parse(R"({"b":1,"a":2})");
  // The control character is printed as an escape, while the slash and the é come out as they are.
  added["c"] = "x\u0001/é";
  added["b"] = 5;  // replaced in place
  EXPECT_EQ(common::json::compact(added), "{\"b\":5,\"a\":2,\"c\":\"x\\u0001/é\"}");
}

}  // namespace
