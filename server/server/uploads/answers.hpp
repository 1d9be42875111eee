#pragma once

#include "common/error.hpp"
#include "server/http/request.hpp"

#include <string>
#include <string_view>

namespace server::uploads {

// A request the chat file routes turn down: its status and plain text.
class Refusal : public common::Error {
 public:
  Refusal(http::Status status, std::string text) : common::Error(std::move(text)), status_(status) {}
  http::Status status() const noexcept { return status_; }
  http::Response response() const { return http::text(status_, message()); }

 private:
  http::Status status_;
};

// The head of every file answer: 200, the media type, "nosniff" and the
// content disposition. Throws Refusal (500) for a type that cannot be a
// header value.
http::Response file_response_head(std::string_view name, std::string_view type, bool inline_asked);

}  // namespace server::uploads
