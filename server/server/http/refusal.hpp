#pragma once

#include "common/error.hpp"
#include "common/result.hpp"
#include "server/http/request.hpp"

#include <exception>
#include <string>
#include <utility>

namespace server::http {

// A request the service turns down: the one error that carries an HTTP
// status. The answer is its status with the top message as plain text; the
// cause, when there is one, stays in what() for the log.
class Refusal : public common::Error {
 public:
  Refusal(Status status, std::string text, std::exception_ptr cause = nullptr)
      : common::Error(std::move(text), std::move(cause)), status_(status) {}
  Status status() const noexcept { return status_; }
  Response response() const { return http::text(status_, message()); }

 private:
  Status status_;
};

// The answer for a failed step: a Refusal's own, any other error a 500 with
// its whole chain.
inline Response response_of(const common::Error& error) {
  if (const auto* refusal = dynamic_cast<const Refusal*>(&error)) return refusal->response();
  return http::text(Status::internal_server_error, error.what());
}

// A failed Result's error handed on to a Result of another type: a Refusal as
// it is, any other error a 500 that keeps it as its cause.
template <class T>
common::Failure refusal_of(const common::Result<T>& failed) {
  if (const auto* refusal = dynamic_cast<const Refusal*>(&failed.error())) return common::failure(Refusal(*refusal));
  return common::failure(Refusal(Status::internal_server_error, failed.error().message(), failed.error_ptr()));
}

// A refusal on its way into a Result. One that takes a caught error's place
// answers with its top message and passes on its cause, so what() stays the
// error's whole chain.
inline common::Failure refuse(Status status, std::string text, std::exception_ptr cause = nullptr) {
  return common::failure(Refusal(status, std::move(text), std::move(cause)));
}

}  // namespace server::http
