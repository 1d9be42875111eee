// The last repairs of an upstream body, kind by kind.

#include "server/web_server/api_bridge/normalization.hpp"

#include <gtest/gtest.h>

namespace {

namespace api_bridge = server::web_server::api_bridge;
using api_bridge::BridgeProtocol;
using common::Json;

// The body is changed in place and dumped again as compact text, so expectations compare member
// order as well as values. A body that doesn't parse throws, which fails the test.
std::string normalized(BridgeProtocol kind, std::string_view body) {
  Json value = Json::parse(body);
  api_bridge::normalize_target_request(value, kind);
  return value.dump();
}

// One chat message holding the part; what the part becomes.
std::string chat_part(std::string_view part) {
  // The part is spliced in as raw JSON text, so it has to be one complete value. With two values
  // separated by a comma, only the first would be returned.
  const std::string body = std::string(R"({"messages":[{"role":"user","content":[)") + std::string(part) + "]}]}";
  Json value = Json::parse(normalized(BridgeProtocol::OpenAiChat, body));
  return value["messages"][0]["content"][0].dump();
}

TEST(TargetRequestNormalization, AnthropicGeminiAndResponses) {
  // A missing max_tokens is filled in with 4096, added after the members already there.
  EXPECT_EQ(normalized(BridgeProtocol::Anthropic, R"({"model":"m","messages":[]})"),
            R"({"model":"m","messages":[],"max_tokens":4096})");
  // Only absence brings in the default: a zero, or below a string, stays as the caller wrote it.
  EXPECT_EQ(normalized(BridgeProtocol::Anthropic, R"({"max_tokens":0})"), R"({"max_tokens":0})");
  EXPECT_EQ(normalized(BridgeProtocol::Anthropic, R"({"max_tokens":"x"})"), R"({"max_tokens":"x"})");
  // A body that is not an object has nowhere to put the default and comes back unchanged.
  EXPECT_EQ(normalized(BridgeProtocol::Anthropic, R"([1])"), R"([1])");
  // Both "__hm_" members go, and "contents" ends up behind "x" although it came first, so the
  // order in the expected text matters.
  EXPECT_EQ(normalized(BridgeProtocol::Gemini, R"({"__hm_model":"m1","contents":[],"__hm_stream":true,"x":1})"),
            R"({"x":1,"contents":[]})");
  // The chat kind turns an input_text part into a text part; for this kind the same part must stay
  // as it is.
  const std::string responses = R"({"input":[{"type":"input_text","input_text":"hi"}]})";
  EXPECT_EQ(normalized(BridgeProtocol::OpenAiResponses, responses), responses);
}

TEST(TargetRequestNormalization, ChatImageAndTextParts) {
  // Each pair is a part and its expected result. Bare data becomes a data URL: "QUJD" with
  // "image/jpeg" gives "data:image/jpeg;base64,QUJD". A missing or non-string media type falls
  // back to image/png, and data that is already a data URL is not wrapped twice.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"image_url","image_url":"https://i/a.png"})",
       R"({"type":"image_url","image_url":{"url":"https://i/a.png"}})"},
      // The outer detail goes into the nested image.
      {R"({"type":"image_url","image_url":{"image_url":{"url":"U"},"detail":"high"}})",
       R"({"type":"image_url","image_url":{"url":"U","detail":"high"}})"},
      // A provider's own keys of an image object stay.
      {R"({"type":"image_url","image_url":{"url":"U","vendor":1}})",
       R"({"type":"image_url","image_url":{"url":"U","vendor":1}})"},
      // Other members of an input_image part are dropped.
      {R"({"type":"input_image","image_url":"U","detail":"low","file_id":"f"})",
       R"({"type":"image_url","image_url":{"url":"U","detail":"low"}})"},
      {R"({"type":"input_image","data":"QUJD","media_type":"image/jpeg"})",
       R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}})"},
      {R"({"type":"input_image","data":"QUJD"})",
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}})"},
      {R"({"type":"input_image","data":"QUJD","media_type":7,"mime":"image/gif"})",
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}})"},
      {R"({"type":"input_image","data":"data:image/webp;base64,QUJD"})",
       R"({"type":"image_url","image_url":{"url":"data:image/webp;base64,QUJD"}})"},
      {R"({"type":"input_image","input_image":{"data":"QUJD","mime_type":"image/gif"},"detail":"auto"})",
       R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,QUJD","detail":"auto"}})"},
      // Nothing that makes an image: left as it was.
      {R"({"type":"input_image","file_id":"f"})", R"({"type":"input_image","file_id":"f"})"},
      {R"({"type":"input_image","input_image":5})", R"({"type":"input_image","input_image":5})"},
      {R"({"type":"input_text","input_text":"hi"})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"input_text","text":"T","input_text":"U"})", R"({"type":"text","text":"T"})"},
      {R"({"type":"input_text"})", R"({"type":"text","text":""})"},
      {R"({"type":"text","text":"same"})", R"({"type":"text","text":"same"})"},
  };
  // Parsing and dumping the expected text evens out its spacing but still holds the result to its
  // member order.
  for (const auto& [part, expected] : cases) EXPECT_EQ(chat_part(part), Json::parse(expected).dump()) << part;
  // Content given as a plain string has no parts to repair and must survive unchanged.
  const std::string text_content = R"({"messages":[{"role":"user","content":"plain"}]})";
  EXPECT_EQ(normalized(BridgeProtocol::OpenAiChat, text_content), text_content);
}

}  // namespace
