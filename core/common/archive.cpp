/*
 * Downloads archives into memory, unpacks them into a target directory and swaps a finished
 * directory into place, and also checks and builds GitHub addresses. Downloads and extractions
 * each have a blocking core, which the coroutine wrappers run through blocking::run_stoppable with
 * an atomic stop flag that the core polls. Entry names pass through relative_after_archive_root
 * before they become paths below the resolved target, and symbolic links are checked both as they
 * arrive and after the last entry. Failures surface as an Error whose text names the step and
 * which usually nests the underlying cause. An install goes from staging_dir_for through
 * extraction to atomic_replace_dir.
 */
#include "common/archive.hpp"

#include "common/blocking.hpp"
#include "common/config.hpp"
#include "common/config/init.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"
#include "common/url_userinfo.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace common::archive {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

auto archive_logger() { return logging::get("common::archive"); }

// ---------------------------------------------------------------------------
// Downloads

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// State shared between fetch() and its two curl callbacks, passed to them as the user pointer.
// curl_easy_perform runs the callbacks on the calling thread, so only the stop flag, set from
// elsewhere, has to be atomic.
struct Transfer {
  const std::atomic<bool>* stop = nullptr;
  std::uint64_t max_bytes = 0;
  // Tells a refusal by on_body apart from other write errors, since curl reports the same code for
  // both.
  bool too_large = false;
  std::string body;
};

// Appends one chunk, or refuses it whole when it would pass the limit. With max_bytes 10 and 8
// bytes held, a chunk of 2 is taken and a chunk of 3 ends the transfer. Returning anything other
// than the chunk's length makes curl fail.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (transfer.body.size() + n > transfer.max_bytes) {
    transfer.too_large = true;
    return 0;  // curl fails the transfer with CURLE_WRITE_ERROR
  }
  transfer.body.append(data, n);
  return n;
}

// libcurl calls this at least once a second, also while no data flows.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  // A nonzero result makes curl abort the transfer, which is how a stop request ends a download
  // even when the server sends nothing.
  return transfer.stop->load() ? 1 : 0;
}

// Runs one GET to its end on the calling thread. The body is returned only when curl reports full
// success, so a partial body never reaches the caller.
std::string fetch(const std::string& url, const DownloadLimits& limits, const std::atomic<bool>& stop) {
  // Error texts use this masked form; the unmasked URL goes only to curl.
  auto shown = url_userinfo::mask(url);
  config::ensure_tls_provider();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw Error("creating download client", std::make_exception_ptr(Error("curl_easy_init failed")));

  Transfer transfer;
  transfer.stop = &stop;
  transfer.max_bytes = limits.max_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  auto agent = user_agent();
  CURL* h = handle.get();
  // The && chain stops at the first option that curl refuses, so a limit that could not be set
  // prevents the transfer instead of being dropped silently. A total timeout of 0 means no limit
  // to curl. NOPROGRESS must be 0, or on_progress would not be called. MAXFILESIZE_LARGE rejects a
  // response whose announced size is too big, while on_body covers one that announces none.
  bool configured =
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(limits.total_timeout ? limits.total_timeout->count() : 0)) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes)) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!configured) {
    throw Error("creating download client",
                std::make_exception_ptr(Error(error_text[0] ? error_text : "curl_easy_setopt failed")));
  }
  // Set apart from the other options so that a failure here is reported against the URL and not
  // against the client setup.
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    throw Error("downloading " + shown, std::make_exception_ptr(Error(error_text[0] ? error_text : "invalid URL")));
  }

  CURLcode rc = curl_easy_perform(h);
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  if (rc == CURLE_OK) return std::move(transfer.body);

  // The buffer starts zeroed, so an empty first character means curl left no detailed text and the
  // generic one for the code is used.
  std::string cause = error_text[0] ? error_text : curl_easy_strerror(rc);
  // Both ways of passing the limit, the chunk refused by on_body and the announced size refused by
  // curl, give the same message in place of curl's own.
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    cause = fmt::format("the response is larger than {} bytes", limits.max_bytes);
  }
  // Stays 0 when no response arrived, which gives the "downloading" wording. A 404 gives it too,
  // while a 200 that breaks off midway gives "reading".
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // With a success status the request went through and the body broke off.
  bool body_started = status >= 200 && status < 300;
  // The cause is masked as well, since the transport's text can quote parts of the URL.
  throw Error((body_started ? "reading " : "downloading ") + shown,
              std::make_exception_ptr(Error(url_userinfo::mask(cause))));
}

// ---------------------------------------------------------------------------
// Extraction

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
// archive_write_free also closes a writer that is still open, so a writer abandoned by an
// exception is finished and released here.
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadDeleter>;
using Writer = std::unique_ptr<struct archive, WriteDeleter>;

// libarchive returns a null string when it has recorded no error; building a std::string from that
// would be undefined.
std::string archive_message(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// Throws the two-level error used throughout extraction: the context is the outer text and the
// cause is nested in it.
[[noreturn]] void fail(const std::string& context, const std::string& cause) {
  throw Error(context, std::make_exception_ptr(Error(cause)));
}

// Whether a lexically normal absolute path lies in `root` (or is it).
bool within(const fs::path& root, const fs::path& path) {
  // Compares whole path components, not characters: for root "/data/p", "/data/p/x" uses up the
  // root and is inside, while "/data/pq" differs at "pq" and is outside. A path equal to the root
  // counts as inside.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// A directory that already exists is no error, so this can be called for each entry's parent again
// and again.
void create_dirs_or_fail(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("creating " + dir.string(), std::make_exception_ptr(OsError(ec.value())));
}

// Unpacks one archive into one target. root_ is the resolved target against which every
// containment check is made, and target_ is the path as the caller gave it, kept for error texts.
class Extractor {
 public:
  Extractor(const fs::path& target, ArchiveKind kind) : target_(target), kind_(kind) {
    create_dirs_or_fail(target);
    std::error_code ec;
    // Resolved only after the directory was created, because canonical() fails on a missing path.
    // Without resolving, a target reached through a symbolic link would never match the resolved
    // paths that within() is given.
    root_ = fs::canonical(target, ec);
    if (ec) throw Error("creating " + target.string(), std::make_exception_ptr(OsError(ec.value())));
  }

  // `stop`, when given, is checked before each entry.
  void run(const std::string& bytes, const std::atomic<bool>* stop) {
    bool zip = kind_ == ArchiveKind::Zip;
    Reader reader(archive_read_new());
    Writer writer(archive_write_disk_new());
    if (!reader || !writer)
      throw Error(zip ? "reading zip archive" : "reading tar archive", std::make_exception_ptr(OsError(ENOMEM)));
    int opened = ARCHIVE_OK;
    // Only the reader for the declared kind is enabled, so a zip passed as TarGz fails to open or
    // read instead of being detected and unpacked.
    switch (kind_) {
      case ArchiveKind::TarGz:
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_format_tar(reader.get());
        break;
      case ArchiveKind::TarXz:
        archive_read_support_filter_xz(reader.get());
        archive_read_support_format_tar(reader.get());
        break;
      case ArchiveKind::Zip:
        archive_read_support_format_zip(reader.get());
        break;
    }
    // libarchive reads straight from this buffer without copying it, so `bytes` must stay alive
    // and unchanged until the reader is freed.
    opened = archive_read_open_memory(reader.get(), bytes.data(), bytes.size());
    if (opened != ARCHIVE_OK) fail(zip ? "reading zip archive" : "reading tar archive", archive_message(reader.get()));

    // Our destinations are absolute paths below the resolved target, so the
    // flag against absolute paths cannot be set; the archive's own absolute
    // and ".." names never get here (relative_after_archive_root).
    int flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    // Without this flag zip entries get the time of extraction. Since ARCHIVE_EXTRACT_PERM is not
    // set either, the modes chosen in unpack() are subject to the umask.
    if (!zip) flags |= ARCHIVE_EXTRACT_TIME;
    archive_write_disk_set_options(writer.get(), flags);

    bool first = true;
    for (;;) {
      if (stop && stop->load()) fail("extracting " + target_.string(), "stopped");
      struct archive_entry* entry = nullptr;
      int rc = archive_read_next_header(reader.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      // libarchive's codes are negative and lower means worse, so this lets warnings through and
      // stops at failed or fatal results.
      if (rc < ARCHIVE_WARN) {
        // For a zip, a failure before the first entry is blamed on the archive as a whole and a
        // later one on an entry.
        fail(zip ? (first ? "reading zip archive" : "reading zip entry") : "reading tar entry",
             archive_message(reader.get()));
      }
      first = false;
      const char* name = archive_entry_pathname(entry);
      if (!name) fail(zip ? "reading zip entry" : "reading tar entry path", archive_message(reader.get()));
      auto relative = relative_after_archive_root(name);
      // Nothing has to be drained for a skipped entry: the next header read passes over its unread
      // data.
      if (!relative) continue;
      unpack(reader.get(), writer.get(), entry, root_ / *relative);
    }
    // Runs before the close, which applies the directory permissions and times that libarchive
    // holds back. A directory that ends up unreadable can therefore still be walked here.
    check_links();
    // Closed explicitly so that a failure in the held-back work is reported; freeing the writer
    // would lose it.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
      fail("extracting " + target_.string(), archive_message(writer.get()));
  }

 private:
  // Writes one entry to `dest`. All checks on parents and links come before the first change on
  // disk, and the entry is rewritten in place (path, link, mode) before the writer sees it.
  void unpack(struct archive* reader, struct archive* writer, struct archive_entry* entry, const fs::path& dest) {
    auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    bool zip = kind_ == ArchiveKind::Zip;
    // A hard link entry may carry no file type of its own, so it is recognised by its link name
    // before the types are filtered.
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return;  // devices, FIFOs, sockets

    auto context = "extracting " + dest.string();
    check_parent(dest, context);
    if (hardlink) {
      // The source name in a tar is relative to the archive, top folder included, so it loses that
      // folder as entry names do: "pkg/bin/a" becomes "bin/a" below root_.
      auto source = relative_after_archive_root(hardlink);
      if (zip || !source) fail(context, fmt::format("hard link source {} lies outside the archive", hardlink));
      auto source_path = root_ / *source;
      if (!within(root_, fs::weakly_canonical(source_path))) {
        fail(context, fmt::format("hard link source {} resolves outside {}", hardlink, root_.string()));
      }
      // A hard link to a symbolic link is a second link with the same text
      // elsewhere: it would resolve somewhere else, unchecked.
      std::error_code ec;
      // weakly_canonical above follows a final link, so a link leading inside the target would
      // pass it. symlink_status looks at the link itself.
      if (fs::is_symlink(fs::symlink_status(source_path, ec))) {
        fail(context, fmt::format("hard link source {} is a symbolic link", hardlink));
      }
      // Replaced by the absolute path, because the writer would take a relative source from the
      // process's working directory.
      archive_entry_set_hardlink(entry, source_path.c_str());
    }
    std::string link_text;
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      link_text = link ? link : "";
      if (zip) {
        // A zip's links stay plain files holding the link text.
        archive_entry_set_symlink(entry, nullptr);
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size has to match the text, as the disk writer does not write past the size declared
        // in the entry.
        archive_entry_set_size(entry, static_cast<la_int64_t>(link_text.size()));
        type = AE_IFREG;
      } else {
        check_link(dest, link_text, context);
      }
    }

    if (type == AE_IFDIR && zip) {
      // Made directly, without the writer, so it gets the default mode of a new directory under
      // the umask.
      create_dirs_or_fail(dest);
      return;
    }
    create_dirs_or_fail(dest.parent_path());
    archive_entry_set_pathname(entry, dest.c_str());
    if (zip) {
      archive_entry_set_perm(entry, type == AE_IFDIR ? 0777 : 0666);
    } else {
      // A mode of 04755 becomes 0755.
      archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);  // no set-id or sticky bits
    }
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) fail(context, archive_message(writer));
    // The link text came with the header, so it is written from memory here instead of being read
    // from the archive's data.
    if (zip && !link_text.empty()) {
      if (archive_write_data(writer, link_text.data(), link_text.size()) < 0) fail(context, archive_message(writer));
    } else {
      copy_data(reader, writer, context);
    }
    if (archive_write_finish_entry(writer) < ARCHIVE_WARN) fail(context, archive_message(writer));
  }

  // The deepest directory that already exists on the way to the entry must
  // resolve inside the target.
  void check_parent(const fs::path& dest, const std::string& context) {
    // Walks up until something exists, at the latest root_, then resolves it. For "/t/a/b/c" with
    // only "/t/a" present, "/t/a" is resolved, and the entry fails if that is a link to "/etc".
    // This must precede create_dirs_or_fail, which would follow such a link and create directories
    // behind it.
    fs::path dir = dest.parent_path();
    std::error_code ec;
    while (dir != root_ && !fs::exists(dir, ec)) dir = dir.parent_path();
    auto resolved = fs::canonical(dir, ec);
    if (ec || !within(root_, resolved))
      fail(context, fmt::format("{} resolves outside {}", dir.string(), root_.string()));
  }

  // Tests the target twice: by its text alone, and by following links already on disk. From
  // "/t/bin/node", "../lib/node" gives "/t/lib/node" and passes, while "../../x" gives "/x" and
  // fails.
  void check_link(const fs::path& dest, const std::string& link, const std::string& context) {
    fs::path target(link);
    if (link.empty() || target.is_absolute())
      fail(context, fmt::format("symbolic link to {} points outside {}", link, root_.string()));
    auto lexical = (dest.parent_path() / target).lexically_normal();
    std::error_code ec;
    // weakly_canonical accepts a missing tail, so a link may come before the file it names.
    auto resolved = fs::weakly_canonical(dest.parent_path() / target, ec);
    if (!within(root_, lexical) || ec || !within(root_, resolved)) {
      fail(context, fmt::format("symbolic link to {} points outside {}", link, root_.string()));
    }
  }

  // Later entries can change where an earlier link leads ("a -> b/.." before
  // "b -> ."), and a link may have come in another way than as a symbolic
  // link entry, so once all entries are out every link in the target is
  // checked.
  void check_links() {
    // Reports an error of the walk itself, as opposed to a link that leads outside.
    auto walk_failed = [&](const std::error_code& ec) {
      throw Error("extracting " + target_.string(), std::make_exception_ptr(OsError(ec.value())));
    };
    std::error_code ec;
    fs::recursive_directory_iterator it(root_, ec);  // links to directories are not followed
    if (ec) walk_failed(ec);
    // On an error increment() turns the iterator into the end iterator, so the loop stops and the
    // check after it sees the error.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec)) continue;
      const fs::path link = it->path();
      auto resolved = fs::weakly_canonical(link, ec);
      if (ec || !within(root_, resolved)) {
        // The text is read before the removal because the message quotes it. remove() deletes the
        // link, not what it points to.
        auto text = fs::read_symlink(link, ec).string();
        fs::remove(link, ec);
        fail("extracting " + link.string(), fmt::format("symbolic link to {} points outside {}", text, root_.string()));
      }
    }
    if (ec) walk_failed(ec);
  }

  // Copies the entry's data block by block, passing each block's offset along so that gaps in a
  // sparse file stay at their place. An entry without data ends at once.
  static void copy_data(struct archive* reader, struct archive* writer, const std::string& context) {
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(reader, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) return;
      if (rc < ARCHIVE_WARN) fail(context, archive_message(reader));
      if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) fail(context, archive_message(writer));
    }
  }

  fs::path target_;
  fs::path root_;
  ArchiveKind kind_;
};

// Takes only full hashes of 40 digits in either case; abbreviated hashes, branches and tags are
// refused.
bool is_hex_revision(std::string_view revision) {
  return revision.size() == 40 && std::all_of(revision.begin(), revision.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Returns a view into the caller's text, so the result is valid only as long as that text.
std::string_view trim_ascii(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Changes only the total time; the size, speed and connection limits keep their defaults.
DownloadLimits DownloadLimits::document() {
  DownloadLimits limits;
  limits.total_timeout = std::chrono::minutes(2);
  return limits;
}

std::string user_agent() { return "Hollowmere/" HM_VERSION; }

asio::awaitable<std::string> download_bytes(std::string url, DownloadLimits limits) {
  // The job owns the URL and the limits, so it does not depend on the coroutine's frame while it
  // runs on another thread.
  auto job = [url = std::move(url), limits](const std::atomic<bool>& stop) { return fetch(url, limits, stop); };
  auto run = blocking::run_stoppable(std::move(job));
  auto body = co_await std::move(run);
  co_return body;
}

std::optional<fs::path> relative_after_archive_root(const fs::path& entry) {
  auto it = entry.begin();
  // An empty name has no top folder to drop, and the first component must exist before it is
  // looked at below.
  if (it == entry.end()) return std::nullopt;
  // The top folder: a plain name, or "." for archives made with "tar -C dir .".
  if (entry.has_root_path() || *it == "..") return std::nullopt;
  ++it;
  fs::path out;
  for (; it != entry.end(); ++it) {
    if (*it == "." || it->empty()) continue;  // "." and the empty name after a trailing "/"
    // Refused even where the path would stay inside, as in "pkg/a/../b"; nothing is normalised
    // away.
    if (*it == "..") return std::nullopt;
    out /= *it;
  }
  // Reached for "pkg", "pkg/" and "pkg/.", which name only the top folder.
  if (out.empty()) return std::nullopt;
  return out;
}

// Passes no stop flag, so the call returns only once extraction is complete or has failed.
void extract_bytes_strip_root_blocking(std::string bytes, const fs::path& target, ArchiveKind kind) {
  Extractor(target, kind).run(bytes, nullptr);
}

asio::awaitable<void> extract_bytes_strip_root(std::string bytes, fs::path target, ArchiveKind kind) {
  // The job owns what it reads: after a terminal cancellation it runs on alone.
  auto job = [data = std::make_shared<std::string>(std::move(bytes)), target, kind](const std::atomic<bool>& stop) {
    // The shared pointer lets the job be copied without copying the archive, and keeps the bytes
    // alive while run() reads from them.
    Extractor(target, kind).run(*data, &stop);
  };
  try {
    auto run = blocking::run_stoppable(std::move(job));
    co_await std::move(run);
  } catch (const Error&) {
    // An Error already says which step failed and passes unchanged; other exceptions get the
    // joining context.
    throw;
  } catch (...) {
    rethrow_with_context("joining archive extractor");
  }
}

fs::path staging_dir_for(const fs::path& target, std::string_view tag) {
  // "a/b/" names b, as "a/b" does.
  fs::path path = target;
  while (!path.empty() && !path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // Refuses "" and a bare root such as "/". A single name like "foo" is accepted and gives a
  // sibling relative to the working directory.
  if (path.empty() || !path.has_relative_path()) throw Error(target.string() + " has no parent directory");
  auto name = path.filename().string();
  if (name == "." || name == ".." || !unicode::is_valid_utf8(name)) name = "download";
  // Staying in the same parent normally keeps the result on the target's file system, which a
  // rename needs. "/data/foo" with tag "backup" gives "/data/.foo.backup.<uuid>", and the UUID
  // keeps repeated or parallel installs apart.
  return path.parent_path() / fmt::format(".{}.{}.{}", name, tag, random::uuid_v4());
}

void recreate_dir(const fs::path& path) {
  std::error_code ec;
  // status() also sets the error for a missing path, so in that case the removal is skipped and
  // the directory is just created.
  auto st = fs::status(path, ec);
  if (!ec) {
    // Only a directory (or a link to one, which goes itself) is emptied.
    if (!fs::is_directory(st)) throw Error("removing " + path.string(), std::make_exception_ptr(OsError(ENOTDIR)));
    fs::remove_all(path, ec);
    if (ec) throw Error("removing " + path.string(), std::make_exception_ptr(OsError(ec.value())));
  }
  fs::create_directories(path, ec);
  if (ec) throw Error("creating " + path.string(), std::make_exception_ptr(OsError(ec.value())));
}

// Swaps in three steps: target to backup, staged to target, backup deleted. The old directory has
// to be moved away first because a rename does not replace a directory that has contents.
void atomic_replace_dir(const fs::path& staged, const fs::path& target) {
  auto backup = staging_dir_for(target, "backup");
  std::error_code ec;
  bool backed_up = false;
  (void)fs::status(target, ec);
  if (!ec) {
    fs::rename(target, backup, ec);
    if (ec) {
      throw Error(fmt::format("moving current {} to backup {}", target.string(), backup.string()),
                  std::make_exception_ptr(OsError(ec.value())));
    }
    // Records that there is something to restore or delete; on a first install both steps are
    // skipped.
    backed_up = true;
  }
  fs::rename(staged, target, ec);
  if (ec) {
    // Kept aside because the restore reuses `ec`, and the caller must learn why the install failed
    // even if the restore works.
    auto first = ec;
    if (backed_up) {
      fs::rename(backup, target, ec);
      if (ec) {
        // Both renames failed: the old content is still in the backup directory, so the message
        // gives its path along with the two errors.
        throw Error(fmt::format("install failed ({}); restoring backup {} to {}", OsError(first.value()).what(),
                                backup.string(), target.string()),
                    std::make_exception_ptr(OsError(ec.value())));
      }
    }
    throw Error(fmt::format("moving {} to {}", staged.string(), target.string()),
                std::make_exception_ptr(OsError(first.value())));
  }
  if (backed_up) {
    // The new directory is already in place here, so a backup that cannot be deleted is only
    // logged and the install counts as done.
    fs::remove_all(backup, ec);
    if (ec) {
      archive_logger()->warn(
          logging::with_fields("installed replacement but could not remove plugin backup",
                               {logging::debug("path", backup), logging::display("error", ec.message())}));
    }
  }
}

// Accepts only a plain https repository address with a full hash, so that the two URL builders
// below can insert the parts without further checks.
std::optional<std::pair<std::string, std::string>> github_repository(std::string_view url, std::string_view revision) {
  if (!is_hex_revision(revision)) return std::nullopt;
  auto parsed = boost::urls::parse_uri(trim_ascii(url));
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https) return std::nullopt;
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return std::nullopt;
  // ":443" and an empty port after the colon mean the https default and pass; ":8443" does not.
  if (u.has_port() && !u.port().empty() && u.port_number() != 443) return std::nullopt;
  if (unicode::to_lower(std::string_view(u.encoded_host())) != "github.com") return std::nullopt;
  std::vector<std::string> segments;
  // Segments stay percent-encoded, so a "%2F" cannot turn into a further path separator in the
  // built URL.
  for (auto segment : u.encoded_segments()) segments.emplace_back(std::string_view(segment));
  // A trailing slash adds an empty third segment, so "/owner/repo/" gives none.
  if (!u.is_path_absolute() || segments.size() != 2) return std::nullopt;
  std::string owner(trim_ascii(segments[0]));
  std::string repo(trim_ascii(segments[1]));
  while (repo.size() >= 4 && repo.compare(repo.size() - 4, 4, ".git") == 0) repo.resize(repo.size() - 4);
  // A repository called just ".git" is empty after the suffix is dropped and is refused here.
  if (owner.empty() || repo.empty() || repo == "." || repo == "..") return std::nullopt;
  return std::pair{std::move(owner), std::move(repo)};
}

std::optional<std::string> github_revision_archive_url(std::string_view url, std::string_view revision) {
  auto repo = github_repository(url, revision);
  if (!repo) return std::nullopt;
  // The revision is inserted with its letter case as given.
  return fmt::format("https://github.com/{}/{}/archive/{}.zip", repo->first, repo->second, revision);
}

std::optional<std::string> github_revision_raw_file_url(std::string_view url, std::string_view revision,
                                                        std::string_view file) {
  // Leaving out "/", "%", "?" and "#" keeps the file name a single path segment that needs no
  // escaping; an empty name is refused as well.
  bool plain = !file.empty() && std::all_of(file.begin(), file.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  if (!plain) return std::nullopt;
  auto repo = github_repository(url, revision);
  if (!repo) return std::nullopt;
  return fmt::format("https://raw.githubusercontent.com/{}/{}/{}/{}", repo->first, repo->second, revision, file);
}

}  // namespace common::archive
