/*
 * Each reader gives either the value or a finished refusal; the content type is judged before the
 * body is parsed, and json_body passes on the refusal of json_node_body unchanged.
 */
#include "server/http/json_body.hpp"

#include <cctype>
#include <string>
#include <string_view>

namespace server::http::json_body {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool has_json_content_type(const Request& request) {
  auto value = request.header(Field::content_type);
  if (!value) return false;
  // Without a semicolon find gives npos and the whole value is kept; "Application/JSON ;
  // charset=utf-8" leaves "Application/JSON", lowered next.
  std::string type(trim_blanks(value->substr(0, value->find(';'))));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view prefix = "application/";
  if (type.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view subtype = std::string_view(type).substr(prefix.size());
  // The size test refuses a bare "+json", five characters with nothing before the suffix;
  // "problem+json" passes.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

BodyOr<common::json_text::Node> json_node_body(const Request& request) {
  if (!has_json_content_type(request))
    return text(Status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
  // Only common::Error becomes a 400; any other exception reaches the caller.
  try {
    return common::json_text::parse(request.message.body());
  } catch (const common::Error& e) {
    return text(Status::bad_request, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
}

BodyOr<common::Json> json_body(const Request& request) {
  auto node = json_node_body(request);
  // The two variants differ in type, so the refusal is moved out and wrapped anew.
  if (auto* refused = std::get_if<Response>(&node)) return std::move(*refused);
  return common::json_text::to_json(std::get<common::json_text::Node>(node));
}

// record_body answers with this when from_node throws, after the parse has succeeded.
Response wrong_shape(const common::Error& error) {
  return text(Status::unprocessable_entity,
              std::string("Failed to deserialize the JSON body into the target type: ") + error.what());
}

}  // namespace server::http::json_body
