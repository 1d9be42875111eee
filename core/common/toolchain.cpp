/*
 * Installs and probes a managed Node.js, and gives the fixed answers for a managed Git. Both
 * ensure_node_lts forms run install_node_lts, which picks a release from the index, downloads its
 * archive, checks it against the published checksums, unpacks it beside its final place, swaps it
 * in and then records it in the manifest. managed_node_status finds the executable again and asks
 * it for its version, both before an install, to skip needless work, and after it. What lasts
 * between calls is on disk, not in this code. Failed steps throw, while a failed version probe
 * becomes an unready status.
 */
#include "common/toolchain.hpp"

#include "common/config.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/json.hpp"
#include "common/process/run.hpp"
#include "common/record.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <vector>

namespace common::toolchain {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The Node.js release index

namespace asio = boost::asio;

void read_record(const record::Value& v, NodeIndexEntry& out) {
  record::Fields("NodeIndexEntry").req("version", out.version).opt("lts", out.lts).opt("files", out.files).read(v);
}

void read_record(const record::Value& v, GitHubReleaseAsset& out) {
  record::Fields("GitHubReleaseAsset")
      .req("name", out.name)
      .req("browser_download_url", out.browser_download_url)
      .read(v);
}

void read_record(const record::Value& v, GitHubRelease& out) {
  record::Fields("GitHubRelease")
      .req("tag_name", out.tag_name)
      .opt("draft", out.draft)
      .opt("prerelease", out.prerelease)
      .opt("assets", out.assets)
      .read(v);
}

namespace {

// Any value other than null and false counts as LTS, a code name above all. get<bool>() is reached
// only once the value is known to be a boolean.
bool is_lts(const Json& lts) { return !lts.is_null() && !(lts.is_boolean() && !lts.get<bool>()); }

// The line feed is left out: check_node_archive has already split the text on it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first two words of a line.
std::optional<std::pair<std::string_view, std::string_view>> two_words(std::string_view line) {
  // The words are views into `line`, so they last only as long as the text behind it. Words after
  // the second are ignored.
  std::string_view words[2];
  std::size_t found = 0;
  std::size_t pos = 0;
  while (found < 2) {
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    if (pos == line.size()) return std::nullopt;
    auto start = pos;
    while (pos < line.size() && !is_blank(line[pos])) ++pos;
    words[found++] = line.substr(start, pos - start);
  }
  return std::pair{words[0], words[1]};
}

// Expects lines of "<hash> <name>". The first line naming the archive decides: a wrong hash there
// throws at once, and later lines are not tried. The archive is hashed only when such a line is
// found.
void check_node_archive(const NodeRelease& release, std::string_view archive, std::string_view shasums) {
  std::size_t pos = 0;
  while (pos < shasums.size()) {
    auto end = shasums.find('\n', pos);
    auto line = shasums.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A last line without a line feed is still examined; `pos` then moves to the end and stops the
    // loop.
    pos = end == std::string_view::npos ? shasums.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto words = two_words(line);
    if (!words || words->second != release.archive_name) continue;
    auto actual = crypto::sha256_hex(archive);
    if (actual == words->first) return;
    throw Error(
        fmt::format("checksum mismatch for {}: expected {}, got {}", release.archive_name, words->first, actual));
  }
  throw Error(fmt::format("checksum for {} not found", release.archive_name));
}

}  // namespace

NodeSource NodeSource::defaults() {
  return NodeSource{"https://nodejs.org/dist/index.json", "https://nodejs.org/dist"};
}

std::optional<NodeTarget> NodeTarget::current() {
#if defined(__linux__) && defined(__x86_64__)
  return NodeTarget{"linux-x64", "linux-x64", "tar.xz", archive::ArchiveKind::TarXz};
#else
  return std::nullopt;
#endif
}

// `version` goes in as the index spells it, leading "v" included: "v22.11.0" gives
// "node-v22.11.0-linux-x64.tar.xz".
std::string NodeTarget::archive_name(std::string_view version) const {
  return fmt::format("node-{}-{}.{}", version, platform, extension);
}

std::optional<VersionTriplet> parse_version_triplet(std::string_view text) {
  text = unicode::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  VersionTriplet out{0, 0, 0};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size() && count < 3) {
    while (pos < text.size() && !(text[pos] >= '0' && text[pos] <= '9')) ++pos;
    auto start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // Only non-digits were left, as after the last number of "22.11".
    if (start == pos) break;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + pos, value);
    // `count` stays put, so the next number takes the slot: "99999999999999999999.5" gives (5, 0,
    // 0). `pos` is already past the run, so the loop moves on.
    if (ec != std::errc()) continue;  // too large for 64 bits
    out[count++] = value;
  }
  if (count == 0) return std::nullopt;
  return out;
}

bool version_at_least(std::string_view version, std::string_view minimum) {
  auto have = parse_version_triplet(version);
  if (!have) return false;
  auto want = parse_version_triplet(minimum);
  if (!want) return true;
  // Arrays compare element by element as numbers, so "v22.9.0" is below "22.10", which a
  // comparison of the texts would get wrong.
  return *have >= *want;
}

std::optional<NodeIndexEntry> latest_node_lts_entry(std::vector<NodeIndexEntry> entries, std::string_view build) {
  std::optional<NodeIndexEntry> best;
  VersionTriplet best_version{};
  for (auto& entry : entries) {
    if (!is_lts(entry.lts)) continue;
    if (std::find(entry.files.begin(), entry.files.end(), build) == entry.files.end()) continue;
    auto version = parse_version_triplet(entry.version).value_or(VersionTriplet{0, 0, 0});
    // The greatest version is sought over the whole list, so the order of the index matters only
    // between equal versions.
    if (!best || version >= best_version) {
      best_version = version;
      // `entries` is this function's own copy, and `version` was worked out before the move, so
      // nothing reads the emptied entry again.
      best = std::move(entry);
    }
  }
  return best;
}

asio::awaitable<NodeRelease> latest_node_lts_release(NodeSource source) {
  auto target = NodeTarget::current();
  // Asked before the download, so an unsupported platform fails without touching the network.
  if (!target) throw Error("managed Node.js is not available for this platform");
  auto fetch = archive::download_bytes(source.index_url, source.document_limits);
  auto bytes = co_await std::move(fetch);
  auto entries =
      with_context("parsing Node.js index", [&] { return record::from_text<std::vector<NodeIndexEntry>>(bytes); });
  auto entry = latest_node_lts_entry(std::move(entries), target->index_file);
  if (!entry) throw Error(fmt::format("no Node.js LTS archive found for {}", target->index_file));

  // A view into `source`, which lives in this coroutine's frame for as long as it runs. Trailing
  // slashes are cut so that the joined URLs do not get a double one.
  std::string_view base = source.dist_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  NodeRelease release;
  release.version = entry->version;
  release.archive_name = target->archive_name(entry->version);
  release.archive_url = fmt::format("{}/{}/{}", base, release.version, release.archive_name);
  release.shasums_url = fmt::format("{}/{}/SHASUMS256.txt", base, release.version);
  release.archive_kind = target->archive_kind;
  co_return release;
}

// `archive` is held by reference across the download of the checksums, so the caller must keep the
// string alive and unchanged until this has finished. `release` is a copy and carries no such
// demand.
asio::awaitable<void> verify_node_archive(NodeRelease release, const std::string& archive,
                                          archive::DownloadLimits limits) {
  auto fetch = archive::download_bytes(release.shasums_url, limits);
  auto shasums = co_await std::move(fetch);
  if (!unicode::is_valid_utf8(shasums)) {
    // The outer error names the step, the nested one the cause.
    throw Error("reading Node.js SHASUMS256.txt", std::make_exception_ptr(Error("stream did not contain valid UTF-8")));
  }
  check_node_archive(release, archive, shasums);
}

ManagedToolStatus ManagedToolStatus::broken(std::optional<std::filesystem::path> path, std::string message) {
  ManagedToolStatus status;
  // `ready` stays false and `version` empty, as the defaults have them.
  status.installed = true;
  status.path = std::move(path);
  status.message = std::move(message);
  return status;
}

asio::awaitable<std::optional<std::string>> command_version(fs::path program, std::vector<std::string> args) {
  process::spawn::Command cmd(program.string());
  // With no input to read, a program that asks for some cannot sit waiting on this process's
  // standard input.
  cmd.args(args).set_stdin(process::spawn::Stdio::Null);
  std::optional<process::run::Captured> result;
  // Any standard exception from starting or running the program means only that there is no
  // version. `result` is declared outside so that it outlives the block.
  try {
    auto run = process::run::captured(std::move(cmd), kVersionProbeLimit);
    result = co_await std::move(run);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!result || !result->status.success()) co_return std::nullopt;
  // Stray bytes that are not UTF-8 do not fail the probe; they are converted lossily.
  auto text = unicode::from_utf8_lossy(result->out);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    // Treats the end of the text as a line end, so output without a final line feed still counts.
    // Output of "\nv22.11.0\n" gives "v22.11.0", the empty first line being skipped.
    if (end == std::string::npos) end = text.size();
    auto line = unicode::trim(std::string_view(text).substr(pos, end - pos));
    if (!line.empty()) co_return std::string(line);
    pos = end + 1;
  }
  co_return std::nullopt;
}

asio::awaitable<ManagedToolStatus> managed_node_status(std::optional<std::string> minimum) {
  auto executable = managed_node_executable();
  if (!executable) {
    ManagedToolStatus status;
    status.message = "Managed Node.js is not installed";
    co_return status;
  }
  auto probe = command_version(*executable, {"--version"});
  auto version = co_await std::move(probe);
  if (!version) co_return ManagedToolStatus::broken(executable, "Managed Node.js did not report a version");
  ManagedToolStatus status;
  status.installed = true;
  status.path = executable;
  status.version = version;
  // Without a minimum any reported line is enough to be ready, even one that holds no number.
  if (!minimum || version_at_least(*version, *minimum)) {
    status.ready = true;
    status.message = fmt::format("Managed Node.js {} is ready", *version);
  } else {
    // Also reached when the reported line holds no number, because version_at_least is then false.
    // The status still carries the path and the version line.
    status.message = fmt::format("Managed Node.js {} is older than {}", *version, *minimum);
  }
  co_return status;
}

namespace {

// The install itself. Besides the poll of with_cancel_check, which stops a
// step that is under way, the check is asked between the steps: a stop that
// came while the index was read must not let the archive's download begin
// before the next poll.
asio::awaitable<ManagedToolStatus> install_node_lts(NodeSource source, install_callbacks::Progress progress,
                                                    install_callbacks::CancelCheck cancel) {
  auto say = [&](std::string message) {
    if (progress) progress(std::move(message));
  };
  // Does nothing when no check was given, as in the two-argument ensure_node_lts.
  auto stop_here = [&] {
    if (cancel && cancel()) throw install_callbacks::Cancelled();
  };

  // Both limits are copied out first, because `source` is moved into the lookup below.
  auto document_limits = source.document_limits;
  auto archive_limits = source.archive_limits;
  auto lookup = latest_node_lts_release(std::move(source));
  auto release = co_await std::move(lookup);
  stop_here();
  auto current_status = managed_node_status();
  auto current = co_await std::move(current_status);
  // Compares texts, not numbers: the line the executable prints must equal the index's version,
  // "v" included, for the install to be skipped.
  if (current.ready && current.version == release.version) co_return current;

  say(fmt::format("Downloading Node.js {}", release.version));
  auto download = archive::download_bytes(release.archive_url, archive_limits);
  auto bytes = co_await std::move(download);
  stop_here();
  say("Verifying Node.js archive");
  // `bytes` is passed by reference and needed again for the extraction, so it must not be moved
  // from before this check is over.
  auto verify = verify_node_archive(release, bytes, document_limits);
  co_await std::move(verify);
  // The last stop asked for between steps. From here on only the poll of with_cancel_check can end
  // the install.
  stop_here();

  auto release_dir = node_version_dir(release.version);
  std::error_code ec;
  // A version directory that already holds the executable is kept, and only the manifest is
  // written anew. This covers a run that failed between the swap and the manifest. With `ec`
  // given, a failed lookup reads as "not there" and does not throw.
  if (!fs::exists(node_executable_in(release_dir), ec)) {
    auto staging = archive::staging_dir_for(release_dir, "node");
    archive::recreate_dir(staging);
    say(fmt::format("Extracting Node.js {}", release.version));
    auto extract = archive::extract_bytes_strip_root(std::move(bytes), staging, release.archive_kind);
    co_await std::move(extract);
    auto node = node_executable_in(staging);
    // Checked while still in staging, so an archive without the executable never takes the place
    // of the release directory.
    if (!fs::exists(node, ec)) throw Error(fmt::format("Node.js archive did not contain {}", node.string()));
    archive::atomic_replace_dir(staging, release_dir);
  }
  // Comes after the swap, so that the manifest does not name a directory which is not yet in
  // place.
  write_runtime_manifest(node_manifest_path(), release.version, release_dir);
  // The answer comes from running what was installed. An executable that cannot report its version
  // gives a broken status here, not an exception.
  auto fresh = managed_node_status();
  auto status = co_await std::move(fresh);
  co_return status;
}

}  // namespace

asio::awaitable<ManagedToolStatus> ensure_node_lts(NodeSource source, install_callbacks::Progress progress) {
  auto install = install_node_lts(std::move(source), std::move(progress), {});
  auto status = co_await std::move(install);
  co_return status;
}

asio::awaitable<ManagedToolStatus> ensure_node_lts(NodeSource source, install_callbacks::Progress progress,
                                                   install_callbacks::CancelCheck cancel) {
  // `cancel` is copied here and moved only on the next line; the order matters, since the install
  // asks it between steps while with_cancel_check polls it during them.
  auto install = install_node_lts(std::move(source), std::move(progress), cancel);
  auto checked = install_callbacks::with_cancel_check(std::move(install), std::move(cancel));
  auto status = co_await std::move(checked);
  co_return status;
}

asio::awaitable<ManagedToolStatus> managed_git_status() {
  ManagedToolStatus status;
  // `installed` and `ready` keep their default of false, so a caller sees an absent tool and the
  // reason, not an error.
  status.message = std::string(kManagedGitUnavailable);
  co_return status;
}

asio::awaitable<ManagedToolStatus> ensure_windows_portable_git(install_callbacks::Progress,
                                                               install_callbacks::CancelCheck) {
  throw Error(std::string(kManagedGitUnavailable));
  // Never reached, but it makes this function a coroutine: the error is thrown when the result is
  // awaited, not at the call.
  co_return ManagedToolStatus{};
}

asio::awaitable<GitHubRelease> latest_stable_git_for_windows_release(std::string api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  auto fetch = archive::download_bytes(api_base + "/repos/git-for-windows/git/releases/latest",
                                       archive::DownloadLimits::document());
  auto bytes = co_await std::move(fetch);
  auto release =
      with_context("parsing Git for Windows release", [&] { return record::from_text<GitHubRelease>(bytes); });
  // Refuses a release marked as draft or prerelease even though the endpoint was asked for the
  // latest one.
  if (release.draft || release.prerelease) {
    throw Error(fmt::format("Git for Windows release {} is not stable", release.tag_name));
  }
  co_return release;
}

// The result points into `release.assets`: it is valid only while `release` lives and its list is
// unchanged. It is null when no asset fits.
const GitHubReleaseAsset* select_portable_git_asset(const GitHubRelease& release) {
  for (const auto& asset : release.assets) {
    std::string name = asset.name;
    for (auto& c : name) {
      // Lowers ASCII letters in a copy, so the locale plays no part and the asset keeps its
      // spelling.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // "PortableGit-1.2.3-64-bit.7z.exe" passes; a name ending in "-arm64.7z.exe" does not, as it
    // lacks "64-bit".
    if (name.starts_with("portablegit-") && name.ends_with(".7z.exe") && name.find("64-bit") != std::string::npos) {
      return &asset;
    }
  }
  return nullptr;
}

}  // namespace common::toolchain
