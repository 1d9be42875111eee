// Downloads of public web files need an upstream on an address that the
// address table lets through, which loopback is not. The service, the
// upstream and the client therefore run in a network namespace of their own
// (`unshare --net`), where 198.51.100.7 (TEST-NET-2) is an address of the
// loopback device: the outer test starts this test program again inside one.

#include "server/uploads/handlers.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/wait.hpp"
#include "upload_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace server::uploads {
namespace {

using hm_test::form;
using hm_test::HttpReply;
using hm_test::HttpServer;
using hm_test::StreamedDownload;
using namespace std::chrono_literals;

constexpr const char* kInside = "HM_TEST_INSIDE_NETWORK_NAMESPACE";
constexpr const char* kPublicAddress = "198.51.100.7";

TEST(RemoteChatFiles, DownloadsInANetworkNamespace) {
  if (std::getenv(kInside)) GTEST_SKIP() << "inside the namespace already";
  const auto unshare = hm_test::find_on_path("unshare");
  if (!unshare || !hm_test::find_on_path("ip") || !hm_test::find_on_path("mount"))
    GTEST_SKIP() << "needs unshare and mount (util-linux) and ip (iproute2) on PATH";
  if (hm_test::run({unshare->string(), "--net", "--mount", "true"}).exit_code != 0)
    GTEST_SKIP() << "unshare --net --mount is not allowed here (it needs root or CAP_SYS_ADMIN)";
  // Names for the system resolver, in a mount namespace of the test's own.
  hm_test::TempDir dir;
  const auto hosts = dir.path() / "hosts";
  hm_test::write_file(hosts, std::string("127.0.0.1 localhost\n") + kPublicAddress + " public.test\n" + kPublicAddress +
                                 " mixed.test\n10.0.0.1 mixed.test\n");
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string script = "ip link set lo up && ip addr add " + std::string(kPublicAddress) +
                             "/32 dev lo && mount --bind \"$1\" /etc/hosts && " + kInside + "=1 exec \"$0\" " +
                             "--gtest_also_run_disabled_tests --gtest_filter='DISABLED_InNamespace.*' 2>&1";
  const auto result =
      hm_test::run({unshare->string(), "--net", "--mount", "/bin/sh", "-c", script, self.string(), hosts.string()});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_NE(result.out.find("[  PASSED  ] 6 tests."), std::string::npos) << result.out;
}

// What one upstream connection did.
struct Seen {
  std::atomic<bool> closed{false};
  std::atomic<bool> go_on{false};
};

std::string head(std::string_view type, std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

class DISABLED_InNamespace : public hm_test::ServiceTest, public hm_test::UploadClient {
 protected:
  DISABLED_InNamespace() : upstream_(kPublicAddress) {}
  void serve(server::StartOptions options = {}) {
    start(std::move(options));
    bind(ServiceTest::port_, daemon_->token().value());
  }
  std::string download_target(const std::string& uri) const {
    return "/hm/api/chat/files/download?token=" + daemon_->token().value() + "&uri=" + form(uri);
  }

  HttpServer upstream_;
  Seen seen_;
};

TEST_F(DISABLED_InNamespace, TheBodyStreamsThroughWithItsType) {
  serve();
  // A proxy in the environment is never used.
  hm_test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  hm_test::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  const std::string first(100'000, 'a');
  const std::string second = "and the rest";
  upstream_.handle("/logs/today.log", [&](const HttpServer::Request&, HttpServer::Connection& c) {
    c.send(head("text/x-log; charset=utf-8", first.size() + second.size()) + first);
    // The second piece goes out only once the client has the first.
    if (hm_test::eventually([&] { return seen_.go_on.load(); })) c.send(second);
  });
  StreamedDownload stream(ServiceTest::port_, download_target(upstream_.url("/logs/today.log?day=1")));
  ASSERT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.header("content-type"), "text/x-log; charset=utf-8");
  EXPECT_EQ(stream.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(stream.header("content-disposition"), "attachment; filename=\"today.log\"; filename*=UTF-8''today.log");
  EXPECT_EQ(stream.read_until(first.size()), first);
  seen_.go_on = true;
  EXPECT_EQ(stream.read_until(second.size()), second);
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(upstream_.requests(), std::vector<std::string>{"/logs/today.log?day=1"});

  // The media type asked for wins; without one, an upstream type that could
  // not be a header value gives way to the name's.
  upstream_.handle("/odd", [](const HttpServer::Request&, HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/\xc3\xa9\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  EXPECT_EQ(download("uri=" + form(upstream_.url("/odd")) + "&name=x.json").header("content-type"), "application/json");
  EXPECT_EQ(download("uri=" + form(upstream_.url("/odd")) + "&mime_type=image/png").header("content-type"),
            "image/png");
}

TEST_F(DISABLED_InNamespace, RedirectsAndFailuresAreNotPassedOn) {
  serve();
  upstream_.serve("/target", "the target");
  upstream_.handle("/moved", [&](const HttpServer::Request&, HttpServer::Connection& c) {
    c.send("HTTP/1.1 302 Found\r\nLocation: " + upstream_.url("/target") + "\r\nContent-Length: 0\r\n\r\n");
  });
  const HttpReply moved = download("uri=" + form(upstream_.url("/moved")));
  EXPECT_EQ(moved.status, 502);
  EXPECT_EQ(moved.body, "upstream returned 302 Found");
  EXPECT_EQ(upstream_.hits("/target"), 0);
  const HttpReply missing = download("uri=" + form(upstream_.url("/nothing")));
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, "upstream returned 404 Not Found");
  // Nothing listens on port 9 of the public address.
  const HttpReply refused = download("uri=" + form(std::string("http://") + kPublicAddress + ":9/x"));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body.rfind("upstream request failed: ", 0), 0u) << refused.body;
}

TEST_F(DISABLED_InNamespace, ABodyThatStallsEndsEarly) {
  // The service's handler with a short read limit in place of 30 s.
  server::StartOptions options;
  options.handlers.emplace("GET /hm/api/chat/files/download", download_handler(RemoteLimits{10s, 300ms}));
  serve(std::move(options));
  upstream_.handle("/slow", [&](const HttpServer::Request&, HttpServer::Connection& c) {
    c.send(head("text/plain", 100) + "0123456789");
    seen_.closed = c.wait_for_close(20s);
  });
  StreamedDownload stream(ServiceTest::port_, download_target(upstream_.url("/slow")));
  ASSERT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.read_until(10), "0123456789");
  // The connection ends without the end of the chunked body.
  EXPECT_THROW(stream.next(), boost::system::system_error);
  EXPECT_TRUE(hm_test::eventually([&] { return seen_.closed.load(); }));
}

TEST_F(DISABLED_InNamespace, AClientLeavingClosesTheUpstreamAtOnce) {
  serve();
  std::atomic<bool> sent{false};
  upstream_.handle("/endless", [&](const HttpServer::Request&, HttpServer::Connection& c) {
    c.send(head("application/octet-stream", 1'000'000) + "0123456789");
    sent = true;
    seen_.closed = c.wait_for_close(20s);
  });
  StreamedDownload stream(ServiceTest::port_, download_target(upstream_.url("/endless")));
  ASSERT_EQ(stream.read_until(10), "0123456789");
  const auto left = std::chrono::steady_clock::now();
  stream.close();
  // Without the watch on the client the upstream would wait for the 30 s
  // read limit.
  ASSERT_TRUE(hm_test::eventually([&] { return seen_.closed.load(); }));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
  std::cout << "upstream closed " << took.count() << " ms after the client left\n";
  EXPECT_LT(took, 15s);
}

TEST_F(DISABLED_InNamespace, NamesAreResolvedAndEveryAddressChecked) {
  serve();
  upstream_.serve("/x", "by name");
  const std::string port = std::to_string(upstream_.port());
  const HttpReply named = download("uri=" + form("http://Public.Test:" + port + "/x"));
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.body, "by name");
  // One refused address refuses the host, whatever the others.
  const HttpReply mixed = download("uri=" + form("http://mixed.test:" + port + "/x"));
  EXPECT_EQ(mixed.status, 403);
  EXPECT_EQ(mixed.body, "remote file host resolves to a local or private address");
  EXPECT_EQ(upstream_.hits("/x"), 1);
}

// A real TLS peer: Python's HTTP server behind its ssl module, with a
// certificate of its own for the public address.
constexpr const char* kTlsServer = R"(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"over tls"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer((sys.argv[1], 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

TEST_F(DISABLED_InNamespace, HttpsIsVerifiedAgainstTheTrustedCertificates) {
  const auto python = hm_test::find_on_path("python3");
  const auto openssl = hm_test::find_on_path("openssl");
  if (!python || !openssl) GTEST_SKIP() << "needs python3 and openssl";
  const auto cert = home() / "cert.pem";
  const auto key = home() / "key.pem";
  const auto made = hm_test::run(
      {openssl->string(), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "1", "-subj", std::string("/CN=") + kPublicAddress, "-addext",
       std::string("subjectAltName=IP:") + kPublicAddress, "-keyout", key.string(), "-out", cert.string()});
  ASSERT_EQ(made.exit_code, 0);
  int out = -1;
  const pid_t tls =
      hm_test::spawn({python->string(), "-c", kTlsServer, kPublicAddress, cert.string(), key.string()}, &out);
  struct Reap {
    pid_t pid;
    int fd;
    ~Reap() {
      ::kill(pid, SIGKILL);
      hm_test::end_signal(pid);
      ::close(fd);
    }
  } reap{tls, out};
  std::string port;
  ASSERT_TRUE(hm_test::read_line(out, port, 20'000));
  serve();
  const std::string uri = std::string("https://") + kPublicAddress + ":" + port + "/a/report.txt";
  const HttpReply untrusted = download("uri=" + form(uri));
  EXPECT_EQ(untrusted.status, 502);
  EXPECT_EQ(untrusted.body.rfind("upstream request failed: ", 0), 0u) << untrusted.body;
  // OpenSSL's default trust store follows SSL_CERT_FILE.
  hm_test::ScopedEnv trust("SSL_CERT_FILE", cert.c_str());
  const HttpReply trusted = download("uri=" + form(uri));
  EXPECT_EQ(trusted.status, 200) << trusted.body;
  EXPECT_EQ(trusted.body, "over tls");
  EXPECT_EQ(trusted.header("content-disposition"), "attachment; filename=\"report.txt\"; filename*=UTF-8''report.txt");
}

}  // namespace
}  // namespace server::uploads
