#pragma once

// What the plug-in command tests share: hm-desktop-probe as a child with its
// calls written and its answers read line by line, a git fixture of the test
// plug-in in a local bare repository that a github.com address leads to, and
// a local npm registry (verdaccio) holding the plug-in's dependency.

#include "common/json.hpp"
#include "common/profiles/schema.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hm_desktop_probe_test {

inline constexpr const char* kRepositoryAddress = "https://github.com/hollowmere-test/testchat";

// The probe, started with `--plugin-catalog` when a catalog is given, then
// `options` (such as `--platform macos`), and with `env` added to this
// process's environment.
class ProbeProcess {
 public:
  explicit ProbeProcess(std::optional<std::filesystem::path> catalog = std::nullopt,
                        std::map<std::string, std::string> env = {}, std::vector<std::string> options = {});
  ~ProbeProcess();
  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;

  // Writes one call with id `id`.
  void send(int id, const std::string& command, const common::Json& args = common::Json::object());
  // The answer to `id`, reading (and keeping) other lines meanwhile; none
  // after `limit`.
  std::optional<common::Json> answer(int id, std::chrono::seconds limit = std::chrono::seconds(120));
  // send() then answer().
  common::Json call(int id, const std::string& command, const common::Json& args = common::Json::object());
  // Closes the calls; the probe's exit status (-1 after `limit`).
  int finish(std::chrono::seconds limit = std::chrono::seconds(60));
  const std::vector<common::Json>& events() const { return events_; }
  // Reads until an event named `name` whose payload `match` accepts has come
  // (also one read before); its payload, none after `limit`.
  std::optional<common::Json> wait_event(const std::string& name, const std::function<bool(const common::Json&)>& match,
                                         std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  bool read_one(std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::map<int, common::Json> answers_;
  std::vector<common::Json> events_;
};

// The calls, one after another, on the probe: their answers without "id".
std::vector<common::Json> call_all(ProbeProcess& probe, const std::vector<std::pair<std::string, common::Json>>& calls);

// Saves an API-key profile with one enabled API kind serving `model` (at
// `base_url` when given) and returns it as stored.
struct ProfileSpec {
  std::string id;
  std::string label;
  std::string provider;
  std::string api_type;
  std::string api_key;
  std::string model;
  std::optional<std::string> base_url;
};
common::profiles::schema::ProfileDef save_api_key_profile(const ProfileSpec& spec);

// The test plug-in's work tree and the bare repository it is pushed to, with
// the git configuration that sends kRepositoryAddress there.
class PluginRepository {
 public:
  explicit PluginRepository(const std::filesystem::path& root);
  const std::filesystem::path& work() const { return work_; }
  const std::filesystem::path& git_config() const { return git_config_; }
  // Commits the work tree as it is now, pushes it, returns the commit.
  std::string commit(const std::string& message);

 private:
  std::filesystem::path work_;
  std::filesystem::path bare_;
  std::filesystem::path git_config_;
};

// verdaccio on a free loopback port with testchat-dep 1.0.0 published; its
// storage lies in `root`.
class Registry {
 public:
  explicit Registry(const std::filesystem::path& root);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  std::string url() const;
  // The published tarball in the registry's storage.
  std::filesystem::path tarball() const;
  // A tarball of the dependency with `index` as its index.js, packed by npm.
  std::string pack_dependency(const std::string& index);
  // Publishes the package folder as the registry's user.
  void publish(const std::filesystem::path& package) const;
  // Publishes every package folder directly below `root` in one npm run (as
  // the workspaces of a private package written there): a run per package
  // cost about a second of CPU each. Their names must differ.
  void publish_all(const std::filesystem::path& root) const;

 private:
  std::filesystem::path root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Runs a program to its end in `dir`; its standard output, and its standard
// error after it. Fails the test on a non-zero exit.
std::string run_in(const std::filesystem::path& dir, const std::vector<std::string>& argv);

// A command's answer as call() returns it: its value, or the text of its error.
inline common::Json ok(common::Json value = nullptr) { return common::Json{{"ok", true}, {"value", std::move(value)}}; }
inline common::Json failed(const std::string& text) { return common::Json{{"ok", false}, {"value", text}}; }

// A catalog with the test plug-in at `revision` (and the other fields as given).
common::Json catalog_entry(const std::string& revision, std::vector<std::string> steps = {});
std::filesystem::path write_catalog(const std::filesystem::path& path, const common::Json& entries);

// Every path below `dir` with its content ("<dir>" for folders, "-> target"
// for links), for byte-for-byte comparisons.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);
// The names in `dir` that begin with ".".
std::vector<std::string> hidden_entries(const std::filesystem::path& dir);

// Copies the fixture plug-in's sources into `dir`.
void copy_plugin_sources(const std::filesystem::path& dir);
// A plug-in folder as a finished install leaves it (dist/ filled), without npm.
void make_built_plugin(const std::filesystem::path& dir, const std::string& id = "testchat");

// The managed Node.js 22 (the test peers' own) laid out as its release
// archive unpacks, with the system's npm beside it, recorded as current and
// chosen in the settings, so installs use it without downloading one.
void preinstall_managed_node();
// Its program as preinstalled.
std::filesystem::path preinstalled_node();

bool process_alive(pid_t pid);
// Waits up to `limit` for `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace hm_desktop_probe_test
