#include "common/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Escape = void (*)(std::string&, std::string_view);

struct Case {
  const char* name;
  Escape escape;
  std::string in;
  std::string out;
};

// Texts longer than a word put the byte to escape at each place a word scan
// could miss it: first, last, and behind a run of plain bytes.
const Case kCases[] = {
    {"json names", common::escape::json_into, "\"\\\b\f\n\r\t", "\\\"\\\\\\b\\f\\n\\r\\t"},
    {"json other controls", common::escape::json_into, std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
    {"json keeps DEL, slash and markup", common::escape::json_into, "\x7f/<&>", "\x7f/<&>"},
    {"json keeps UTF-8", common::escape::json_into, "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
     "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"json in long runs", common::escape::json_into, "abcdefghijklmno\"pqrstuvwxyz012345\n",
     "abcdefghijklmno\\\"pqrstuvwxyz012345\\n"},
    {"json first byte of a word", common::escape::json_into, "\tabcdefghijklmnop", "\\tabcdefghijklmnop"},
    {"empty", common::escape::json_into, "", ""},
    {"toml escapes DEL", common::escape::toml_basic_into, "abcdefgh\x7fijklmnop\x7f", "abcdefgh\\u007fijklmnop\\u007f"},
    {"toml as json otherwise", common::escape::toml_basic_into, "a\"b\\c\nd\x01<&>", "a\\\"b\\\\c\\nd\\u0001<&>"},
    {"script markup", common::escape::html_script_json_into, "</script><!--&",
     "\\u003c/script\\u003e\\u003c!--\\u0026"},
    {"script markup in long runs", common::escape::html_script_json_into, "abcdefghijklmnop<qrstuvwx>",
     "abcdefghijklmnop\\u003cqrstuvwx\\u003e"},
    {"script keeps DEL", common::escape::html_script_json_into, "\x7f\"\x02", "\x7f\\\"\\u0002"},
};

TEST(Escape, EachVariantEscapesItsBytesAndKeepsTheRest) {
  for (const auto& c : kCases) {
    std::string out = "[";
    c.escape(out, c.in);
    EXPECT_EQ(out, "[" + c.out) << c.name;
  }
}

// What json_into writes, in a compact text, is in its form; a blank outside
// a string, or any other spelling of a string's text, is not, also behind a
// word's worth of plain bytes.
TEST(Escape, ACompactJsonTextIsAsWrittenOnlyWithEveryStringAsJsonIntoWritesIt) {
  for (const auto& c : kCases) {
    if (c.escape != common::escape::json_into) continue;
    std::string written = R"({"key":")";
    common::escape::json_into(written, c.in);
    written += R"(","n":[1,-2.5e3,true,null]})";
    EXPECT_TRUE(common::escape::json_compact_as_written(written)) << c.name;
  }
  const std::string plain = R"({"abcdefghij":"klmnopqrst)";
  for (const auto& [text, as_written] : std::vector<std::pair<std::string, bool>>{
           {plain + R"( \"\\\b\f\n\r\t\u0000\u001f"})", true},
           {plain + R"(\/"})", false},
           {plain + R"(\u00e9"})", false},
           {plain + R"(\u000a"})", false},
           {plain + R"(\u001F"})", false},
           {plain + R"(\u0008"})", false},
           {plain + R"(\u007f"})", false},
           {plain + R"(\ud83d\ude00"})", false},
           {plain + R"(\u00"})", false},
           {plain + R"(\x"})", false},
           {plain + "\x01\"}", false},
           {plain + "\"}", true},
           {plain + "\"} ", false},
           {plain + "\", \"a\":1}", false},
           {"{\"abcdefghij\":\n1}", false},
           {plain, false},
           {R"("\\")", true},
           {"", true},
       }) {
    EXPECT_EQ(common::escape::json_compact_as_written(text), as_written) << text;
  }
}

}  // namespace
