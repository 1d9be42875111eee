/*
 * Exercises the reading of records from JSON and their writing back, down to the exact error texts
 * and columns. The sample types describe their members once in read_record and once in
 * write_record, and the tests send text through from_text, from_body or from_value into them.
 * from_text reports a position, from_body also puts the path of the failing member in front, and
 * from_value, which starts from parsed JSON, has no position to report. The JsonText tests go
 * below the records to the parser itself: repeated keys, state left between reads, and reading
 * time.
 */
#include "common/record.hpp"
#include "support/error_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <cstdlib>

namespace sample {

enum class Kind { Alpha, Beta, Gamma };
inline constexpr std::array<std::pair<Kind, std::string_view>, 3> kKindNames{{
    {Kind::Alpha, "alpha"},
    {Kind::Beta, "beta"},
    {Kind::Gamma, "gamma"},
}};
// The argument's value is unused; its type alone picks this table among overloads. A new Kind
// needs a row here to have a name in JSON.
constexpr std::span<const std::pair<Kind, std::string_view>> record_enum_names(Kind) { return kKindNames; }

struct Flags {
  bool image = false;
  bool file = false;
};

void read_record(const common::record::Value& v, Flags& out) {
  common::record::Fields("Flags").opt("image", out.image).opt("file", out.file).read(v);
}
// A false flag is left out, so Flags with both false become `{}`, which reads back as the same
// defaults.
common::Json write_record(const Flags& f) {
  return common::record::ObjectWriter().put_if(f.image, "image", true).put_if(f.file, "file", true).done();
}

// The initial values here are what a reader leaves in place when a member is absent, and
// write_record tests against the same values to decide what to leave out. Changing a default means
// changing both.
struct Entry {
  std::string id;
  std::optional<std::string> label;
  bool enabled = true;
  std::optional<uint64_t> size;
  Flags flags;
  Kind kind = Kind::Alpha;
};

// The order of these calls is also the order of the array form: `["a","L",false,9,[true],"gamma"]`
// fills id, label, enabled, size, flags and kind. Moving a line changes what such arrays mean.
void read_record(const common::record::Value& v, Entry& out) {
  common::record::Fields("Entry")
      .req("id", out.id)
      .opt("label", out.label)
      .opt("enabled", out.enabled)
      .opt("size", out.size)
      .opt("flags", out.flags)
      .opt("kind", out.kind)
      .read(v);
}
// Members equal to their default are not written, so an entry with only an id becomes
// `{"id":"m"}`. `enabled` is the reverse of a flag: it appears only when false.
common::Json write_record(const Entry& e) {
  common::record::ObjectWriter w;
  w.put("id", e.id).sparse("label", e.label).put_if(!e.enabled, "enabled", false).sparse("size", e.size);
  w.put_if(e.flags.image || e.flags.file, "flags", e.flags).put_if(e.kind != Kind::Alpha, "kind", e.kind);
  return w.done();
}

struct Doc {
  std::vector<Entry> entries;
  std::map<std::string, Entry> by_name;
};
void read_record(const common::record::Value& v, Doc& out) {
  common::record::Fields("Doc").opt("entries", out.entries).opt("by_name", out.by_name).read(v);
}
// Empty containers are left out, so an empty Doc is written as `{}`.
common::Json write_record(const Doc& d) {
  return common::record::ObjectWriter().sparse("entries", d.entries).sparse("by_name", d.by_name).done();
}

// Every member optional by name, every member needed in the array form.
struct Request {
  std::optional<std::string> agent;
  std::optional<std::string> profile;
};
void read_record(const common::record::Value& v, Request& out) {
  common::record::Fields("Request").opt_by_name("agent", out.agent).opt_by_name("profile", out.profile).read(v);
}

}  // namespace sample

namespace {

using common::record::from_body;
using common::record::from_text;
using common::record::from_value;

// Columns count from 1 and mostly point at the last character read. In `{"id":"a","id":"b"}` the
// second key's closing quote is character 14, and in `{}` the missing field shows at the closing
// brace, column 2. A map where a string belongs is reported at column 6, the colon before it, as
// the map has not been entered yet. Empty input gives column 0.
TEST(RecordReader, ErrorTextsFromJsonText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\n  \"label\": \"x\"\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":{}})", "invalid type: map, expected a string at line 1 column 6"},
      {R"({"id":"a","enabled":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 25"},
      {R"({"id":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"id":"a","size":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {R"({"id":"a","size":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 20"},
      {R"({"id":"a","kind":"delta"})",
       "unknown variant `delta`, expected one of `alpha`, `beta`, `gamma` at line 1 column 24"},
      {R"({"id":"a","flags":null})", "invalid type: null, expected struct Flags at line 1 column 22"},
      {R"("x")", "invalid type: string \"x\", expected struct Entry at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Entry with 6 elements at line 1 column 1"},
      {R"(["a",null,true,null,{},"beta",7])", "trailing characters at line 1 column 31"},
      {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"a\q"})", "invalid escape at line 1 column 10"},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hm_test::error_of<sample::Entry>(c.text), c.error) << c.text;
}

// 127 nested arrays are the deepest accepted; with 128 the error falls on the opening bracket of
// the 128th, hence column 128.
TEST(RecordReader, NestingDepthIsLimited) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_NO_THROW(common::json_text::parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  try {
    common::json_text::parse(deep);
    FAIL();
  } catch (const common::json_text::SyntaxError& e) {
    EXPECT_STREQ(e.what(), "recursion limit exceeded at line 1 column 128");
  }
}

TEST(RecordReader, LenientReadingAndDefaults) {
  // Unknown keys are skipped even when repeated, as `x` is here; only a repeated known field is an
  // error. A null for an optional member leaves it empty.
  auto e = from_text<sample::Entry>(R"({"id":"m","contextWindow":5,"x":1,"x":2,"label":null})");
  EXPECT_EQ(e.id, "m");
  EXPECT_FALSE(e.label);
  EXPECT_TRUE(e.enabled);
  EXPECT_FALSE(e.size);
  EXPECT_EQ(e.kind, sample::Kind::Alpha);
  EXPECT_EQ(common::record::to_compact(e), R"({"id":"m"})");

  // 2^64 - 1 is the largest uint64_t. Reading it by way of a double would round it, so this holds
  // the reader to integer parsing.
  auto big = from_text<sample::Entry>(R"({"id":"m","size":18446744073709551615})");
  EXPECT_EQ(*big.size, 18446744073709551615ull);
}

TEST(RecordReader, ArrayForm) {
  // Elements missing at the end take the defaults, as long as the required `id` is there.
  auto one = from_text<sample::Entry>(R"(["a"])");
  EXPECT_EQ(one.id, "a");
  EXPECT_TRUE(one.enabled);
  auto all = from_text<sample::Entry>(R"(["a","L",false,9,[true],"gamma"])");
  EXPECT_EQ(*all.label, "L");
  EXPECT_FALSE(all.enabled);
  EXPECT_EQ(*all.size, 9u);
  EXPECT_TRUE(all.flags.image);
  EXPECT_EQ(all.kind, sample::Kind::Gamma);
  EXPECT_EQ(common::record::to_compact(all),
            R"({"id":"a","label":"L","enabled":false,"size":9,"flags":{"image":true},"kind":"gamma"})");
  // The same seven elements in text form give "trailing characters" at the seventh; parsed JSON
  // has its length at hand, so the error names that instead.
  try {
    from_value<sample::Entry>(common::Json::parse(R"(["a",null,true,null,{},"beta",7])"));
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "invalid length 7, expected fewer elements in array");
  }
}

// Absence is fine under a name, but the array form must spell out both places: `["a",null]` reads,
// `["a"]` fails with length 1. Entry's plain opt members differ, as they may be missing at the end
// of an array.
TEST(RecordReader, OptionalByNameButNeededInTheArrayForm) {
  EXPECT_EQ(from_text<sample::Request>("{}").agent, std::nullopt);
  EXPECT_EQ(from_text<sample::Request>(R"({"profile":"p"})").profile, "p");
  EXPECT_EQ(from_text<sample::Request>(R"(["a",null])").agent, "a");
  try {
    from_value<sample::Request>(common::Json::parse(R"(["a"])"));
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "invalid length 1, expected struct Request with 2 elements");
  }
}

TEST(RecordReader, ParsedValuesCarryNoPosition) {
  try {
    from_value<sample::Entry>(common::Json::parse(R"({"label":"x"})"));
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "missing field `id`");
  }
}

// The path uses zero-based indexes and map keys: the third entry lacks its id, so the error starts
// with `entries[2]`, and column 47 is that object's closing brace. An error at the top level has
// no path and no prefix.
TEST(RecordReader, BodyErrorsNameTheFailingMember) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"entries":[{"id":"a"},{"id":"b"},{"label":"c"}]})", "entries[2]: missing field `id` at line 1 column 47"},
      {R"({"entries":[{"id":"a","enabled":1}]})",
       "entries[0].enabled: invalid type: integer `1`, expected a boolean at line 1 column 33"},
      {R"({"by_name":{"k":{"id":"a","id":"b"}}})", "by_name.k: duplicate field `id` at line 1 column 30"},
      {R"({"entries":{}})", "entries: invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"by_name":{"k":5}})", "by_name.k: invalid type: integer `5`, expected struct Entry at line 1 column 17"},
      {R"(7)", "invalid type: integer `7`, expected struct Doc at line 1 column 1"},
  };
  for (const auto& c : cases) {
    try {
      from_body<sample::Doc>(c.body);
      // ADD_FAILURE lets the loop go on to the remaining bodies, where FAIL would leave the test.
      ADD_FAILURE() << c.body;
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.body;
    }
  }
}

// Keys sort by byte value, not by alphabet: "B" is 0x42, "b" is 0x62 and the accented letter
// starts with 0xc3.
TEST(RecordWriter, SparseFormsAndMapsInByteOrder) {
  sample::Doc d;
  d.by_name["b"] = {.id = "2"};
  d.by_name["B"] = {.id = "1"};
  d.by_name["\xc3\xa9"] = {.id = "3"};
  EXPECT_EQ(common::record::to_compact(d),
            "{\"by_name\":{\"B\":{\"id\":\"1\"},\"b\":{\"id\":\"2\"},\"\xc3\xa9\":{\"id\":\"3\"}}}");
  EXPECT_EQ(common::record::to_pretty(sample::Doc{}), "{}");
  // The quote, the newline and the control byte must be escaped, while the slash and the UTF-8
  // letter go out as they are.
  sample::Entry e{.id = "x\"\n\x01/\xc3\xa9"};
  EXPECT_EQ(common::record::to_compact(e), "{\"id\":\"x\\\"\\n\\u0001/\xc3\xa9\"}");
  auto again = from_text<sample::Entry>(common::record::to_pretty(e));
  EXPECT_EQ(again.id, e.id);
}

// Two names are joined by "or" and one stands alone; the "one of" list shows in the unknown
// variant text for three. With no names the second argument is the whole answer.
TEST(RecordReader, TwoVariantsAndDenyUnknownWording) {
  std::vector<std::string_view> two{"a", "b"}, one{"a"}, none;
  EXPECT_EQ(common::record::one_of(two, "none"), "expected `a` or `b`");
  EXPECT_EQ(common::record::one_of(one, "none"), "expected `a`");
  EXPECT_EQ(common::record::one_of(none, "there are no variants"), "there are no variants");
}

TEST(JsonText, ParsesStrictJsonKeepingLastOfRepeatedKeysInFirstPlace) {
  // The surrogate pair joins into one character of four UTF-8 bytes. Below, a raw byte that is not
  // UTF-8 and a low surrogate without its high half are refused.
  auto doc = common::json_text::parse_json(R"({"a":1,"b":2,"a":3,"s":"\ud83d\ude00","n":-5,"f":0.5})");
  EXPECT_EQ(common::json::compact(doc), "{\"a\":3,\"b\":2,\"s\":\"\xf0\x9f\x98\x80\",\"n\":-5,\"f\":0.5}");
  EXPECT_THROW(common::json_text::parse_json("{\"a\":\"\xff\"}"), common::json_text::SyntaxError);
  EXPECT_THROW(common::json_text::parse_json(R"("\udc00")"), common::json_text::SyntaxError);
}

// Objects above a handful of members find a repeated key through an index;
// the rule stays: the last value, in the place of the first.
TEST(JsonText, RepeatedKeysOfALargeObject) {
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += fmt::format("\"k{}\":{},", i, i);
  // Repeats hit the first key, a middle one and the last of the twenty, and change the value's
  // type; the nested object repeats `x` so that its own keys are also resolved separately.
  text += R"("k7":"again","k19":[1],"last":{"x":1,"x":2},"k0":null})";
  common::Json doc = common::json_text::parse_json(text);
  std::string expected = "{";
  for (int i = 0; i < 20; ++i) {
    std::string value = i == 0 ? "null" : i == 7 ? "\"again\"" : i == 19 ? "[1]" : std::to_string(i);
    expected += fmt::format("\"k{}\":{},", i, value);
  }
  expected += R"("last":{"x":2}})";
  EXPECT_EQ(common::json::compact(doc), expected);
}

// The reader keeps its lists of members waiting for their objects from one
// document to the next: what a failed or a wide, deep read left in them must
// not show in the documents read after it.
TEST(JsonText, AReadStartsFromNothingWhateverTheReadBeforeLeft) {
  // 200 plain members plus one under 40 arrays stay well inside the depth limit, so this text
  // reads whole.
  std::string wide = "{";
  for (int i = 0; i < 200; ++i) wide += fmt::format("\"w{}\":{},", i, i);
  wide += "\"deep\":" + std::string(40, '[') + "{\"in\":{\"most\":1}}" + std::string(40, ']') + "}";
  const std::string before[] = {
      R"({"a":{"b":1,"c":{"d":2,"e":)",         // ends inside three objects
      R"({"a":{"b":1,"c":{"d":2}},"x")",        // a key without its value
      R"({"a":{"b":1},"b":{"c":[{"d":1,"d":)",  // inside an array's object
      wide,                                     // read whole
  };
  const std::string after = R"({"x":{"y":2,"z":{"k":[{"m":1}]}},"n":{}})";
  for (const auto& text : before) {
    try {
      (void)common::json_text::parse_json(text);
    } catch (const common::json_text::SyntaxError&) {
    }
    // The text is already compact, so a correct read writes it back unchanged; a member left over
    // from the text before would show up as an extra one.
    EXPECT_EQ(common::json::compact(common::json_text::parse_json(after)), after) << text.substr(0, 40);
  }
}

// A search of the members built so far for each new one made a read
// quadratic: 30,000 members needed more than the 10 seconds of processor
// time the reading child gets here; one pass needs a small part of it.
TEST(JsonText, LargeObjectIsReadInOnePass) {
  constexpr int kMembers = 30000;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += fmt::format("{}\"channel-{}\":{{\"on\":true}}", i == 0 ? "" : ",", i);
  text += "}";
  auto read_with_cpu_limit = [&] {
    // EXPECT_EXIT runs this in a child process, so the limit does not touch the other tests. Going
    // over it ends the child by a signal, which does not count as exit code 0.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 10;
    ::setrlimit(RLIMIT_CPU, &limit);
    common::Json doc = common::json_text::parse_json(text);
    // _Exit skips destructors and exit handlers, so the child reports straight after the read, and
    // a wrong member count gives exit code 1.
    std::_Exit(doc.size() == kMembers ? 0 : 1);
  };
  EXPECT_EXIT(read_with_cpu_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
