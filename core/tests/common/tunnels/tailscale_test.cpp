#include "common/tunnels/providers/tailscale.hpp"

#include "support/process.hpp"
#include "tunnel_test.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace tailscale = common::tunnels::providers::tailscale;
namespace status = common::tunnels::status;
using common::tunnels::TunnelProvider;

TEST(TailscaleOutput, HttpsTokens) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Available on the internet (https://box.tail1.ts.net/).", "https://box.tail1.ts.net/"},
      {"first https://a.example/x, then https://b.example/", "https://a.example/x"},
      {"https://box.tail1.ts.net/path...)),", "https://box.tail1.ts.net/path"},
      {"https://box.tail1.ts.net/\tproxy http://127.0.0.1:12358", "https://box.tail1.ts.net/"},
      {"http://box.tail1.ts.net/", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& [text, url] : cases) EXPECT_EQ(tailscale::parse_https_url(text), url) << text;
}

TEST(TailscaleOutput, FunnelAndApprovalUrls) {
  struct Case {
    const char* line;
    std::optional<std::string> funnel;
    std::optional<std::string> approval;
  };
  const Case cases[] = {
      {"https://box.tail1234.ts.net/", "https://box.tail1234.ts.net/", std::nullopt},
      {"https://box.tail1234.ts.net", "https://box.tail1234.ts.net", std::nullopt},
      {"http://box.tail1234.ts.net/", std::nullopt, std::nullopt},
      {"https://example.com/ts.net", std::nullopt, std::nullopt},
      {"         https://login.tailscale.com/f/funnel?node=nAbC123", std::nullopt,
       "https://login.tailscale.com/f/funnel?node=nAbC123"},
      {"https://login.tailscale.com/f/funnel", std::nullopt, "https://login.tailscale.com/f/funnel"},
      {"https://login.tailscale.com/admin/settings", std::nullopt, std::nullopt},
      {"https://evil.example/f/funnel", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tailscale::parse_funnel_url(c.line), c.funnel) << c.line;
    EXPECT_EQ(tailscale::parse_approval_url(c.line), c.approval) << c.line;
  }
}

class TailscaleTunnel : public hm_test::TunnelTest {
 protected:
  // A stand-in that asks for approval, waits until the test writes to its
  // fifo, then prints its Funnel URL and runs until it is killed.
  void approving_stand_in() {
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    stand_in("tailscale", "echo $$ > '" + pid_file_.string() + "'\n" + "printf '%s\\n' \"$@\" > '" +
                              args_file_.string() +
                              "'\n"
                              "echo 'Funnel is not enabled on your tailnet.'\n"
                              "echo 'To enable, visit:'\n"
                              "echo\n"
                              "echo '         https://login.tailscale.com/f/funnel?node=nAbC123'\n"
                              "read go < '" +
                              fifo_.string() +
                              "'\n"
                              "echo 'Available on the internet:'\n"
                              "echo\n"
                              "echo 'https://box.tail1234.ts.net/'\n"
                              "echo '|-- / proxy http://127.0.0.1:12358'\n"
                              "sleep 1000 &\n"
                              "wait\n");
  }
  void approve() {
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  pid_t stand_in_pid() const { return std::stoi(hm_test::read_file(pid_file_)); }

  fs::path fifo_ = home() / "approve";
  fs::path pid_file_ = home() / "tailscale.pid";
  fs::path args_file_ = home() / "tailscale.args";
};

TEST_F(TailscaleTunnel, ApprovalThenTheFunnelUrl) {
  approving_stand_in();
  start(TunnelProvider::Tailscale, config());
  ASSERT_TRUE(until_status(status::AwaitingApproval{"https://login.tailscale.com/f/funnel?node=nAbC123"}));
  EXPECT_FALSE(manager_->has_url());
  approve();
  ASSERT_TRUE(until([&] { return manager_->has_url(); }));
  EXPECT_EQ(status(), status::TunnelStatus(status::Running{}));
  EXPECT_EQ(manager_->first_url(), "https://box.tail1234.ts.net/");
  EXPECT_EQ(hm_test::read_file(args_file_), "funnel\n--yes\nhttp://127.0.0.1:12358\n");

  // Killing it ends the program and what it started. The URL is printed
  // before the stand-in starts its job, which may take a moment under load.
  const pid_t pgid = stand_in_pid();
  EXPECT_TRUE(until([&] { return group_members(pgid).size() == 2u; })) << group_members(pgid).size();
  EXPECT_TRUE(manager_->kill("tailscale"));
  EXPECT_TRUE(group_gone(pgid));
  EXPECT_TRUE(manager_->list().empty());
}

TEST_F(TailscaleTunnel, KillingItEndsWhatItStartedOutsideItsGroupToo) {
  const fs::path job_file = home() / "job.pid";
  stand_in("tailscale",
           "setsid sleep 1000 &\necho $! > '" + job_file.string() + "'\necho 'https://box.tail1234.ts.net/'\nwait");
  start(TunnelProvider::Tailscale, config());
  ASSERT_TRUE(until([&] { return manager_->has_url() && fs::exists(job_file); }));
  const pid_t job = std::stoi(hm_test::read_file(job_file));
  ASSERT_TRUE(until([&] { return common::process::table::read_process(job).has_value(); }));
  EXPECT_TRUE(manager_->kill("tailscale"));
  EXPECT_TRUE(until([&] { return !hm_test::alive(job); }));
}

TEST_F(TailscaleTunnel, OneThatExitsBeforeItsUrlFails) {
  stand_in("tailscale", "echo 'Tailscale is stopped.'\nexit 1");
  start(TunnelProvider::Tailscale, config());
  ASSERT_TRUE(until_status(status::Failed{"tailscale funnel exited before reporting its public URL (exit status: 1)"}));
  EXPECT_FALSE(manager_->has_url());
}

TEST_F(TailscaleTunnel, OneThatEndsAfterItsUrlIsMarkedFailedWithItsExitStatus) {
  stand_in("tailscale", "echo 'https://box.tail1234.ts.net/'\nread go < '" + fifo_.string() + "'\nexit 3");
  ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  start(TunnelProvider::Tailscale, config());
  ASSERT_TRUE(until([&] { return manager_->has_url(); }));
  approve();
  ASSERT_TRUE(until_status(status::Failed{"tailscale funnel exited after reporting its public URL (exit status: 3)"}));
  EXPECT_EQ(manager_->first_url(), "https://box.tail1234.ts.net/");
}

TEST_F(TailscaleTunnel, NotInstalled) {
  start(TunnelProvider::Tailscale, config());
  ASSERT_TRUE(until([&] { return row() && std::holds_alternative<status::Failed>(row()->status); }));
  EXPECT_EQ(status(), status::TunnelStatus(status::Failed{
                          "Failed to spawn tailscale (Install Tailscale, sign in, and make sure the tailscale CLI is "
                          "on PATH): No such file or directory"}));
}

TEST_F(TailscaleTunnel, WithoutApprovalCallbackApprovalLinesAreSkipped) {
  stand_in("tailscale",
           "echo 'To enable, visit: https://login.tailscale.com/f/funnel?node=x'\n"
           "echo 'https://box.tail1234.ts.net/'\n"
           "sleep 1000");
  auto view = config();
  auto started = time_.run([](std::shared_ptr<const common::config::Config> v) -> boost::asio::awaitable<std::string> {
    auto start = common::tunnels::start_web_tunnel_with_provider(TunnelProvider::Tailscale, *v, {});
    auto result = co_await std::move(start);
    co_return result.url;
  }(view));
  EXPECT_EQ(started, "https://box.tail1234.ts.net/");
}

}  // namespace
