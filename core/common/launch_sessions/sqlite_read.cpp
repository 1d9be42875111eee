#include "common/launch_sessions/sqlite_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common::launch_sessions::sqlite_read {

namespace {

// SQLite's unix layer opens every file through this one call: a database,
// its journals and shared-memory file, their folder (to sync it) and
// /dev/urandom. Another program's store may be anything by the time it is
// opened: O_NONBLOCK keeps a FIFO under its name from holding the open (and
// the blocking thread with it), and the type is checked on the descriptor
// that SQLite then goes on with, so no swap after a check can slip one in.
int open_checked(const char* path, int flags, int mode) {
  const int fd = ::open(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  const bool allowed = stat_ok && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
                                   (S_ISCHR(st.st_mode) && std::strcmp(path, "/dev/urandom") == 0));
  if (!allowed) {
    ::close(fd);
    errno = stat_ok ? ENXIO : errno;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  return fd;
}

// Once per process, before the first connection: the calls are shared by
// every connection of the unix layer.
bool install_checked_open() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return vfs && vfs->xSetSystemCall &&
         vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_checked)) == SQLITE_OK;
}

}  // namespace

std::optional<Db> open(const std::filesystem::path& path) {
  static const bool checked = install_checked_open();
  // Without the check, a FIFO would hold the open for ever: nothing is read.
  if (!checked) return std::nullopt;
  sqlite3* raw = nullptr;
  // Without SQLite's own mutexes: a connection lives in one call on one thread.
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (opened != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

std::optional<Statement> prepare_with_text(sqlite3* db, const char* query, const std::string& text) {
  sqlite3_stmt* prepared = nullptr;
  const int rc = sqlite3_prepare_v2(db, query, -1, &prepared, nullptr);
  Statement statement(prepared);
  if (rc != SQLITE_OK || !statement) return std::nullopt;
  if (sqlite3_bind_text(statement.get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::nullopt;
  return statement;
}

std::optional<std::string> text_column(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace common::launch_sessions::sqlite_read
