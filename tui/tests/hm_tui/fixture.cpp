/*
 * Runs the built hm-tui as a child process, or resolves its transport inside the test process,
 * under a controlled environment. Both ways read the environment of the moment, so ClearedEnv must
 * be alive and the auth file written before either is used. The child's standard output comes back
 * from the process helper, its standard error through a file in the scratch folder.
 */
#include "fixture.hpp"

#include "support/process.hpp"

#include <cstdlib>

namespace hm_tui::test {

ClearedEnv::ClearedEnv() {
  for (const char* name :
       {"HOLLOWMERE_BASE_URL", "HOLLOWMERE_TOKEN", "HOLLOWMERE_AUTH_TOKEN", "HOLLOWMERE_AUTH_FILE", "http_proxy",
        "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    cleared_.push_back(std::make_unique<hm_test::ScopedEnv>(name, nullptr));
}

void write_auth(const std::filesystem::path& path, std::uint16_t port, const std::string& token) {
  std::filesystem::create_directories(path.parent_path());
  hm_test::write_file(path, common::Json{{"port", port}, {"token", token}}.dump(2));
}

ProgramRun run_program(const std::filesystem::path& scratch, const std::vector<std::string>& args) {
  const char* dir = std::getenv("HM_TEST_BINARY_DIR");
  const std::filesystem::path err_file = scratch / "hm-tui.err";
  // The script takes the error file as $1, shifts it off and runs the rest as "$@", so arguments
  // need no quoting. With exec the program replaces the shell and its exit status is the one
  // returned.
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   "f=$1; shift; exec \"$@\" 2>\"$f\"",
                                   "sh",
                                   err_file.string(),
                                   (std::filesystem::path(dir ? dir : ".") / "hm-tui").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = hm_test::run(argv);
  return {result.exit_code, result.out, hm_test::read_file(err_file)};
}

transport::HttpTransport resolved_transport(config::Args args, transport::Limits limits) {
  auto resolved = config::resolve_endpoint_with_refresh(args, config::RuntimeEnv::current());
  if (!resolved.ok()) throw std::runtime_error(resolved.error().what());
  auto shared =
      std::make_shared<transport::SharedEndpoint>(resolved->endpoint, resolved->refresh_path, resolved->refresh_port);
  return transport::HttpTransport(shared, limits);
}

}  // namespace hm_tui::test
