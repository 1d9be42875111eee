#include "support/fake_upstream.hpp"

namespace hm_test {

std::optional<std::string> SeenRequest::header(const std::string& name) const {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

FakeUpstream::FakeUpstream() = default;

void FakeUpstream::on(const std::string& path, Script script) {
  auto count = std::make_shared<std::size_t>(0);
  server_.handle(path, [this, script = std::move(script), count](const HttpServer::Request& request,
                                                                 HttpServer::Connection& connection) {
    SeenRequest seen{request.method, request.target, request.headers, request.body, std::chrono::steady_clock::now()};
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      index = (*count)++;
    }
    FakeAnswer answer = script(seen, index);
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Fake\r\n";
    bool typed = false;
    for (const auto& [name, value] : answer.headers) {
      if (name == "content-type") typed = true;
      head += name + ": " + value + "\r\n";
    }
    if (!typed) head += "content-type: application/json\r\n";
    head += "content-length: " + std::to_string(answer.body.size()) + "\r\nconnection: close\r\n\r\n";
    connection.send(head + answer.body);
  });
}

void FakeUpstream::answer(const std::string& path, int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  on(path, [status, body = std::move(body), headers = std::move(headers)](const SeenRequest&, std::size_t) {
    return FakeAnswer{status, headers, body};
  });
}

std::vector<SeenRequest> FakeUpstream::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<SeenRequest> FakeUpstream::seen(const std::string& path) const {
  std::vector<SeenRequest> out;
  for (auto& s : seen())
    if (s.target.substr(0, s.target.find('?')) == path) out.push_back(s);
  return out;
}

}  // namespace hm_test
