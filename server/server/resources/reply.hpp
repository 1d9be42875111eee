#pragma once

// What every resource route shares: the JSON body readers, the one way a
// route's file work goes to the blocking pool, and the texts of paths in
// answers.

#include "server/http/json_body.hpp"
#include "server/http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace server::resources {

// The body readers every route shares.
using http::json_body::BodyOr;
using http::json_body::json_body;
using http::json_body::json_node_body;
using http::json_body::record_body;
using http::json_body::wrong_shape;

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
