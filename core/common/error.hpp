#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace common {

// The one base of every failure. It carries its own message and the error it
// wraps; what() is the whole context chain ("lock /d/x.lock: Resource ...").
class Error : public std::exception {
 public:
  explicit Error(std::string message);
  Error(std::string message, std::exception_ptr cause);

  const char* what() const noexcept override { return chain_.c_str(); }
  // The top message alone, for callers that report a step without its cause.
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
  std::string chain_;
};

// An operating-system error; its text is the system's description of errno.
class OsError : public Error {
 public:
  explicit OsError(int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The text of any exception, or of a nested cause pointer.
std::string describe(const std::exception_ptr& error);

// Throws Error(context) wrapping the exception being handled. Only inside catch.
[[noreturn]] void rethrow_with_context(std::string context);

// Throws Error(context) wrapping OsError(code).
[[noreturn]] void throw_os_error(std::string context, int code);

// Runs f; any exception it throws is wrapped with the given context.
template <class F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return f();
  } catch (...) {
    rethrow_with_context(std::string(context));
  }
}

}  // namespace common
