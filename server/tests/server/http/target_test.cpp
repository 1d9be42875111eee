#include "server/http/target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace server::http::target {
namespace {

struct Case {
  const char* target;
  const char* path;
};

TEST(Target, EverySpellingOfAPathBecomesOne) {
  const Case cases[] = {
      {"/hm/api/settings", "/hm/api/settings"},
      {"/hm//api///settings", "/hm/api/settings"},
      {"/hm/./api/settings", "/hm/api/settings"},
      {"/hm/x/../api/settings", "/hm/api/settings"},
      {"/hm/api/%73ettings", "/hm/api/settings"},
      {"/hm/api/%53ETTINGS", "/hm/api/SETTINGS"},
      // An escaped dot is a dot: the segments it forms are resolved too.
      {"/hm/x/%2e%2E/api/settings", "/hm/api/settings"},
      {"/hm/x/%2e/settings", "/hm/x/settings"},
      // Escapes of other bytes stay, with upper-case digits, so an encoded
      // slash never splits a segment.
      {"/hm/api%2fsettings", "/hm/api%2Fsettings"},
      {"/hm/a%20b", "/hm/a%20b"},
      {"/../../hm", "/hm"},
      {"/..", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/hm/", "/hm/"},
      {"/hm/api/settings/", "/hm/api/settings/"},
      {"/hm/api/..", "/hm/"},
      {"/hm/api/.", "/hm/api/"},
      {"/hm/api/settings?token=a%2Fb", "/hm/api/settings"},
      // Segments that only begin or end with dots are names like any other.
      {"/hm/.well-known/x", "/hm/.well-known/x"},
      {"/hm/.../x..", "/hm/.../x.."},
      {"/hm/x//", "/hm/x/"},
      {"//hm", "/hm"},
  };
  for (const auto& c : cases) {
    auto t = normalise(c.target);
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
  }
}

TEST(Target, TheQueryIsKeptAsSent) {
  auto t = normalise("/hm/ws?token=a%2Bb&x=1+2");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->query, "token=a%2Bb&x=1+2");
  EXPECT_EQ(normalise("/hm/ws?")->query, "");
  EXPECT_FALSE(normalise("/hm/ws")->query);
}

TEST(Target, OnlyTheOriginFormIsServed) {
  for (const char* bad : {"", "*", "http://127.0.0.1:12358/hm/api/settings", "hm/api", "/a#b", "/a?b#c", "/a%", "/a%4",
                          "/a%zz", "/a%4g"}) {
    EXPECT_FALSE(normalise(bad)) << bad;
  }
}

// Each byte between two letters of a path: taken as it is, a delimiter, an
// escape left unfinished, or a byte no target holds.
TEST(Target, EveryByteOfAPathIsTakenAsItIsOrRefusedOrADelimiter) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const std::string target = std::string("/hm/a") + c + "z";
    const auto t = normalise(target);
    if (c == '?') {
      ASSERT_TRUE(t);
      EXPECT_EQ(t->path, "/hm/a");
      EXPECT_EQ(t->query, "z");
    } else if (c == '/') {
      ASSERT_TRUE(t);
      EXPECT_EQ(t->path, "/hm/a/z");
    } else if (byte > 0x20 && byte < 0x7f && c != '#' && c != '%') {
      ASSERT_TRUE(t) << byte;
      EXPECT_EQ(t->path, target) << byte;
      EXPECT_FALSE(t->query) << byte;
    } else {
      EXPECT_FALSE(t) << byte;
    }
  }
}

TEST(Target, LoggedTargetsNeverCarryATokenValue) {
  EXPECT_EQ(redacted("/hm/ws", std::string("token=abc&x=1")), "/hm/ws?token=***&x=1");
  EXPECT_EQ(redacted("/hm/ws", std::string("x=1&token=abc")), "/hm/ws?x=1&token=***");
  EXPECT_EQ(redacted("/hm/ws", std::string("%74oken=abc")), "/hm/ws?%74oken=***");
  // One rule for every secret name, in any case.
  EXPECT_EQ(redacted("/hm/ws", std::string("tokens=abc")), "/hm/ws?tokens=***");
  EXPECT_EQ(redacted("/hm/ws", std::string("Token=abc&TOKEN=def")), "/hm/ws?Token=***&TOKEN=***");
  EXPECT_EQ(redacted("/hm/v1", std::string("key=AIza&alt=sse")), "/hm/v1?key=***&alt=sse");
  EXPECT_EQ(redacted("/hm/ws", std::nullopt), "/hm/ws");
}

}  // namespace
}  // namespace server::http::target
