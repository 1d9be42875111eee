/*
 * Tests the JSON layer: raw text capture, the writer, the editable value, the sorted map, and the
 * keyed state that stream encoders use. Most cases compare exact output text, so a change in
 * spacing, number spelling, escaping or member order fails them. Failures are compared by message,
 * through helpers that turn a thrown error into a string. The state tests at the end also check
 * that pointers stay valid while the store grows and that copies are independent.
 */
#include "hm_ai_api_bridge/json.hpp"

#include "hm_ai_api_bridge/stream.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = hm_ai_api_bridge::json;

// Turns the outcome into one string so that a test can compare messages. Only common::Error is
// caught; any other exception escapes and fails the test.
std::string error_of(std::string_view text) {
  try {
    json::Raw::parse(text);
  } catch (const common::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(RawJson, IsTheCompactTextOfAnyValueWithNumbersSpelledAsTheyCame) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {" { \"a\" : [ 1 , 2.50 , -0 , 1e3 ] , \"b\" : { } } ", R"({"a":[1,2.50,-0,1e3],"b":{}})"},
           {"\"caf\\u00e9 \\/ \\\"q\\\" \\n\"", "\"caf\xc3\xa9 / \\\"q\\\" \\n\""},
           {" 5 ", "5"},
           {"true", "true"},
           {"null", "null"},
           {"[]", "[]"},
           {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},
       }) {
    EXPECT_EQ(json::Raw::parse(c.in).text, c.out) << c.in;
  }
}

TEST(RawJson, RefusesTextThatIsNoJsonAnywhereInIt) {
  // Values deep inside are checked too, not skipped.
  for (const char* bad :
       {R"({"a":[1 2]})", R"({"a":1,})", "[1,]", R"({"a" 1})", "5 6", "{} x", "", "nul", R"(["\x"])", "[1e]"}) {
    EXPECT_NE(error_of(bad), "no error") << bad;
  }
  // The brackets balance, so nesting depth is the only reason left to refuse this text.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded");
}

// Text already as compact as capture writes it is taken as it came, and all
// else goes through capture: a blank in front, which capture drops, sends the
// same text there, and either way the result, or the failure, is the same.
TEST(RawJson, GivesCapturesTextOrFailureWhetherOrNotTheTextCameCompact) {
  // Puts result and failure into one string, so a single comparison covers both. The prefix keeps
  // them apart, because no JSON text begins with "error: ".
  const auto parsed = [](std::string_view text) {
    try {
      return json::Raw::parse(text).text;
    } catch (const common::Error& e) {
      return std::string("error: ") + e.what();
    }
  };
  std::string deep(200, '[');
  deep += std::string(200, ']');
  for (const std::string& text : std::vector<std::string>{
           R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Hi \"there\"\n\t\u0001"}}],"n":-1.5e3})",
           R"(["a\/b"])",
           R"(["caf\u00e9"])",
           R"(["\u000a"])",
           R"(["\u001F"])",
           R"(["\ud83d\ude00"])",
           R"({"a":1} )",
           R"({"a": 1})",
           "{\"a\":\n1}",
           R"("a")",
           "5",
           "-0",
           "true",
           "null",
           R"({"a":[1 2]})",
           R"({"a":1,})",
           "{} x",
           "",
           "nul",
           "[1e]",
           R"(["\x"])",
           "[\"a\x01\"]",
           R"(["a)",
           R"({"\u00e9":1})",
           R"({"k\"":1})",
           "[\"\xc3\x28\"]",
           deep,
       }) {
    // Compares the two paths with each other, not with a fixed answer, so a mistake common to both
    // would pass here; the two expectations after the loop pin actual output.
    EXPECT_EQ(parsed(text), parsed(" " + text)) << text;
  }
  EXPECT_EQ(parsed(R"({"a":"b\n"})"), R"({"a":"b\n"})");
  EXPECT_EQ(parsed(R"(["caf\u00e9"])"), "[\"caf\xc3\xa9\"]");
}

TEST(JsonWriter, PlacesCommasAndWritesNumbersAndStrings) {
  std::string out;
  json::Writer w(out);
  // The unsigned number is the largest 64-bit one, which a signed or floating path would spoil.
  // f64(1) has to come out as 1.0, so that it reads back as a float.
  w.begin_object().key("a").begin_array().u64(18446744073709551615u).i64(-3).f64(1).f64(0.1).f64(1e300).end_array();
  w.key("s").string(std::string("q\"\\\x01\t", 5)).key("n").null().key("e").begin_object().end_object();
  // JSON has no spelling for NaN, so null stands in for it.
  w.key("nan").f64(std::numeric_limits<double>::quiet_NaN()).end_object();
  EXPECT_EQ(out, R"({"a":[18446744073709551615,-3,1.0,0.1,1e+300],"s":"q\"\\\u0001\t","n":null,"e":{},"nan":null})");
}

TEST(JsonValue, EditsKeepMemberOrderAndRemovalMovesTheLastMember) {
  json::Value v = json::Value::parse(R"({"a":1,"b":-2,"c":2.5,"d":"x","e":[true,null]})");
  EXPECT_EQ(v.find("a")->as_u64(), 1u);
  EXPECT_EQ(v.find("b")->kind(), json::Value::Kind::Int);
  EXPECT_EQ(v.find("c")->kind(), json::Value::Kind::Float);
  // Setting a present key keeps its place, while a new key goes to the end.
  v.set("b", json::Value("new"));
  v.set("f", json::Value(uint64_t{7}));
  EXPECT_EQ(v.text(), R"({"a":1,"b":"new","c":2.5,"d":"x","e":[true,null],"f":7})");
  // Removing b at position 1 moves the last member, f, into the gap: a, b, c, d, e, f becomes a,
  // f, c, d, e. Code that holds positions across a removal has to allow for this. Removing e
  // afterwards moves nothing, as it is last itself.
  EXPECT_TRUE(v.remove("b"));
  EXPECT_FALSE(v.remove("zz"));
  EXPECT_EQ(v.text(), R"({"a":1,"f":7,"c":2.5,"d":"x","e":[true,null]})");
  EXPECT_TRUE(v.remove("e"));
  EXPECT_EQ(v.text(), R"({"a":1,"f":7,"c":2.5,"d":"x"})");
}

TEST(JsonValue, BuiltIntegersEqualReadOnes) {
  // A value built from a signed int must equal the parsed one, whichever integer type it came
  // from; otherwise comparing built and received JSON would fail on equal numbers.
  EXPECT_EQ(json::Value(5), json::Value::parse("5"));
  EXPECT_EQ(json::Value(5).as_u64(), 5u);
  EXPECT_EQ(json::Value(int64_t{-5}), json::Value::parse("-5"));
  EXPECT_FALSE(json::Value(-5).as_u64());
}

TEST(JsonValue, AKeyGivenTwiceKeepsTheLastValueInThePlaceOfTheFirst) {
  // The second k overwrites the first without moving behind m.
  EXPECT_EQ(json::Value::parse(R"({"k":1,"m":0,"k":2})").text(), R"({"k":2,"m":0})");
}

TEST(JsonMap, StaysInKeyOrderAndReplacesInPlace) {
  json::Map m;
  m.insert_or_assign("b", json::Raw::parse("1"));
  m.insert_or_assign("a", json::Raw::parse("2"));
  m.insert_or_assign("c", json::Raw::parse("3"));
  // The second insert of "a" replaces 2 by 4 and adds no entry, so three keys remain and erasing
  // one leaves two.
  m.insert_or_assign("a", json::Raw::parse("4"));
  std::string out;
  json::Writer(out).map(m);
  EXPECT_EQ(out, R"({"a":4,"b":1,"c":3})");
  ASSERT_NE(m.find("c"), nullptr);
  EXPECT_EQ(m.find("zz"), nullptr);
  EXPECT_TRUE(m.erase("b"));
  EXPECT_EQ(m.size(), 2u);
}

TEST(EncodeState, InsertReturnsWhatWasStoredBefore) {
  hm_ai_api_bridge::stream::EncodeState state;
  // An empty optional means the key was new; the second insert hands back the 0 it replaced.
  EXPECT_FALSE(state.insert("nextIndex", json::Value(uint64_t{0})).has_value());
  auto previous = state.insert("nextIndex", json::Value(uint64_t{1}));
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->as_u64(), 0u);
  EXPECT_EQ(state.get("nextIndex")->as_u64(), 1u);
  EXPECT_EQ(state.get("content_done:0"), nullptr);
}

TEST(EncodeState, KeepsEveryKeyApartAndAValueWhereItWasThroughGrowthAndCopies) {
  // Keys that differ only in one byte, at every place of the word they
  // share, and many more than the first index holds.
  hm_ai_api_bridge::stream::EncodeState state;
  state.insert("responseText", json::Value("first"));
  json::Value* held = state.get("responseText");
  std::vector<std::string> keys;
  for (size_t n = 0; n < 600; ++n) keys.push_back("openaiChatContentIndex:" + std::to_string(n) + ":text");
  for (size_t at = 0; at < 17; ++at) {
    std::string key(17, 'k');
    // Moves one differing byte through all 17 positions, so a lookup that ignored some position
    // would mix up two of these keys.
    key[at] = 'x';
    keys.push_back(key);
  }
  keys.push_back("");
  // Each value is the key's own position in the list, so a lookup that reached a neighbour's entry
  // would show the wrong number below.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_FALSE(state.insert(keys[i], json::Value(uint64_t{i})).has_value());
  // A pointer taken before the inserts still reaches its value.
  ASSERT_EQ(state.get("responseText"), held);
  held->as_string()->append(" grown");
  hm_ai_api_bridge::stream::EncodeState copy = state;
  copy.insert("responseText", json::Value("copy"));
  EXPECT_EQ(*state.get("responseText")->as_string(), "first grown");
  EXPECT_EQ(*copy.get("responseText")->as_string(), "copy");
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_NE(state.get(keys[i]), nullptr) << keys[i];
    EXPECT_EQ(state.get(keys[i])->as_u64(), i) << keys[i];
    EXPECT_EQ(copy.get(keys[i])->as_u64(), i) << keys[i];
  }
  EXPECT_EQ(state.get("openaiChatContentIndex:600:text"), nullptr);
  // Seventeen k's resemble the stored keys in all but one byte, yet were not inserted, so a near
  // match must not count.
  EXPECT_EQ(state.get("kkkkkkkkkkkkkkkkk"), nullptr);
  hm_ai_api_bridge::stream::EncodeState moved = std::move(copy);
  EXPECT_EQ(*moved.get("responseText")->as_string(), "copy");
  // The two states differ in a single value: "first grown" takes 13 characters with its quotes and
  // "copy" 6, so the moved one is 7 smaller.
  EXPECT_EQ(moved.text_size(),
            state.text_size() - std::string_view("\"first grown\"").size() + std::string_view("\"copy\"").size());
}

}  // namespace
