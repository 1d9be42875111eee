/*
 * Queues the usage of finished calls and writes it in batches to monthly JSONL files, and reads
 * those files back for a time range. Callers put entries in a queue under a lock; a single
 * coroutine takes the whole queue, hands it to the blocking pool and looks again after a short
 * pause, ending when nothing waits. On the pool each entry's completion runs first, then its line
 * is formatted and appended to the file of its month. Reading picks the files by the same month
 * calculation, so both sides agree on where an entry lies.
 */
#include "server/usage/log.hpp"

#include "common/blocking.hpp"
#include "common/escape.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "common/storage/jsonl.hpp"
#include "common/storage/jsonl_unreadable.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace server::usage {

namespace fs = std::filesystem;
namespace jsonl = common::storage::jsonl;
using common::Json;

namespace {

auto usage_logger() { return common::logging::get("server::usage"); }

// After a write the writer waits this long before it looks for more: on a
// busy bridge calls end one after another, and a write for each woke the
// runtime and a pool thread at every call. The wait is on the steady clock,
// not the service's: it paces the writer and says nothing of the calls.
constexpr std::chrono::milliseconds kGatherPause{20};

// At most kMaxEntryText bytes, never ending inside a character; cut where it
// lies, as nearly every text is short enough already.
void bound(std::string& text) {
  if (text.size() <= kMaxEntryText) return;
  // text[end] is the first byte to go. If a two-byte character fills bytes 199 and 200, byte 200
  // is a continuation byte, so the cut moves back to 199 and the whole character is dropped.
  std::size_t end = kMaxEntryText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

void bound(std::optional<std::string>& text) {
  if (text) bound(*text);
}

void put(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

void put(Json& out, const char* key, const std::optional<std::uint64_t>& value) {
  if (value) out[key] = *value;
}

// The line is written here without a tree: building one and dumping it cost
// more than everything else the writer does for an entry.
void put_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // room and its error code needs no check.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// Appends a quoted JSON string. ASCII is valid UTF-8 already, so the quick scan spares such a text
// the full validation.
void put_text(std::string& out, std::string_view text) {
  // What the JSON writer does with bytes that are not UTF-8 (it puts U+FFFD
  // in their place) is left to it.
  if (!is_ascii(text) && !common::unicode::is_valid_utf8(text)) {
    out += common::json::compact(Json(text));
    return;
  }
  out.push_back('"');
  common::escape::json_into(out, text);
  out.push_back('"');
}

// `key` is ready-made JSON with its leading comma and colon, so a missing value leaves out both
// the key and the comma. An empty string is still a value and is written as "".
void put(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  out += key;
  put_text(out, *value);
}

void put(std::string& out, std::string_view key, const std::optional<std::uint64_t>& value) {
  if (!value) return;
  out += key;
  put_number(out, *value);
}

struct Month {
  int year;
  unsigned month;
  bool operator==(const Month&) const = default;
};

// The month is taken in UTC: 1706745599999 is the last millisecond of January 2024 and gives
// {2024, 1}, and one more gives {2024, 2}.
Month month_of(std::uint64_t at_ms) {
  using namespace std::chrono;
  const auto day = floor<days>(sys_time<milliseconds>(milliseconds(at_ms)));
  const year_month_day ymd{day};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())};
}

std::string file_name(Month m) { return fmt::format("usage-{:04}-{:02}.jsonl", m.year, m.month); }

}  // namespace

// The keys must stay the same as those in write_record and append_line, or lines already written
// lose fields when read.
void read_record(const common::record::Value& v, UsageEntry& out) {
  common::record::Fields("struct UsageEntry")
      .req("at_ms", out.at_ms)
      .req("profile", out.profile)
      .opt("requested_profile", out.requested_profile)
      .opt("provider", out.provider)
      .opt("agent", out.agent)
      .opt("workspace", out.workspace)
      .opt("model", out.model)
      .opt("streamed", out.streamed)
      .opt("fell_over", out.fell_over)
      .opt("input_tokens", out.tokens.input)
      .opt("output_tokens", out.tokens.output)
      .opt("cached_tokens", out.tokens.cached)
      .opt("reasoning_tokens", out.tokens.reasoning)
      .no_array_form()
      .read(v);
}

// The tree form of the record. append_line spells out the same keys in the same order by hand, so
// a field added here has to be added there and in read_record too.
Json write_record(const UsageEntry& in) {
  Json out = Json::object();
  out["at_ms"] = in.at_ms;
  out["profile"] = in.profile;
  put(out, "requested_profile", in.requested_profile);
  put(out, "provider", in.provider);
  put(out, "agent", in.agent);
  put(out, "workspace", in.workspace);
  put(out, "model", in.model);
  out["streamed"] = in.streamed;
  out["fell_over"] = in.fell_over;
  put(out, "input_tokens", in.tokens.input);
  put(out, "output_tokens", in.tokens.output);
  put(out, "cached_tokens", in.tokens.cached);
  put(out, "reasoning_tokens", in.tokens.reasoning);
  return out;
}

void append_line(std::string& out, const UsageEntry& in) {
  // Most lines are under 256 bytes: one allocation, not one at each doubling.
  out.reserve(out.size() + 256);
  // `at_ms` is always present and opens the object, which lets every later key bring its own
  // comma. An entry without optional values becomes
  // {"at_ms":5,"profile":"a","streamed":true,"fell_over":false}.
  out += R"({"at_ms":)";
  put_number(out, in.at_ms);
  out += R"(,"profile":)";
  put_text(out, in.profile);
  put(out, R"(,"requested_profile":)", in.requested_profile);
  put(out, R"(,"provider":)", in.provider);
  put(out, R"(,"agent":)", in.agent);
  put(out, R"(,"workspace":)", in.workspace);
  put(out, R"(,"model":)", in.model);
  out += in.streamed ? R"(,"streamed":true)" : R"(,"streamed":false)";
  out += in.fell_over ? R"(,"fell_over":true)" : R"(,"fell_over":false)";
  put(out, R"(,"input_tokens":)", in.tokens.input);
  put(out, R"(,"output_tokens":)", in.tokens.output);
  put(out, R"(,"cached_tokens":)", in.tokens.cached);
  put(out, R"(,"reasoning_tokens":)", in.tokens.reasoning);
  out += "}\n";
}

std::string month_file_name(std::uint64_t at_ms) { return file_name(month_of(at_ms)); }

ReadEntries read_entries(const fs::path& dir, std::uint64_t from_ms, std::uint64_t to_ms) {
  ReadEntries out;
  // Besides answering an empty range, this keeps `to_ms - 1` from wrapping at zero and the first
  // month from lying after the last, which the loop needs in order to end.
  if (to_ms <= from_ms) return out;
  Month m = month_of(from_ms);
  // The end is exclusive, so the last month is that of the millisecond before it: a range ending
  // exactly at 1 February does not open February's file.
  const Month last = month_of(to_ms - 1);
  for (;;) {
    const fs::path path = dir / file_name(m);
    auto skip = [&](std::uint64_t number, std::string_view bytes, std::string_view error) {
      jsonl::warn_unreadable_line(path, number, bytes.substr(0, 200), error);
      ++out.skipped_lines;
    };
    jsonl::for_each_line(
        path,
        [&](std::uint64_t number, std::string_view text) {
          // The length is tested before decoding, so an oversized line costs no parsing. It counts
          // as skipped, like one that fails to decode.
          if (text.size() > kMaxLineBytes) return skip(number, text, "line too long for a usage entry");
          try {
            auto entry = jsonl::decode_line<UsageEntry>(text);
            // The first and last files may hold entries outside the range. Those are left out
            // without counting as skipped.
            if (entry.at_ms >= from_ms && entry.at_ms < to_ms) out.entries.push_back(std::move(entry));
          } catch (const std::exception& e) {
            skip(number, text, e.what());
          }
        },
        [&](std::uint64_t number, std::string_view bytes) { skip(number, bytes, jsonl::InvalidUtf8().what()); });
    // Tested after the file is read, so the last month is included. Below, month 12 becomes 13 and
    // turns into month 1 of the next year.
    if (m.year == last.year && m.month == last.month) break;
    if (++m.month == 13) {
      m.month = 1;
      ++m.year;
    }
  }
  return out;
}

UsageLog::UsageLog(boost::asio::any_io_executor executor, fs::path dir)
    : dir_(std::move(dir)), file_(std::make_shared<jsonl::Appender>()), tasks_(std::move(executor), "usage log") {}

// drain calls shared_from_this, so a log has to be owned by a shared_ptr before its first record.
std::shared_ptr<UsageLog> UsageLog::create(boost::asio::any_io_executor executor, fs::path dir) {
  return std::make_shared<UsageLog>(std::move(executor), std::move(dir));
}

// The texts are cut before the lock is taken, which keeps the locked part short. An entry dropped
// because the queue is full never has its completion run.
void UsageLog::record(UsageEntry entry, Completion complete) {
  bound(entry.requested_profile);
  bound(entry.provider);
  bound(entry.agent);
  bound(entry.workspace);
  bound(entry.model);
  bound(entry.profile);
  bool start = false;
  {
    std::lock_guard guard(lock_);
    if (pending_.size() >= kMaxPendingEntries) {
      usage_logger()->warn("Usage log is behind; dropped the usage of a call of profile {}", entry.profile);
      return;
    }
    pending_.emplace_back(std::move(entry), std::move(complete));
    // Only the caller that finds `draining_` false starts the writer. The flag is set under the
    // same lock as the push, so two callers cannot both start one.
    start = !draining_;
    draining_ = draining_ || start;
  }
  // When spawn reports false the flag is cleared again. The entry stays queued, and the next
  // record tries to start a writer.
  if (start && !tasks_.spawn(drain())) {
    std::lock_guard guard(lock_);
    draining_ = false;
  }
}

boost::asio::awaitable<void> UsageLog::drain() {
  // Keeps the log alive while the coroutine is suspended, even if its owner lets go.
  auto self = shared_from_this();
  for (;;) {
    std::vector<std::pair<UsageEntry, Completion>> batch;
    {
      std::lock_guard guard(lock_);
      // The empty test and the clearing of the flag share one lock. If they were apart, an entry
      // pushed in between would see a running writer and then wait with none.
      if (pending_.empty()) {
        draining_ = false;
        co_return;
      }
      batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
      pending_.clear();
    }
    auto shared = std::make_shared<decltype(batch)>(std::move(batch));
    // The work holds its own copy of the path and shares ownership of the appender and the batch,
    // so it does not touch the log object from the pool thread.
    auto work = [dir = dir_, file = file_, shared] {
      // Lines of one month go in one write; a batch seldom spans two.
      std::vector<std::pair<Month, std::string>> by_month;
      // The completion runs before the test for counts because it may fill them in. If it throws,
      // the entry is still judged by what it holds. A count of 0 differs from a missing one, so an
      // entry with input 0 is written.
      for (auto& [entry, complete] : *shared) {
        try {
          if (complete) complete(entry);
        } catch (const std::exception& e) {
          usage_logger()->debug("Usage of a call not read: {}", e.what());
        }
        // An answer without counts (an error the provider sent) spent nothing we know of.
        if (entry.tokens == Tokens{}) continue;
        const Month month = month_of(entry.at_ms);
        auto lines = std::find_if(by_month.begin(), by_month.end(), [&](const auto& m) { return m.first == month; });
        if (lines == by_month.end()) lines = by_month.emplace(by_month.end(), month, std::string());
        append_line(lines->second, entry);
      }
      for (const auto& [month, lines] : by_month) {
        const fs::path path = dir / file_name(month);
        try {
          // A failed write loses that month's lines of this batch, as they are not queued again;
          // the other months are still tried.
          file->append(path, lines);
        } catch (const std::exception& e) {
          usage_logger()->warn("Failed to write the usage log {}: {}", path.string(), e.what());
        }
      }
      return true;
    };
    co_await common::blocking::run(std::move(work));
    auto executor = co_await boost::asio::this_coro::executor;
    // `draining_` stays true during the pause, so entries that arrive then just queue up and go
    // out together. The first entry after an idle time is written without this wait.
    boost::asio::steady_timer pause(executor, kGatherPause);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

// Waits for the writer task to end, which happens only once it finds the queue empty. Entries
// recorded meanwhile can prolong the wait, and the pause after the last batch is part of it.
boost::asio::awaitable<void> UsageLog::flushed() {
  auto waiting = tasks_.wait_empty();
  co_await std::move(waiting);
}

boost::asio::awaitable<void> UsageLog::stop(std::chrono::milliseconds grace) {
  auto stopping = tasks_.stop(grace);
  co_await std::move(stopping);
}

}  // namespace server::usage
