#include "common/auth/token.hpp"

#include "common/error.hpp"
#include "support/error_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::auth::token::AuthFile;

TEST(AuthFile, ReadsTheFileForm) {
  AuthFile file = common::record::from_text<AuthFile>(
      R"({"port": 12358, "token": "s", "mcp_token": null, "bridge_token": "b", "agent_token": "a", "other": 1})");
  EXPECT_EQ(
      file,
      (AuthFile{.port = 12358, .token = "s", .mcp_token = std::nullopt, .bridge_token = "b", .agent_token = "a"}));
}

TEST(AuthFile, WhatMakesTheFileUnreadable) {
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

}  // namespace
