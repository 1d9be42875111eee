// A bridged call's body read once: the document the house parser gives (to
// each number's kind), the house parser's message for what is no JSON, and a
// member named twice refused wherever it stands; checked without a document,
// the same refusals and the model the document would name.

#include "server/web_server/api_bridge/body.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "server/web_server/api_bridge/model.hpp"

#include <gtest/gtest.h>

namespace {

using common::Json;
namespace body = server::web_server::api_bridge::body;

// Equal as documents and in the kind of every value (an unsigned 5 is not a
// signed 5 to a caller that asks).
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    auto x = a.begin();
    for (auto y = b.begin(); y != b.end(); ++x, ++y)
      if (x.key() != y.key() || !same(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a.dump() == b.dump();
}

std::string long_object(const std::string& repeated) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + "\"" + repeated + "\":true}";
}

TEST(BridgeBody, ReadsAsTheHouseParserDoes) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string cases[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":8})",
      R"({"n":[0,-0,5,-5,18446744073709551615,-9223372036854775808,1.5,-0.0,1e3,2E-2,0.1]})",
      R"({"big":123456789012345678901234567890,"small":-123456789012345678901234567890})",
      R"(  {"a":null,"b":false,"c":{},"d":[],"e":""}  )",
      R"({"esc":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 ü","\u006bey":1})",
      R"([1,"two",{"three":[3]}])",
      "{\"z\":1,\"a\":2,\"m\":3}",
      long_object("k40"),
      deep,
      R"({"model":"  m1 ","messages":[]})",
      R"({"model":5,"__hm_model":"g"})",
      R"({"__hm_model":"g","x":{"model":"inner"}})",
      R"({"model":"","__hm_model":"g"})",
      R"({"model":"m2"})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto read = body::read(text);
    ASSERT_TRUE(std::holds_alternative<Json>(read)) << std::get<body::Refused>(read).reason;
    const Json expected = common::json_text::parse_json(text);
    EXPECT_TRUE(same(std::get<Json>(read), expected)) << std::get<Json>(read).dump() << " / " << expected.dump();
    auto checked = body::check(text);
    ASSERT_FALSE(std::holds_alternative<body::Refused>(checked)) << std::get<body::Refused>(checked).reason;
    if (const auto* built = std::get_if<Json>(&checked)) EXPECT_TRUE(same(*built, expected));
    else EXPECT_EQ(std::get<body::Checked>(checked).model, server::web_server::api_bridge::wire_model(expected));
  }
}

// A body may go as it came only where writing its document would give the
// same bytes: each text here is judged against the writer itself.
TEST(BridgeBody, ATextIsWrittenCompactExactlyWhereWritingItsDocumentGivesItBack) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string cases[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":8})",
      R"({"model":"m", "messages":[]})",
      "{\"model\":\"m\"}\n",
      R"( {"a":1})",
      R"({"a":"x y","b":[1, 2]})",
      R"({"n":[0,5,-5,18446744073709551615,-9223372036854775808,9223372036854775807]})",
      R"({"n":-0})",
      R"({"n":18446744073709551616})",
      R"({"n":-9223372036854775809})",
      R"({"n":[1.5,-0.0,0.0,0.1,0.7,1e-07,1.5e+300,5e-324,123.456,1e+20]})",
      R"({"n":1.50})",
      R"({"n":1e3})",
      R"({"n":2E-2})",
      R"({"n":1.0e5})",
      R"({"n":0.30000000000000004})",
      R"({"n":1e+16})",
      R"({"n":1e15})",
      R"({"n":1000000000000000.0})",
      R"({"n":123456789012345678901234567890})",
      R"({"e":"\"\\\b\f\n\r\t\u0001\u001f"})",
      R"({"e":"\u001F"})",
      R"({"e":"\u0008"})",
      R"({"e":"\/"})",
      R"({"e":"\u00e9"})",
      R"({"e":"\ud83d\ude00"})",
      "{\"e\":\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"}",
      R"({"a\"1.50":"\\","b":"\\\"-0","c":"1.50\\"})",
      R"({"k1.50":[true,false,null],"x":{}})",
      R"(["-0",-0])",
      R"([{"a":[]},{},[[]],"",0])",
      deep,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto read = body::read(text);
    ASSERT_TRUE(std::holds_alternative<Json>(read)) << std::get<body::Refused>(read).reason;
    EXPECT_EQ(body::written_compact(text), common::json::compact(std::get<Json>(read)) == text);
  }
  // Bytes before the root that a reader may skip.
  for (const std::string text : {"\xef\xbb\xbf{\"a\":1}", "\xef\xbb\xbf[]"}) {
    SCOPED_TRACE(text);
    auto read = body::read(text);
    if (const auto* document = std::get_if<Json>(&read))
      EXPECT_EQ(body::written_compact(text), common::json::compact(*document) == text);
    else EXPECT_FALSE(body::written_compact(text));
  }
}

TEST(BridgeBody, WhatIsNoJsonGetsTheHouseParsersMessage) {
  const std::string cases[] = {
      "",
      "{",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":1e999})",
      R"({"a":-1e-400})",
      R"({"a":"\ud800"})",
      "{\"a\":\"\xff\"}",
      R"({"a":1} x)",
      R"({"a":tru})",
      R"({"a":1,})",
      "5",
      "\"text\"",
      std::string(128, '[') + std::string(128, ']'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      common::json_text::parse_json(text);
      expected = "(accepted)";
    } catch (const common::json_text::SyntaxError& e) {
      expected = e.what();
    }
    auto read = body::read(text);
    auto checked = body::check(text);
    if (expected == "(accepted)") {
      ASSERT_TRUE(std::holds_alternative<Json>(read));
      EXPECT_TRUE(same(std::get<Json>(read), common::json_text::parse_json(text)));
      EXPECT_FALSE(std::holds_alternative<body::Refused>(checked));
    } else {
      ASSERT_TRUE(std::holds_alternative<body::Refused>(read)) << std::get<Json>(read).dump();
      EXPECT_EQ(std::get<body::Refused>(read).reason, expected);
      ASSERT_TRUE(std::holds_alternative<body::Refused>(checked));
      EXPECT_EQ(std::get<body::Refused>(checked).reason, expected);
    }
  }
}

TEST(BridgeBody, AMemberNamedTwiceIsRefusedWhereverItStands) {
  struct Case {
    std::string text;
    const char* key;
  };
  const Case cases[] = {
      {R"({"model":"m","model":"n"})", "model"},
      {R"({"model":"m","messages":[{"role":"user","content":"hi","role":"system"}]})", "role"},
      {R"({"a":{"b":{"c":[{"d":1,"d":1}]}}})", "d"},
      {R"({"key":1,"\u006bey":2})", "key"},
      {R"([{"x":1},{"x":2,"x":3}])", "x"},
      {long_object("k3"), "k3"},
      {long_object("k40").insert(1, "\"k40\":0,"), "k40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string reason = std::string("duplicate field `") + c.key + "`";
    auto read = body::read(c.text);
    ASSERT_TRUE(std::holds_alternative<body::Refused>(read));
    EXPECT_EQ(std::get<body::Refused>(read).reason, reason);
    auto checked = body::check(c.text);
    ASSERT_TRUE(std::holds_alternative<body::Refused>(checked));
    EXPECT_EQ(std::get<body::Refused>(checked).reason, reason);
  }
  // The same key in two objects is no repetition.
  const std::string apart = R"({"a":{"x":1},"b":{"x":1},"x":[{"x":2}]})";
  EXPECT_TRUE(std::holds_alternative<Json>(body::read(apart)));
  EXPECT_TRUE(std::holds_alternative<body::Checked>(body::check(apart)));
}

// Objects of every size around the one where the reader changes how it looks
// for a repeated name: each name repeated at the end, and none.
TEST(BridgeBody, ARepeatedNameIsFoundInObjectsOfEverySize) {
  for (int size = 1; size <= 20; ++size) {
    std::string members;
    for (int i = 0; i < size; ++i) members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    const std::string whole = "{" + members.substr(0, members.size() - 1) + "}";
    SCOPED_TRACE(whole);
    auto read = body::read(whole);
    ASSERT_TRUE(std::holds_alternative<Json>(read));
    EXPECT_EQ(std::get<Json>(read).size(), static_cast<std::size_t>(size));
    EXPECT_TRUE(std::holds_alternative<body::Checked>(body::check(whole)));
    for (int repeated = 0; repeated < size; ++repeated) {
      const std::string text = "{" + members + "\"k" + std::to_string(repeated) + "\":null}";
      const std::string reason = "duplicate field `k" + std::to_string(repeated) + "`";
      auto again = body::read(text);
      ASSERT_TRUE(std::holds_alternative<body::Refused>(again)) << text;
      EXPECT_EQ(std::get<body::Refused>(again).reason, reason);
      auto checked = body::check(text);
      ASSERT_TRUE(std::holds_alternative<body::Refused>(checked)) << text;
      EXPECT_EQ(std::get<body::Refused>(checked).reason, reason);
    }
  }
}

TEST(BridgeBody, AGeminiRoutesMembersFollowTheClients) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"contents":[]})", R"({"contents":[],"__hm_model":"m\"1","__hm_stream":true})"},
      {" { } \n", R"( { "__hm_model":"m\"1","__hm_stream":true})"},
      {"{\"a\":1}\n", R"({"a":1,"__hm_model":"m\"1","__hm_stream":true})"},
      {"[1]", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(body::with_gemini_route(c.text, "m\"1", true), c.expected);
  }
}

}  // namespace
