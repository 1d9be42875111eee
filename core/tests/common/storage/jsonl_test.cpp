#include "common/storage/jsonl.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using common::Json;
using common::storage::jsonl::JsonlError;
namespace jsonl = common::storage::jsonl;

std::exception_ptr parse_error() {
  try {
    Json unused = Json::parse("{\"a\":");
    (void)unused;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::exception_ptr dump_error() {
  try {
    (void)Json("\xff").dump();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(JsonlError, DisplayTextsAndCauses) {
  std::string parse_text = common::describe(parse_error());
  std::string dump_text = common::describe(dump_error());
  ASSERT_FALSE(parse_text.empty());
  ASSERT_FALSE(dump_text.empty());

  struct Case {
    JsonlError error;
    JsonlError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {JsonlError::io("/s/x.jsonl", std::make_exception_ptr(common::OsError(ENOENT))), JsonlError::Kind::Io,
       "jsonl io error at \"/s/x.jsonl\": No such file or directory"},
      {JsonlError::serialize(dump_error()), JsonlError::Kind::Serialize,
       "failed to serialize jsonl event: " + dump_text},
      {JsonlError::deserialize("/s/x.jsonl", 3, parse_error()), JsonlError::Kind::Deserialize,
       "failed to parse jsonl event at \"/s/x.jsonl\":3: " + parse_text},
      {JsonlError::deserialize("/s/a\"b.jsonl", 12, parse_error()), JsonlError::Kind::Deserialize,
       "failed to parse jsonl event at \"/s/a\\\"b.jsonl\":12: " + parse_text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_TRUE(c.error.cause());
  }
  try {
    std::rethrow_exception(cases[2].error.cause());
  } catch (const nlohmann::json::parse_error&) {
    SUCCEED();
  } catch (...) {
    ADD_FAILURE() << "cause is not the JSON reader's error";
  }
  EXPECT_EQ(cases[0].error.debug(), "Io { path: \"/s/x.jsonl\", source: \"No such file or directory\" }");
  EXPECT_EQ(cases[2].error.debug().rfind("Deserialize { path: \"/s/x.jsonl\", line: 3, source: ", 0), 0u);
}

TEST(JsonlError, ContextHelpersWrapOnceAndKeepTheVariant) {
  try {
    jsonl::io_context("/s/w.jsonl",
                      [] { jsonl::deserialize_context("/s/w.jsonl", 7, [] { return Json::parse("x"); }); });
    FAIL();
  } catch (const common::Error& e) {
    auto& j = dynamic_cast<const JsonlError&>(e);
    EXPECT_EQ(j.kind(), JsonlError::Kind::Deserialize);
    EXPECT_EQ(j.line(), 7u);
    EXPECT_EQ(j.path(), "/s/w.jsonl");
  }
  try {
    jsonl::io_context("/s/w.jsonl", [] { common::throw_os_error("open", EACCES); });
    FAIL();
  } catch (const JsonlError& e) {
    EXPECT_EQ(e.kind(), JsonlError::Kind::Io);
    EXPECT_STREQ(e.what(), "jsonl io error at \"/s/w.jsonl\": open: Permission denied");
  }
  EXPECT_THROW(jsonl::serialize_context([] { return Json("\xfe").dump(); }), JsonlError);
  EXPECT_EQ(jsonl::serialize_context([] { return Json(1).dump(); }), "1");
  try {
    jsonl::throw_io("/s/t.jsonl", ENOSPC);
  } catch (const JsonlError& e) {
    EXPECT_STREQ(e.what(), "jsonl io error at \"/s/t.jsonl\": No space left on device");
  }
}

}  // namespace
