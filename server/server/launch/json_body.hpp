#pragma once

// The request body rule of the launch and session routes: a JSON content
// type (415 otherwise), valid JSON (400) and a body that reads as the record
// (422), each refusal a plain-text answer naming its cause.

#include "common/json_text.hpp"
#include "common/record.hpp"
#include "server/http/request.hpp"

#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace server::launch {

// "application/json" or "application/<x>+json", parameters aside.
bool has_json_content_type(const http::Request& request);

// The parsed body, or the refusal (415 or 400).
std::variant<common::json_text::Node, http::Response> parse_json_body(const http::Request& request);

// The 422 answer for a body that does not read as the record.
http::Response body_mismatch(const std::exception& error);

template <class T>
std::variant<T, http::Response> read_json_body(const http::Request& request) {
  auto parsed = parse_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) return std::move(*refused);
  try {
    return common::record::from_node<T>(std::get<common::json_text::Node>(parsed), common::record::Source::Body);
  } catch (const common::Error& e) {
    return body_mismatch(e);
  }
}

}  // namespace server::launch
