#pragma once

// What the built-in catalogs share: the platform name their platform keys are
// compared with, the lazily built process-wide value, and the reading of a
// catalog text with its "Failed to parse <name>" message.

#include "common/error.hpp"
#include "common/record.hpp"

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common::resources {

// Platform keys in the catalogs are "linux", "macos" and "windows", compared exactly.
inline constexpr std::string_view kCurrentPlatform = "linux";

// Catalog maps: looked up by exact key, without allocating; iterated in byte order of the keys.
template <class T>
using KeyedBy = std::map<std::string, T, std::less<>>;
using StringMap = KeyedBy<std::string>;

// A process-wide catalog value, parsed from its compiled-in text at the first
// use from any thread (others wait for that one parse) and then shared
// read-only: references into it stay valid for the life of the process.
//   for (const AgentDef& agent : kAgents) ...;  kAgents->size();  kPtyEnv->themes
template <class T, const T& (*Get)()>
struct Catalog {
  const T& get() const { return Get(); }
  const T& operator*() const { return Get(); }
  const T* operator->() const { return &Get(); }
  operator const T&() const { return Get(); }  // where the value itself is expected
  auto begin() const { return Get().begin(); }
  auto end() const { return Get().end(); }
};

// A value, or a message meant for the user (which callers put inside errors of their own).
template <class T>
class Result {
 public:
  static Result ok(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result fail(std::string message) { return Result(std::in_place_index<1>, std::move(message)); }

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  const T& value() const { return std::get<0>(state_); }
  const T& operator*() const { return value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <size_t I, class V>
  Result(std::in_place_index_t<I> index, V&& v) : state_(index, std::forward<V>(v)) {}
  std::variant<T, std::string> state_;
};

namespace detail {

// Inside a catch block: throws Error("Failed to parse <name>") around the reader's error.
[[noreturn]] void rethrow_unreadable(std::string_view name);

// Reads a whole catalog text as T; any fault is "Failed to parse <name>: <reader error>".
template <class T>
T parse_catalog(std::string_view text, std::string_view name) {
  try {
    return record::from_text<T>(text);
  } catch (...) {
    rethrow_unreadable(name);
  }
}

// Logs the fault of a built-in text; such a text is a defect of the build.
void log_unreadable(const std::exception_ptr& failure);

// The outcome of building a process-wide value once. A failure is kept, so
// every later use fails the same way and no partial catalog is ever seen.
template <class T>
class Built {
 public:
  template <class F>
  explicit Built(F build) {
    try {
      value_.emplace(build());
    } catch (...) {
      failure_ = std::current_exception();
      log_unreadable(failure_);
    }
  }
  const T& get() const {
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }

 private:
  std::optional<T> value_;
  std::exception_ptr failure_;
};

}  // namespace detail

}  // namespace common::resources
