#pragma once

// A value or the error that took its place, for calls whose failure is an
// ordinary outcome the caller handles. The error is any common::Error (its
// derived type and context chain kept), so value() can rethrow it unchanged.

#include "common/error.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace common {

// An error on its way into a Result.
class Failure {
 public:
  template <class E, class = std::enable_if_t<std::is_base_of_v<Error, std::decay_t<E>>>>
  explicit Failure(E&& error) : error_(std::make_exception_ptr(std::forward<E>(error))) {
    // Kept beside the pointer: the thrown copy is the object error() names.
    try {
      std::rethrow_exception(error_);
    } catch (const Error& e) {
      view_ = &e;
    }
  }
  // The common::Error being handled, as it was thrown (its type and cause
  // kept). Only inside a catch of a common::Error.
  static Failure current();

  const Error& error() const noexcept { return *view_; }
  const std::exception_ptr& error_ptr() const noexcept { return error_; }

 private:
  Failure() = default;
  std::exception_ptr error_;
  const Error* view_ = nullptr;
};

inline Failure Failure::current() {
  Failure failure;
  failure.error_ = std::current_exception();
  try {
    std::rethrow_exception(failure.error_);
  } catch (const Error& e) {
    failure.view_ = &e;
  } catch (...) {
    // Not one of ours (an outside library's): its text is all there is.
    return Failure(Error(describe(failure.error_)));
  }
  return failure;
}

template <class E>
Failure failure(E&& error) {
  return Failure(std::forward<E>(error));
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}              // NOLINT: implicit like StatusOr
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  // The value; the error itself is thrown when there is none.
  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only when !ok().
  const Error& error() const noexcept { return failure_->error(); }
  const std::exception_ptr& error_ptr() const noexcept { return failure_->error_ptr(); }
  // The error as it is, to hand on unchanged.
  const Failure& failure() const noexcept { return *failure_; }

 private:
  void check() const {
    if (!value_) std::rethrow_exception(failure_->error_ptr());
  }
  std::optional<T> value_;
  std::optional<Failure> failure_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  static Result success() { return Result(); }
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT

  bool ok() const noexcept { return !failure_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (failure_) std::rethrow_exception(failure_->error_ptr());
  }
  const Error& error() const noexcept { return failure_->error(); }
  const std::exception_ptr& error_ptr() const noexcept { return failure_->error_ptr(); }
  // The error as it is, to hand on unchanged.
  const Failure& failure() const noexcept { return *failure_; }

 private:
  Result() = default;
  std::optional<Failure> failure_;
};

}  // namespace common
