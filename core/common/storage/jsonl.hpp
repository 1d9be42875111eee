#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

namespace common::storage::jsonl {

// The error of the append-only JSON-lines stores. what() is the display text;
// cause() is the inner error (the operating-system or JSON error).
class JsonlError : public Error {
 public:
  enum class Kind { Io, Serialize, Deserialize };

  // "jsonl io error at {path}: {source}"
  static JsonlError io(std::filesystem::path path, std::exception_ptr source);
  // "failed to serialize jsonl event: {error}"
  static JsonlError serialize(std::exception_ptr source);
  // "failed to parse jsonl event at {path}:{line}: {source}"; line counts from 1.
  static JsonlError deserialize(std::filesystem::path path, std::uint64_t line, std::exception_ptr source);

  Kind kind() const noexcept { return kind_; }
  // Empty for Serialize.
  const std::filesystem::path& path() const noexcept { return path_; }
  // 0 unless Deserialize.
  std::uint64_t line() const noexcept { return line_; }

  // Structural form: Io { path: "/s/x.jsonl", source: "..." }, Serialize("..."), ...
  std::string debug() const;

 private:
  JsonlError(Kind kind, std::string message, std::filesystem::path path, std::uint64_t line, std::exception_ptr source);
  Kind kind_;
  std::filesystem::path path_;
  std::uint64_t line_;
};

// Runs f; any failure (other than a JsonlError) becomes JsonlError::io(path).
template <class F>
decltype(auto) io_context(const std::filesystem::path& path, F&& f) {
  try {
    return f();
  } catch (const JsonlError&) {
    throw;
  } catch (...) {
    throw JsonlError::io(path, std::current_exception());
  }
}

// Runs f; any failure becomes JsonlError::serialize.
template <class F>
decltype(auto) serialize_context(F&& f) {
  try {
    return f();
  } catch (const JsonlError&) {
    throw;
  } catch (...) {
    throw JsonlError::serialize(std::current_exception());
  }
}

// Runs f (the parse of one line); any failure becomes JsonlError::deserialize.
template <class F>
decltype(auto) deserialize_context(const std::filesystem::path& path, std::uint64_t line, F&& f) {
  try {
    return f();
  } catch (const JsonlError&) {
    throw;
  } catch (...) {
    throw JsonlError::deserialize(path, line, std::current_exception());
  }
}

// Throws JsonlError::io(path) wrapping OsError(code).
[[noreturn]] void throw_io(const std::filesystem::path& path, int code);

}  // namespace common::storage::jsonl
