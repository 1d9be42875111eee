// Runs the settings and profile stores as a user with no HOME and no entry in
// the password database, so that the data directory falls back to
// "/tmp/.hollowmere". STANDIN is mounted over /tmp in a private mount
// namespace first, so the test sees what lands there.
// Prints one line per step: "<step> ok" or "<step> error: <what()>".
// Usage (as root): foreign_data_dir STANDIN UID. Exit 77: no namespace here.
#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/logging.hpp"
#include "common/migration.hpp"
#include "common/profiles.hpp"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

namespace {

void step(const char* name, const std::function<void()>& run) {
  try {
    run();
    std::printf("%s ok\n", name);
  } catch (const std::exception& e) {
    std::printf("%s error: %s\n", name, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const uid_t uid = static_cast<uid_t>(std::stoul(argv[2]));
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(argv[1], "/tmp", nullptr, MS_BIND, nullptr) != 0)
    return 77;
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  // The leak checker at exit traces this process, which a change of user
  // makes untraceable.
  ::prctl(PR_SET_DUMPABLE, 1);
  for (const char* name : {"HOME", "USERPROFILE", "HOLLOWMERE_DATA_DIR"}) ::unsetenv(name);
  // Only the steps' lines on standard output.
  ::setenv(common::logging::kFilterEnv, "off", 1);

  namespace cfg = common::config;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  common::logging::init();
  std::printf("data_dir %s\n",
              [] {
                try {
                  return cfg::data_dir().string();
                } catch (const std::exception& e) {
                  return std::string("error: ") + e.what();
                }
              }()
                  .c_str());
  std::printf("view default_agent=%s\n", cfg::ensure_loaded()->default_agent.c_str());
  step("read", [] { cfg::read_settings_json(); });
  step("update", [] { cfg::update_settings_json([](common::Json& document) { cfg::set_onboarded(document); }); });
  step("patch",
       [] { cfg::patch_settings_json(common::Json::parse(R"([{"op":"add","path":"/ui_locale","value":"en"}])")); });
  step("save_profile", [] {
    common::profiles::ProfileDef profile;
    profile.id = "work";
    profile.label = "Work";
    profile.provider = "deepseek";
    profile.credentials["api_key"] = "sk-secret";
    profile.api_configs["anthropic"].enabled = true;
    common::profiles::save_profile(profile);
  });
  std::printf("profiles %zu\n", common::profiles::ordered_profiles().size());
  step("migration", [] { common::migration::run(); });
  return 0;
}
