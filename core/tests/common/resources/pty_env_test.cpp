/*
 * Checks the built-in terminal environment and its light and dark themes, then the rules by which
 * the JSON text behind them is read. Accepted input is compared field by field, and refused input
 * by its exact error text, position included.
 */
#include "common/resources/pty_env.hpp"

#include "catalog_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::resources::kPtyEnv;
using common::resources::parse_pty_env;

std::string pty_env_parse_error(std::string_view text) {
  return hm_test::catalog::error_text([&] { parse_pty_env(text); });
}

TEST(PtyEnv, HoldsTheEnvironmentAndTwoThemes) {
  EXPECT_EQ(kPtyEnv->env,
            (common::resources::StringMap{{"CLICOLOR", "1"}, {"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}}));
  ASSERT_EQ(kPtyEnv->themes.size(), 2u);
  const auto& light = kPtyEnv->themes.at("light");
  EXPECT_EQ(light.fg, "1e293b");
  EXPECT_EQ(light.bg, "ffffff");
  EXPECT_EQ(light.COLORFGBG, "0;15");
  const auto& dark = kPtyEnv->themes.at("dark");
  EXPECT_EQ(dark.fg, "c8c8d8");
  EXPECT_EQ(dark.bg, "0d0d0d");
  EXPECT_EQ(dark.COLORFGBG, "15;0");
  for (const char* miss : {"Dark", "solarized", ""}) EXPECT_FALSE(kPtyEnv->themes.contains(miss)) << miss;
}

TEST(PtyEnv, ReadingRules) {
  // A theme may be an array, filled in the order fg, bg, COLORFGBG, so "3" lands in the last. The
  // unknown member "other" is skipped whatever its type.
  auto positional = parse_pty_env(R"({"env":{},"themes":{"t":["1","2","3"]},"other":5})");
  EXPECT_EQ(positional.themes.at("t").COLORFGBG, "3");
  EXPECT_EQ(parse_pty_env(R"([{"A":"1"},{}])").env.at("A"), "1");

  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and stop where reading failed. The repeated `env` is refused at column
  // 27, the end of the second key, before its value is read. A missing field shows only at the
  // closing brace, as at column 10 of the second text.
  const Case cases[] = {
      // Keys match exactly: "colorfgbg" is skipped and the theme lacks COLORFGBG.
      {R"({"env":{},"themes":{"t":{"fg":"1","bg":"2","colorfgbg":"3"}}})",
       "missing field `COLORFGBG` at line 1 column 59"},
      {R"({"env":{}})", "missing field `themes` at line 1 column 10"},
      {R"({"env":{},"themes":{"t":["1","2"]}})",
       "invalid length 2, expected struct PtyTheme with 3 elements at line 1 column 32"},
      {R"({"env":{},"themes":{},"env":{}})", "duplicate field `env` at line 1 column 27"},
      {R"({"env":{"TERM":null},"themes":{}})", "invalid type: null, expected a string at line 1 column 19"},
      {R"(null)", "invalid type: null, expected struct PtyEnvDef at line 1 column 4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pty_env_parse_error(c.text), std::string("Failed to parse pty-env.json: ") + c.error) << c.text;
}

}  // namespace
