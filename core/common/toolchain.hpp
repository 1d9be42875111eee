#pragma once

// The Node.js release index and archive check, the managed Node.js's status
// and install; the managed Git's answers here. Where the runtimes live is
// toolchain/layout.hpp.

#include "common/archive.hpp"
#include "common/install_callbacks.hpp"
#include "common/json.hpp"
#include "common/process/spawn.hpp"
#include "common/toolchain/layout.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::toolchain {

// ---------------------------------------------------------------------------
// The Node.js release index

// Where releases come from, and how long their downloads may take.
struct NodeSource {
  std::string index_url;  // the JSON release index
  std::string dist_url;   // holds one directory per release version
  archive::DownloadLimits document_limits = archive::DownloadLimits::document();  // index, checksums
  archive::DownloadLimits archive_limits = {};

  // The official distribution site. (`default` is a keyword in C++.)
  static NodeSource defaults();
};

// The Node.js build that suits the platform this program was built for.
struct NodeTarget {
  std::string index_file;  // build name in an index entry's "files"
  std::string platform;    // platform part of the archive name
  std::string extension;   // archive extension
  archive::ArchiveKind archive_kind;

  // Linux x86-64: "linux-x64", "linux-x64", "tar.xz", TarXz. None on a
  // platform without a known build.
  static std::optional<NodeTarget> current();
  // "node-<version>-<platform>.<extension>".
  std::string archive_name(std::string_view version) const;
};

// One element of the release index.
struct NodeIndexEntry {
  std::string version;             // "v22.11.0"
  Json lts = nullptr;              // false, or the release line's code name
  std::vector<std::string> files;  // build names
};

struct NodeRelease {
  std::string version;
  std::string archive_name;
  std::string archive_url;  // <dist>/<version>/<archive_name>
  std::string shasums_url;  // <dist>/<version>/SHASUMS256.txt
  archive::ArchiveKind archive_kind;
};

using VersionTriplet = std::array<std::uint64_t, 3>;

// Trimmed, leading "v"s dropped; the runs of ASCII digits are major, minor
// and patch (missing ones 0; a run too large for 64 bits is passed over).
// None without any number: "v22.11.0-rc.1" gives (22, 11, 0).
std::optional<VersionTriplet> parse_version_triplet(std::string_view text);
// False for an unparsable version; true for an unparsable minimum.
bool version_at_least(std::string_view version, std::string_view minimum);

// The LTS entry ("lts" neither null nor false) listing `build` with the
// greatest version (unparsable: 0.0.0); of equal versions the later one.
std::optional<NodeIndexEntry> latest_node_lts_entry(std::vector<NodeIndexEntry> entries, std::string_view build);

// Reads the index of `source` (download errors unchanged; "parsing Node.js
// index"; "managed Node.js is not available for this platform"; "no Node.js
// LTS archive found for <build>").
boost::asio::awaitable<NodeRelease> latest_node_lts_release(NodeSource source);

// Checks `archive` against the release's SHASUMS256.txt: "checksum for <name>
// not found", "checksum mismatch for <name>: expected <listed>, got <actual>",
// "reading Node.js SHASUMS256.txt", or the download's error.
boost::asio::awaitable<void> verify_node_archive(NodeRelease release, const std::string& archive,
                                                 archive::DownloadLimits limits = archive::DownloadLimits::document());

// ---------------------------------------------------------------------------
// Status of a managed tool

struct ManagedToolStatus {
  bool installed = false;                     // a managed executable was found
  bool ready = false;                         // it answered with a version meeting the minimum
  std::optional<std::string> version;         // the version line it printed
  std::optional<std::filesystem::path> path;  // the executable probed
  std::optional<std::string> message;         // one sentence for the user

  // Installed but unusable.
  static ManagedToolStatus broken(std::optional<std::filesystem::path> path, std::string message);
  bool operator==(const ManagedToolStatus&) const = default;
};

// ---------------------------------------------------------------------------
// The managed Node.js

// How long a managed runtime may take to print its version.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{8000};

// The first non-blank line `program` prints on standard output when run with
// `args` in this process's environment; none when it cannot start, exits
// unsuccessfully or prints nothing, and when kVersionProbeLimit passes (its
// process group is then terminated and it is reaped).
boost::asio::awaitable<std::optional<std::string>> command_version(std::filesystem::path program,
                                                                   std::vector<std::string> args);

// The managed Node.js named by its manifest, probed with "--version":
// "Managed Node.js is not installed", "... did not report a version",
// "Managed Node.js <v> is ready" or "Managed Node.js <v> is older than <min>".
boost::asio::awaitable<ManagedToolStatus> managed_node_status(std::optional<std::string> minimum = std::nullopt);

// Installs the newest LTS release of `source` unless the managed Node.js
// already runs it: download, checksum, unpacking into a staging sibling,
// swap into versions/<version>, manifest; answers a fresh status. Progress:
// "Downloading Node.js <v>", "Verifying Node.js archive", "Extracting
// Node.js <v>". Stops on the caller's per-operation cancellation wherever it
// is. Until the swap nothing on disk changes; a failure after it leaves the
// previous release named.
boost::asio::awaitable<ManagedToolStatus> ensure_node_lts(NodeSource source, install_callbacks::Progress progress);
// The same with a polled cancel check (install_callbacks::with_cancel_check):
// a stop throws install_callbacks::Cancelled.
boost::asio::awaitable<ManagedToolStatus> ensure_node_lts(NodeSource source, install_callbacks::Progress progress,
                                                          install_callbacks::CancelCheck cancel);

// ---------------------------------------------------------------------------
// Managed Git: a Windows feature; here only its answers and release lookup.

inline constexpr std::string_view kManagedGitUnavailable = "Managed Portable Git is only enabled on Windows for now";
inline constexpr std::string_view kGitHubApi = "https://api.github.com";

struct GitHubReleaseAsset {
  std::string name;
  std::string browser_download_url;
};

struct GitHubRelease {
  std::string tag_name;
  bool draft = false;
  bool prerelease = false;
  std::vector<GitHubReleaseAsset> assets;
};

// Not available on this platform; answers at once.
boost::asio::awaitable<ManagedToolStatus> managed_git_status();
// Always fails here with kManagedGitUnavailable; touches nothing.
boost::asio::awaitable<ManagedToolStatus> ensure_windows_portable_git(install_callbacks::Progress progress,
                                                                      install_callbacks::CancelCheck cancel);
// The latest Git for Windows release from the code-hosting API at `api_base`
// (download errors unchanged; "parsing Git for Windows release"; "Git for
// Windows release <tag> is not stable").
boost::asio::awaitable<GitHubRelease> latest_stable_git_for_windows_release(
    std::string api_base = std::string(kGitHubApi));
// The first asset named "PortableGit-...-64-bit.7z.exe" (any case).
const GitHubReleaseAsset* select_portable_git_asset(const GitHubRelease& release);

}  // namespace common::toolchain
