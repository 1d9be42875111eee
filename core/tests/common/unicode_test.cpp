#include "common/unicode.hpp"

#include <gtest/gtest.h>

namespace {

using common::unicode::to_lower;
using common::unicode::trim;

TEST(UnicodeTrim, RemovesWhiteSpaceOfEveryKindFromBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  ~/data \t\n", "~/data"},
      {"\u00a0\u3000x y\u2029\u0085", "x y"},
      {"\u2000\u200a\u202f\u205f\u1680a", "a"},
      {"\v\f\rb\r", "b"},
      {" \t\u3000 ", ""},
      {"", ""},
      // Not White_Space: zero-width space and the byte-order mark stay.
      {"\u200bz\ufeff", "\u200bz\ufeff"},
      // Invalid bytes stop the trimming and are kept.
      {" \xff a \xfe ", "\xff a \xfe"},
      {" \xc3", "\xc3"},
      {"\xe2\x80 ", "\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(UnicodeLower, FullMappingsAndFinalSigma) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"HeLLo World", "hello world"},
      {"ÀÉÎÕÜ ÆØÅ", "àéîõü æøå"},
      {"\u0130stanbul", "i\u0307stanbul"},
      {"ΑΣ", "ας"},
      {"ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"},
      {"Σ", "σ"},
      {"ΑΣ'", "ας'"},
      {"ΑΣΑ", "ασα"},
      {"ΑΣ'Α", "ασ'α"},
      {"ⅫⒶ", "ⅻⓐ"},
      {"ẞ", "ß"},
      {"ÉTÉ 2026", "été 2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(UnicodeLower, InvalidBytesPassThrough) {
  EXPECT_EQ(to_lower("A\xff"
                     "B\xc3"),
            "a\xff"
            "b\xc3");
  EXPECT_EQ(to_lower(std::string("\xce\xa3\x80", 3)), std::string("\xcf\x83\x80", 3));
  EXPECT_EQ(to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(UnicodeValid, RejectsMalformedSequences) {
  EXPECT_TRUE(common::unicode::is_valid_utf8("plain é 中 😀"));
  EXPECT_FALSE(common::unicode::is_valid_utf8("\xc0\x80"));          // overlong
  EXPECT_FALSE(common::unicode::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(common::unicode::is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(common::unicode::is_valid_utf8("ab\xe4\xb8"));        // truncated
}

TEST(UnicodeLossy, OneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain \xc3\xa9 \xe4\xb8\xad", "plain \xc3\xa9 \xe4\xb8\xad"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xc0\x80", r + r},          // overlong: neither byte starts a sequence
      {"\xed\xa0\x80", r + r + r},  // surrogate
      {"ab\xe4\xb8", "ab" + r},     // truncated at the end: one subpart
      {"\xe4\xb8x", r + "x"},
      {"\xf0\x9f\x98", r},
      {std::string("z\0y", 3), std::string("z\0y", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(common::unicode::from_utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace

TEST(UnicodeSplit, SplitsAtEveryKindOfWhiteSpace) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(common::unicode::split_white_space(""), Words{});
  EXPECT_EQ(common::unicode::split_white_space(" \t\n "), Words{});
  EXPECT_EQ(common::unicode::split_white_space("\tclaude  code\xE3\x80\x80--x\xC2\xA0y "),
            (Words{"claude", "code", "--x", "y"}));
  // A stray byte is part of a word, not a separator.
  EXPECT_EQ(common::unicode::split_white_space("a\xFF b"), (Words{"a\xFF", "b"}));
}
