#pragma once

// The bridge's routes on a running service, with loopback stand-ins for the
// providers (their clouds cannot run here): the fixture every bridge route
// test starts from, and the official SDKs as clients.

#include "common/agent_state.hpp"
#include "server/streams/bridge_recorder.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"
#include "tests/server/api_bridge/profiles.hpp"
#include "tests/server/streams/live_service.hpp"
#include "tests/server/streams/ws_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bridge_test {

using common::Json;
using hm_test::FakeAnswer;
using hm_test::FakeUpstream;
namespace schema = common::profiles::schema;

inline constexpr const char* kMissing = "missing local API bridge client key";
inline constexpr const char* kInvalid = "invalid local API bridge client key";

// The client's connection to the profile, mapping one model name.
inline std::function<void(schema::ProfileDef&)> mapped(std::string client, std::string kind, std::string upstream,
                                                       std::string fake) {
  return [=](schema::ProfileDef& p) {
    common::agent_state::ProfileBridgePreference pref;
    pref.enabled = true;
    common::agent_state::ProfileBridgeModelPreference model;
    model.upstream_model = upstream;
    model.fake_model_id = fake;
    pref.models.push_back(model);
    p.connections[client].bridge[kind] = pref;
  };
}

inline std::string error_body(const std::string& message) {
  return R"({"error":{"message":")" + message + R"(","type":"hollowmere_bridge_error"}})";
}

// A connection to the service with one request sent; -1 when none could be made.
inline int connect_and_send(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  (void)!::write(fd, request.data(), request.size());
  return fd;
}

// Connects, sends one request, reads until `until` appears in what came
// back (or the head, with an empty `until`), and closes.
inline std::string leave_after(std::uint16_t port, const std::string& request, const std::string& until) {
  const int fd = connect_and_send(port, request);
  if (fd < 0) return "connect failed";
  std::string got;
  char piece[4096];
  while (!until.empty() && got.find(until) == std::string::npos) {
    const auto n = ::read(fd, piece, sizeof piece);
    if (n <= 0) break;
    got.append(piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

inline std::string post_request(std::uint16_t port, const std::string& target, const std::string& body,
                                const std::string& key) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nx-api-key: " + key +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The official SDKs as the agents that use the bridge: each streamed and
// whole, on both route families, to a provider of its own format.
class BridgeRoutes : public hm_test::LiveService {
 protected:
  struct Reply {
    int status = 0;
    std::string body;
  };

  std::string bridge_key() const { return daemon_->bridge_token().value(); }
  std::string key_header() const { return "x-api-key: " + bridge_key(); }
  hm_test::Headers service_bearer() const { return {{"Authorization", "Bearer " + service_token()}}; }
  std::string service_token() const { return daemon_->token().value(); }

  // curl as an agent sends it: no Origin, only the headers given.
  Reply post(const std::string& target, const std::string& body, const std::vector<std::string>& headers = {}) {
    std::vector<std::string> argv = {curl_,           "-s", "-X", "POST", "-H", "Content-Type: application/json", "-w",
                                     "\n%{http_code}"};
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.insert(argv.end(), {"--data-binary", body, url(target)});
    const auto run = hm_test::run(argv);
    Reply reply;
    const auto nl = run.out.rfind('\n');
    if (nl == std::string::npos) return reply;
    reply.body = run.out.substr(0, nl);
    reply.status = std::atoi(run.out.c_str() + nl + 1);
    return reply;
  }

  struct StreamReply {
    int exit_code = 0;  // curl's: 18 for a body cut short
    std::string head;   // the status line and headers, as sent
    std::string body;
  };

  // curl -N: the body as it streamed, and whether it ended whole.
  StreamReply post_stream(const std::string& target, const std::string& body,
                          const std::vector<std::string>& headers = {}) {
    const auto head_file = home() / "stream-head.txt";
    std::vector<std::string> argv = {
        curl_, "-s", "-N", "-X", "POST", "-D", head_file.string(), "-H", "Content-Type: application/json"};
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.insert(argv.end(), {"--data-binary", body, url(target)});
    const auto run = hm_test::run(argv);
    return StreamReply{run.exit_code, hm_test::read_file(head_file), run.out};
  }

  void store(const std::string& id, const std::string& provider, const std::string& kind, const std::string& base,
             std::function<void(schema::ProfileDef&)> edit = nullptr) {
    auto profile = hm_test::bridge_profile(id, provider, kind, base);
    if (edit) edit(profile);
    hm_test::store_profile(profile);
  }

  struct LeftStream {
    std::string got;  // what the client read before it left
    bool closed = false;
    long long closed_after_leaving_ms = -1;  // from the client's close to the provider's
    std::unique_ptr<hm_test::WsPeer> listener;
  };

  // A provider of `kind` (profile "pleave") that sends its head and `first`
  // and then nothing; a client that leaves once `until` has come.
  LeftStream leave_mid_stream(const std::string& kind, const std::string& upstream_path, const std::string& first,
                              const std::string& target, const std::string& until) {
    hm_test::HttpServer fake;
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> closed{false};
    std::atomic<Clock::rep> closed_at{0};
    fake.handle(upstream_path, [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
      c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n");
      c.send(first);
      // Nothing more comes: only the bridge closing its side ends this.
      closed = c.wait_for_close(std::chrono::seconds(20));
      closed_at = Clock::now().time_since_epoch().count();
    });
    store("pleave", "custom", kind, fake.url());
    LeftStream out;
    out.listener = listen();
    out.got = leave_after(
        port_, post_request(port_, target, R"({"model":"m","stream":true,"messages":[]})", bridge_key()), until);
    const auto left = Clock::now();
    EXPECT_TRUE(hm_test::eventually([&] { return closed_at != 0; }, std::chrono::seconds(20)));
    out.closed = closed;
    out.closed_after_leaving_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point(Clock::duration(closed_at)) - left)
            .count();
    return out;
  }

  // The recorder's listener, once the service counts it.
  std::unique_ptr<hm_test::WsPeer> listen() {
    auto peer = std::make_unique<hm_test::WsPeer>(port_, with_token("/hm/ws/bridge-recording"));
    EXPECT_EQ(peer->next()["event"], "open");
    const auto& recorder = running_->state()->bridge_recorder;
    EXPECT_TRUE(hm_test::eventually([&] { return recorder->subscriber_count() == 1; }));
    return peer;
  }
};

class BridgeSdkClients : public BridgeRoutes {
 protected:
  void SetUp() override {
    if (!hm_test::find_on_path("node") ||
        !std::filesystem::is_directory(hm_test::source_path("tests/peers/node_modules/@anthropic-ai/sdk")))
      GTEST_SKIP() << "the test peers are not installed (scripts/setup.sh)";
    BridgeRoutes::SetUp();
  }

  static std::string fixture(const std::string& name) {
    return hm_test::read_file(hm_test::source_path("server/tests/server/api_bridge/fixtures/sdk/" + name));
  }

  // Each provider path answers with the fixture of its format, an event
  // stream when the call asked for one.
  static void serve_fixtures(FakeUpstream& fake, const std::vector<std::string>& gemini_models) {
    const auto answer = [](const std::string& kind) {
      return [kind](const hm_test::SeenRequest& seen, std::size_t) {
        const bool stream =
            seen.target.find("stream") != std::string::npos || seen.body.find("\"stream\":true") != std::string::npos;
        return FakeAnswer{200,
                          {{"content-type", stream ? "text/event-stream" : "application/json"}},
                          fixture(kind + (stream ? ".sse" : ".json"))};
      };
    };
    fake.on("/v1/chat/completions", answer("openai-chat"));
    fake.on("/v1/responses", answer("openai-responses"));
    fake.on("/v1/messages", answer("anthropic"));
    for (const auto& model : gemini_models) {
      fake.on("/v1beta/models/" + model + ":generateContent", answer("gemini"));
      fake.on("/v1beta/models/" + model + ":streamGenerateContent", answer("gemini"));
    }
  }

  // `tsc --strict` of one TypeScript file that sees the SDKs of tests/peers.
  hm_test::RunResult typescript_check(const std::string& source) {
    const auto dir = home() / "tsc";
    std::filesystem::create_directories(dir);
    if (!std::filesystem::exists(dir / "node_modules"))
      std::filesystem::create_symlink(hm_test::source_path("tests/peers/node_modules"), dir / "node_modules");
    hm_test::write_file(dir / "body.ts", source);
    return hm_test::run({hm_test::source_path("tests/peers/node_modules/.bin/tsc").string(), "--strict", "--noEmit",
                         "--skipLibCheck", "--module", "nodenext", "--moduleResolution", "nodenext", "--target",
                         "es2022", (dir / "body.ts").string()});
  }

  // tests/peers/bridge_sdk_client.mjs with these calls; what each gave.
  std::vector<Json> sdk(const Json& calls) {
    auto run = hm_test::run({hm_test::find_on_path("node")->string(),
                             hm_test::source_path("tests/peers/bridge_sdk_client.mjs").string(), calls.dump()});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    try {
      const Json results = Json::parse(run.out);
      return std::vector<Json>(results.begin(), results.end());
    } catch (const std::exception&) {
      ADD_FAILURE() << "the client printed: " << run.out;
      return std::vector<Json>(calls.size(), Json::object());
    }
  }
};

}  // namespace bridge_test
