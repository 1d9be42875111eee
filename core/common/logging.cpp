#include "common/logging.hpp"

#include "common/ascii_scan.hpp"

#include "common/config.hpp"
#include "common/file_replace.hpp"
#include "common/quote.hpp"
#include "common/secrets.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <thread>

namespace common::logging {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "hollowmere.log";

std::string_view ascii_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::err;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  });
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

// `text` with every control character but the tab written as an escape
// ("\n", "\r", "\x1b") appended to `out`: one message is one line, whatever
// it quotes. Every line passes here whole.
void append_escaped_controls(std::string& out, std::string_view text) {
  for (;;) {
    const auto at = ascii_scan::find_first(text, ascii_scan::may_hold_control, ascii_scan::is_control);
    out.append(text.substr(0, at));
    if (at == text.size()) return;
    const char c = text[at];
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
      out.append(escape);
    }
    text.remove_prefix(at + 1);
  }
}

// "<time> <LEVEL> <target>: <message>\n", made once per line whatever the
// outputs; the coloured form is made from it.
struct Line {
  time::TimePoint time;
  Level level = Level::info;
  std::string text;
  std::size_t stamp = 0;   // the time's length at the start of `text`
  std::size_t target = 0;  // the target's length after the level
};

Line format_line(const spdlog::details::log_msg& msg) {
  Line line{msg.time, msg.level, {}, 0, msg.logger_name.size()};
  std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  std::string_view payload(msg.payload.data(), msg.payload.size());
  line.text.reserve(30 + target.size() + payload.size() + 12);
  time::append_rfc3339_micros(line.text, msg.time);
  line.stamp = line.text.size();
  line.text.append(" ").append(level_name(msg.level)).append(" ").append(target).append(": ");
  append_escaped_controls(line.text, payload);
  line.text.append("\n");
  return line;
}

// Colour dims the time and the target and colours the level.
void append_coloured(std::string& out, const Line& line) {
  std::string_view text(line.text);
  const std::string_view stamp = text.substr(0, line.stamp);
  const std::string_view level = text.substr(line.stamp + 1, 5);
  const std::string_view target = text.substr(line.stamp + 7, line.target);
  const std::string_view rest = text.substr(line.stamp + 7 + line.target + 2);
  out.append("\x1b[2m").append(stamp).append("\x1b[0m ");
  out.append(level_colour(line.level)).append(level).append("\x1b[0m ");
  out.append("\x1b[2m").append(target).append(":\x1b[0m ").append(rest);
}

void append_for_console(std::string& out, const Line& line, bool colour) {
  if (colour) append_coloured(out, line);
  else out.append(line.text);
}

class Output {
 public:
  virtual ~Output() = default;
  virtual void emit(Line line) = 0;
};

void write_console(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Standard output written on the emitting thread: before the file writer
// exists, or without one.
class StdoutOutput : public Output {
 public:
  explicit StdoutOutput(bool colour) : colour_(colour) {}
  void emit(Line line) override {
    std::string text;
    if (colour_) append_coloured(text, line);
    std::lock_guard lock(mu_);
    write_console(colour_ ? std::string_view(text) : std::string_view(line.text));
  }

 private:
  bool colour_;
  std::mutex mu_;
};

// Set in a forked child, which has none of its parent's threads: its lines
// go out on its own thread.
std::atomic<bool> forked_child{false};

int open_day_file(const fs::path& dir, const std::string& date) {
  fs::path path = dir / (std::string(kFileName) + "." + date);
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The file writer: a dedicated thread behind a bounded queue. A full queue
// drops the new line, so logging never waits for the disk. It writes
// standard output as well when the program has it: a line then costs the
// thread that logs no system call, and a batch goes out in one write.
class FileOutput : public Output {
 public:
  enum class Console { None, Plain, Colour };

  // Opens today's file first, so that an unusable folder means no file output.
  static std::shared_ptr<FileOutput> open(const fs::path& dir, Console console) {
    auto now = std::chrono::system_clock::now();
    int fd = open_day_file(dir, time::utc_date(now));
    if (fd < 0) return nullptr;
    return std::shared_ptr<FileOutput>(new FileOutput(dir, fd, std::chrono::floor<std::chrono::days>(now), console));
  }

  void emit(Line line) override {
    if (forked_child.load(std::memory_order_relaxed)) {
      if (console_ == Console::None) return;
      std::string text;
      append_for_console(text, line, console_ == Console::Colour);
      write_console(text);
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        // Past the exit's wait the writer is gone: what is still logged (by
        // a thread the program did not end) goes out here.
        write_batch_locked(std::span<const Line>(&line, 1));
        return;
      }
      if (queue_.size() >= kFileQueueCapacity) return;
      queue_.push_back(std::move(line));
      ++queued_;
      // Started with the first line: a short program that logs nothing, as
      // hm-launch mostly is, pays for no thread.
      start_locked();
    }
    ready_.notify_one();
  }

  void start() {
    std::lock_guard lock(mu_);
    start_locked();
  }

  void wait_written() {
    std::unique_lock lock(mu_);
    std::uint64_t target = queued_;
    done_.wait(lock, [&] { return written_ >= target; });
  }

  // At exit: a forked child has no writer thread, and a stuck disk must not
  // hold the exit up for long. Once all is written the writer thread ends:
  // a thread left running at exit holds its buffers where the leak checker
  // of a sanitizer build cannot always see them.
  void finish_at_exit() {
    if (::getpid() != owner_) return;
    {
      std::unique_lock lock(mu_);
      std::uint64_t target = queued_;
      if (!done_.wait_for(lock, std::chrono::seconds(2), [&] { return written_ >= target; })) return;
      stopped_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  FileOutput(fs::path dir, int fd, std::chrono::sys_days day, Console console)
      : dir_(std::move(dir)), fd_(fd), day_(day), console_(console) {}

  void start_locked() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }

  void run() {
    std::deque<Line> batch;
    std::string file_text;
    std::string console_text;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty() || stopped_; });
        if (queue_.empty()) return;
        batch.swap(queue_);
      }
      write_batch(batch, file_text, console_text);
      {
        std::lock_guard lock(mu_);
        written_ += batch.size();
      }
      batch.clear();
      done_.notify_all();
      // Lines come a few at a time (a request logs one or two): a short pause
      // lets the next ones gather, so a busy service wakes this thread a few
      // hundred times a second at most rather than once a line. The wake-up
      // is paid by the thread that logs, often in the middle of a request.
      std::this_thread::sleep_for(kBatchPause);
    }
  }

  // One write for each day's run of lines, and one for the console.
  template <class Lines>
  void write_batch(const Lines& batch, std::string& file_text, std::string& console_text) {
    for (std::size_t i = 0; i < batch.size();) {
      const auto day = std::chrono::floor<std::chrono::days>(batch[i].time);
      file_text.clear();
      std::size_t j = i;
      for (; j < batch.size() && std::chrono::floor<std::chrono::days>(batch[j].time) == day; ++j)
        file_text.append(batch[j].text);
      write(batch[i].time, file_text);
      i = j;
    }
    if (console_ != Console::None) {
      console_text.clear();
      for (const auto& line : batch) append_for_console(console_text, line, console_ == Console::Colour);
      write_console(console_text);
    }
    if (file_text.capacity() > kKeptCapacity) std::string().swap(file_text);
    if (console_text.capacity() > kKeptCapacity) std::string().swap(console_text);
  }

  void write_batch_locked(std::span<const Line> lines) {
    std::string file_text;
    std::string console_text;
    write_batch(lines, file_text, console_text);
  }

  static constexpr std::chrono::milliseconds kBatchPause{5};
  // A burst's buffers are let go afterwards.
  static constexpr std::size_t kKeptCapacity = 1 << 20;

  void write(time::TimePoint at, std::string_view text) {
    auto day = std::chrono::floor<std::chrono::days>(at);
    if (day != day_ || fd_ < 0) {
      // A new UTC day starts a new file; old files are kept.
      int fd = open_day_file(dir_, time::utc_date(at));
      if (fd >= 0 || day != day_) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        day_ = day;
      }
    }
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  pid_t owner_ = ::getpid();
  fs::path dir_;
  int fd_;
  std::chrono::sys_days day_;
  Console console_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<Line> queue_;
  bool stopped_ = false;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
};

using Outputs = std::vector<std::shared_ptr<Output>>;

// The one sink of every logger; it hands each event to the current outputs.
class DispatchSink : public spdlog::sinks::sink {
 public:
  void set_outputs(std::shared_ptr<const Outputs> outputs) {
    std::lock_guard lock(mu_);
    outputs_ = std::move(outputs);
  }
  void log(const spdlog::details::log_msg& msg) override {
    std::shared_ptr<const Outputs> outputs;
    {
      std::lock_guard lock(mu_);
      outputs = outputs_;
    }
    if (outputs->empty()) return;
    Line line = format_line(msg);
    for (std::size_t i = 0; i + 1 < outputs->size(); ++i) (*outputs)[i]->emit(line);
    outputs->back()->emit(std::move(line));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::mutex mu_;
  std::shared_ptr<const Outputs> outputs_;
};

bool no_colour() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

// The loggers made so far, read without a lock: every call site looks its
// logger up, many of them per request. A slot, once filled under the
// registry's mutex, never changes, and no logger is ever freed.
class LoggerTable {
 public:
  struct Entry {
    std::string target;
    std::shared_ptr<spdlog::logger> logger;
  };

  const Entry* find(std::string_view target) const {
    for (std::size_t i = index(target), probes = 0; probes < kSlots; ++probes, i = (i + 1) % kSlots) {
      const Entry* entry = slots_[i].load(std::memory_order_acquire);
      if (!entry) return nullptr;
      if (entry->target == target) return entry;
    }
    return nullptr;
  }

  // Under the registry's mutex. False once the table is full enough that
  // lookups would probe long; the registry's map holds the rest.
  bool insert(const Entry* entry) {
    if (filled_ >= kSlots / 2) return false;
    std::size_t i = index(entry->target);
    while (slots_[i].load(std::memory_order_relaxed)) i = (i + 1) % kSlots;
    slots_[i].store(entry, std::memory_order_release);
    ++filled_;
    return true;
  }

 private:
  static constexpr std::size_t kSlots = 1024;
  static std::size_t index(std::string_view target) { return std::hash<std::string_view>{}(target) % kSlots; }
  std::array<std::atomic<const Entry*>, kSlots> slots_{};
  std::size_t filled_ = 0;
};

struct State {
  LoggerTable table;
  std::mutex mu;
  bool initialised = false;
  Filter filter = Filter::defaults();
  std::shared_ptr<DispatchSink> sink = std::make_shared<DispatchSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // The table's entries, kept for the rest of the process.
  std::deque<LoggerTable::Entry> entries;
  // Holds the file writer for the rest of the process.
  std::shared_ptr<FileOutput> log_guard;

  State() { sink->set_outputs(std::make_shared<Outputs>(Outputs{std::make_shared<StdoutOutput>(!no_colour())})); }
};

// Never destroyed: threads may log while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

Filter filter_from_env() {
  const char* v = std::getenv(kFilterEnv);
  if (v == nullptr || !unicode::is_valid_utf8(v)) return Filter::defaults();
  return Filter::parse(v).value_or(Filter::defaults());
}

std::shared_ptr<spdlog::logger> get_locked(State& s, std::string_view target) {
  auto it = s.loggers.find(target);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  logger->set_level(s.filter.level_for(target));
  s.loggers.emplace(std::string(target), logger);
  s.table.insert(&s.entries.emplace_back(LoggerTable::Entry{std::string(target), logger}));
  return logger;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view directive = ascii_trim(text.substr(0, comma));
    if (!directive.empty()) {
      size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(directive);
        if (!level) return std::nullopt;
        f.base_ = *level;
      } else {
        std::string_view target = ascii_trim(directive.substr(0, eq));
        auto level = parse_level(ascii_trim(directive.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        auto same =
            std::find_if(f.targets_.begin(), f.targets_.end(), [&](const auto& t) { return t.first == target; });
        if (same != f.targets_.end()) same->second = *level;
        else f.targets_.emplace_back(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::defaults() { return *parse(kDefaultFilter); }

Level Filter::level_for(std::string_view target) const {
  Level level = base_;
  size_t best = 0;
  for (const auto& [prefix, lvl] : targets_) {
    bool matches =
        target == prefix || (target.size() > prefix.size() + 1 && target.substr(0, prefix.size()) == prefix &&
                             target.substr(prefix.size(), 2) == "::");
    if (matches && prefix.size() >= best) {
      best = prefix.size();
      level = lvl;
    }
  }
  return level;
}

void init(Console console) {
  State& s = state();
  Filter filter = filter_from_env();
  fs::path dir;
  bool have_dir = true;
  try {
    // A refused data directory (a shared "/tmp" fallback that is not our own
    // folder) gets no log file either.
    dir = config::data_dir() / "logs" / "runtime";
    file_replace::create_private_dirs(dir);
  } catch (...) {
    have_dir = false;
  }

  std::lock_guard lock(s.mu);
  if (s.initialised) {
    // The first set-up stays; only the folder and today's file appear.
    if (have_dir) {
      int fd = open_day_file(dir, time::utc_date(std::chrono::system_clock::now()));
      if (fd >= 0) ::close(fd);
    }
    return;
  }
  auto outputs = std::make_shared<Outputs>();
  const bool colour = !no_colour();
  if (have_dir) {
    const auto on_console = console == Console::None ? FileOutput::Console::None
                            : colour                 ? FileOutput::Console::Colour
                                                     : FileOutput::Console::Plain;
    s.log_guard = FileOutput::open(dir, on_console);
    if (s.log_guard) outputs->push_back(s.log_guard);
  }
  if (console == Console::Stdout && !s.log_guard) outputs->push_back(std::make_shared<StdoutOutput>(colour));
  ::pthread_atfork(nullptr, nullptr, [] { forked_child.store(true, std::memory_order_relaxed); });
  s.filter = filter;
  s.sink->set_outputs(std::move(outputs));
  for (auto& [target, logger] : s.loggers) logger->set_level(s.filter.level_for(target));
  s.initialised = true;
  // Code that logs through spdlog's own default logger joins the pipeline.
  spdlog::set_default_logger(get_locked(s, "spdlog"));
  std::atexit([] {
    if (auto file = state().log_guard) file->finish_at_exit();
  });
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  State& s = state();
  if (const auto* entry = s.table.find(target)) return entry->logger;
  std::lock_guard lock(s.mu);
  return get_locked(s, target);
}

namespace {

std::shared_ptr<FileOutput> file_output() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.log_guard;
}

}  // namespace

void flush() {
  if (auto file = file_output()) file->wait_written();
}

void start_file_writer() {
  if (auto file = file_output()) file->start();
}

// The one way a value goes into a line: a field whose name is a secret name
// (secrets::is_secret_name) shows "***", and in any other the logins and
// secret query values of URLs are masked (secrets::masked_text). display() is
// for the system's own texts and escapes their control characters; debug() is
// for every value from outside (chat ids, sender ids, names a plug-in or an
// agent gave) and quotes it. format_line escapes each message's control
// characters as well, so that no value makes two lines of one.
Field display(std::string name, std::string value) {
  if (secrets::is_secret_name(name)) return {std::move(name), std::string(secrets::kLogMask)};
  // A line's every field passes here; most values need neither step and are
  // kept as they came.
  if (value.find("://") != std::string::npos) value = secrets::masked_text(value);
  if (ascii_scan::holds_control(value)) {
    std::string escaped;
    escaped.reserve(value.size() + 8);
    append_escaped_controls(escaped, value);
    value = std::move(escaped);
  }
  return {std::move(name), std::move(value)};
}
Field debug(std::string name, std::string_view value) {
  if (secrets::is_secret_name(name)) return {std::move(name), std::string(secrets::kLogMask)};
  return {std::move(name), quoted(secrets::masked_text(value))};
}
Field debug(std::string name, const fs::path& value) {
  if (secrets::is_secret_name(name)) return {std::move(name), std::string(secrets::kLogMask)};
  return {std::move(name), quoted(value)};
}

std::string with_fields(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  append_fields(out, fields);
  return out;
}

void append_field(std::string& line, std::string_view name, std::string_view value) {
  line.append(" ").append(name).append("=");
  if (secrets::is_secret_name(name)) {
    line.append(secrets::kLogMask);
  } else if (value.find("://") != std::string_view::npos) {
    append_escaped_controls(line, secrets::masked_text(value));
  } else {
    append_escaped_controls(line, value);
  }
}

void append_fields(std::string& line, std::initializer_list<Field> fields) {
  for (const auto& f : fields) line.append(" ").append(f.name).append("=").append(f.value);
}

}  // namespace common::logging
