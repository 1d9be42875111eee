/*
 * Keeps uploads on disk and finds them again. Both ways of storing, from memory or from a
 * descriptor, share one helper that makes the folders, creates the file and undoes its own work
 * when writing fails. For reading, a URI can be resolved to a path that must lie under the cache
 * root, and a separate call reads a regular file whole. System errors reach the caller as Refusal,
 * with the error's text in the message.
 */
#include "server/uploads/store.hpp"

#include "common/config.hpp"
#include "server/uploads/answers.hpp"
#include "server/uploads/names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace server::uploads {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDir = 0700;

std::string os_text(int code) { return std::generic_category().message(code); }

[[noreturn]] void fail(std::string_view what, int code) {
  throw Refusal(http::Status::internal_server_error, std::string(what) + ": " + os_text(code));
}

// Makes `dir` and any missing parent 0700; an existing `dir` is made 0700
// when `own` says the folder is ours alone.
void make_private_dir(const fs::path& dir, bool own) {
  // mkdir comes before any check, so when two callers make the same folder at once the later one
  // gets EEXIST and goes on to the checks below instead of failing.
  if (::mkdir(dir.c_str(), kPrivateDir) == 0) return;
  int code = errno;
  // The recursion ends at a path that is its own parent, such as "/". Parents that exist already
  // keep their mode, since `own` is false for them.
  if (code == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    make_private_dir(dir.parent_path(), false);
    if (::mkdir(dir.c_str(), kPrivateDir) == 0) return;
    code = errno;
  }
  if (code != EEXIST) fail("failed to create upload directory", code);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("failed to create upload directory", errno);
  if (!S_ISDIR(st.st_mode)) fail("failed to create upload directory", ENOTDIR);
  // The mask takes in the setuid, setgid and sticky bits, so a folder of mode 01700 is reset as
  // well.
  if (own && (st.st_mode & 07777) != kPrivateDir && ::chmod(dir.c_str(), kPrivateDir) != 0)
    fail("failed to create upload directory", errno);
}

// write may take fewer bytes than asked, so the loop goes on with the rest. Errors leave as
// std::system_error because store_with catches that type to remove the partial file.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Compares whole path components, not characters: with root "/d/up", "/d/up/1/a" is inside but
// "/d/up-old/a" is not, though the strings share a prefix. ".." and links are not resolved here,
// so both paths must be canonical.
bool inside(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

}  // namespace

fs::path upload_cache_root() { return common::config::data_dir() / ".cache" / "web-uploads"; }

namespace {

// Makes the upload's file and lets `fill` write it.
template <class Fill>
fs::path store_with(const std::string& id, const std::string& name, Fill fill) {
  const fs::path root = upload_cache_root();
  make_private_dir(root, true);
  const fs::path dir = root / id;
  // Unlike the root, an `id` folder that exists already is an error, so the cleanup further down
  // removes only what this call made.
  if (::mkdir(dir.c_str(), kPrivateDir) != 0) fail("failed to create upload directory", errno);
  const fs::path file = dir / name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, because rmdir may overwrite errno.
    const int code = errno;
    ::rmdir(dir.c_str());
    fail("failed to store upload", code);
  }
  int code = 0;
  try {
    fill(fd);
  } catch (const std::system_error& e) {
    code = e.code().value();
  }
  // close can report a write error that write did not, so its failure also undoes the upload. An
  // earlier error keeps its code.
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
    fail("failed to store upload", code);
  }
  return file;
}

}  // namespace

fs::path store_upload(const std::string& id, const std::string& name, std::string_view bytes) {
  return store_with(id, name, [bytes](int fd) { write_all(fd, bytes); });
}

// Reads from the descriptor's current position and leaves it open. `copied` grows after a piece is
// fully written, so after a failure it counts the finished pieces only.
fs::path store_upload_from(const std::string& id, const std::string& name, int from, std::uint64_t& copied) {
  copied = 0;
  return store_with(id, name, [from, &copied](int fd) {
    std::array<char, 64 * 1024> piece{};
    for (;;) {
      const ssize_t n = ::read(from, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category());
      if (n == 0) return;
      write_all(fd, std::string_view(piece.data(), static_cast<std::size_t>(n)));
      copied += static_cast<std::uint64_t>(n);
    }
  });
}

fs::path local_file_path_from_uri(std::string_view uri) {
  if (uri.starts_with("file://")) return fs::path(percent_decode(uri.substr(7)));
  if (uri.starts_with("/")) return fs::path(std::string(uri));
  throw Refusal(http::Status::bad_request, "unsupported file uri scheme");
}

fs::path uploaded_file_path_from_uri(std::string_view uri) {
  const fs::path requested = local_file_path_from_uri(uri);
  std::error_code ec;
  const fs::path root = fs::canonical(upload_cache_root(), ec);
  if (ec) throw Refusal(http::Status::not_found, "upload cache is unavailable: " + ec.message());
  // canonical needs the file to exist and follows links, so a link in the cache that points
  // elsewhere is judged by its destination. A missing file is not_found wherever it would lie;
  // forbidden is for existing ones.
  const fs::path resolved = fs::canonical(requested, ec);
  if (ec) throw Refusal(http::Status::not_found, "failed to read file " + requested.string() + ": " + ec.message());
  if (!inside(resolved, root)) throw Refusal(http::Status::forbidden, "file is outside the chat upload cache");
  return resolved;
}

std::string read_whole_file(const fs::path& path) {
  const auto refuse = [&](int code) {
    return Refusal(http::Status::not_found, "failed to read file " + path.string() + ": " + os_text(code));
  };
  // Without blocking, so that a FIFO or a device planted under the name
  // cannot hold the pool's thread at the open; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw refuse(errno);
  struct stat st {};
  // The check is made on the open descriptor, so it holds for the very file that is read, even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Refusal(http::Status::not_found, "failed to read file " + path.string() + ": not a regular file");
  }
  std::string out;
  std::array<char, 64 * 1024> piece{};
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      throw refuse(code);
    }
    if (n == 0) break;
    out.append(piece.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace server::uploads
