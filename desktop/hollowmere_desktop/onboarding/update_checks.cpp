/*
 * Finds the newest published versions of plug-ins and agents, compares them with what is installed
 * and returns one report row per item. Plug-in versions come from JSON files in the plug-in's
 * GitHub repository, agent versions from an npm registry or from brew. The two check functions
 * start one task per id; the tasks put their rows into a shared, locked FinishedRows, and the rows
 * are taken once the task group is empty, so they come in finishing order. The install scan at the
 * end looks up no published versions, works through the ids one after another and keeps their
 * order. Settings are copied under a lock whenever a lookup needs them.
 */
#include "hollowmere_desktop/onboarding/update_checks.hpp"

#include "common/agent_detection/availability.hpp"
#include "common/agent_detection/sources.hpp"
#include "common/archive.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/plugins.hpp"
#include "common/process/env.hpp"
#include "common/process/run.hpp"
#include "common/resources/agents.hpp"
#include "common/task_group.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/dadudari/agent.hpp"
#include "hollowmere_desktop/dadudari/manifest.hpp"
#include "hollowmere_desktop/onboarding/plugin_install.hpp"
#include "server/http/client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace hollowmere_desktop::onboarding {

namespace asio = boost::asio;
namespace http = server::http::client;
using common::Json;
using dadudari::DadudariChoices;
using dadudari::DadudariItemReport;
using dadudari::DadudariItemStatus;

namespace {

// The prefix that raw_file_url replaces with the configured base. It has no slash at the end, so
// what follows it in a URL brings its own.
constexpr std::string_view kRawFileService = "https://raw.githubusercontent.com";
// A plug-in's metadata and an npm package's abbreviated document; a larger
// answer is no answer.
constexpr std::size_t kPluginMetadataBytes = 1024 * 1024;
constexpr std::size_t kNpmDocumentBytes = 64 * 1024 * 1024;
// What brew may print about one package.
constexpr std::size_t kBrewOutputBytes = 8 * 1024 * 1024;

// Guards current_settings. Readers copy the whole value out, so no lock is held across a
// suspension.
std::mutex settings_lock;
UpdateCheckSettings current_settings;

// Does not derive from std::exception, so a handler for that type would miss it. Callers of
// fetch_within catch it by its own type and turn it into a common::Error.
struct TimedOut {};

struct Fetched {
  unsigned status = 0;
  std::string body;
  // A failed request: `||` waits for a branch that succeeds, so the request
  // branch hands its failure on as a value.
  std::exception_ptr failure;
};

// The strings and the client are taken by value because the coroutine outlives the expression that
// starts it. An exception from the request or from reading the body ends up in failure, possibly
// after status has been set.
asio::awaitable<Fetched> fetch(std::shared_ptr<http::Client> client, std::string url, std::string accept,
                               std::size_t max_bytes) {
  Fetched out;
  try {
    http::Request request;
    request.method = "GET";
    request.url = std::move(url);
    request.add_header("accept", std::move(accept));
    auto sending = client->send(std::move(request));
    http::Response response = co_await std::move(sending);
    out.status = response.status();
    auto reading = response.read_all(max_bytes);
    out.body = co_await std::move(reading);
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

// The request and its body within `limit`; past it the transfer ends and
// TimedOut is thrown.
asio::awaitable<Fetched> fetch_within(std::shared_ptr<http::Client> client, std::string url, std::string accept,
                                      std::size_t max_bytes, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // One deadline covers sending, waiting for the headers and reading the body, not each step by
  // itself.
  timer.expires_after(limit);
  auto race =
      fetch(std::move(client), std::move(url), std::move(accept), max_bytes) || timer.async_wait(asio::use_awaitable);
  auto won = co_await std::move(race);
  // Index 1 means the timer ended first. This is tested before std::get<0>, which would throw
  // bad_variant_access in that case.
  if (won.index() == 1) throw TimedOut{};
  Fetched fetched = std::get<0>(std::move(won));
  // Back outside the race the failure becomes an exception again, so callers have just two cases
  // to catch: TimedOut and everything else.
  if (fetched.failure) std::rethrow_exception(fetched.failure);
  co_return fetched;
}

std::shared_ptr<http::Client> new_client(const asio::any_io_executor& ex, std::string_view context) {
  try {
    return http::Client::create(ex);
  } catch (...) {
    common::rethrow_with_context(std::string(context));
  }
}

// For failures that do not start as an exception, such as an HTTP status: the cause is wrapped in
// an Error of its own, giving a context with a cause below it.
[[noreturn]] void throw_with(std::string context, std::string cause) {
  throw common::Error(std::move(context), std::make_exception_ptr(common::Error(std::move(cause))));
}

// A path may hold bytes that are not UTF-8, while the report carries text.
std::string lossy(const std::filesystem::path& path) { return common::unicode::from_utf8_lossy(path.string()); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The dot and the hyphen belong to a word, so "1.2.3-beta.1" stays in one piece. A plus sign does
// not, so "1.2.3+7" is read as "1.2.3".
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '.' || c == '-';
}
bool all_digits(std::string_view text) {
  for (char c : text)
    if (!is_ascii_digit(c)) return false;
  return true;
}

// Builds the address of a file at the plug-in's pinned revision; no value means that no address
// could be formed. An address that does not start with kRawFileService is returned unchanged.
std::optional<std::string> raw_file_url(const common::resources::PluginDef& plugin, std::string_view file) {
  auto url = common::archive::github_revision_raw_file_url(plugin.github, plugin.revision, file);
  if (!url) return std::nullopt;
  const std::string base = update_check_settings().raw_file_base;
  if (url->starts_with(kRawFileService)) {
    // Slashes at the end of the configured base are dropped because the rest of the address begins
    // with one; otherwise the result would hold "//".
    std::string trimmed = base;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    return trimmed + url->substr(kRawFileService.size());
  }
  return url;
}

DadudariItemReport agent_row(const common::resources::AgentDef& agent) {
  DadudariItemReport report;
  // scan_agent_install_status builds the same "agents.<id>.cli" text to find rows by, so the two
  // must change together.
  report.id = "agents." + agent.id + ".cli";
  report.label = agent.display_name;
  report.group = "agents";
  report.category = "agents";
  // The starting value. In this code only the install scan replaces it, with Blocked; the update
  // report speaks through its message alone.
  report.status = DadudariItemStatus::Ok;
  return report;
}

// Results of tasks run side by side, kept in the order they finish; the
// first failure stands for all.
struct FinishedRows {
  // Tasks run on strands of their own and may finish at the same moment on different threads, so
  // rows and failure are touched only under this lock.
  std::mutex lock;
  std::vector<DadudariItemReport> rows;
  std::exception_ptr failure;
};

// Runs one report and stores its end, so that no exception leaves the task. make() is called
// inside the try block, which also catches a failure to create the coroutine.
template <class Make>
asio::awaitable<void> keep_row(std::shared_ptr<FinishedRows> out, Make make) {
  try {
    auto running = make();
    std::optional<DadudariItemReport> row = co_await std::move(running);
    // Locked only after the co_await, so the mutex is not held while the coroutine is suspended.
    std::lock_guard lock(out->lock);
    // A report without a value, as for an unknown id, adds no row.
    if (row) out->rows.push_back(std::move(*row));
  } catch (...) {
    std::lock_guard lock(out->lock);
    if (!out->failure) out->failure = std::current_exception();
  }
}

// To be called once the tasks have ended. If one of them failed, its exception is thrown and the
// rows of the others are dropped.
std::vector<DadudariItemReport> take_rows(FinishedRows& out) {
  std::lock_guard lock(out.lock);
  if (out.failure) std::rethrow_exception(out.failure);
  return std::move(out.rows);
}

}  // namespace

void set_update_check_settings(UpdateCheckSettings settings) {
  std::lock_guard lock(settings_lock);
  current_settings = std::move(settings);
}

UpdateCheckSettings update_check_settings() {
  std::lock_guard lock(settings_lock);
  return current_settings;
}

// ---- the version rules ----

std::optional<std::string> extract_semver(std::string_view text) {
  // Returns the first word that looks like a version, without its leading "v". In "tool v1.22.3
  // (x)" the word "tool" has one part and is passed over, and "v1.22.3" gives "1.22.3".
  std::size_t start = 0;
  // With `<=` an empty text still gets one round, on an empty word. After the last word start is
  // size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && is_word_char(text[end])) ++end;
    std::string_view word = text.substr(start, end - start);
    // Moved on before the checks, so that each `continue` below goes to the next word instead of
    // repeating this one.
    start = end + 1;
    while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
    std::vector<std::string_view> parts;
    // Splits at the dots: "1.2.3-beta.1" gives "1", "2", "3-beta" and "1". Text without a dot
    // gives a single part.
    for (std::size_t at = 0;;) {
      const std::size_t dot = word.find('.', at);
      parts.push_back(word.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
    // Two parts, as in "2024.1", are not enough; more than three are allowed.
    if (parts.size() < 3) continue;
    if (parts[0].empty() || !all_digits(parts[0]) || !all_digits(parts[1])) continue;
    // The third part only has to begin with a digit, so "3-beta" passes, and the whole word is
    // returned with its suffix.
    if (parts[2].empty() || !is_ascii_digit(parts[2].front())) continue;
    return std::string(word);
  }
  return std::nullopt;
}

std::string npm_package_name(std::string_view spec) {
  if (spec.starts_with('@')) {
    const std::size_t slash = spec.find('/', 1);
    if (slash != std::string_view::npos) {
      const std::string_view scope = spec.substr(1, slash - 1);
      std::string_view rest = spec.substr(slash + 1);
      const std::size_t at = rest.rfind('@');
      if (at != std::string_view::npos) rest = rest.substr(0, at);
      return "@" + std::string(scope) + "/" + std::string(rest);
    }
  }
  const std::size_t at = spec.rfind('@');
  return std::string(at == std::string_view::npos ? spec : spec.substr(0, at));
}

std::optional<std::string> requested_package_version(std::string_view spec) {
  std::string_view rest = spec;
  if (spec.starts_with('@')) {
    const std::size_t slash = spec.find('/', 1);
    if (slash == std::string_view::npos) return std::nullopt;
    rest = spec.substr(slash + 1);
  }
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos || at + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(at + 1));
}

// ---- plug-ins ----

asio::awaitable<std::optional<std::string>> github_json_version(std::shared_ptr<http::Client> client, std::string url) {
  const auto limit = update_check_settings().plugin_request_limit;
  Fetched fetched;
  try {
    // url is copied rather than moved, as the error texts below still name it.
    auto request = fetch_within(std::move(client), url, "application/json", kPluginMetadataBytes, limit);
    fetched = co_await std::move(request);
  } catch (const TimedOut&) {
    throw_with("fetch plugin metadata " + url, "request timed out");
  } catch (...) {
    common::rethrow_with_context("fetch plugin metadata " + url);
  }
  // A missing file is an answer, not an error: it lets github_plugin_version go on to the next
  // file. The other 4xx and 5xx statuses throw.
  if (fetched.status == 404) co_return std::nullopt;
  if (fetched.status >= 400 && fetched.status <= 599)
    throw_with("plugin metadata status " + url, fmt::format("HTTP status {}", fetched.status));
  Json document;
  try {
    document = common::json_text::parse_json(fetched.body);
  } catch (...) {
    common::rethrow_with_context("parse plugin metadata " + url);
  }
  // A document without a usable version text is treated like a missing file.
  if (!document.is_object()) co_return std::nullopt;
  auto version = document.find("version");
  if (version == document.end() || !version->is_string()) co_return std::nullopt;
  std::string trimmed(common::unicode::trim(version->get<std::string>()));
  if (trimmed.empty()) co_return std::nullopt;
  co_return trimmed;
}

asio::awaitable<std::optional<std::string>> github_plugin_version(common::resources::PluginDef plugin) {
  // package.json is asked first, and plugin.json only if the first gave no version. An exception
  // from the first request is passed on and the second is not tried.
  const auto package_url = raw_file_url(plugin, "package.json");
  if (!package_url) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto client = new_client(ex, "build plugin metadata client");
  auto first = github_json_version(client, *package_url);
  std::optional<std::string> version = co_await std::move(first);
  if (version) co_return version;
  const auto manifest_url = raw_file_url(plugin, "plugin.json");
  if (!manifest_url) co_return std::nullopt;
  auto second = github_json_version(client, *manifest_url);
  std::optional<std::string> from_manifest = co_await std::move(second);
  co_return from_manifest;
}

asio::awaitable<std::optional<DadudariItemReport>> plugin_update_report(std::string plugin_id) {
  const auto entry = plugin_install::find_catalog_entry(plugin_id);
  // An id that is not in the catalogue gives no row at all, rather than a row with an error.
  if (!entry) co_return std::nullopt;
  const auto installed = common::plugins::find_user(plugin_id);
  DadudariItemReport report;
  report.id = "channels.plugins." + plugin_id;
  report.label = entry->name;
  report.group = "messaging";
  report.category = "channels";
  std::optional<std::string> installed_version;
  // The row is first filled from the local state alone. It is returned as it stands when no
  // published version can be found.
  if (installed) {
    // An empty version text is stored as no value, so the row does not show a blank version.
    if (std::string version = installed->installed_version(); !version.empty()) installed_version = std::move(version);
    report.found.version = installed_version;
    report.found.path = lossy(std::filesystem::absolute(installed->entry_path()));
    report.status = DadudariItemStatus::Ok;
    report.found.message = "Plugin is installed";
  } else {
    report.status = DadudariItemStatus::Missing;
    report.found.message = "Plugin is not installed";
    report.found.actions = {"install"};
  }
  std::optional<std::string> latest;
  try {
    auto check = github_plugin_version(*entry);
    latest = co_await std::move(check);
  } catch (const std::exception&) {
    // A failed read counts as no published version.
  }
  // From here on a published version is known, and it decides the final message, status and
  // actions.
  if (!latest) co_return report;
  report.found.latest_version = latest;
  // Not installed: the status stays Missing and the "install" action set above is kept.
  if (!installed) {
    // This is the text for a first install; the same wording in the last branch goes with the
    // status Outdated.
    report.found.message = fmt::format("{} {} is available", entry->name, *latest);
  } else if (installed_version == latest) {
    // The versions are compared as text, with no ordering: "1.2.0" and "1.2" differ. An installed
    // plug-in of unknown version equals no published one and so falls into the branch below.
    report.status = DadudariItemStatus::Ok;
    report.found.message = fmt::format("{} is up to date", entry->name);
    report.found.actions.clear();
  } else {
    report.status = DadudariItemStatus::Outdated;
    report.found.message = fmt::format("{} {} is available", entry->name, *latest);
    report.found.actions = {"install"};
  }
  co_return report;
}

asio::awaitable<std::vector<DadudariItemReport>> check_plugin_updates(std::vector<std::string> plugin_ids) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<FinishedRows>();
  {
    // The group lives in a block of its own, so it is gone before the rows are taken. A strand per
    // task keeps the steps of one report from running at the same time, while different reports
    // may overlap.
    common::TaskGroup group(ex, "plugin update checks");
    for (const std::string& id : plugin_ids)
      group.spawn(asio::make_strand(ex), keep_row(out, [id] { return plugin_update_report(id); }));
    co_await group.wait_empty();
  }
  co_return take_rows(*out);
}

// ---- agents ----

asio::awaitable<CommandOutput> command_output_with_timeout(std::string program, std::vector<std::string> args,
                                                           std::chrono::milliseconds limit) {
  // Runs a program and returns its exit code and output. A run that passes the limit leaves
  // captured empty and is reported as a timeout; a program that ends with an error code is a
  // normal result here.
  common::process::spawn::Command command(std::move(program));
  command.args(args);
  std::optional<common::process::run::Captured> captured;
  try {
    auto run =
        common::process::run::captured(std::move(command), limit, common::process::run::Ending::Kill, kBrewOutputBytes);
    captured = co_await std::move(run);
  } catch (const common::Error& e) {
    // When the error has a cause, only the cause's description is kept, so the caller gets a
    // single message without a chain.
    throw common::Error(e.cause() ? common::describe(e.cause()) : e.message());
  }
  if (!captured) throw common::Error("version check timed out");
  CommandOutput out;
  // A program that ended without an exit code is given -1, so a test for 0 treats it as failed.
  out.exit_code = captured->status.code().value_or(-1);
  out.out = std::move(captured->out);
  out.err = std::move(captured->err);
  co_return out;
}

asio::awaitable<std::optional<std::string>> npm_latest_version(std::string package, std::string source) {
  if (auto pinned = requested_package_version(package)) co_return pinned;
  const std::string name = npm_package_name(package);
  // The name has to be a single path segment, so its "@" and "/" are escaped: "@scope/tool"
  // becomes "%40scope%2Ftool".
  std::string segment;
  for (char c : name) {
    if (c == '@') segment += "%40";
    else if (c == '/') segment += "%2F";
    else segment += c;
  }
  // The registry the installs use comes first: a user of their own registry
  // would otherwise never learn a version.
  std::string base;
  // source is the download choice from DadudariChoices, not the agent's install source; it matters
  // only when no registry is configured.
  if (auto configured = common::process::env::npm_registry_url()) base = *configured;
  else if (source == "cn") base = std::string(common::process::env::kChinaNpmRegistry);
  else base = std::string(common::process::env::kGlobalNpmRegistry);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/" + segment;
  auto ex = co_await asio::this_coro::executor;
  auto client = new_client(ex, "build npm metadata client");
  Fetched fetched;
  try {
    auto request = fetch_within(client, url, "application/vnd.npm.install-v1+json", kNpmDocumentBytes,
                                update_check_settings().agent_lookup_limit);
    fetched = co_await std::move(request);
  } catch (const TimedOut&) {
    throw_with("fetch npm package metadata", "request timed out");
  } catch (...) {
    common::rethrow_with_context("fetch npm package metadata");
  }
  // Unlike for plug-in files, a 404 is an error here too, as there is no second place to ask.
  if (fetched.status >= 400 && fetched.status <= 599)
    throw_with("npm package metadata status", fmt::format("HTTP status {}", fetched.status));
  Json document;
  try {
    document = common::json_text::parse_json(fetched.body);
  } catch (...) {
    common::rethrow_with_context("parse npm package metadata");
  }
  if (!document.is_object()) co_return std::nullopt;
  // The version that the registry tags as "latest" is taken; the list of versions is not searched
  // for the highest one.
  auto tags = document.find("dist-tags");
  if (tags == document.end() || !tags->is_object()) co_return std::nullopt;
  auto latest = tags->find("latest");
  if (latest == tags->end() || !latest->is_string()) co_return std::nullopt;
  co_return latest->get<std::string>();
}

asio::awaitable<std::optional<std::string>> homebrew_latest_version(std::string agent_id, std::string source) {
  // The package name is read from the end of the upgrade command: "brew upgrade --cask tool" gives
  // "tool". A command template must therefore keep the name as its last word.
  const auto upgrade = common::agent_detection::source_command_template(agent_id, source, "upgrade");
  if (!upgrade) co_return std::nullopt;
  const auto words = common::unicode::split_white_space(*upgrade);
  if (words.empty()) co_return std::nullopt;
  const std::string name(words.back());
  const bool cask = source == "homebrew_cask";
  auto run = command_output_with_timeout("brew", {"info", "--json=v2", cask ? "--cask" : "--formula", name},
                                         update_check_settings().agent_lookup_limit);
  CommandOutput output = co_await std::move(run);
  // A brew that reports failure gives no version instead of an error; output that is not JSON,
  // however, throws.
  if (output.exit_code != 0) co_return std::nullopt;
  Json document;
  try {
    document = common::json_text::parse_json(output.out);
  } catch (...) {
    common::rethrow_with_context("parse brew info");
  }
  const char* list = cask ? "casks" : "formulae";
  if (!document.is_object()) co_return std::nullopt;
  auto items = document.find(list);
  // One name was asked for, so only the first entry of the list is read.
  if (items == document.end() || !items->is_array() || items->empty() || !(*items)[0].is_object())
    co_return std::nullopt;
  const Json& first = (*items)[0];
  const Json* version = nullptr;
  // A cask holds its version as a text of its own, while a formula holds an object from which
  // "stable" is taken.
  if (cask) {
    auto found = first.find("version");
    if (found != first.end()) version = &*found;
  } else if (auto versions = first.find("versions"); versions != first.end() && versions->is_object()) {
    auto found = versions->find("stable");
    if (found != versions->end()) version = &*found;
  }
  if (!version || !version->is_string()) co_return std::nullopt;
  co_return version->get<std::string>();
}

asio::awaitable<std::optional<std::string>> latest_version_for_agent_source(std::string agent_id, std::string source,
                                                                            DadudariChoices choices) {
  // An npm package for this source comes before brew. A source that has neither gives no version,
  // which the report words as being unable to check.
  if (auto package = common::agent_detection::source_package(agent_id, source)) {
    auto lookup = npm_latest_version(*package, choices.source);
    std::optional<std::string> latest = co_await std::move(lookup);
    co_return latest;
  }
  if (source == "homebrew_cask" || source == "homebrew_formula") {
    auto lookup = homebrew_latest_version(agent_id, source);
    std::optional<std::string> latest = co_await std::move(lookup);
    co_return latest;
  }
  co_return std::nullopt;
}

namespace {

// The lookup's answer; a failure is kept as a value, as `||` would
// otherwise wait for the timer.
struct Lookup {
  std::optional<std::string> latest;
  bool failed = false;
};

// Turns a std::exception into an empty latest, so a failed lookup and one that found no version
// look alike to agent_update_report.
asio::awaitable<Lookup> lookup_latest(std::string agent_id, std::string source, DadudariChoices choices) {
  Lookup out;
  try {
    auto lookup = latest_version_for_agent_source(std::move(agent_id), std::move(source), std::move(choices));
    out.latest = co_await std::move(lookup);
  } catch (const std::exception&) {
    out.failed = true;
  }
  co_return out;
}

}  // namespace

// Gives no row if the agent is unknown, if finding its program fails or if no program is selected.
// Once a program is selected there is a row, and the message says how the check went.
asio::awaitable<std::optional<DadudariItemReport>> agent_update_report(std::string agent_id, DadudariChoices choices) {
  using namespace asio::experimental::awaitable_operators;
  const common::resources::AgentDef* agent = common::resources::agent_by_id(agent_id);
  if (!agent) co_return std::nullopt;
  std::optional<common::agent_availability::AgentCandidate> selected;
  try {
    auto resolve = common::agent_availability::resolve_agent_availability(
        agent_id, choices.toolchain_mode, common::agent_availability::AgentScanPolicy::RescanIfUnconfigured, false,
        false);
    auto availability = co_await std::move(resolve);
    selected = std::move(availability.selected);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!selected) co_return std::nullopt;
  DadudariItemReport report = agent_row(*agent);
  report.found.version = selected->version;
  report.found.path = selected->path;
  // The program may print more than a number, so the row shows the full text while the comparison
  // uses the extracted part: "tool 1.2.3 (x)" is compared as "1.2.3".
  const std::optional<std::string> installed = selected->version ? extract_semver(*selected->version) : std::nullopt;
  // Without an installed version there is nothing to compare with, so the network lookup is left
  // out.
  if (!installed) {
    report.found.message = "Unable to check updates";
    co_return report;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // This limit spans the whole lookup, whichever source it uses. Only its end is worded as a
  // timeout; a limit that ends first inside the lookup is one more failure and leaves latest
  // empty.
  timer.expires_after(update_check_settings().agent_lookup_limit);
  std::optional<std::string> latest;
  bool timed_out = false;
  // Any failed lookup reads the same to the user.
  auto race = lookup_latest(agent_id, selected->source, choices) || timer.async_wait(asio::use_awaitable);
  auto won = co_await std::move(race);
  if (won.index() == 1) timed_out = true;
  else latest = std::get<0>(std::move(won)).latest;
  if (timed_out) {
    report.found.message = "Update check timed out";
  } else if (!latest) {
    report.found.message = "Unable to check updates";
  } else {
    report.found.latest_version = latest;
    // Equality of text decides: installed 1.2.3 and latest 1.3.0 give "Manual update required
    // 1.3.0". The status is left at Ok in both cases.
    report.found.message = *installed == *latest ? "Already up to date" : "Manual update required " + *latest;
  }
  co_return report;
}

asio::awaitable<std::vector<DadudariItemReport>> check_agent_updates(std::vector<std::string> agent_ids,
                                                                     DadudariChoices choices) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with every task, each of which holds its own pointer. The lambdas copy id and choices,
  // so the tasks do not refer to the loop variable.
  auto out = std::make_shared<FinishedRows>();
  {
    common::TaskGroup group(ex, "agent update checks");
    for (const std::string& id : agent_ids)
      group.spawn(asio::make_strand(ex), keep_row(out, [id, choices] { return agent_update_report(id, choices); }));
    co_await group.wait_empty();
  }
  co_return take_rows(*out);
}

// ---- agent install scan ----

namespace {

// The program a user installs: the terminal command's first word without
// its quotes, else the agent-protocol program.
std::string program_name(const common::resources::AgentDef& agent) {
  // For a command like '"tool" --flag' the first word is '"tool"' and the result is tool. An empty
  // command, or a first word of quotes only, falls back to agent.acp.program.
  const auto words = common::unicode::split_white_space(agent.pty_command_for_current_platform());
  std::string_view word = words.empty() ? std::string_view() : words.front();
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  return word.empty() ? agent.acp.program : std::string(word);
}

}  // namespace

// Returns rows in the order of choices.agents. A row from the agent scan is preferred; for an id
// it did not report, the selected program is looked up here.
asio::awaitable<std::vector<DadudariItemReport>> scan_agent_install_status(DadudariChoices choices) {
  std::vector<DadudariItemReport> scanned;
  if (!choices.agents.empty()) {
    auto scans = dadudari::agent::scan_agent_cli_reports(choices.agents, choices);
    scanned = co_await std::move(scans);
  } else {
    // Called for its effect alone, as the result is not used: without agents the loop below does
    // nothing and the list is empty, but an exception from loading still reaches the caller.
    dadudari::load_manifest();
  }
  std::map<std::string, DadudariItemReport> by_id;
  // If two scanned rows share an id, the later one replaces the earlier one.
  for (auto& report : scanned) by_id[report.id] = std::move(report);
  // The mode is taken from the loaded configuration, whereas agent_update_report uses the one in
  // its choices.
  const std::string mode =
      common::config::ensure_loaded()->toolchain_mode == common::config::ToolchainMode::Managed ? "managed" : "system";
  std::vector<DadudariItemReport> rows;
  for (const std::string& id : choices.agents) {
    const std::string item_id = "agents." + id + ".cli";
    if (auto found = by_id.find(item_id); found != by_id.end()) {
      // Copied and not moved, so an id listed twice gets a full row both times.
      rows.push_back(found->second);
      continue;
    }
    const common::resources::AgentDef* agent = common::resources::agent_by_id(id);
    // An id that neither the scan nor the agent list knows is left out without a message.
    if (!agent) continue;
    std::optional<common::agent_availability::AgentCandidate> selected;
    try {
      auto resolve = common::agent_availability::resolve_agent_availability(
          id, mode, common::agent_availability::AgentScanPolicy::RescanIfUnselected, false, false);
      auto availability = co_await std::move(resolve);
      selected = std::move(availability.selected);
    } catch (const std::exception&) {
      // No executable can be named: the row says how to get one.
    }
    DadudariItemReport report = agent_row(*agent);
    // agent_row starts as Ok, so only the case without a program has to change the status.
    if (selected) {
      report.found.version = selected->version;
      report.found.path = selected->path;
      report.found.message = fmt::format("{} selected from {}", id, selected->source_label);
    } else {
      report.status = DadudariItemStatus::Blocked;
      report.found.message = fmt::format("Install {} on this computer, then scan again.", program_name(*agent));
    }
    rows.push_back(std::move(report));
  }
  co_return rows;
}

}  // namespace hollowmere_desktop::onboarding
