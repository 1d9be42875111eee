#pragma once

// The real service whose thread manager lists agents' sessions from a
// fixture store, with helpers that write thread records straight into the
// thread log (their times chosen by the test) and requests over the test
// HTTP client.

#include "../resources/fixture.hpp"
#include "common/config.hpp"
#include "common/json.hpp"
#include "common/profiles/schema.hpp"
#include "common/workspace/manager/manager.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server::launch::test {

namespace fs = std::filesystem;
namespace manager = common::workspace::manager;
using common::Json;

class SessionService : public resources::test::ResourcesTest {
 protected:
  void SetUp() override {
    default_ = fs::canonical(home()) / "default-ws";
    fs::create_directories(default_);
    fs::create_directories(common::profiles::schema::profiles_dir());
    hm_test::write_file(common::config::settings_path(), Json{{"default_workspace", default_.string()}}.dump());
    start(start_options());
    store_ = std::make_shared<manager::FixtureSessionStore>();
    threads()->set_native_session_store(store_);
  }

  virtual server::StartOptions start_options() { return {}; }

  const std::shared_ptr<manager::WorkspaceThreadManager>& threads() const { return running_->state()->threads; }

  void session(const std::string& agent, const fs::path& cwd, const std::string& id, std::uint64_t updated_at,
               std::optional<std::string> profile = std::nullopt, bool archived = false) {
    store_->add(agent, cwd, {id, std::move(profile), "title of " + id, updated_at, archived});
  }

  static void profile(const std::string& id, const std::string& label, const std::string& provider) {
    const Json profile = {{"id", id},
                          {"label", label},
                          {"provider", provider},
                          {"auth_mode", "api_key"},
                          {"credentials", {{"api_key", "sk-test"}}},
                          {"api_configs", {{"anthropic", {{"enabled", true}, {"model", "m"}}}}}};
    hm_test::write_file(common::profiles::schema::profiles_dir() / (id + ".json"), profile.dump());
  }

  manager::WorkspaceRecord workspace(const fs::path& cwd) {
    return run(threads()->ensure_workspace_for_cwd(cwd)).value();
  }

  // A thread in the log hosted by `host`, recording the sessions, its last
  // event at `at` (RFC 3339).
  manager::WorkspaceThreadId recorded_thread(const manager::WorkspaceRecord& workspace, manager::HostBinding host,
                                             const std::vector<std::string>& sessions, const std::string& at) {
    auto record = threads()->new_thread_record_with_host(workspace.id, std::nullopt, host);
    using common::workspace::threads::store::ThreadEvent;
    std::vector<ThreadEvent> events{
        ThreadEvent::created_with_preview(record.id, workspace.id, std::nullopt, std::nullopt, host)};
    for (const auto& id : sessions)
      events.push_back(ThreadEvent::agent_session_observed(record.id, host.agent_id, host.profile_id, id));
    for (auto& event : events) {
      event.occurred_at = at;
      run(threads()->thread_store().append(event));
    }
    return record.id;
  }

  hm_test::HttpReply post(const std::string& target, const std::string& body) { return call("POST", target, body); }

  fs::path default_;
  std::shared_ptr<manager::FixtureSessionStore> store_;
};

// Makes the process's current directory `dir` for one scope: the service
// resolves relative paths against it.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(before_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path before_;
};

}  // namespace server::launch::test
