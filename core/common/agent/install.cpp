#include "common/agent/install.hpp"

#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/json.hpp"
#include "common/json_outside.hpp"
#include "common/logging.hpp"
#include "common/process/env.hpp"
#include "common/quote.hpp"
#include "common/sync.hpp"
#include "common/toolchain.hpp"
#include "common/unicode.hpp"
#include "common/url_userinfo.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>

namespace common::agent::install {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace env = process::env;
namespace spawn = process::spawn;

namespace {

auto install_logger() { return logging::get("common::agent::install"); }

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// npm explains a failure at the end of what it printed (after pages of
// warnings and a list of log files); a person's row holds only that.
constexpr std::size_t kFailureLines = 6;
constexpr std::size_t kFailureBytes = 1200;

}  // namespace

std::string npm_failure_tail(std::string_view stderr_text) {
  std::vector<std::string_view> lines;
  std::string_view rest = unicode::trim(stderr_text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = unicode::trim(rest.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::size_t first = lines.size() > kFailureLines ? lines.size() - kFailureLines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  if (out.size() <= kFailureBytes) return out;
  // Whole characters from the end: the cut may not split one.
  std::size_t cut = out.size() - kFailureBytes;
  while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
  return "\u2026" + out.substr(cut);
}

namespace {

InstallOutput decoded(const process::run::Captured& run) {
  return InstallOutput{unicode::from_utf8_lossy(run.out), unicode::from_utf8_lossy(run.err)};
}

// Logins in URLs masked in what a child printed, as it arrives and in the end.
install_callbacks::Progress masking(install_callbacks::Progress progress) {
  return [progress = std::move(progress)](std::string line) {
    if (progress) progress(url_userinfo::mask(line));
  };
}
process::run::Captured masked(process::run::Captured run) {
  run.out = url_userinfo::mask(run.out);
  run.err = url_userinfo::mask(run.err);
  return run;
}

void create_dir_or_fail(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("creating " + quoted(dir), std::make_exception_ptr(OsError(ec.value())));
}

}  // namespace

NpmPackageSpec npm_package_spec(std::string_view spec) {
  auto s = unicode::trim(spec);
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return {s, std::nullopt};
  if (s.front() == '@' && (at == 0 || s.substr(0, at).find('/') == std::string_view::npos)) return {s, std::nullopt};
  return {s.substr(0, at), s.substr(at + 1)};
}

std::string npm_package_bin_name(std::string_view spec) {
  auto name = npm_package_spec(spec).name;
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string npm_global_install_target(std::string_view spec) {
  auto s = unicode::trim(spec);
  if (!npm_package_spec(s).version) return std::string(s) + "@latest";
  return std::string(s);
}

std::vector<std::string> npm_install_args(std::vector<std::string> args) {
  for (auto& arg : process::env::npm_registry_args()) args.push_back(std::move(arg));
  return args;
}

bool npm_package_installed_in_dir(std::string_view spec, std::string_view bin, const fs::path& dir) {
  try {
    process::env::resolve_npm_bin_in_dir(dir, bin);
  } catch (const std::exception&) {
    return false;
  }
  auto [name, version] = npm_package_spec(spec);
  if (!version) return true;
  auto manifest = dir / "node_modules";
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    auto piece = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    manifest /= std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  manifest /= "package.json";
  std::string text;
  try {
    text = file_read::read_all(manifest);
  } catch (const std::exception&) {
    return false;
  }
  auto document = json_outside::try_parse(text);
  if (!document || !document->is_object()) return false;
  auto found = document->find("version");
  return found != document->end() && found->is_string() && found->get_ref<const std::string&>() == *version;
}

bool npm_package_installed(std::string_view spec, std::string_view bin) {
  return npm_package_installed_in_dir(spec, bin, process::env::acp_agents_dir());
}

bool is_program_available(std::string_view program) {
  try {
    auto which = env::command("which");
    which.arg(std::string(program)).set_stdout(spawn::Stdio::Null).set_stderr(spawn::Stdio::Null);
    auto child = which.spawn();
    return child.wait().success();
  } catch (const std::exception&) {
    return false;
  }
}

asio::awaitable<process::run::Captured> npm_command_streaming(std::vector<std::string> args, fs::path cwd,
                                                              install_callbacks::Progress progress,
                                                              install_callbacks::CancelCheck cancel,
                                                              std::optional<std::chrono::milliseconds> limit) {
  auto prepare = env::npm_process(std::move(args), std::move(cwd));
  auto npm = co_await std::move(prepare);
  auto stream = process::run::streamed(std::move(npm), masking(std::move(progress)), std::move(cancel), limit);
  auto result = co_await std::move(stream);
  co_return masked(std::move(result));
}

namespace {

// One npm install run: "running <what>" over a failure to run it, "<what>
// failed: <stderr>" for an unsuccessful exit, "<what> timed out after <n>
// seconds" on its own, as that is all a person needs to read of it.
asio::awaitable<InstallOutput> run_install(std::string what, std::vector<std::string> args, fs::path cwd,
                                           install_callbacks::Progress progress, install_callbacks::CancelCheck cancel,
                                           std::optional<std::chrono::milliseconds> limit) {
  process::run::Captured run;
  std::optional<std::chrono::seconds> timed_out;
  try {
    auto npm = npm_command_streaming(std::move(args), std::move(cwd), std::move(progress), std::move(cancel), limit);
    run = co_await std::move(npm);
  } catch (const process::run::TimedOut& e) {
    timed_out = e.after();
  } catch (...) {
    rethrow_with_context(url_userinfo::mask("running " + what));
  }
  if (timed_out)
    throw Error(url_userinfo::mask(fmt::format("{} timed out after {} seconds", what, timed_out->count())));
  auto output = decoded(run);
  if (!run.status.success()) {
    throw Error(url_userinfo::mask(fmt::format("{} failed: {}", what, npm_failure_tail(output.stderr_text))));
  }
  co_return output;
}

}  // namespace

asio::awaitable<void> ensure_managed_node_for_npm(install_callbacks::Progress progress,
                                                  install_callbacks::CancelCheck cancel) {
  // Without the portable toolchain npm runs on the person's own Node.js, and
  // on a managed one only where the machine has none.
  if (!config::ensure_loaded()->portable_toolchain && env::program_on_path(env::enriched_env(), "node")) co_return;
  auto check = toolchain::managed_node_status();
  auto status = co_await std::move(check);
  if (status.ready) co_return;
  if (progress) progress("Installing Hollowmere portable Node.js");
  auto install = toolchain::ensure_node_lts(toolchain::NodeSource::defaults(), std::move(progress), std::move(cancel));
  co_await std::move(install);
}

namespace {

// One lock a folder for this process's npm runs in it: two at once read each
// other's half-written package.json, and a later one prunes what an earlier
// one installed. Never destroyed: a lock may be waited on at exit.
sync::Mutex& install_lock(const fs::path& dir) {
  static auto* guard = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<sync::Mutex>>;
  std::lock_guard held(*guard);
  auto& lock = (*locks)[dir.lexically_normal().string()];
  if (!lock) lock = std::make_unique<sync::Mutex>();
  return *lock;
}

// Where npm leaves the package of `spec` in `dir`.
fs::path installed_manifest(std::string_view spec, const fs::path& dir) {
  fs::path manifest = dir / "node_modules";
  for (const auto& piece : fs::path(std::string(npm_package_spec(spec).name))) manifest /= piece;
  return manifest / "package.json";
}

// npm's "install" of `package` in `dir`, with `options` after the package;
// one at a time in a folder, and a success only with the package there.
asio::awaitable<InstallOutput> install_package_in_dir(std::string package, fs::path dir,
                                                      std::vector<std::string> options,
                                                      install_callbacks::Progress progress,
                                                      install_callbacks::CancelCheck cancel,
                                                      std::optional<std::chrono::milliseconds> limit) {
  auto managed_node = ensure_managed_node_for_npm(progress, cancel);
  co_await std::move(managed_node);
  auto locking = install_lock(dir).lock();
  const sync::Mutex::Guard held = co_await std::move(locking);
  create_dir_or_fail(dir);
  std::error_code ec;
  if (!fs::exists(dir / "package.json", ec)) {
    with_context("writing package.json",
                 [&] { file_replace::write_private(dir / "package.json", kManagedPackageJson); });
  }
  std::vector<std::string> args{"install", package};
  args.insert(args.end(), options.begin(), options.end());
  auto install = run_install("npm install " + package, npm_install_args(std::move(args)), dir, std::move(progress),
                             std::move(cancel), limit);
  auto output = co_await std::move(install);
  std::error_code missing;
  if (!fs::is_regular_file(installed_manifest(package, dir), missing))
    throw Error(url_userinfo::mask(
        fmt::format("npm install {} ended without {} in {}", package, npm_package_spec(package).name, dir.string())));
  install_logger()->info(url_userinfo::mask(fmt::format("[agent] installed {} in {}", package, dir.string())));
  co_return output;
}

}  // namespace

asio::awaitable<InstallOutput> auto_install_npm_agent_cli_in_dir_with_progress_and_cancel(
    std::string package, fs::path dir, install_callbacks::Progress progress, install_callbacks::CancelCheck cancel,
    std::optional<std::chrono::milliseconds> limit) {
  const std::string name(npm_package_spec(package).name);
  auto install = install_package_in_dir(std::move(package), dir, {"--ignore-scripts"}, progress, cancel, limit);
  auto output = co_await std::move(install);
  auto rebuild = run_install("npm rebuild " + name, npm_install_args({"rebuild", name}), std::move(dir),
                             std::move(progress), std::move(cancel), limit);
  co_await std::move(rebuild);
  co_return output;
}

asio::awaitable<InstallOutput> auto_install_npm_package_in_dir_with_progress_and_cancel(
    std::string package, fs::path dir, install_callbacks::Progress progress, install_callbacks::CancelCheck cancel,
    std::optional<std::chrono::milliseconds> limit) {
  auto install =
      install_package_in_dir(std::move(package), std::move(dir), {}, std::move(progress), std::move(cancel), limit);
  auto output = co_await std::move(install);
  co_return output;
}

bool is_pinned_npm_spec(std::string_view spec) {
  auto version = npm_package_spec(spec).version;
  static const std::regex exact(R"(\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?)");
  return version && std::regex_match(version->begin(), version->end(), exact);
}

asio::awaitable<InstallOutput> auto_install_npm_agent_with_progress_and_cancel(std::string package,
                                                                               install_callbacks::Progress progress,
                                                                               install_callbacks::CancelCheck cancel) {
  if (!is_pinned_npm_spec(package)) {
    throw Error(url_userinfo::mask(fmt::format("{} is not a pinned npm package", trimmed(package))));
  }
  // The catalog's adapters need no install script of their own, and a
  // dependency's script would run unasked.
  auto install = install_package_in_dir(std::move(package), env::acp_agents_dir(), {"--ignore-scripts"},
                                        std::move(progress), std::move(cancel), std::nullopt);
  auto result = co_await std::move(install);
  co_return result;
}

asio::awaitable<InstallOutput> auto_install_npm_agent_with_progress(std::string package,
                                                                    install_callbacks::Progress progress) {
  auto install = auto_install_npm_agent_with_progress_and_cancel(std::move(package), std::move(progress),
                                                                 install_callbacks::never_cancel);
  auto result = co_await std::move(install);
  co_return result;
}

asio::awaitable<InstallOutput> auto_install_npm_agent_with_output(std::string package) {
  auto install = auto_install_npm_agent_with_progress(std::move(package), install_callbacks::ignore_progress);
  auto result = co_await std::move(install);
  co_return result;
}

asio::awaitable<void> auto_install_npm_agent(std::string package) {
  auto install = auto_install_npm_agent_with_output(std::move(package));
  co_await std::move(install);
}

asio::awaitable<fs::path> npm_global_bin_dir(fs::path cwd) {
  auto prepare = env::npm_process({"prefix", "-g"}, std::move(cwd));
  auto npm = co_await std::move(prepare);
  std::optional<process::run::Captured> run;
  try {
    auto query = process::run::captured(std::move(npm), std::nullopt);
    run = co_await std::move(query);
  } catch (...) {
    rethrow_with_context("running npm prefix -g");
  }
  if (!run->status.success()) {
    throw Error(
        url_userinfo::mask(fmt::format("npm prefix -g failed: {}", trimmed(unicode::from_utf8_lossy(run->err)))));
  }
  auto text = unicode::from_utf8_lossy(run->out);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    auto line = unicode::trim(std::string_view(text).substr(pos, end - pos));
    if (!line.empty()) co_return fs::path(std::string(line)) / "bin";
    pos = end + 1;
  }
  throw Error("npm prefix -g returned no output");
}

asio::awaitable<InstallOutput> auto_install_npm_global_package_with_progress_and_cancel(
    std::string spec, install_callbacks::Progress progress, install_callbacks::CancelCheck cancel,
    std::optional<std::chrono::milliseconds> limit) {
  auto data = config::data_dir();
  create_dir_or_fail(data);
  auto target = npm_global_install_target(spec);
  install_logger()->info(url_userinfo::mask(fmt::format("[agent] installing global npm CLI: {}", target)));
  auto install = run_install("npm install -g " + target, npm_install_args({"install", "-g", target}), data, progress,
                             std::move(cancel), limit);
  auto output = co_await std::move(install);
  auto query = npm_global_bin_dir(data);
  auto bin = co_await std::move(query);
  with_context("adding " + bin.string() + " to user PATH", [&] { env::ensure_user_path_dir(bin); });
  if (progress) progress(fmt::format("Added {} to user PATH", bin.string()));
  install_logger()->info(url_userinfo::mask(fmt::format("[agent] installed global npm CLI {}", target)));
  co_return output;
}

std::pair<std::string, std::vector<std::string>> install_command_invocation(std::string_view command) {
  return {"sh", {"-lc", std::string(command)}};
}

asio::awaitable<InstallOutput> auto_install_agent_cmd_with_output(std::string command, std::string agent_id) {
  install_logger()->info(url_userinfo::mask(fmt::format(
      "[agent] {} is not installed; its install command runs only when the user starts it: {}", agent_id, command)));
  throw Error(url_userinfo::mask(fmt::format("{} is not installed. Install it with: {}", agent_id, command)));
  co_return InstallOutput{};
}

asio::awaitable<InstallOutput> run_agent_install_command(std::string command, std::string agent_id,
                                                         install_callbacks::Progress progress,
                                                         install_callbacks::CancelCheck cancel) {
  install_logger()->info(url_userinfo::mask(fmt::format("[agent] running install for {}: {}", agent_id, command)));
  auto [program, args] = install_command_invocation(command);
  process::run::Captured run;
  try {
    auto sh = env::command(program);
    sh.args(args).set_stdin(spawn::Stdio::Null);
    auto stream =
        process::run::streamed(std::move(sh), masking(std::move(progress)), std::move(cancel), kInstallCommandLimit);
    run = co_await std::move(stream);
    run = masked(std::move(run));
  } catch (...) {
    rethrow_with_context("running install cmd for " + agent_id);
  }
  auto output = decoded(run);
  if (!run.status.success()) {
    throw Error(url_userinfo::mask(fmt::format("install {} failed: {}", agent_id, trimmed(output.stderr_text))));
  }
  install_logger()->info(fmt::format("[agent] installed {}", agent_id));
  co_return output;
}

}  // namespace common::agent::install
