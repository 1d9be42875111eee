/*
 * Appends to, reads, repairs and rewrites line-based logs through POSIX calls, and turns their
 * failures into JsonlError. Both ways of appending go through open_log and write_at_end, which cut
 * the log back to the size measured beforehand when a write fails, so appends to one log must not
 * overlap. Both readers share read_lines, which skips blank lines and either fails on bytes that
 * are not UTF-8 or hands them to a second callback. The repairing and rewriting functions put
 * their copies and temporaries beside the log, under names derived from its own.
 */
#include "common/storage/jsonl.hpp"
#include "common/storage/jsonl_unreadable.hpp"

#include "common/file_replace.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"
#include "common/random.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

namespace common::storage::jsonl {

JsonlError::JsonlError(Kind kind, std::string message, std::filesystem::path path, std::uint64_t line,
                       std::exception_ptr source)
    : Error(std::move(message), std::move(source)), kind_(kind), path_(std::move(path)), line_(line) {}

JsonlError JsonlError::io(std::filesystem::path path, std::exception_ptr source) {
  // Built first, because the path is moved into the error on the next line.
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
  // Every Kind returns above; this only gives the function a value on the remaining path.
  return {};
}

// Callers pass errno as an argument, so it is read before building the message can change it.
void throw_io(const std::filesystem::path& path, int code) {
  throw JsonlError::io(path, std::make_exception_ptr(OsError(code)));
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJsonlTarget = "common::storage::jsonl";
// Shared by replace_lines, which makes such names, and remove_stale_temporaries, which looks for
// them; the two must agree.
constexpr std::string_view kTempInfix = ".tmp-";

// Closes a descriptor on every path out of a step.
struct JsonlFd {
  // -1 means nothing is held, and the destructor then closes nothing. Appender::append relies on
  // this when it swaps a descriptor out to keep it open.
  int fd = -1;
  JsonlFd() = default;
  JsonlFd(const JsonlFd&) = delete;
  JsonlFd& operator=(const JsonlFd&) = delete;
  ~JsonlFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Asks the descriptor rather than the name, so the size belongs to the file that is open even if
// the name has since moved to another.
off_t size_of(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_io(path, errno);
  return st.st_size;
}

// The byte at `offset`; the file is at least that long.
char byte_at(int fd, off_t offset, const fs::path& path) {
  char c = 0;
  for (;;) {
    ssize_t n = ::pread(fd, &c, 1, offset);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes sets no errno. It means the file became shorter after it was measured, and
    // is reported as EIO.
    throw_io(path, n < 0 ? errno : EIO);
  }
}

// Writes all of `bytes`; the error number of the step that failed, or 0.
int write_all(int fd, std::string_view bytes, bool& wrote_zero) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) {
      // Lets write_at_end tell this case from a real EIO and give it a message of its own.
      wrote_zero = true;
      return EIO;
    }
    // A short write is no failure: the loop goes on from the first byte not yet taken.
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Syncing a file does not by itself promise that its name survives a crash; the folder holding the
// name has to be synced as well.
void sync_folder(const fs::path& folder) {
  JsonlFd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) throw_io(folder, errno);
}

// A bare "log.jsonl" has an empty parent, which cannot be opened as a folder, so it becomes ".".
fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string file_stamp() {
  std::string stamp = time::now_rfc3339();
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  return stamp;
}

// A new owner-only file beside `path` named "<path><suffix>", with `-2`,
// `-3`, ... after it when the name is taken.
fs::path write_new_sibling(const fs::path& path, const std::string& suffix, std::string_view bytes) {
  for (int attempt = 1;; ++attempt) {
    // Rebuilt from `path` at each attempt, so that the numbers do not pile up in the name.
    fs::path target = path;
    target += suffix;
    if (attempt > 1) target += "-" + std::to_string(attempt);
    JsonlFd file;
    // O_EXCL makes the look and the creation one step: an existing file is never opened or
    // overwritten, it only moves the loop to the next number.
    file.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file.fd < 0) {
      if (errno == EEXIST) continue;
      throw_io(target, errno);
    }
    bool zero = false;
    if (int err = write_all(file.fd, bytes, zero); err != 0 || ::fsync(file.fd) != 0) {
      // Saved before the unlink below, which may set errno itself.
      int code = err != 0 ? err : errno;
      ::unlink(target.c_str());
      throw_io(target, code);
    }
    return target;
  }
}

}  // namespace

namespace {

// What open_log had to make, so that append_line knows which folders gained an entry and need a
// sync.
struct Opened {
  bool created = false;
  bool folder_made = false;
};

// Opens the log for appending: missing folders made 0700, a new log 0600, an
// existing one made 0600 before anything is written to it.
Opened open_log(const fs::path& path, JsonlFd& file) {
  Opened opened;
  if (!path.parent_path().empty()) {
    const fs::path folder = folder_of(path);
    std::error_code ec;
    // An error while looking counts as "not a folder"; create_private_dirs then meets the cause
    // itself and reports it.
    if (!fs::is_directory(folder, ec)) {
      io_context(folder, [&] { file_replace::create_private_dirs(folder); });
      opened.folder_made = true;
    }
  }
  // Trying the exclusive creation first is what tells a new log from an existing one. If the log
  // exists it is opened plainly, and if it vanishes between the two opens (ENOENT) the loop starts
  // over.
  for (;;) {
    // Reading is needed too, since write_at_end looks at the last byte. O_APPEND puts each write
    // at the current end of the file.
    file.fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file.fd >= 0) {
      opened.created = true;
      break;
    }
    if (errno != EEXIST) throw_io(path, errno);
    file.fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (file.fd >= 0) break;
    if (errno != ENOENT) throw_io(path, errno);
  }
  // Owner-only before our bytes are in it, also for a log made by others.
  if (!opened.created && ::fchmod(file.fd, 0600) != 0) throw_io(path, errno);
  return opened;
}

// Writes `line` at the end of the open log of `before` bytes, on a line of
// its own.
void write_at_end(int fd, const fs::path& path, off_t before, std::string_view line, bool durable) {
  std::string bytes;
  // A log of 2 bytes "{}" has '}' at offset 1, so a line feed goes in ahead of the new line. It
  // shares the buffer with the line, so cutting back to `before` takes both out.
  if (before > 0 && byte_at(fd, before - 1, path) != '\n') bytes.push_back('\n');
  bytes.append(line);

  bool wrote_zero = false;
  int err = write_all(fd, bytes, wrote_zero);
  // A failed sync is treated like a failed write: the line is cut out again, so a caller told of a
  // failure can append the record once more without doubling it.
  if (err == 0 && durable && ::fdatasync(fd) != 0) err = errno;
  if (err != 0) {
    // Whatever part went in comes out again: a torn line would make the log
    // unreadable at its next load.
    while (::ftruncate(fd, before) != 0 && errno == EINTR) {
    }
    if (wrote_zero) throw JsonlError::io(path, std::make_exception_ptr(Error("failed to write whole buffer")));
    // `err` was taken before the truncation, whose own errno must not replace the reason of the
    // failure.
    throw_io(path, err);
  }
}

}  // namespace

void append_line(const fs::path& path, std::string_view line, bool durable) {
  JsonlFd file;
  const Opened opened = open_log(path, file);
  write_at_end(file.fd, path, size_of(file.fd, path), line, durable);
  if (durable) {
    const fs::path folder = folder_of(path);
    // A new log is a new name in its folder, and a new folder is a new name in its parent. Both
    // come after the data sync in write_at_end.
    if (opened.created) sync_folder(folder);
    if (opened.folder_made) sync_folder(folder_of(folder));
  }
}

Appender::~Appender() {
  if (fd_ >= 0) ::close(fd_);
}

void Appender::append(const fs::path& path, std::string_view line) {
  // Held for the whole call, since the descriptor, the path and the recorded identity have to
  // change together.
  std::lock_guard guard(lock_);
  if (fd_ >= 0 && path == path_) {
    // The name still leads to the file held open, whose owner is still the
    // one it had when it opened (the mode change then did not fail): what a
    // new open would find, without the folder's look, the opens and the close.
    struct stat st {};
    // Device and inode together identify the file, so a log that was renamed away or replaced
    // fails this test and is opened afresh. The size from the same call serves as the size before
    // the write.
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_ && st.st_uid == owner_) {
      if ((st.st_mode & 07777) != 0600 && ::fchmod(fd_, 0600) != 0) throw_io(path, errno);
      write_at_end(fd_, path, st.st_size, line, false);
      return;
    }
  }
  if (fd_ >= 0) ::close(fd_);
  // Cleared at once: if the open or the write below throws, the object holds nothing, and neither
  // the destructor nor the next append closes the old number again.
  fd_ = -1;
  JsonlFd file;
  open_log(path, file);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw_io(path, errno);
  // Written before anything is kept, so a log whose first write fails is not held open.
  write_at_end(file.fd, path, st.st_size, line, false);
  // Only a plain file is held: a FIFO or a device opened afresh each time
  // holds nothing between writes.
  if (!S_ISREG(st.st_mode)) return;
  // `file` receives the -1 and closes nothing at the end of the scope; the descriptor now belongs
  // to the Appender.
  std::swap(fd_, file.fd);
  path_ = path;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  owner_ = st.st_uid;
}

namespace {

// A null `on_unreadable` selects the strict reading, where the first line that is not UTF-8 ends
// the read with an error. Lines before it have already gone to `on_line`.
void read_lines(const fs::path& path, const std::function<void(std::uint64_t, std::string_view)>& on_line,
                const std::function<void(std::uint64_t, std::string_view)>* on_unreadable) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) {
    if (errno == ENOENT) return;
    throw_io(path, errno);
  }
  // getline grows this one buffer and reuses it for each line, so a callback must copy any text it
  // wants to keep. The destructor frees it also when a callback throws.
  struct Buffer {
    char* data = nullptr;
    size_t capacity = 0;
    ~Buffer() { std::free(data); }
  } buffer;
  std::uint64_t number = 0;
  for (;;) {
    errno = 0;
    ssize_t n = ::getline(&buffer.data, &buffer.capacity, file.get());
    if (n < 0) {
      // getline returns -1 both at the end of the file and on a failure; only the stream's error
      // flag tells them apart. errno was zeroed before the call, so a leftover value is not
      // reported.
      if (std::ferror(file.get())) throw_io(path, errno != 0 ? errno : EIO);
      return;
    }
    ++number;
    std::string_view text(buffer.data, static_cast<size_t>(n));
    if (text.ends_with('\n')) {
      text.remove_suffix(1);
      // A carriage return goes only together with a line feed: "{}\r\n" gives "{}", while a last
      // "{}\r" without a line feed keeps its '\r'.
      if (text.ends_with('\r')) text.remove_suffix(1);
    }
    if (!unicode::is_valid_utf8(text)) {
      if (!on_unreadable) throw JsonlError::io(path, std::make_exception_ptr(InvalidUtf8()));
      (*on_unreadable)(number, text);
      continue;
    }
    if (unicode::trim(text).empty()) continue;
    on_line(number, text);
  }
}

}  // namespace

void for_each_line(const fs::path& path, const std::function<void(std::uint64_t, std::string_view)>& on_line) {
  read_lines(path, on_line, nullptr);
}

void for_each_line(const fs::path& path, const std::function<void(std::uint64_t, std::string_view)>& on_line,
                   const std::function<void(std::uint64_t, std::string_view)>& on_unreadable) {
  read_lines(path, on_line, &on_unreadable);
}

void warn_unreadable_line(const fs::path& path, std::uint64_t number, std::string_view bytes, std::string_view error) {
  static std::mutex mutex;
  // Keyed by the content's hash as well as the place, so a different damaged line at the same
  // number is warned of again.
  static std::set<std::tuple<std::string, std::uint64_t, std::size_t>> warned;
  {
    // The lock covers only the set; the inner scope ends it before the logging call.
    std::lock_guard lock(mutex);
    if (!warned.emplace(path.string(), number, std::hash<std::string_view>{}(bytes)).second) return;
  }
  logging::get(kJsonlTarget)
      ->warn(logging::with_fields("skipped a log line this release cannot read; it stays in the file",
                                  {logging::debug("path", path), logging::display("line", std::to_string(number)),
                                   logging::display("error", std::string(error))}));
}

std::optional<fs::path> set_aside_torn_tail(const fs::path& path,
                                            const std::function<bool(std::string_view)>& is_record) {
  JsonlFd file;
  // Opened without O_CREAT, so a missing log is not made here. Writing is needed for the cut at
  // the end.
  file.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_io(path, errno);
  }
  const off_t size = size_of(file.fd, path);
  if (size == 0 || byte_at(file.fd, size - 1, path) == '\n') return std::nullopt;

  // The last line begins after the last line feed; read backwards to it.
  constexpr off_t kChunk = 64 * 1024;
  std::string tail;
  // Where the tail begins, as far as is known. It moves back one chunk at a time and ends at 0
  // when the log holds no line feed at all.
  off_t start = size;
  while (start > 0) {
    off_t n = std::min(kChunk, start);
    std::string chunk(static_cast<size_t>(n), '\0');
    ssize_t got = ::pread(file.fd, chunk.data(), chunk.size(), start - n);
    if (got < 0 && errno == EINTR) continue;
    // Fewer bytes than asked for means the file became shorter since it was measured.
    if (got != n) throw_io(path, got < 0 ? errno : EIO);
    size_t feed = chunk.rfind('\n');
    if (feed != std::string::npos) {
      tail.insert(0, chunk, feed + 1);
      // For the 10 bytes "abc\ndefghi" the chunk starts at 0 and the line feed is at 3, so `start`
      // becomes 4 and the tail is "defghi".
      start = start - n + static_cast<off_t>(feed) + 1;
      break;
    }
    tail.insert(0, chunk);
    start -= n;
  }

  if (unicode::trim(tail).empty()) return std::nullopt;
  // The UTF-8 test comes first, so `is_record` sees only valid text. An accepted record stays
  // without its line feed, which the next append supplies.
  if (unicode::is_valid_utf8(tail) && is_record(tail)) return std::nullopt;

  // The copy is complete and synced before the log is cut; if it cannot be made, this throws and
  // the log keeps its tail.
  fs::path backup = write_new_sibling(path, ".torn-" + file_stamp(), tail);
  while (::ftruncate(file.fd, start) != 0) {
    if (errno != EINTR) throw_io(path, errno);
  }
  logging::get(kJsonlTarget)
      ->warn(logging::with_fields("set aside torn last line of jsonl log",
                                  {logging::debug("path", path), logging::debug("backup", backup),
                                   logging::display("bytes", std::to_string(tail.size()))}));
  return backup;
}

bool is_unreadable_content(const JsonlError& error) {
  if (error.kind() == JsonlError::Kind::Deserialize) return true;
  // Rethrowing a null exception pointer is undefined, so an error without a cause has to leave
  // here.
  if (error.kind() != JsonlError::Kind::Io || !error.cause()) return false;
  try {
    // The type behind an exception_ptr shows only by throwing it. InvalidUtf8 is about the
    // content; another cause, such as an OsError, is about reaching the file.
    std::rethrow_exception(error.cause());
  } catch (const InvalidUtf8&) {
    return true;
  } catch (...) {
  }
  return false;
}

void replace_lines(const fs::path& path, std::string_view bytes) {
  const fs::path folder = folder_of(path);
  io_context(folder, [&] { file_replace::create_private_dirs(folder); });
  // A sibling lies in the same folder as the log, as the rename needs, since it cannot cross file
  // systems.
  fs::path temp = path;
  temp += std::string(kTempInfix) + random::uuid_v4_hex();
  try {
    file_replace::write_and_replace(temp, path, bytes);
  } catch (const file_replace::StepError& e) {
    // The error names the path of the step that failed, which may be the temporary or the log.
    throw JsonlError::io(e.path(), e.cause());
  }
  // Makes the rename last through a crash. If this throws, the log already has its new content.
  sync_folder(folder);
}

// Must not run while replace_lines works on the same log, because the temporary in use has a
// matching name too.
void remove_stale_temporaries(const fs::path& path) {
  const fs::path folder = folder_of(path);
  const std::string prefix = path.filename().string() + std::string(kTempInfix);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) throw JsonlError::io(folder, std::make_exception_ptr(OsError(ec.value())));
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = std::string_view(name).substr(prefix.size());
    // Only the exact form that replace_lines gives is removed: "x.jsonl.tmp-notes" beside
    // "x.jsonl" stays.
    if (digits.size() != 32 || digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    // A file that is already gone is as good as removed.
    if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) throw_io(entry.path(), errno);
  }
}

fs::path move_to_backup(const fs::path& path) {
  for (int number = 1;; ++number) {
    fs::path backup = path;
    backup += ".bak";
    if (number > 1) backup += "." + std::to_string(number);
    // RENAME_NOREPLACE tests and renames in one step, so a backup that appears in between is not
    // overwritten; EEXIST leads to the next number.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return backup;
    if (errno != EEXIST) throw_io(path, errno);
  }
}

}  // namespace common::storage::jsonl
