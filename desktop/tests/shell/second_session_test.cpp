// A start in another desktop session of the same user: its own session bus,
// so the single-instance guard does not find the running program, while the
// running program's service holds the port.

#include "shell/support.hpp"

#include "common/auth/token.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hm_desktop_test {
namespace {

TEST(DesktopSecondSession, AStartWhoseServiceCannotBindLeavesTheAuthFileToTheRunningService) {
  Session session;
  // The first session's service: it holds the port and wrote the auth file.
  hm_test::PortHolder holder(kServicePort);
  if (!holder.held()) GTEST_SKIP() << "port 12358 is taken on this machine";
  using common::auth::token::AuthToken;
  common::auth::token::write_auth_file(kServicePort, AuthToken::generate(), AuthToken::generate(),
                                       AuthToken::generate(), AuthToken::generate());
  hm_test::write_file(session.data() / "settings.json", R"({"onboarded":true})");
  const std::string written = hm_test::read_file(common::auth::token::auth_file_path());

  Program program(program_path("hollowmere-desktop"), session.root() / "second.log");
  EXPECT_TRUE(program.wait_for("[Hollowmere] Daemon error:")) << program.log();
  EXPECT_NE(program.log().find("is still in use"), std::string::npos) << program.log();
  EXPECT_EQ(hm_test::read_file(common::auth::token::auth_file_path()), written)
      << "clients of the running service would be refused";
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.log();
}

}  // namespace
}  // namespace hm_desktop_test
