#pragma once

// Installing into the data directory: download an archive into memory, unpack
// it into a hidden staging sibling of its final place without the archive's
// top folder, and swap the staging directory in with a backup that comes back
// if the swap fails. Also the GitHub addresses of a pinned revision.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common::archive {

enum class ArchiveKind {
  TarGz,  // a tar archive in one gzip member
  TarXz,  // a tar archive in one xz stream
  Zip,
};

// Bounds of one download, so that a dead, trickling or hostile server cannot
// hold an install forever or fill the memory. The defaults suit archives,
// whose size is not known beforehand: a floor speed, no total time.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The whole transfer, connection included, when set.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The transfer fails when it stays below `low_speed_bytes` per second for
  // `low_speed_time` (whole seconds, at least one).
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  // The largest body accepted.
  std::uint64_t max_bytes = std::uint64_t{512} << 20;

  // Release indexes, checksum lists and release records: small, so the
  // whole transfer is bounded too.
  static DownloadLimits document();
};

// "Hollowmere/<program version>".
std::string user_agent();

// GETs `url` (redirects followed, http and https only) and returns the whole
// body. Throws common::Error "creating download client", "downloading <url>"
// (bad URL, connection, TLS, time-outs, an HTTP status of 400 to 599) or
// "reading <url>" (the body broke off or passed `max_bytes`), with the
// transport's error as cause; a login in the URL is masked in the texts.
// The transfer runs on the blocking pool and stops on the caller's
// per-operation cancellation (blocking::run_stoppable: a terminal one
// returns at once, a total one once the transfer has let go of its
// connection), throwing boost::system::system_error(operation_aborted).
boost::asio::awaitable<std::string> download_bytes(std::string url, DownloadLimits limits = {});

// The path below an entry's top folder: "pkg-1.0/bin/node" gives "bin/node",
// "./pkg/bin" gives "pkg/bin". None for the top folder itself, an entry lying
// at the top, an absolute path or one with "..".
std::optional<std::filesystem::path> relative_after_archive_root(const std::filesystem::path& entry);

// Unpacks `bytes` into `target` (created when missing), each entry without
// its top folder; entries for which relative_after_archive_root gives none
// are skipped. Nothing is written outside `target`: an entry whose parent
// resolves outside it, a link whose target lies outside it, a hard link to a
// symbolic link, and any write through a symbolic link fail the extraction
// ("extracting <destination>"); once all entries are out, any link in
// `target` that resolves outside it is removed and fails the extraction.
// Tar entries keep their permission bits (without set-id bits) and times;
// zip entries get 0666/0777 before the umask, and a zip symbolic link becomes
// a file holding the link text. Device and FIFO entries are skipped. Stops at
// the first error, leaving what was written. Other errors: "creating <dir>",
// "reading tar archive", "reading tar entry", "reading tar entry path",
// "reading zip archive", "reading zip entry".
void extract_bytes_strip_root_blocking(std::string bytes, const std::filesystem::path& target, ArchiveKind kind);

// The same on the blocking pool; a worker that did not run to its end gives
// "joining archive extractor". The caller's per-operation cancellation stops
// the worker before its next entry (see blocking::run_stoppable).
boost::asio::awaitable<void> extract_bytes_strip_root(std::string bytes, std::filesystem::path target,
                                                      ArchiveKind kind);

// The hidden sibling "<parent>/.<name>.<tag>.<random UUID>" of `target`
// (name "download" when `target` has no UTF-8 last component). Creates
// nothing. Throws common::Error "<target> has no parent directory".
std::filesystem::path staging_dir_for(const std::filesystem::path& target, std::string_view tag);

// Leaves an empty directory at `path`, removing what was there. Throws
// common::Error "removing <path>" or "creating <path>".
void recreate_dir(const std::filesystem::path& path);

// Renames `staged` to `target`; an existing `target` is moved to a backup
// sibling first and restored when the rename fails. Throws common::Error
// "moving current <target> to backup <backup>", "moving <staged> to <target>",
// or "install failed (<first error>); restoring backup <backup> to <target>".
// `staged` is left to the caller on failure.
void atomic_replace_dir(const std::filesystem::path& staged, const std::filesystem::path& target);

// (owner, repository) of "https://github.com/<owner>/<repo>[.git]" with a
// full 40-digit commit hash; none for anything else.
std::optional<std::pair<std::string, std::string>> github_repository(std::string_view url, std::string_view revision);
// "https://github.com/<owner>/<repo>/archive/<revision>.zip".
std::optional<std::string> github_revision_archive_url(std::string_view url, std::string_view revision);
// "https://raw.githubusercontent.com/<owner>/<repo>/<revision>/<file>"; the
// file name is ASCII letters, digits, "-", "." and "_" only.
std::optional<std::string> github_revision_raw_file_url(std::string_view url, std::string_view revision,
                                                        std::string_view file);

}  // namespace common::archive
