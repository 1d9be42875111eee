#pragma once

// Reading an append-only log past the lines this release cannot read: a
// damaged line, or a newer release's record, must not stop every reader of
// the log, nor be lost when the log is rewritten.

#include "common/storage/jsonl.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace common::storage::jsonl {

// for_each_line, except that a line whose bytes are not UTF-8 goes to
// `on_unreadable` (as its bytes) instead of failing the read.
void for_each_line(const std::filesystem::path& path,
                   const std::function<void(std::uint64_t number, std::string_view text)>& on_line,
                   const std::function<void(std::uint64_t number, std::string_view bytes)>& on_unreadable);

// A line this release cannot read: not UTF-8, not one JSON value, or a
// record of a kind or with a value it does not know (a newer release's).
// Readers skip it and leave it in the file as it is.
struct UnreadableLine {
  std::uint64_t number = 0;
  std::string bytes;  // as in the file, without its line feed
  bool operator==(const UnreadableLine&) const = default;
};

// One warning naming the file and the line, once per process for each
// line (the logs are read again at every change).
void warn_unreadable_line(const std::filesystem::path& path, std::uint64_t number, std::string_view bytes,
                          std::string_view error);

// Every record that reads, in file order; each line that does not is
// skipped with warn_unreadable_line and added to `unreadable` when given.
// Failures to open or read are Io naming the file.
template <class T>
std::vector<T> read_readable(const std::filesystem::path& path, std::vector<UnreadableLine>* unreadable = nullptr) {
  std::vector<T> out;
  auto skip = [&](std::uint64_t number, std::string_view bytes, std::string_view error) {
    warn_unreadable_line(path, number, bytes, error);
    if (unreadable) unreadable->push_back(UnreadableLine{number, std::string(bytes)});
  };
  for_each_line(
      path,
      [&](std::uint64_t number, std::string_view text) {
        try {
          out.push_back(decode_line<T>(text));
        } catch (const std::exception& e) {
          skip(number, text, e.what());
        }
      },
      [&](std::uint64_t number, std::string_view bytes) { skip(number, bytes, InvalidUtf8().what()); });
  return out;
}

}  // namespace common::storage::jsonl
