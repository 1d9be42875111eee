#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

// Declared here as any caller without a header would; defined by the sources
// that the build generates from tests/common/resources/data.
namespace hm_test::embedded {
std::string_view all_bytes() noexcept;
std::string_view empty() noexcept;
std::string_view utf8() noexcept;
}  // namespace hm_test::embedded

namespace {

std::string sample_file(const char* name) {
  return hm_test::read_file(hm_test::source_path("core/tests/common/resources/data") / name);
}

TEST(EmbedText, CarriesEveryByteValueInOrder) {
  std::string expected;
  for (int b = 0; b < 256; ++b) expected.push_back(static_cast<char>(b));
  EXPECT_EQ(hm_test::embedded::all_bytes(), expected);
  EXPECT_EQ(hm_test::embedded::all_bytes(), sample_file("all_bytes.bin"));
}

TEST(EmbedText, MatchesSourceFilesByteForByte) {
  // UTF-8 of several lengths, CR LF, a NUL, backslashes, quotes, a trigraph and a
  // raw-string delimiter, and no final line feed.
  const std::string utf8 = sample_file("utf8.txt");
  ASSERT_NE(utf8.find("\xF0\x9F\x8C\x99"), std::string::npos);
  ASSERT_NE(utf8.find('\0'), std::string::npos);
  EXPECT_EQ(hm_test::embedded::utf8(), utf8);

  EXPECT_TRUE(hm_test::embedded::empty().empty());
  EXPECT_EQ(hm_test::embedded::empty(), sample_file("empty.txt"));
}

TEST(EmbedText, ANulFollowsTheView) {
  for (std::string_view text :
       {hm_test::embedded::all_bytes(), hm_test::embedded::empty(), hm_test::embedded::utf8()}) {
    ASSERT_NE(text.data(), nullptr);
    EXPECT_EQ(text.data()[text.size()], '\0');
  }
}

TEST(EmbedText, EveryCallReturnsTheSameStorage) {
  EXPECT_EQ(hm_test::embedded::utf8().data(), hm_test::embedded::utf8().data());
}

}  // namespace
