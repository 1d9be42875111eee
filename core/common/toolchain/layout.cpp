#include "common/toolchain/layout.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

#include <chrono>
#include <vector>

namespace common::toolchain {

namespace fs = std::filesystem;

fs::path runtime_dir() { return config::data_dir() / "runtime"; }
fs::path node_root_dir() { return runtime_dir() / "node"; }
fs::path node_manifest_path() { return node_root_dir() / "current.json"; }
fs::path git_root_dir() { return runtime_dir() / "git"; }
fs::path git_manifest_path() { return git_root_dir() / "current.json"; }
fs::path node_version_dir(std::string_view version) {
  return node_root_dir() / "versions" / sanitize_version_path(version);
}
fs::path git_version_dir(std::string_view version) {
  return git_root_dir() / "versions" / sanitize_version_path(version);
}
fs::path node_executable_in(const fs::path& release_dir) { return release_dir / "bin" / "node"; }
fs::path git_executable_in(const fs::path& release_dir) { return release_dir / "bin" / "git"; }

std::string sanitize_version_path(std::string_view version) {
  std::string out;
  for (size_t i = 0; i < version.size();) {
    unsigned char c = static_cast<unsigned char>(version[i]);
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // A character, not a byte: skip the continuation bytes of its UTF-8 form.
    ++i;
    if (c >= 0xC0)
      while (i < version.size() && (static_cast<unsigned char>(version[i]) & 0xC0) == 0x80) ++i;
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

void read_record(const record::Value& v, RuntimeManifest& out) {
  std::string dir;
  record::Fields("RuntimeManifest")
      .req("version", out.version)
      .req("install_dir", dir)
      .req("installed_at_unix_ms", out.installed_at_unix_ms)
      .read(v);
  out.install_dir = dir;
}

RuntimeManifest read_runtime_manifest(const fs::path& path) {
  std::string text = with_context("reading " + path.string(), [&] {
    std::string bytes = file_read::read_all(path);
    if (!unicode::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
  });
  return with_context("parsing " + path.string(), [&] { return record::from_text<RuntimeManifest>(text); });
}

void write_runtime_manifest(const fs::path& path, std::string_view version, const fs::path& release_dir) {
  if (path.has_parent_path()) {
    with_context("creating " + path.parent_path().string(), [&] {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) throw OsError(ec.value());
    });
  }
  const std::uint64_t stamp = common::time::unix_millis_now();

  std::string dir = release_dir.string();
  if (!unicode::is_valid_utf8(dir) || !unicode::is_valid_utf8(version))
    throw Error("serializing runtime manifest",
                std::make_exception_ptr(Error("path contains invalid UTF-8 characters")));
  Json doc = Json::object();
  doc["version"] = std::string(version);
  doc["install_dir"] = dir;
  doc["installed_at_unix_ms"] = stamp;
  std::string text = json::pretty(doc);
  // Atomic: a crash mid-write must not make the runtime look uninstalled.
  with_context("writing " + path.string(), [&] { file_replace::write_private(path, text); });
}

namespace {

std::optional<fs::path> release_with(const fs::path& manifest, const fs::path& program_rel) {
  try {
    RuntimeManifest m = read_runtime_manifest(manifest);
    fs::path program = m.install_dir / program_rel;
    std::error_code ec;
    if (!fs::exists(program, ec)) return std::nullopt;
    return m.install_dir;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<fs::path> managed_node_executable() {
  auto dir = release_with(node_manifest_path(), fs::path("bin") / "node");
  if (!dir) return std::nullopt;
  return node_executable_in(*dir);
}

std::optional<fs::path> managed_node_bin_dir() {
  auto dir = release_with(node_manifest_path(), fs::path("bin") / "node");
  if (!dir) return std::nullopt;
  return *dir / "bin";
}

std::optional<fs::path> managed_git_bin_dir() {
  auto dir = release_with(git_manifest_path(), fs::path("bin") / "git");
  if (!dir) return std::nullopt;
  return *dir / "bin";
}

std::optional<std::string> path_value(const EnvMap& env) {
  auto it = env.find("PATH");
  if (it == env.end()) return std::nullopt;
  return it->second;
}

void set_path_value(EnvMap& env, std::string value) { env["PATH"] = std::move(value); }

void prepend_path(EnvMap& env, const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  const std::string dir_text = unicode::from_utf8_lossy(dir.string());
  const std::string old = path_value(env).value_or("");
  std::vector<std::string> entries;
  if (!old.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = old.find(':', start);
      entries.push_back(old.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  for (const auto& e : entries)
    if (unicode::from_utf8_lossy(e) == dir_text) return;
  if (dir_text.find(':') != std::string::npos) {
    set_path_value(env, old.empty() ? dir_text : dir_text + ":" + old);
    return;
  }
  std::string joined = dir_text;
  for (const auto& e : entries) joined += ":" + e;
  set_path_value(env, std::move(joined));
}

}  // namespace common::toolchain
