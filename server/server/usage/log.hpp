#pragma once

// What every bridged model call spent, one JSON line per call in a log of
// the month under the data directory ("usage/usage-YYYY-MM.jsonl"). The
// bridge hands an entry over and goes on: the line is written later, on the
// blocking pool, by the log's own task. Readers skip a line they cannot read
// (a damaged one, a torn last one, one of a release whose record differs)
// and leave it where it is.

#include "common/record.hpp"
#include "common/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace common::storage::jsonl {
class Appender;
}

namespace server::usage {

// Texts of an entry are cut to this many bytes (at a character boundary):
// model names come from the providers and the agents.
inline constexpr std::size_t kMaxEntryText = 200;
// A longer line is no entry of ours and is not read.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024;
// Entries waiting for the writer; more are dropped with a warning rather
// than held for a disk that does not keep up.
inline constexpr std::size_t kMaxPendingEntries = 10000;

struct Tokens {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> cached;
  std::optional<std::uint64_t> reasoning;
  bool operator==(const Tokens&) const = default;
};

struct UsageEntry {
  std::uint64_t at_ms = 0;                       // Unix milliseconds of the call's end
  std::string profile;                           // the profile that answered
  std::optional<std::string> requested_profile;  // the profile asked for, when another answered
  std::optional<std::string> provider;
  std::optional<std::string> agent;
  std::optional<std::string> workspace;
  std::optional<std::string> model;
  bool streamed = false;
  bool fell_over = false;
  Tokens tokens;
  bool operator==(const UsageEntry&) const = default;
};

void read_record(const common::record::Value& v, UsageEntry& out);
common::Json write_record(const UsageEntry& in);

// Appends the entry's line in the log, with its line feed: the bytes the
// record writer and the house JSON writer give for `write_record`'s tree.
void append_line(std::string& out, const UsageEntry& in);

// "usage-YYYY-MM.jsonl" of the UTC month of `at_ms`.
std::string month_file_name(std::uint64_t at_ms);

// The entries of `dir` with `from_ms <= at_ms < to_ms`, in file order, and
// how many lines were skipped. Blocks.
struct ReadEntries {
  std::vector<UsageEntry> entries;
  std::uint64_t skipped_lines = 0;
};
ReadEntries read_entries(const std::filesystem::path& dir, std::uint64_t from_ms, std::uint64_t to_ms);

class UsageLog : public std::enable_shared_from_this<UsageLog> {
 public:
  static std::shared_ptr<UsageLog> create(boost::asio::any_io_executor executor, std::filesystem::path dir);

  const std::filesystem::path& dir() const noexcept { return dir_; }

  // Work of an entry that waits for the writer: it runs there, before the
  // entry is written (reading an answer's counts off the caller's path).
  using Completion = std::function<void(UsageEntry&)>;

  // Takes the entry and returns at once; never blocks, never throws.
  void record(UsageEntry entry, Completion complete = {});

  // Writes what is pending and ends the writer.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace);

  // Resolves once every entry recorded before the call is in its file.
  boost::asio::awaitable<void> flushed();

  UsageLog(boost::asio::any_io_executor executor, std::filesystem::path dir);

 private:
  boost::asio::awaitable<void> drain();

  std::filesystem::path dir_;
  // The month's log, held open from one write to the next.
  std::shared_ptr<common::storage::jsonl::Appender> file_;
  common::TaskGroup tasks_;
  std::mutex lock_;
  std::deque<std::pair<UsageEntry, Completion>> pending_;
  bool draining_ = false;
};

}  // namespace server::usage
