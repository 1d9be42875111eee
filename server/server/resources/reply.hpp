#pragma once

// What every resource route shares: the JSON body reader with its common
// refusals, the one way a route's file work goes to the blocking pool, and
// the texts of paths in answers.

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/record.hpp"
#include "server/http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace server::resources {

// A body as read, or the refusal to send instead.
template <class T>
using BodyOr = std::variant<T, http::Response>;

// 415 without a JSON content type, 400 when the body is not JSON text.
BodyOr<common::json_text::Node> json_node_body(const http::Request& request);
// Any JSON value (settings documents and patches).
BodyOr<common::Json> json_body(const http::Request& request);

// 422 for valid JSON of the wrong shape (a required key missing, a wrong
// type, a key twice).
http::Response wrong_shape(const common::record::ReadError& error);

template <class T>
BodyOr<T> record_body(const http::Request& request) {
  auto node = json_node_body(request);
  if (auto* refused = std::get_if<http::Response>(&node)) return std::move(*refused);
  try {
    return common::record::from_node<T>(std::get<common::json_text::Node>(node), common::record::Source::Body);
  } catch (const common::record::ReadError& e) {
    return wrong_shape(e);
  }
}

// A path parameter, percent-decoded; 400 "Invalid URL: Invalid UTF-8 in
// `name`" when the decoded bytes are not UTF-8.
BodyOr<std::string> path_param(const http::Request& request, std::string_view name);

// Runs `work` on the blocking pool and answers what it returns. A
// common::Error that escapes it is the store's failure, answered 500 with its
// text; anything else ends the job abnormally and the 500 names the job.
boost::asio::awaitable<http::Reply> on_pool(std::string job, std::function<http::Response()> work);

// Invalid UTF-8 shows as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether answers must hide secrets: anything but the local dashboard.
bool masked_for(const http::Request& request);

}  // namespace server::resources
