#include "server/launch/json_body.hpp"

#include <algorithm>
#include <cctype>

namespace server::launch {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool has_json_content_type(const http::Request& request) {
  auto header = request.header(http::Field::content_type);
  if (!header) return false;
  std::string_view value = *header;
  const std::string mime = lower_ascii(trim_blanks(value.substr(0, value.find(';'))));
  if (mime == "application/json") return true;
  const auto slash = mime.find('/');
  if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
  return mime.size() > slash + 1 + 5 && mime.ends_with("+json");
}

std::variant<common::json_text::Node, http::Response> parse_json_body(const http::Request& request) {
  if (!has_json_content_type(request))
    return http::text(http::Status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
  try {
    return common::json_text::parse(request.message.body());
  } catch (const common::Error& e) {
    return http::text(http::Status::bad_request, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
}

http::Response body_mismatch(const std::exception& error) {
  return http::text(http::Status::unprocessable_entity,
                    std::string("Failed to deserialize the JSON body into the target type: ") + error.what());
}

}  // namespace server::launch
