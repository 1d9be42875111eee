#include "common/storage/jsonl.hpp"

#include "common/quote.hpp"

#include <utility>

namespace common::storage::jsonl {

JsonlError::JsonlError(Kind kind, std::string message, std::filesystem::path path, std::uint64_t line,
                       std::exception_ptr source)
    : Error(std::move(message), std::move(source)), kind_(kind), path_(std::move(path)), line_(line) {}

JsonlError JsonlError::io(std::filesystem::path path, std::exception_ptr source) {
  std::string message = "jsonl io error at " + quoted(path);
  return JsonlError(Kind::Io, std::move(message), std::move(path), 0, std::move(source));
}

JsonlError JsonlError::serialize(std::exception_ptr source) {
  return JsonlError(Kind::Serialize, "failed to serialize jsonl event", {}, 0, std::move(source));
}

JsonlError JsonlError::deserialize(std::filesystem::path path, std::uint64_t line, std::exception_ptr source) {
  std::string message = "failed to parse jsonl event at " + quoted(path) + ":" + std::to_string(line);
  return JsonlError(Kind::Deserialize, std::move(message), std::move(path), line, std::move(source));
}

std::string JsonlError::debug() const {
  std::string source = quoted(describe(cause()));
  switch (kind_) {
    case Kind::Io:
      return "Io { path: " + quoted(path_) + ", source: " + source + " }";
    case Kind::Serialize:
      return "Serialize(" + source + ")";
    case Kind::Deserialize:
      return "Deserialize { path: " + quoted(path_) + ", line: " + std::to_string(line_) + ", source: " + source + " }";
  }
  return {};
}

void throw_io(const std::filesystem::path& path, int code) {
  throw JsonlError::io(path, std::make_exception_ptr(OsError(code)));
}

}  // namespace common::storage::jsonl
