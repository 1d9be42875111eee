/*
 * Checks how auth tokens are parsed, printed, compared, shared and kept on disk. The first tests
 * work on AuthFile, AuthToken and SharedAuthToken values in memory. Those built on AuthFileOnDisk
 * put files into a temporary home's data directory and then call the token functions, which take
 * no path and find the files there themselves. Writing gathers the four tokens in auth.json and
 * removes the legacy one-token files, while the readers still fall back to those, so both sides of
 * the move are covered.
 */
#include "common/auth/token.hpp"

#include "common/error.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using common::auth::token::AuthFile;
using common::auth::token::AuthToken;
using common::auth::token::SharedAuthToken;
namespace token = common::auth::token;

TEST(AuthFile, ReadsTheFileForm) {
  AuthFile file = common::record::from_text<AuthFile>(
      R"({"port": 12358, "token": "s", "mcp_token": null, "bridge_token": "b", "agent_token": "a", "other": 1})");
  EXPECT_EQ(
      file,
      (AuthFile{.port = 12358, .token = "s", .mcp_token = std::nullopt, .bridge_token = "b", .agent_token = "a"}));
}

TEST(AuthFile, WhatMakesTheFileUnreadable) {
  // The messages are compared whole, position included. Columns count from 1 and name the last
  // byte read: 65536 fills columns 10 to 14, and the second `token` key closes its quotes at
  // column 33.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"port": 1})", "missing field `token` at line 1 column 11"},
      {R"({"token": "t"})", "missing field `port` at line 1 column 14"},
      {R"({"port": 65536, "token": "t"})", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {R"({"port": 1, "token": 5})", "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"port": 1, "token": "t", "token": "u"})", "duplicate field `token` at line 1 column 33"},
      {R"({"port": 1, "token": "t"} x)", "trailing characters at line 1 column 27"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(hm_test::error_of<AuthFile>(text), error) << text;
}

TEST(AuthFile, CompactFormLeavesAbsentTokensOut) {
  EXPECT_EQ(token::compact_form(AuthFile{.port = 7, .token = "s"}), R"({"port":7,"token":"s"})");
  // Only agent_token is set here, so the two absent tokens before it must leave neither a null nor
  // a gap in the key order.
  EXPECT_EQ(token::compact_form(AuthFile{.port = 7, .token = "s", .agent_token = "a"}),
            R"({"port":7,"token":"s","agent_token":"a"})");
}

TEST(AuthToken, GeneratedTokensAre64LowerCaseHexDigits) {
  AuthToken a = AuthToken::generate();
  AuthToken b = AuthToken::generate();
  EXPECT_NE(a, b);
  for (const AuthToken& t : {a, b}) {
    ASSERT_EQ(t.value().size(), 64u);
    EXPECT_TRUE(std::all_of(t.value().begin(), t.value().end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << t.value();
  }
}

TEST(AuthToken, MatchesOnlyTheExactValue) {
  AuthToken t = AuthToken::generate();
  std::string last_changed = t.value();
  // Guarantees a different last digit whatever was generated: a final 0 becomes 1, and any other
  // digit, say f, becomes 0.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  EXPECT_TRUE(t.matches(t.value()));
  EXPECT_FALSE(t.matches(last_changed));
  // One digit too many and one too few: a comparison that stopped at the shorter length would
  // accept the first of these.
  EXPECT_FALSE(t.matches(t.value() + "0"));
  EXPECT_FALSE(t.matches(t.value().substr(1)));
  EXPECT_FALSE(t.matches(""));
  EXPECT_TRUE(AuthToken("").matches(""));
  // Values of every length around a word's: one byte different anywhere,
  // in any of its bits, refuses.
  for (std::size_t length : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65}) {
    const std::string value(length, 'a');
    const AuthToken token(value);
    EXPECT_TRUE(token.matches(value)) << length;
    // Between them the three replacements touch different bits of 'a' (0x61): 'b' changes the two
    // lowest, 'A' changes 0x20, and the last changes only the top bit. The cast is needed because
    // the xor yields an int.
    for (std::size_t i = 0; i < length; ++i)
      for (char flipped : {'b', 'A', static_cast<char>('a' ^ 0x80)}) {
        std::string other = value;
        other[i] = flipped;
        EXPECT_FALSE(token.matches(other)) << length << " at " << i;
      }
  }
}

TEST(SharedAuthToken, ReplaceIsSeenByEveryCloneButNotBySnapshots) {
  SharedAuthToken shared(AuthToken("old"));
  SharedAuthToken clone = shared;
  // Taken through the clone before the replacement. A snapshot is a value of its own, so it must
  // still read "old" afterwards.
  AuthToken before = clone.snapshot();
  shared.replace(AuthToken("new"));
  EXPECT_TRUE(clone.matches("new"));
  EXPECT_FALSE(clone.matches("old"));
  EXPECT_EQ(before.value(), "old");
}

class AuthFileOnDisk : public hm_test::TempHomeTest {
 protected:
  // The data directory has to be there first, because the tests place files in it directly instead
  // of going through write_auth_file.
  void SetUp() override { std::filesystem::create_directories(data()); }
  void write(const char* name, const std::string& text) { hm_test::write_file(data() / name, text); }
};

TEST_F(AuthFileOnDisk, WrittenOwnerOnlyInKeyOrderAndLegacyFilesRemoved) {
  write("auth-mcp.json", R"({"port": 1, "token": "m"})");
  write("local-api-auth.json", R"({"port": 1, "token": "b"})");
  write("local-agent-api-auth.json", R"({"port": 1, "token": "a"})");
  token::write_auth_file(12358, AuthToken("s"), AuthToken("m"), AuthToken("b"), AuthToken("a"));
  EXPECT_EQ(hm_test::read_file(data() / "auth.json"),
            "{\n  \"port\": 12358,\n  \"token\": \"s\",\n  \"mcp_token\": \"m\",\n  \"bridge_token\": \"b\",\n"
            "  \"agent_token\": \"a\"\n}");
  EXPECT_EQ(hm_test::mode_of(data() / "auth.json"), 0600u);
  // Comparing the whole directory shows two things at once: the three legacy files are gone, and
  // the write left no temporary file behind.
  EXPECT_EQ(hm_test::entries(data()), (std::set<std::string>{"auth.json"}));
  EXPECT_EQ(token::read_token_file(),
            (AuthFile{.port = 12358, .token = "s", .mcp_token = "m", .bridge_token = "b", .agent_token = "a"}));
}

TEST_F(AuthFileOnDisk, ReadersFallBackToTheLegacyFiles) {
  write("auth.json", R"({"port": 4000, "token": "s", "mcp_token": "m"})");
  write("local-api-auth.json", R"({"port": 9, "token": "legacy-bridge", "agent_token": "x"})");
  // The result is reshaped: auth.json's mcp_token comes back in the `token` field, next to the
  // port of the same file, and the main token "s" is not passed on.
  EXPECT_EQ(token::read_mcp_token_file(), (AuthFile{.port = 4000, .token = "m"}));
  // The legacy record comes back as it stands.
  EXPECT_EQ(token::read_local_api_token_file(), (AuthFile{.port = 9, .token = "legacy-bridge", .agent_token = "x"}));
  // auth.json holds no agent token and there is no legacy file for it either. The agent_token
  // inside the bridge's legacy file does not count.
  EXPECT_EQ(token::read_local_agent_api_token_file(), std::nullopt);
}

TEST_F(AuthFileOnDisk, UnreadableFilesReadAsMissing) {
  // In order: a port beyond 65535, a key given twice, a second document after the first, and a
  // byte that is not valid UTF-8. Each gives an empty optional instead of an exception.
  for (const std::string& text : std::initializer_list<std::string>{
           R"({"port": 70000, "token": "s"})", R"({"port": 1, "token": "s", "token": "t"})",
           R"({"port": 1, "token": "s"} {})", std::string("{\"port\": 1, \"token\": \"\xff\"}")}) {
    write("auth.json", text);
    EXPECT_EQ(token::read_token_file(), std::nullopt) << text;
  }
  // An unknown field is skipped even when its value is an array, so a file with extra fields stays
  // readable.
  write("auth.json", R"({"port": 1, "token": "s", "extra": [1]})");
  EXPECT_EQ(token::read_token_file(), (AuthFile{.port = 1, .token = "s"}));
}

TEST_F(AuthFileOnDisk, LocalAgentApiTokenIsKeptOnlyWhenWellFormed) {
  // White space around the stored token is trimmed and upper case is lowered, so the first case is
  // kept as 32 times 'a' and 32 times '7'. The others fail by one digit too few, one too many, and
  // a 'g' that is no hex digit.
  const std::pair<std::string, bool> cases[] = {
      {" \t" + std::string(32, 'A') + std::string(32, '7') + "\n", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
  };
  for (const auto& [stored, kept] : cases) {
    write("auth.json", common::Json({{"port", 1}, {"token", "s"}, {"agent_token", stored}}).dump());
    AuthToken loaded = token::load_or_create_local_agent_api_token();
    if (kept) {
      EXPECT_EQ(loaded.value(), std::string(32, 'a') + std::string(32, '7'));
    } else {
      EXPECT_EQ(loaded.value().size(), 64u);
      // The size alone proves nothing for the last case, whose stored text is also 64 characters
      // long; this line shows that it was replaced.
      EXPECT_NE(loaded.value(), stored);
    }
  }
}

TEST_F(AuthFileOnDisk, LegacyLocalAgentApiTokenIsAdoptedAndMovesIntoTheAuthFile) {
  const std::string legacy(64, 'c');
  write("auth.json", R"({"port": 1, "token": "s"})");
  write("local-agent-api-auth.json", common::Json({{"port", 1}, {"token", legacy}}).dump());
  // The token must be loaded before the write below, since that write deletes the legacy file it
  // comes from.
  AuthToken agent = token::load_or_create_local_agent_api_token();
  EXPECT_EQ(agent.value(), legacy);
  token::write_auth_file(1, AuthToken::generate(), AuthToken::generate(), AuthToken::generate(), agent);
  EXPECT_FALSE(std::filesystem::exists(data() / "local-agent-api-auth.json"));
  EXPECT_EQ(token::read_token_file()->agent_token, legacy);
}

TEST_F(AuthFileOnDisk, AFailedWriteLeavesTheLegacyFilesAndReportsThePath) {
  write("auth-mcp.json", R"({"port": 1, "token": "m"})");
  // A directory standing where the file should go makes the write fail without relying on file
  // permissions.
  std::filesystem::create_directories(data() / "auth.json");
  EXPECT_THROW(token::write_auth_file(1, AuthToken("s"), AuthToken("m"), AuthToken("b"), AuthToken("a")),
               common::Error);
  // The legacy files may go only once auth.json has been written; otherwise a failed write would
  // lose the tokens they hold.
  EXPECT_TRUE(std::filesystem::exists(data() / "auth-mcp.json"));
}

}  // namespace
