/*
 * Builds error texts as one chain, outermost context first, joined by ": ".
 */
#include "common/error.hpp"

#include <cstring>
#include <utility>

namespace common {

// message_ must stay declared before chain_, which is initialised from it.
Error::Error(std::string message) : message_(std::move(message)), chain_(message_) {}

Error::Error(std::string message, std::exception_ptr cause)
    : message_(std::move(message)), cause_(std::move(cause)), chain_(message_) {
  if (cause_) {
    chain_ += ": ";
    // A cause that is itself an Error returns its full chain here, so nesting "a" over "b" over
    // "c" reads "a: b: c".
    chain_ += describe(cause_);
  }
}

namespace {
std::string errno_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(code, buf, sizeof buf);
}
}  // namespace

OsError::OsError(int code) : Error(errno_text(code)), code_(code) {}

// An exception_ptr can be inspected only by rethrowing it; a null one gives an empty text.
std::string describe(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void rethrow_with_context(std::string context) { throw Error(std::move(context), std::current_exception()); }

void throw_os_error(std::string context, int code) {
  throw Error(std::move(context), std::make_exception_ptr(OsError(code)));
}

}  // namespace common
