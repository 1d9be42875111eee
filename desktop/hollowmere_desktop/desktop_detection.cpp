/*
 * Probes for installed desktop agents, stores the result as JSON and reads it back, and holds the
 * text helpers for other platforms' app lists and paths. A scan fills one record per desktop-only
 * agent that supports the current platform; the record goes through to_json and file_text to disk,
 * and file_from_text checks every field on the way back. Reading treats a missing or damaged file
 * as absent, while writing throws. The probe here finds nothing, so a scanned agent is recorded as
 * not installed. No state is kept in memory between calls.
 */
#include "hollowmere_desktop/desktop_detection.hpp"

#include "common/agent_detection/scan.hpp"
#include "common/ascii.hpp"
#include "common/config.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/process/env.hpp"
#include "common/process/run.hpp"
#include "common/quote.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

namespace hollowmere_desktop::desktop_detection {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Json;

constexpr std::chrono::seconds kProbeLimit{6};

Json entry_json(const DesktopAppEntry& entry) {
  return Json{
      {"appName", entry.app_name}, {"path", entry.path}, {"source", entry.source}, {"sourceLabel", entry.source_label}};
}

// Returns a reference into `object`, which must outlive it. A missing key throws, so callers can
// read required fields without checking each one.
const Json& member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throw common::Error(fmt::format("missing field `{}`", key));
  return *found;
}

std::string text_member(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_string()) throw common::Error(fmt::format("invalid type for `{}`", key));
  return value.get<std::string>();
}

// Strict about types: a wrong one throws rather than falling back to a default. Only `entry` may
// be missing or null, and both mean that no application was found.
DesktopAppDetection detection_from_json(const Json& value) {
  if (!value.is_object()) throw common::Error("invalid type for an app");
  DesktopAppDetection out;
  const Json& installed = member(value, "installed");
  if (!installed.is_boolean()) throw common::Error("invalid type for `installed`");
  out.installed = installed.get<bool>();
  out.launch_command = text_member(value, "launchCommand");
  if (const auto entry = value.find("entry"); entry != value.end() && !entry->is_null()) {
    if (!entry->is_object()) throw common::Error("invalid type for `entry`");
    out.entry = DesktopAppEntry{text_member(*entry, "appName"), text_member(*entry, "path"),
                                text_member(*entry, "source"), text_member(*entry, "sourceLabel")};
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(common::unicode::trim(text)); }

// The words must be lower case, because parse_windows_start_apps searches for them in lower-cased
// text. An id not listed here gets no words, so none of its entries is recommended.
std::vector<std::string> keywords_for(std::string_view agent_id) {
  if (agent_id == "codex-desktop") return {"chatgpt", "openai", "codex"};
  if (agent_id == "claude-desktop") return {"claude", "anthropic"};
  return {};
}

}  // namespace

Json to_json(const DesktopAppDetectionFile& file) {
  Json apps = Json::object();
  for (const auto& [id, app] : file.apps) {
    Json one{{"installed", app.installed}, {"launchCommand", app.launch_command}};
    // The key is left out rather than written as null when there is no entry; detection_from_json
    // accepts both.
    if (app.entry) one["entry"] = entry_json(*app.entry);
    apps[id] = std::move(one);
  }
  return Json{{"schemaVersion", file.schema_version},
              {"platform", file.platform},
              {"scannedAtUnixMs", file.scanned_at_unix_ms},
              {"apps", std::move(apps)}};
}

Json to_json(const std::vector<WindowsStartAppEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries)
    out.push_back(Json{{"name", entry.name}, {"appId", entry.app_id}, {"recommended", entry.recommended}});
  return out;
}

std::string file_text(const DesktopAppDetectionFile& file) { return common::json::pretty(to_json(file)); }

std::optional<DesktopAppDetectionFile> file_from_text(std::string_view text) {
  try {
    const Json root = common::json_text::parse_json(text);
    if (!root.is_object()) return std::nullopt;
    const Json& version = member(root, "schemaVersion");
    const Json& platform = member(root, "platform");
    const Json& scanned = member(root, "scannedAtUnixMs");
    const Json& apps = member(root, "apps");
    if (!version.is_number_unsigned() || !platform.is_string() || !scanned.is_number_unsigned() || !apps.is_object())
      return std::nullopt;
    DesktopAppDetectionFile file;
    // Compared at 64 bits: narrowing first would turn 4294967298 into 2 and let it pass. After
    // this check the defaults in `file` already equal the stored version and platform, so neither
    // is copied.
    if (version.get<std::uint64_t>() != kSchemaVersion || platform.get<std::string>() != kPlatform) return std::nullopt;
    file.scanned_at_unix_ms = scanned.get<std::uint64_t>();
    // One malformed app throws out of the loop, and the whole file then counts as absent; a
    // partial list is never returned.
    for (const auto& [id, app] : apps.items()) file.apps[id] = detection_from_json(app);
    return file;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path detected_desktop_apps_path() { return common::config::data_dir() / kFileName; }

asio::awaitable<DesktopAppDetectionFile> scan_desktop_apps() {
  DesktopAppDetectionFile file;
  for (const auto& agent : *common::resources::kAgents) {
    // Agents skipped here get no key in `apps` at all, which differs from a key with `installed`
    // false.
    if (!agent.direct_only || !agent.supports_current_platform()) continue;
    DesktopAppDetection app;
    app.launch_command = std::string(agent.pty_command_for_current_platform());
    auto probe = desktop_app_entry(agent.display_name);
    app.entry = co_await std::move(probe);
    app.installed = app.entry.has_value();
    file.apps[agent.id] = std::move(app);
  }
  file.scanned_at_unix_ms = static_cast<std::uint64_t>(common::agent_detection::now_unix_ms());
  co_return file;
}

void write_detected_desktop_apps(const DesktopAppDetectionFile& file) {
  const fs::path path = detected_desktop_apps_path();
  const fs::path folder = path.parent_path();
  std::error_code ec;
  // Succeeds without an error when the folder already exists, so repeated writes need no check
  // beforehand.
  fs::create_directories(folder, ec);
  if (ec)
    throw common::Error("create detected desktop apps dir " + common::quoted(folder),
                        std::make_exception_ptr(common::OsError(ec.value())));
  const std::string text = file_text(file);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Pushes buffered text out now, so that a failed write, such as on a full disk, shows in the
  // stream state tested below instead of being lost in the destructor.
  out.flush();
  if (!out) throw common::Error("write " + common::quoted(path), std::make_exception_ptr(common::OsError(errno)));
}

std::optional<DesktopAppDetectionFile> read_detected_desktop_apps() {
  std::ifstream in(detected_desktop_apps_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal and does not set this bit; only a real read error does.
  if (in.bad()) return std::nullopt;
  return file_from_text(text);
}

asio::awaitable<std::optional<DesktopAppEntry>> desktop_app_entry(std::string) { co_return std::nullopt; }

std::optional<DesktopAppDetection> refresh_known_agent_and_persist(std::string_view) { return std::nullopt; }

// A coroutine, so both errors surface when the result is awaited, not at the call. The id is taken
// by value to stay alive until then.
asio::awaitable<std::vector<WindowsStartAppEntry>> list_windows_start_apps(std::string agent_id) {
  const auto* agent = common::resources::agent_by_alias(agent_id);
  if (!agent) throw common::Error(fmt::format("unknown agent: '{}'", agent_id));
  if (!agent->direct_only) throw common::Error(fmt::format("agent '{}' is not a desktop app", agent->id));
  co_return std::vector<WindowsStartAppEntry>{};
}

std::vector<WindowsStartAppEntry> parse_windows_start_apps(std::string_view text, std::string_view agent_id) {
  std::string_view rest = common::unicode::trim(text);
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  // Trimmed a second time because white space may follow the byte order mark, where the first trim
  // could not reach it. Text that is blank by now means an empty list, not an error.
  rest = common::unicode::trim(rest);
  if (rest.empty()) return {};
  Json items;
  try {
    items = common::json_text::parse_json(rest);
  } catch (const std::exception&) {
    throw common::Error("parse Windows Start apps");
  }
  if (!items.is_array()) throw common::Error("parse Windows Start apps");
  std::vector<WindowsStartAppEntry> out;
  std::set<std::string> taken;
  const auto keywords = keywords_for(agent_id);
  for (const Json& item : items) {
    std::string name;
    std::string app_id;
    try {
      name = trimmed(text_member(item, "Name"));
      app_id = trimmed(text_member(item, "AppID"));
    } catch (const std::exception&) {
      throw common::Error("parse Windows Start apps");
    }
    // The order of the tests matters: an entry with an empty name is skipped before its id is
    // recorded, so a later entry with the same id and a real name is still kept. Among complete
    // duplicates the first wins.
    if (name.empty() || app_id.empty() || !taken.insert(app_id).second) continue;
    // Name and id are searched together, so for codex-desktop an entry named "Assistant" with the
    // id "OpenAI.Assistant" is recommended through "openai". This has to come before both strings
    // are moved into the result.
    const std::string haystack = common::ascii::lower(name + " " + app_id);
    const bool recommended = std::any_of(keywords.begin(), keywords.end(),
                                         [&](const std::string& k) { return haystack.find(k) != std::string::npos; });
    out.push_back(WindowsStartAppEntry{std::move(name), std::move(app_id), recommended});
  }
  // Recommended entries come first, then names in ASCII case-insensitive order; the stable sort
  // leaves entries with equal names in their input order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.recommended != b.recommended) return a.recommended;
    return common::ascii::lower(a.name) < common::ascii::lower(b.name);
  });
  return out;
}

asio::awaitable<std::optional<std::string>> command_stdout_line(std::string program,
                                                                std::vector<std::string> arguments) {
  std::optional<common::process::run::Captured> run;
  try {
    auto command = common::process::env::command(std::move(program));
    command.args(arguments).set_stdin(common::process::spawn::Stdio::Null);
    auto running = common::process::run::captured(std::move(command), kProbeLimit);
    run = co_await std::move(running);
  } catch (const boost::system::system_error& e) {
    // Cancellation must reach the caller. Other launch or run failures, like a non-zero exit, only
    // mean that there is no answer.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::nullopt;
  } catch (const common::Error&) {
    co_return std::nullopt;
  }
  if (!run || !run->status.success()) co_return std::nullopt;
  // Owns the converted text that `rest` and `line` point into, so it has to live until the loop
  // ends.
  const std::string out = common::unicode::from_utf8_lossy(run->out);
  std::string_view rest = out;
  // Takes one line per turn and skips blank ones: "\n  /opt/a \nb" yields "/opt/a". Without a line
  // feed `end` is npos, so substr takes all that remains and the loop stops after that line.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = common::unicode::trim(rest.substr(0, end));
    if (!line.empty()) co_return std::string(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  co_return std::nullopt;
}

namespace {

// The text in single quotes, each quote inside preceded by `escape`.
std::string single_quoted(std::string_view text, char escape) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += escape;
    out += c;
  }
  return out + "'";
}

}  // namespace

// Turns it's into 'it\'s', the form used inside the Spotlight queries below.
std::string mdfind_string(std::string_view text) { return single_quoted(text, '\\'); }

// PowerShell escapes a single quote by doubling it, so it's becomes 'it''s'.
std::string powershell_string(std::string_view text) { return single_quoted(text, '\''); }

// Removes every trailing slash, so "/Applications/Claude.app/" and the same path without the slash
// give equal text.
std::string normalize_app_path(const fs::path& path) {
  std::string text = common::unicode::from_utf8_lossy(path.native());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Quotes go before slashes, so a quoted "Claude.app/" is reduced to Claude.app. The suffix is
// added only when missing; plain Claude gives the same result.
std::string macos_app_bundle_name(std::string_view name) {
  std::string_view text = common::unicode::trim(name);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.ends_with(".app")) return std::string(text);
  return std::string(text) + ".app";
}

std::string macos_spotlight_query(std::string_view name) {
  constexpr std::string_view kBundles = "kMDItemContentTypeTree == 'com.apple.application-bundle' && ";
  // Matched by bundle identifier instead of file name, since this application may be installed
  // under either of the two bundle names listed in macos_application_candidate_paths.
  if (common::ascii::iequals(name, "chatgpt"))
    return std::string(kBundles) + "kMDItemCFBundleIdentifier == " + mdfind_string("com.openai.codex");
  return std::string(kBundles) + "kMDItemFSName == " + mdfind_string(macos_app_bundle_name(name));
}

std::vector<fs::path> macos_application_candidate_paths(std::string_view name) {
  std::vector<std::string> bundles;
  if (common::ascii::iequals(name, "chatgpt")) {
    bundles = {"ChatGPT.app", "Codex.app"};
  } else {
    bundles = {macos_app_bundle_name(name)};
  }
  std::vector<fs::path> folders{"/Applications"};
  if (const char* home = std::getenv("HOME")) folders.push_back(fs::path(home) / "Applications");
  for (const char* folder : {"/Applications/Utilities", "/System/Applications", "/System/Applications/Utilities"})
    folders.emplace_back(folder);
  // Bundles are the outer loop, so the first name is listed in every folder before the second.
  // With HOME set, "chatgpt" gives 2 x 5 = 10 paths; without it, 8.
  std::vector<fs::path> out;
  for (const auto& bundle : bundles)
    for (const auto& folder : folders) out.push_back(folder / bundle);
  return out;
}

// Only "codex" and "claude", in any ASCII case, have known locations. Other names, or an unset
// LOCALAPPDATA, give an empty list. The paths are candidates and are not checked for existence
// here.
std::vector<fs::path> windows_application_candidate_paths(std::string_view name) {
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local) return {};
  const std::string base = local;
  if (common::ascii::iequals(name, "codex"))
    return {base + "\\Programs\\Codex\\Codex.exe", base + "\\OpenAI\\Codex\\Codex.exe"};
  if (!common::ascii::iequals(name, "claude")) return {};
  std::vector<fs::path> out{base + "\\Programs\\Claude\\Claude.exe", base + "\\Anthropic\\Claude\\Claude.exe",
                            base + "\\Claude\\Claude.exe"};
  // Appended after the fixed locations, so a caller that tries the paths in order reaches the
  // versioned folders last.
  for (auto& path : versioned_child_exe_paths(base + "\\AnthropicClaude", "Claude.exe")) out.push_back(std::move(path));
  return out;
}

// Lists `exe_name` under each direct subfolder without checking that the executable is there. A
// folder that cannot be opened gives an empty list.
std::vector<fs::path> versioned_child_exe_paths(const fs::path& folder, std::string_view exe_name) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) out.push_back(entry.path() / exe_name);
  }
  // Directory iteration has no defined order; sorting and reversing makes the result repeatable,
  // with app-2 ahead of app-1.
  std::sort(out.begin(), out.end());
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace hollowmere_desktop::desktop_detection
