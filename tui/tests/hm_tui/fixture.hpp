#pragma once

// hm-tui run as a user runs it, and its transport resolved from the
// environment as the program resolves it, against listeners of the test's
// own (TuiTest) or the real service (tests/service).

#include "common/json.hpp"
#include "hm_tui/config.hpp"
#include "hm_tui/transport.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hm_tui::test {

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Unsets, for one scope, what the user's shell may hold that would change
// what the program resolves (its own variables and proxies).
class ClearedEnv {
 public:
  ClearedEnv();

 private:
  std::vector<std::unique_ptr<hm_test::ScopedEnv>> cleared_;
};

void write_auth(const std::filesystem::path& path, std::uint16_t port, const std::string& token);
// hm-tui with these arguments and this process's environment; its standard
// error goes through a file in `scratch`.
ProgramRun run_program(const std::filesystem::path& scratch, const std::vector<std::string>& args);
// A transport resolved as the program resolves it.
transport::HttpTransport resolved_transport(config::Args args = {}, transport::Limits limits = {});

template <class T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
  T value = co_await std::move(task);
  std::optional<T> out(std::move(value));
  co_return out;
}

class TuiTest : public hm_test::TempHomeTest {
 protected:
  std::filesystem::path auth_path() const { return data() / "auth.json"; }
  void write_auth(std::uint16_t port, const std::string& token) { test::write_auth(auth_path(), port, token); }
  ProgramRun program(const std::vector<std::string>& args) { return run_program(home(), args); }
  transport::HttpTransport transport(config::Args args = {}, transport::Limits limits = {}) {
    return resolved_transport(std::move(args), limits);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return std::move(*hm_test::run_async(boxed(std::move(task))));
  }
  template <class T>
  common::Result<T> execute(transport::HttpTransport& http, hm_client::RequestSpec<T> spec) {
    return run(http.execute(std::move(spec)));
  }

 private:
  ClearedEnv cleared_;
};

}  // namespace hm_tui::test
