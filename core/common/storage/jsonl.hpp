#pragma once

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The cause of the Io error of a log whose bytes are not UTF-8.
class InvalidUtf8 : public Error {
 public:
  InvalidUtf8() : Error("stream did not contain valid UTF-8") {}
};

// Whether the error is about what the log holds (a line that does not read,
// bytes that are not UTF-8) rather than about reaching it.
bool is_unreadable_content(const JsonlError& error);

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

// ---- The line format and the two file operations ----
//
// One record is one compact JSON object and a line feed, UTF-8. These calls
// block; the stores run them on the blocking pool under their own lock.

// The record as one line: compact JSON, keys in the record's order, other
// characters than the quotation mark, backslash and controls written as
// UTF-8, then a line feed. A record that cannot be written is Serialize.
template <class T>
std::string encode_line(const T& record) {
  std::string line = serialize_context([&] { return json::compact(record::write(record)); });
  line.push_back('\n');
  return line;
}

// Adds `line` (which ends in a line feed) at the end of the log. Missing
// folders are made 0700 and a new log 0600; an existing one is made 0600
// before anything is written. When the file's last byte is not a line feed,
// one is written first, so the record stands on a line of its own. A failed
// write leaves the file at its old size. `durable` also syncs the data and,
// when the file (or its folder) is new, the folder that gained the entry.
// Failures are Io naming the folder or the file.
void append_line(const std::filesystem::path& path, std::string_view line, bool durable = false);

template <class T>
void append(const std::filesystem::path& path, const T& record, bool durable = false) {
  append_line(path, encode_line(record), durable);
}

// Appends as append_line does (not durable), for a writer that adds to the
// same log again and again: the log stays open between appends, as long as
// its name still leads to the same plain file and that file has the owner it
// had; otherwise it is opened afresh, as append_line opens it. Safe to call
// from any thread.
class Appender {
 public:
  Appender() = default;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender();

  void append(const std::filesystem::path& path, std::string_view line);

 private:
  std::mutex lock_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t owner_ = 0;
};

// Calls `on_line(number, text)` for every line that holds more than white
// space, in file order; numbers count every line from 1, and the line feed
// and a carriage return before it are not part of the text. A last line
// without a line feed is a line. A missing file has no lines. Failures to
// open or read, and bytes that are not UTF-8, are Io naming the file.
void for_each_line(const std::filesystem::path& path,
                   const std::function<void(std::uint64_t number, std::string_view text)>& on_line);

// One line's record: exactly one JSON value (white space around it allowed,
// nesting below 128 levels) read as a T.
template <class T>
T decode_line(std::string_view text) {
  return record::from_text<T>(text);
}

// Every record of the log in file order; the first line that does not read
// is Deserialize with the file and its number, and nothing is returned.
template <class T>
std::vector<T> read_all(const std::filesystem::path& path) {
  std::vector<T> out;
  for_each_line(path, [&](std::uint64_t number, std::string_view text) {
    out.push_back(deserialize_context(path, number, [&] { return decode_line<T>(text); }));
  });
  return out;
}

// What a crash in the middle of an append leaves is a last line without a
// line feed that is not a whole record. Such a fragment is copied to
// "<log>.torn-<UTC time>" (0600) and cut from the log, with a warning, so
// that the log still loads and the next record starts a line of its own. A
// last line without a line feed that `is_record` accepts, or that is blank,
// stays. Returns the fragment's new place, if one was set aside. Failures are
// Io naming the log or the copy.
std::optional<std::filesystem::path> set_aside_torn_tail(const std::filesystem::path& path,
                                                         const std::function<bool(std::string_view)>& is_record);

// Replaces the log whole with one line per record: written to the sibling
// "<log>.tmp-<32 hexadecimal digits>" (0600), synced, renamed over the log,
// then the folder synced. A failure before the rename is Io naming the
// temporary file (which is removed again), the rename's Io names the log, and
// the old log stays as it was. Missing folders are made 0700.
void replace_lines(const std::filesystem::path& path, std::string_view bytes);

template <class T>
void replace_all(const std::filesystem::path& path, const std::vector<T>& records) {
  std::string bytes;
  for (const auto& record : records) bytes += encode_line(record);
  replace_lines(path, bytes);
}

// Removes what replace_lines left beside the log when the process ended in
// the middle of it. Io naming the folder when it cannot be listed.
void remove_stale_temporaries(const std::filesystem::path& path);

// Renames the log to "<log>.bak", or to "<log>.bak.2", ".bak.3", ... when
// those are taken, so that no earlier backup is replaced. Returns the new
// name; Io naming the log when the rename fails.
std::filesystem::path move_to_backup(const std::filesystem::path& path);

// Whether a line reads as a T.
template <class T>
bool reads_as(std::string_view text) {
  try {
    (void)decode_line<T>(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace common::storage::jsonl
