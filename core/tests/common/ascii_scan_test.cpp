#include "common/ascii_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace scan = common::ascii_scan;

// Every byte at every place of a text of two words and a tail, alone and
// with a second byte of interest after it: a borrow from the first must not
// hide or invent the second, and the first found is always the first there.
TEST(AsciiScan, EachClassIsFoundWhereverItsByteStands) {
  constexpr std::size_t kLength = 19;
  for (int byte = 0; byte < 256; ++byte) {
    const auto c = static_cast<unsigned char>(byte);
    for (std::size_t at = 0; at < kLength; ++at) {
      for (const char after : {'a', '\x01', '\x7f', '\x80', '\xff', '\t'}) {
        std::string text(kLength, 'a');
        text[at] = static_cast<char>(c);
        if (at + 1 < kLength) text[at + 1] = after;
        const auto first = [&](auto is_byte) {
          for (std::size_t i = 0; i < text.size(); ++i)
            if (is_byte(static_cast<unsigned char>(text[i]))) return i;
          return text.size();
        };
        const auto control = first(scan::is_control);
        const auto invisible = first([](unsigned char b) { return !scan::is_visible(b); });
        EXPECT_EQ(scan::find_first(text, scan::may_hold_control, scan::is_control), control) << byte << " at " << at;
        EXPECT_EQ(scan::holds_control(text), control != text.size()) << byte << " at " << at;
        EXPECT_EQ(scan::visible(text), invisible == text.size()) << byte << " at " << at;
      }
    }
  }
}

TEST(AsciiScan, ShortAndEmptyTexts) {
  const struct {
    std::string_view text;
    bool control;
    bool visible;
  } cases[] = {
      {"", false, true},           {"\t", false, true},          {"a", false, true},
      {"\n", true, false},         {"\x7f", true, false},        {"caf\xc3\xa9", false, false},
      {"Bearer abc", false, true}, {"1234567\x1b", true, false}, {"12345678\r", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan::holds_control(c.text), c.control) << c.text;
    EXPECT_EQ(scan::visible(c.text), c.visible) << c.text;
  }
}

// RFC 9110's tchar, byte by byte, and texts made of them.
TEST(AsciiScan, TokensAreLettersDigitsAndTheFifteenMarks) {
  const std::string_view marks = "!#$%&'*+-.^_`|~";
  for (int byte = 0; byte < 256; ++byte) {
    const auto c = static_cast<char>(byte);
    const bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       (byte != 0 && marks.find(c) != std::string_view::npos);
    EXPECT_EQ(scan::is_token_byte(static_cast<unsigned char>(byte)), tchar) << byte;
  }
  for (const auto& [text, token] : {std::pair<std::string_view, bool>{"", false},
                                    {"Content-Type", true},
                                    {"x-goog-api-key", true},
                                    {"POST", true},
                                    {"a b", false},
                                    {"x:y", false},
                                    {"caf\xc3\xa9", false},
                                    {"(comment)", false}})
    EXPECT_EQ(scan::token(text), token) << text;
}

}  // namespace
