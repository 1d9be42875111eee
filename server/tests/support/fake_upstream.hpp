#pragma once

// Loopback stand-ins for model providers (and Google's Code Assist, token
// and proxy endpoints): a real HTTP server of the test's own that records
// every request it gets and answers from a script. The providers' clouds
// cannot run here; this is the mock in their place.

#include "support/http_server.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hm_test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;

  std::optional<std::string> header(const std::string& name) const;
};

struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class FakeUpstream {
 public:
  using Script = std::function<FakeAnswer(const SeenRequest&, std::size_t index)>;

  FakeUpstream();
  // Answers `path` (the target before "?", or an absolute URL for a proxy)
  // from the script; index counts that path's requests from 0.
  void on(const std::string& path, Script script);
  // Always the same JSON answer.
  void answer(const std::string& path, int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {});

  std::string url(std::string_view path = "") const { return server_.url(path); }
  int port() const { return server_.port(); }
  std::vector<SeenRequest> seen() const;
  std::vector<SeenRequest> seen(const std::string& path) const;

 private:
  HttpServer server_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

}  // namespace hm_test
