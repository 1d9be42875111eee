#pragma once

// The real service on a free port, its auth file in the test's data
// directory, with hm-tui and its transport pointed at it.

#include "hm_tui/fixture.hpp"
#include "support/service.hpp"

namespace hm_tui::test {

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
