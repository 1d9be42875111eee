/*
 * Builds the 200 head that stored and remote downloads share, refusing with a 500 before any
 * header is set.
 */
#include "server/uploads/answers.hpp"

#include "server/uploads/names.hpp"

namespace server::uploads {

http::Response file_response_head(std::string_view name, std::string_view type, bool inline_asked) {
  if (!header_safe(type))
    throw Refusal(http::Status::internal_server_error,
                  "failed to build download response: the media type is not a valid header value");
  http::Response response(http::Status::ok, 11);
  response.set(http::Field::content_type, type);
  response.set("x-content-type-options", "nosniff");
  // The full type goes in, since content_disposition itself decides whether inline is granted for
  // it.
  response.set(http::Field::content_disposition, content_disposition(name, type, inline_asked));
  return response;
}

}  // namespace server::uploads
