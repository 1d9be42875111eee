/*
 * Tests the checks made on a JSON request body before a handler gets a typed record. Requests are
 * built in memory and handed straight to the reader, which gives back either the record or a ready
 * refusal response, so no server or socket takes part.
 */
#include "server/http/json_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace server::http::json_body {
namespace {

// A null content type leaves the header unset, which differs from sending it empty.
Request with_body(const std::optional<std::string>& content_type, std::string body) {
  Request request;
  if (content_type) request.message.set(Field::content_type, *content_type);
  request.message.body() = std::move(body);
  return request;
}

struct Record {
  std::string name;
};
void read_record(const common::record::Value& v, Record& out) {
  common::record::Fields fields("Record");
  fields.req("name", out.name);
  fields.read(v);
}

TEST(JsonBody, ContentTypes) {
  struct Case {
    std::optional<std::string> type;
    bool json;
  };
  // Letter case, parameters and a space before the semicolon do not matter. A `+json` suffix
  // counts under `application/` only with something before the plus sign.
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/json ;charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"application/+json", false},
      {"application/jsonx", false},
      {"text/json", false},
      {"application", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_json_content_type(with_body(c.type, "{}")), c.json) << c.type.value_or("(none)");
}

// Each refusal in the order the reader checks: content type, syntax, shape.
TEST(JsonBody, RecordRefusals) {
  struct Case {
    std::optional<std::string> type;
    std::string body;
    Status status;
    std::string text_start;
  };
  // A repeated key is still valid JSON, so it gets past parsing and is refused as a shape error,
  // 422 and not 400, just as the missing `name` in `{}` is.
  const Case cases[] = {
      {"text/plain", R"({"name":"a"})", Status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", Status::bad_request, "Failed to parse the request body as JSON: "},
      {"application/json", "{}", Status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"name":"a","name":"b"})", Status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    auto read = record_body<Record>(with_body(c.type, c.body));
    // Points into `read`, so `read` must stay a named local while `refused` is used.
    auto* refused = std::get_if<Response>(&read);
    ASSERT_TRUE(refused) << c.body;
    EXPECT_EQ(refused->result(), c.status) << c.body;
    // Only the start is compared, as the text goes on with the details of the error.
    EXPECT_EQ(refused->body().substr(0, c.text_start.size()), c.text_start) << refused->body();
  }
  auto read = record_body<Record>(with_body("application/json", R"({"name":"a"})"));
  ASSERT_TRUE(std::holds_alternative<Record>(read));
  EXPECT_EQ(std::get<Record>(read).name, "a");
}

}  // namespace
}  // namespace server::http::json_body
