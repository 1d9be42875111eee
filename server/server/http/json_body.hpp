#pragma once

// The JSON request bodies of the service's routes: a JSON content type (415
// otherwise), valid JSON (400) and, for a record, a body that reads as it
// (422); each refusal a plain-text answer naming its cause.

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/record.hpp"
#include "server/http/request.hpp"

#include <utility>
#include <variant>

namespace server::http::json_body {

// A body as read, or the refusal to send instead.
template <class T>
using BodyOr = std::variant<T, Response>;

// "application/json" or any "application/<x>+json", parameters aside.
bool has_json_content_type(const Request& request);

// The parsed body, or the refusal (415 or 400).
BodyOr<common::json_text::Node> json_node_body(const Request& request);
// Any JSON value (settings documents and patches).
BodyOr<common::Json> json_body(const Request& request);

// The 422 answer for valid JSON of the wrong shape (a required key missing,
// a wrong type, a key twice).
Response wrong_shape(const common::Error& error);

template <class T>
BodyOr<T> record_body(const Request& request) {
  auto node = json_node_body(request);
  if (auto* refused = std::get_if<Response>(&node)) return std::move(*refused);
  try {
    return common::record::from_node<T>(std::get<common::json_text::Node>(node), common::record::Source::Body);
  } catch (const common::Error& e) {
    return wrong_shape(e);
  }
}

}  // namespace server::http::json_body
