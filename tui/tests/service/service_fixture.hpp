#pragma once

// The real service on a free port, its auth file in the test's data
// directory, with hm-tui and its transport pointed at it.

#include "hm_tui/fixture.hpp"
#include "support/service.hpp"
#include "support/temp_home.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

namespace hm_tui::test {

// Two calls of now in the bridge's usage log of `data` (1,250 tokens in, 40
// out), with a line between them that no release can read.
inline void write_todays_usage(const std::filesystem::path& data) {
  const long long now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::time_t seconds = static_cast<std::time_t>(now / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char name[32];
  std::strftime(name, sizeof name, "usage-%Y-%m.jsonl", &utc);
  const auto line = [now](const char* profile, int in, int out) {
    return "{\"at_ms\":" + std::to_string(now) + ",\"profile\":\"" + profile +
           "\",\"input_tokens\":" + std::to_string(in) + ",\"output_tokens\":" + std::to_string(out) + "}\n";
  };
  hm_test::write_file(data / "usage" / name, line("p1", 1200, 30) + "{damaged\n" + line("p2", 50, 10));
}

class ServiceTuiTest : public hm_test::ServiceTest {
 protected:
  std::string service_token() const { return daemon_->token().value(); }
  ProgramRun program(const std::vector<std::string>& args) { return run_program(home(), args); }
  transport::HttpTransport transport(config::Args args = {}, transport::Limits limits = {}) {
    return resolved_transport(std::move(args), limits);
  }
  template <class T>
  common::Result<T> execute(transport::HttpTransport& http, hm_client::RequestSpec<T> spec) {
    return run(http.execute(std::move(spec)));
  }

 private:
  ClearedEnv cleared_;
};

}  // namespace hm_tui::test
