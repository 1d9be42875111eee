/*
 * Pins the exact text of quoted strings and of error chains, where each context step is put in
 * front of the cause it wraps.
 */
#include "common/quote.hpp"
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case gives its length, since a plain literal would end the string at "z".
  const Case cases[] = {
      {"/d/settings.json", "\"/d/settings.json\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\nr\rt\t", "\"l\\nr\\rt\\t\""},
      {std::string("z\0y", 3), "\"z\\0y\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::quoted(c.in), c.out);
  EXPECT_EQ(common::quoted(std::filesystem::path("/s/x.jsonl")), "\"/s/x.jsonl\"");
}

TEST(Error, WhatIsTheContextChainAndMessageIsTheTopStep) {
  try {
    try {
      common::throw_os_error("lock /d/settings.json.lock", EAGAIN);
    } catch (...) {
      common::rethrow_with_context("settings");
    }
    FAIL();
  } catch (const common::Error& e) {
    // what() joins the chain from the outermost step inwards, while message() is the outermost
    // step alone and cause() leads to the rest.
    EXPECT_STREQ(e.what(), "settings: lock /d/settings.json.lock: Resource temporarily unavailable");
    EXPECT_EQ(e.message(), "settings");
    EXPECT_EQ(common::describe(e.cause()), "lock /d/settings.json.lock: Resource temporarily unavailable");
  }
  EXPECT_THROW(common::with_context("step", [] { throw std::runtime_error("x"); }), common::Error);
  // Without an exception the callable's own result comes through.
  EXPECT_EQ(common::with_context("step", [] { return 7; }), 7);
}

}  // namespace
