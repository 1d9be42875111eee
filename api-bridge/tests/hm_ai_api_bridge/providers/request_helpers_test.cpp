/*
 * Checks small request helpers by calling them directly: the decoder of hex reasoning blobs, the
 * fingerprint of a message's visible text, and the file helpers that classify a file and look up
 * its fields. The tests share no state, so they can run in any order. Most expectations are input
 * and result pairs, with std::nullopt standing for "no answer".
 */
#include "hm_ai_api_bridge/providers/dashscope/content.hpp"
#include "hm_ai_api_bridge/providers/deepseek/reasoning.hpp"
#include "hm_ai_api_bridge/providers/reasoning_blob.hpp"

#include <gtest/gtest.h>

namespace {

namespace pr = hm_ai_api_bridge::providers;
using hm_ai_api_bridge::json::Value;

TEST(ReasoningBlob, DecodesOnlyItsOwnForm) {
  struct Case {
    std::string blob;
    std::optional<std::string> want;
  };
  const std::string p(pr::reasoning_blob::kPrefix);
  // Hex digits of either case decode, so 4A4b gives 0x4A 0x4b, "JK", and the bare prefix gives an
  // empty text. Half a byte (616) or a non-hex digit (6g) is refused, and so is ff, a byte that
  // UTF-8 text cannot hold.
  const Case cases[] = {
      {p + "616263", "abc"},
      {p + "4A4b", "JK"},
      {p, ""},
      {p + "616", std::nullopt},
      {p + "6g", std::nullopt},
      {p + "ff", std::nullopt},
      {"hollowmere.reasoning.hex.v1", std::nullopt},
      {"Hollowmere.reasoning.hex.v1:6162", std::nullopt},
      {"616263", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pr::reasoning_blob::decode_reasoning_content(c.blob), c.want) << c.blob;
}

TEST(ReasoningFingerprint, EqualVisibleTextsMeetAndEmptyOnesHaveNone) {
  using pr::deepseek::reasoning::message_content_fingerprint;
  auto fp = [](std::string_view json) {
    Value v = Value::parse(json);
    return message_content_fingerprint(&v);
  };
  // Text parts are joined with nothing between them and the image adds nothing: "All " and "read."
  // meet the plain string.
  EXPECT_EQ(fp(R"("All read.")"), fp(R"([{"type":"text","text":"All "},{"type":"image"},{"text":"read."}])"));
  EXPECT_NE(fp(R"("All read.")"), fp(R"("All read!")"));
  // The number before the colon is the text's length, 9 for "All read.", and 16 characters follow
  // it.
  EXPECT_TRUE(fp(R"("All read.")")->starts_with("9:"));
  EXPECT_EQ(fp(R"("All read.")")->size(), 2 + 16u);
  EXPECT_EQ(fp(R"({"a":1})"), fp(R"("{\"a\":1}")"));
  EXPECT_EQ(fp(R"("")"), std::nullopt);
  EXPECT_EQ(fp("null"), std::nullopt);
  EXPECT_EQ(fp("[]"), std::nullopt);
  EXPECT_EQ(message_content_fingerprint(nullptr), std::nullopt);
}

TEST(DashScopeFiles, TextLikeByMediaTypeElseByName) {
  using pr::dashscope::content::is_text_like;
  struct Case {
    std::optional<std::string> media_type;
    std::optional<std::string> filename;
    bool want;
  };
  // The media type is matched without case, outer spaces or parameters. One that is not text-like
  // still leaves the name to decide, as notes.MD shows. A name without a dot is tried whole, so
  // "json" passes and "Makefile" does not.
  const Case cases[] = {
      {" Text/Markdown; charset=utf-8", std::nullopt, true},
      {"application/json", "a.pdf", true},
      {"application/x-typescript", std::nullopt, true},
      {"application/pdf", "notes.MD", true},
      {"application/pdf", "report.pdf", false},
      {std::nullopt, "Makefile", false},
      {std::nullopt, "json", true},
      {std::nullopt, "archive.", false},
      {"", "a.jsonl", true},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_text_like(c.media_type, c.filename), c.want)
        << c.media_type.value_or("-") << " " << c.filename.value_or("-");
}

TEST(DashScopeFiles, TheFirstKeyPresentDecides) {
  using pr::dashscope::content::string_field;
  Value part = Value::parse(R"({"filename":5,"name":"n","mime":"text/plain"})");
  Value file = Value::parse(R"({"filename":"f","media_type":"text/csv"})");
  // The number under "filename" ends the search: neither "name" nor the second object is tried
  // after it.
  EXPECT_EQ(string_field(part, &file, {"filename", "name"}), std::nullopt);
  // Each key is sought in both objects before the next key, so the file's media_type beats the
  // part's mime.
  EXPECT_EQ(string_field(part, &file, {"media_type", "mime"}), "text/csv");
  EXPECT_EQ(string_field(part, nullptr, {"media_type", "mime"}), "text/plain");
  EXPECT_EQ(string_field(part, nullptr, {"data"}), std::nullopt);
}

}  // namespace
