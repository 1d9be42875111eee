/*
 * Checks hashing, hex and Base64 against fixed vectors, then feeds the decoders text they must
 * refuse. A decoder returns an empty optional for bad input, so a decoded empty string and a
 * refusal stay distinct results.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

namespace common::crypto {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256("abc")), sha256_hex("abc"));
}

TEST(Crypto, HexRoundTripAndRejects) {
  // The explicit length is needed because the first byte is NUL, which would end a plain C string
  // at once.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x7f\xff\xAB", 4)), "007fffab");
  EXPECT_EQ(hex_decode("007FffAb"), std::string("\x00\x7f\xff\xab", 4));
  EXPECT_EQ(hex_decode(""), "");
  // Odd lengths, characters that are not hex digits and an inner blank are refused as a whole;
  // there is no partial result.
  for (const char* bad : {"0", "0g", "zz", "00 1", "abc"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(Crypto, Base64Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  // The last row is the one that tells the alphabets apart: fb ff bf splits into the six-bit
  // values 62, 63, 62, 63, written "+/+/" in one and "-_-_" in the other.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.standard);
    EXPECT_EQ(base64url_encode(std::string_view(c.plain)), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.plain) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), c.plain) << c.url;
  }
}

TEST(Crypto, Base64RejectsMalformedInput) {
  // "Zh==" is well formed but has a stray bit: "h" is 100001 and one byte uses just its first two
  // bits, so the other four must be zero, as in "Zg==".
  for (const char* bad : {"Zg", "Zg=", "Z===", "====", "Zm9v\n", "Zm 9v", "Zh==", "-_-_", "Zm=v"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  // The URL form refuses padding as well, so each text has one accepted spelling.
  for (const char* bad : {"Zg==", "Z", "Zh", "+/+/", "Zm9v!"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

}  // namespace

}  // namespace common::crypto
