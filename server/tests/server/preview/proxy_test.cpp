// The development-server proxy against a real Node.js development server of
// the tests' own (dev_server/server.mjs, with `ws` from tests/peers), which
// records what reaches it.

#include "common/previews.hpp"
#include "server/preview/server_proxy.hpp"
#include "server/preview/toolbar.hpp"
#include "server/preview/upstream.hpp"
#include "server/web_server/app_state.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/wait.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

namespace server::preview {
namespace {

using common::Json;
using hm_test::Headers;
using hm_test::HttpClient;
using hm_test::HttpReply;

const std::pair<std::string, std::string> kForwarded{"X-Forwarded-For", "203.0.113.7"};

// The header lines a request reached the development server with, names in
// lower case.
std::vector<std::pair<std::string, std::string>> lines_of(const Json& raw) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::string name = raw[i].get<std::string>();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lines.emplace_back(name, raw[i + 1].get<std::string>());
  }
  return lines;
}
std::vector<std::string> values_of(const Json& raw, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : lines_of(raw))
    if (n == name) values.push_back(v);
  return values;
}

// A server of a test's own, ended with it.
class ServerChild {
 public:
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;
  ~ServerChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      hm_test::wait_exit(pid_);
    }
    if (out_ >= 0) ::close(out_);
  }
  std::uint16_t port() const { return port_; }

 protected:
  ServerChild() = default;
  // The port is read from the first line of the server's output.
  template <class PortOf>
  void start(const std::vector<std::string>& argv, PortOf port_of) {
    pid_ = hm_test::spawn(argv, &out_);
    std::string line;
    if (hm_test::read_line(out_, line, 30000)) port_ = port_of(line);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

class DevServer : public ServerChild {
 public:
  DevServer() {
    const auto node = hm_test::find_on_path("node");
    if (!node) return;
    start({node->string(), hm_test::source_path("server/tests/server/preview/dev_server/server.mjs").string(),
           hm_test::source_path("tests/peers").string()},
          [](const std::string& line) { return static_cast<std::uint16_t>(std::stoi(line)); });
  }
  Json seen() const {
    HttpClient client(port());
    return Json::parse(client.request("GET", "/__seen").body);
  }
  Json last_request() const { return seen()["requests"].back(); }
};

// Python's development server, which answers a POST it has no handler for
// with 501 and closes the connection, the rest of the body unread.
class PythonServer : public ServerChild {
 public:
  PythonServer() {
    const auto python = hm_test::find_on_path("python3");
    if (!python) return;
    start({python->string(), "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"},
          [](const std::string& line) -> std::uint16_t {
            static const std::regex serving("port ([0-9]+)");
            std::smatch match;
            if (!std::regex_search(line, match, serving)) return 0;
            return static_cast<std::uint16_t>(std::stoi(match[1].str()));
          });
  }
};

class PreviewProxy : public hm_test::ServiceTest {
 protected:
  void SetUp() override {
    if (!hm_test::find_on_path("node")) GTEST_SKIP() << "node is not installed";
    dev_.emplace();
    ASSERT_NE(dev_->port(), 0) << "the development server did not start";
    start();
    token_ = daemon_->token().value();
    preview_ = common::previews::ensure_server(dev_->port(), home(), "dev");
    // The owner's content route, from afar, hands out the cookie.
    HttpClient client(port_);
    const HttpReply content =
        client.request("GET", "/hm/preview/u/" + preview_.slug + "/content", {kForwarded, {"Cookie", owner()}});
    EXPECT_EQ(content.status, 302);
    EXPECT_EQ(content.header("location"), "/");
    std::smatch match;
    const std::string set = content.header("set-cookie").value_or("");
    static const std::regex form("hm_preview_server=([^;]+); Path=/; Secure; HttpOnly; SameSite=Lax");
    ASSERT_TRUE(std::regex_match(set, match, form)) << set;
    server_cookie_ = "hm_preview_server=" + match[1].str();
  }
  void TearDown() override { common::previews::cleanup_registered_previews(); }

  std::string owner() const { return "hm_owner=" + token_; }
  // The cookie that the owner's content route hands out for a preview.
  std::string server_cookie_of(const common::previews::Ensured& preview) {
    HttpClient client(port_);
    const HttpReply content =
        client.request("GET", "/hm/preview/u/" + preview.slug + "/content", {kForwarded, {"Cookie", owner()}});
    const std::string set = content.header("set-cookie").value_or("");
    return set.substr(0, set.find(';'));
  }
  std::string share_cookie() const {
    auto granted = common::previews::verify_share_code(preview_.share.share_id, preview_.share.share_code);
    EXPECT_TRUE(std::holds_alternative<common::previews::types::ShareAccess>(granted));
    return "hm_preview_server=share:" + preview_.share.share_id + ":" +
           std::get<common::previews::types::ShareAccess>(granted).grant;
  }
  HttpReply send(std::string_view method, const std::string& target, Headers headers, std::string_view body = {}) {
    HttpClient client(port_);
    return client.request(method, target, headers, body);
  }
  // The client's JSON line. A client still running after `limit` is ended
  // and fails the case with how far the development server had got: a
  // stream that stops shows where, well inside the case's own limit.
  Json run_node(const std::string& script, std::vector<std::string> args,
                std::chrono::seconds limit = std::chrono::seconds(150)) {
    std::vector<std::string> argv = {hm_test::find_on_path("node")->string(),
                                     hm_test::source_path("server/tests/server/preview/dev_server/" + script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int out = -1;
    const pid_t pid = hm_test::spawn(argv, &out);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{out, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char piece[4096];
      const ssize_t n = ::read(out, piece, sizeof piece);
      if (n <= 0) {
        ended = true;
        break;
      }
      text.append(piece, static_cast<std::size_t>(n));
    }
    ::close(out);
    if (!ended) {
      ::kill(pid, SIGKILL);
      hm_test::wait_exit(pid);
      ADD_FAILURE() << script << " " << args.front() << " still ran after " << limit.count()
                    << " s; the development server had seen " << dev_->seen()["progress"].dump();
      return Json::object();
    }
    hm_test::wait_exit(pid);
    const auto line = text.substr(0, text.find('\n'));
    return Json::parse(line.empty() ? "{}" : line);
  }

  std::optional<DevServer> dev_;
  std::string token_;
  common::previews::Ensured preview_;
  std::string server_cookie_;
};

TEST_F(PreviewProxy, OwnersReachTheServerAsTheyAskedWithoutTheSystemsCredentials) {
  const std::string target = "/app/page?x=1&next=%2Fa&x=2";
  const HttpReply reply = send("GET", target,
                               {kForwarded,
                                {"Cookie", "a=1; " + owner() + "; " + server_cookie_ + "; b=2"},
                                {"Authorization", "Bearer " + token_},
                                {"Accept", "text/html"},
                                {"Accept", "application/json"},
                                {"X-Custom", "kept"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "page " + target);
  EXPECT_EQ(reply.all("cache-control"), std::vector<std::string>{"no-store"});
  // The development server's own cookie passes; one posing as the system's does not.
  EXPECT_EQ(reply.all("set-cookie"), std::vector<std::string>{"app=1; Path=/"});
  EXPECT_EQ(reply.header("content-security-policy"), "default-src 'self'");
  EXPECT_EQ(reply.header("x-dev"), "yes");

  const Json seen = dev_->last_request();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["url"], target);
  EXPECT_EQ(values_of(seen["headers"], "cookie"), std::vector<std::string>{"a=1; b=2"});
  EXPECT_TRUE(values_of(seen["headers"], "authorization").empty());
  EXPECT_EQ(values_of(seen["headers"], "accept"), (std::vector<std::string>{"text/html", "application/json"}));
  EXPECT_EQ(values_of(seen["headers"], "x-custom"), std::vector<std::string>{"kept"});
  EXPECT_EQ(values_of(seen["headers"], "host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(dev_->port())});
  // What the browser's side sent arrives unchanged, and the proxy adds no
  // forwarding header of its own.
  EXPECT_EQ(values_of(seen["headers"], "x-forwarded-for"), std::vector<std::string>{"203.0.113.7"});
  for (const auto* added : {"forwarded", "via", "x-forwarded-host", "x-forwarded-proto"})
    EXPECT_TRUE(values_of(seen["headers"], added).empty()) << added;

  // Another bearer is the page's own; only the system's cookies leave the Cookie.
  send("GET", "/", {{"Cookie", owner() + "; " + server_cookie_}, {"Authorization", "Bearer someone-else"}});
  const Json other = dev_->last_request();
  EXPECT_EQ(values_of(other["headers"], "authorization"), std::vector<std::string>{"Bearer someone-else"});
  EXPECT_TRUE(values_of(other["headers"], "cookie").empty());

  // Any method, its body, and a redirect that reaches the browser as one.
  const HttpReply put = send("PROPFIND", "/dav", {{"Cookie", server_cookie_}, {"Content-Type", "text/xml"}}, "<x/>");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(dev_->last_request()["method"], "PROPFIND");
  const HttpReply moved =
      send("GET", "/redirect?to=http%3A%2F%2Flocalhost%3A" + std::to_string(dev_->port()) + "%2Flogin",
           {{"Cookie", server_cookie_}});
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "http://localhost:" + std::to_string(dev_->port()) + "/login");
  EXPECT_EQ(moved.header("cache-control"), "no-store");
}

TEST_F(PreviewProxy, TheRoutingDecisionComesBeforeTheServer) {
  const Headers cookie{{"Cookie", server_cookie_}};
  EXPECT_EQ(send("GET", "/hm", cookie).header("location"), "/hm/");
  EXPECT_EQ(send("GET", "/hm", cookie).status, 307);
  EXPECT_EQ(send("GET", "/hmx", cookie).body, "page /hmx");

  Headers worker = cookie;
  worker.emplace_back("Sec-Fetch-Dest", "serviceworker");
  const HttpReply refused = send("GET", "/sw.js", worker);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(send("GET", "/sw.js", {{"Cookie", server_cookie_}, {"Sec-Fetch-Dest", "Serviceworker"}}).status, 200);

  const HttpReply stranger = send("GET", "/", {});
  EXPECT_EQ(stranger.status, 307);
  EXPECT_EQ(stranger.header("location"), "/hm/");

  // A cookie signed with the token of an earlier run.
  const std::string stale =
      preview_.slug + "." +
      common::crypto::hex_encode(server_proxy::routing_signature(preview_.slug, std::string(64, 'e')));
  const HttpReply old = send("GET", "/", {{"Cookie", "hm_preview_server=" + stale}});
  EXPECT_EQ(old.status, 302);
  EXPECT_EQ(old.header("location"), "/hm/");
  EXPECT_EQ(old.header("set-cookie"), "hm_preview_server=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax");
  EXPECT_EQ(old.header("cache-control"), "no-store");

  // Paths under "/hm/" never reach the proxy through the router; the
  // proxy itself sends them home all the same.
  http::Request under;
  under.path = "/hm/x";
  under.attach(std::make_shared<const web_server::ServerProxyState>(web_server::ServerProxyState{}));
  under.attach(
      std::make_shared<const upstream::ProxyClient>(upstream::ProxyClient{std::make_shared<const upstream::Pool>()}));
  const auto answered = run(server_proxy::server_proxy_fallback(under));
  ASSERT_TRUE(std::holds_alternative<http::Response>(answered));
  EXPECT_EQ(std::get<http::Response>(answered).result_int(), 307);

  // Nothing listening on the preview's port.
  const std::uint16_t gone_port = hm_test::free_port();
  const auto gone = common::previews::ensure_server(gone_port, home(), "gone");
  HttpClient client(port_);
  const HttpReply content =
      client.request("GET", "/hm/preview/u/" + gone.slug + "/content", {kForwarded, {"Cookie", owner()}});
  const std::string set = content.header("set-cookie").value_or("");
  const HttpReply failed = send("GET", "/", {{"Cookie", set.substr(0, set.find(';'))}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body.rfind("Server Preview upstream 127.0.0.1:" + std::to_string(gone_port) + " error: ", 0), 0u)
      << failed.body;
  EXPECT_GT(failed.body.size(), std::string("Server Preview upstream 127.0.0.1: error: ").size() + 5);
  EXPECT_EQ(failed.header("cache-control"), "no-store");
}

TEST_F(PreviewProxy, ShareHoldersOnlyReadWithTheAllowedHeaders) {
  const std::string cookie = share_cookie();
  const HttpReply post = send("POST", "/form", {kForwarded, {"Cookie", cookie}}, "a=1");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "Hollowmere shared Server Preview only supports GET and HEAD requests.");
  EXPECT_EQ(post.header("cache-control"), "no-store");
  const HttpReply upgrade =
      send("GET", "/ws", {kForwarded, {"Cookie", cookie}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  EXPECT_EQ(upgrade.status, 501);
  EXPECT_EQ(upgrade.body, "");

  const HttpReply page = send("GET", "/page?q=1",
                              {kForwarded,
                               {"Cookie", cookie + "; a=1"},
                               {"Accept", "text/html"},
                               {"Accept", "application/json"},
                               {"Authorization", "Bearer x"},
                               {"Origin", "https://elsewhere.example"},
                               {"If-None-Match", "\"v0\""},
                               {"User-Agent", "browser/1"}});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "page /page?q=1");
  std::vector<std::string> names;
  for (const auto& [name, value] : page.headers)
    if (name != "date" && name != "connection" && !name.starts_with("access-control-")) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "content-length", "etag", "cache-control"}));
  EXPECT_EQ(page.header("cache-control"), "no-store");

  const auto lines = lines_of(dev_->last_request()["headers"]);
  EXPECT_EQ(lines,
            (std::vector<std::pair<std::string, std::string>>{{"accept", "text/html"},
                                                              {"if-none-match", "\"v0\""},
                                                              {"user-agent", "browser/1"},
                                                              {"host", "127.0.0.1:" + std::to_string(dev_->port())}}));

  const std::string port = std::to_string(dev_->port());
  struct Case {
    std::string location;
    std::string want;
  } cases[] = {
      {"http://LOCALHOST:" + port + "/login?next=%2Fa#top", "/login?next=%2Fa#top"},
      {"http://127.0.0.1:" + port + "/", "/"},
      {"http://localhost:1/login", "http://localhost:1/login"},
      {"/login", "/login"},
  };
  for (const auto& c : cases) {
    const HttpReply moved = send("GET", "/redirect?to=" + toolbar::url_encode_query(c.location), {{"Cookie", cookie}});
    EXPECT_EQ(moved.status, 302) << c.location;
    EXPECT_EQ(moved.header("location"), c.want) << c.location;
    EXPECT_TRUE(moved.all("set-cookie").empty());
  }
}

// 200 MB each way, in tests of their own: under the sanitizers each takes
// a good part of a case's time limit.
constexpr std::size_t kStreamedBytes = 200u * 1024 * 1024;

TEST_F(PreviewProxy, AnUploadStreamsByteForByte) {
  const std::string port = std::to_string(port_);
  constexpr std::size_t kBytes = kStreamedBytes;
  const Json up = run_node("http_client.mjs", {"upload", port, server_cookie_, std::to_string(kBytes)});
  ASSERT_EQ(up.value("status", 0), 200) << up.dump();
  const Json answer = Json::parse(up["answer"].get<std::string>());
  EXPECT_EQ(answer["bytes"], kBytes);
  EXPECT_EQ(answer["sha256"], up["sha256"]);
  // The browser's chunks went on as chunks.
  EXPECT_EQ(values_of(dev_->last_request()["headers"], "transfer-encoding"), std::vector<std::string>{"chunked"});
}

// A server may answer an upload before its end. An answer of 300 or more
// refuses the rest, and reaches the browser while the body is still coming:
// the proxy used to write on to a server that read no more, holding the
// browser as long as the server kept the connection, or to answer 502 once
// the server had closed it. A server that answers 2xx as it reads is sent
// the whole body.
TEST_F(PreviewProxy, AnAnswerBeforeTheUploadsEndRefusesTheRestOnlyWhenItSaysSo) {
  PythonServer python;
  ASSERT_NE(python.port(), 0) << "python3 -m http.server did not start";
  const std::string python_cookie = server_cookie_of(common::previews::ensure_server(python.port(), home(), "py"));
  constexpr std::size_t kBytes = 64u * 1024 * 1024;
  struct Case {
    std::string server;
    std::string cookie;
    std::string path;
    int status;
    std::string answer;
    bool whole;  // the whole body sent before the answer came
  } cases[] = {
      {"one that keeps the connection", server_cookie_, "/refuse", 413, "too large", false},
      {"one that closes it", python_cookie, "/", 501, "Unsupported method ('POST')", false},
      {"one that answers 200 as it reads", server_cookie_, "/taking", 200, "taking " + std::to_string(kBytes), true},
  };
  for (const auto& c : cases) {
    const Json early =
        run_node("http_client.mjs", {"early", std::to_string(port_), c.cookie, std::to_string(kBytes), c.path},
                 std::chrono::seconds(120));
    EXPECT_EQ(early.value("status", 0), c.status) << c.server << ": " << early.dump();
    EXPECT_NE(early.value("answer", "").find(c.answer), std::string::npos) << c.server << ": " << early.dump();
    EXPECT_EQ(early.value("sent", std::size_t{0}) == kBytes, c.whole) << c.server << ": " << early.dump();
  }
}

TEST_F(PreviewProxy, ADownloadStreamsByteForByteSizedOrChunked) {
  const std::string port = std::to_string(port_);
  constexpr std::size_t kBytes = kStreamedBytes;
  const Json down = run_node("http_client.mjs", {"download", port, server_cookie_, std::to_string(kBytes)});
  for (const auto* form : {"sized", "chunked"}) {
    ASSERT_TRUE(down.contains(form)) << down.dump();
    EXPECT_EQ(down[form]["status"], 200) << form;
    EXPECT_EQ(down[form]["bytes"], kBytes) << form;
    EXPECT_EQ(down[form]["sha256"], down["sha256"]) << form;
  }
  EXPECT_EQ(down["sized"]["length"], std::to_string(kBytes));
}

// A body of known length that the server cuts short reaches the browser as
// far as it came, under the head as sent, and then the connection closes:
// a small one, read whole before its answer, as a large one passed on as it
// comes.
TEST_F(PreviewProxy, ABodyCutShortGoesOutAsFarAsItCameThenTheConnectionCloses) {
  struct Case {
    std::size_t bytes;
    std::size_t sends;
  };
  for (const Case c : {Case{1000, 300}, Case{3u * 1024 * 1024, 1024 * 1024 + 7}}) {
    HttpClient client(port_);
    client.send(fmt::format("GET /cut?bytes={}&sends={} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\n\r\n", c.bytes,
                            c.sends, server_cookie_));
    const std::string got = client.read_until_closed(std::chrono::seconds(5));
    EXPECT_TRUE(client.closed_by_peer(std::chrono::milliseconds(0))) << c.bytes;
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.bytes;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, end);
    EXPECT_NE(got.substr(0, end).find(fmt::format("content-length: {}", c.bytes)), std::string::npos)
        << got.substr(0, end);
    EXPECT_EQ(got.size() - end - 4, c.sends) << c.bytes;
  }
}

// Small answers are read into blocks kept from the answers before them:
// each, larger or smaller than the last, is its own bytes and no more, and
// one cut short after them carries nothing of theirs.
TEST_F(PreviewProxy, SmallAnswersInTurnCarryOnlyTheirOwnBytes) {
  const auto expected = [](std::size_t bytes) {
    std::string body(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) body[i] = static_cast<char>(((i % 65536) * 31 + 7) & 0xff);
    return body;
  };
  {
    HttpClient client(port_);
    for (const std::size_t bytes : {65536u, 1000u, 65535u, 1u, 40000u, 65536u}) {
      const HttpReply reply =
          client.request("GET", "/download?sized=1&bytes=" + std::to_string(bytes), {{"Cookie", server_cookie_}});
      EXPECT_EQ(reply.status, 200) << bytes;
      EXPECT_EQ(reply.body.size(), bytes);
      EXPECT_TRUE(reply.body == expected(bytes)) << bytes;
    }
  }
  HttpClient client(port_);
  client.send(
      fmt::format("GET /cut?bytes=60000&sends=300 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\n\r\n", server_cookie_));
  const std::string got = client.read_until_closed(std::chrono::seconds(5));
  const auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string body = got.substr(end + 4);
  EXPECT_EQ(body.size(), 300u);
  EXPECT_TRUE(body == std::string(body.size(), 'c'));
}

TEST_F(PreviewProxy, EventsPassAtOnceAndABrowserThatLeavesOrStallsHoldsTheServer) {
  const std::string port = std::to_string(port_);

  // An event is passed on as it is written, the answer still open.
  const Json sse = run_node("http_client.mjs", {"sse", port, server_cookie_});
  EXPECT_EQ(sse.value("status", 0), 200) << sse.dump();
  EXPECT_EQ(sse.value("type", ""), "text/event-stream");
  EXPECT_LT(sse.value("late_ms", 100000), 100) << "loaded machine? " << sse.dump();
  // So are the later bytes of a large body under its length, which move
  // inside the kernel.
  const Json trickle = run_node("http_client.mjs", {"trickle", port, server_cookie_});
  EXPECT_EQ(trickle.value("status", 0), 200) << trickle.dump();
  EXPECT_LT(trickle.value("late_ms", 100000), 100) << "loaded machine? " << trickle.dump();

  // A browser that leaves while the server has not answered yet, and one
  // that stops reading a body the server writes as fast as it can, in chunks
  // or under a length: the server waits for the slow one and sees both go.
  const auto closed = [&](std::string_view kind) -> std::optional<Json> {
    const Json seen = dev_->seen();
    for (const auto& event : seen["events"])
      if (event["kind"] == kind) return event;
    return std::nullopt;
  };
  const Json leave = run_node("http_client.mjs", {"leave", port, server_cookie_});
  ASSERT_TRUE(hm_test::eventually([&] { return closed("hang-closed").has_value(); }));
  EXPECT_LT((*closed("hang-closed"))["at"].get<std::int64_t>() - leave["left_at"].get<std::int64_t>(), 1000);

  for (const auto& [form, kind] :
       {std::pair{"chunked", "firehose-closed"}, std::pair{"sized", "sized-firehose-closed"}}) {
    const Json stall = run_node("http_client.mjs", {"stall", port, server_cookie_, form});
    EXPECT_EQ(stall.value("status", 0), 200) << form;
    ASSERT_TRUE(hm_test::eventually([&] { return closed(kind).has_value(); })) << form;
    const Json event = *closed(kind);
    EXPECT_LT(event["at"].get<std::int64_t>() - stall["left_at"].get<std::int64_t>(), 1000) << form;
    // Two seconds unread: what the server wrote is what the sockets and the
    // relay's two pieces hold, not what it could write in that time.
    EXPECT_LT(event["written"].get<std::int64_t>(), 64ll * 1024 * 1024) << form;
  }
}

TEST_F(PreviewProxy, AnAnswerReadToItsEndLeavesTheServersConnectionForTheNext) {
  // One browser connection: each answer has been relayed whole before the
  // next request is read, so the next finds the server's connection kept.
  constexpr std::size_t kBytes = 3u * 1024 * 1024 + 5;
  std::string expected(kBytes, '\0');
  for (std::size_t i = 0; i < kBytes; ++i) expected[i] = static_cast<char>(((i % 65536) * 31 + 7) & 0xff);
  HttpClient client(port_);
  for (const auto* sized : {"1", "0", "1"}) {
    const HttpReply reply = client.request("GET", "/download?bytes=" + std::to_string(kBytes) + "&sized=" + sized,
                                           {{"Cookie", server_cookie_}});
    EXPECT_EQ(reply.status, 200) << sized;
    EXPECT_EQ(reply.body.size(), kBytes) << sized;
    EXPECT_TRUE(reply.body == expected) << sized;
  }
  const Json requests = dev_->seen()["requests"];
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_EQ(request["peer"], requests[0]["peer"]) << requests.dump();
}

// An answer to HEAD states a length with nothing behind it, a small one as
// a large one: it goes out so, neither side waits for a body, and the
// server's connection is kept for the next request.
TEST_F(PreviewProxy, AnAnswerToHeadStatesItsLengthAndLeavesTheServersConnectionForTheNext) {
  HttpClient client(port_);
  for (const std::size_t bytes : {40000u, 3u * 1024 * 1024}) {
    const HttpReply head =
        client.request("HEAD", "/download?sized=1&bytes=" + std::to_string(bytes), {{"Cookie", server_cookie_}});
    EXPECT_EQ(head.status, 200) << bytes;
    EXPECT_EQ(head.header("content-length"), std::to_string(bytes)) << bytes;
    EXPECT_TRUE(head.body.empty()) << bytes;
    const HttpReply next = client.request("GET", "/download?sized=1&bytes=1000", {{"Cookie", server_cookie_}});
    EXPECT_EQ(next.status, 200) << bytes;
    EXPECT_EQ(next.body.size(), 1000u) << bytes;
  }
  const Json requests = dev_->seen()["requests"];
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["method"], "HEAD") << requests.dump();
  for (const auto& request : requests) EXPECT_EQ(request["peer"], requests[0]["peer"]) << requests.dump();
}

TEST_F(PreviewProxy, RequestsInFlightTogetherKeepTheServersConnectionsForTheNext) {
  // A page's parallel requests: each takes a kept connection or opens one,
  // and gives it back before its answer goes out, so no more connections
  // reach the server than requests were ever in flight at once.
  constexpr int kBrowsers = 16;
  constexpr int kRounds = 30;
  std::vector<std::thread> browsers;
  std::atomic<int> answered{0};
  for (int b = 0; b < kBrowsers; ++b)
    browsers.emplace_back([&, b] {
      HttpClient client(port_);
      for (int round = 0; round < kRounds; ++round)
        if (client.request("GET", fmt::format("/page-{}-{}", b, round), {{"Cookie", server_cookie_}}).status == 200)
          ++answered;
    });
  for (auto& browser : browsers) browser.join();
  EXPECT_EQ(answered, kBrowsers * kRounds);
  const Json requests = dev_->seen()["requests"];
  std::set<int> peers;
  for (const auto& request : requests) peers.insert(request["peer"].get<int>());
  EXPECT_LE(peers.size(), static_cast<std::size_t>(kBrowsers));
}

TEST_F(PreviewProxy, OwnerSocketsPassEveryKindOfMessageWithoutTheSystemsCredentials) {
  const std::string address = "ws://127.0.0.1:" + std::to_string(port_) + "/ws?room=main";
  const Json headers = {{"cookie", "page=1; " + owner() + "; " + server_cookie_},
                        {"authorization", "Bearer " + token_},
                        {"x-forwarded-for", "203.0.113.7"}};
  const Json seen =
      run_node("socket_client.mjs", {hm_test::source_path("tests/peers").string(), address, headers.dump()});
  ASSERT_TRUE(seen["error"].is_null()) << seen.dump() << dev_->seen()["sockets"].dump();
  EXPECT_EQ(seen["protocol"], "vite-hmr");
  ASSERT_EQ(seen["messages"].size(), 2u) << seen.dump();
  EXPECT_EQ(seen["messages"][0], (Json{{"binary", false}, {"text", "hello"}}));
  EXPECT_EQ(seen["messages"][1], (Json{{"binary", true}, {"text", "000102ff"}}));
  EXPECT_EQ(seen["burst"], 50);
  EXPECT_EQ(seen["pings"], Json::array({"from-server"}));
  // Each side answers a ping itself and passes on the other side's answer.
  EXPECT_FALSE(seen["pongs"].empty());
  for (const auto& pong : seen["pongs"]) EXPECT_EQ(pong, "from-client");

  const Json record = dev_->seen()["sockets"].back();
  EXPECT_EQ(record["url"], "/ws?room=main");
  EXPECT_EQ(record["protocol"], "vite-hmr");
  EXPECT_EQ(values_of(record["headers"], "sec-websocket-protocol"), std::vector<std::string>{"vite-hmr,other"});
  EXPECT_EQ(values_of(record["headers"], "cookie"), std::vector<std::string>{"page=1"});
  EXPECT_TRUE(values_of(record["headers"], "authorization").empty());
  EXPECT_TRUE(values_of(record["headers"], "sec-websocket-extensions").empty());
  EXPECT_EQ(record["pings"], Json::array({"from-client"}));
  EXPECT_FALSE(record["pongs"].empty());
  for (const auto& pong : record["pongs"]) EXPECT_EQ(pong, "from-server");
  ASSERT_TRUE(hm_test::eventually([&] { return dev_->seen()["sockets"].back().contains("closed"); }));
  // The browser's close with 4000 arrives without its code.
  EXPECT_EQ(dev_->seen()["sockets"].back()["closed"]["code"], 1005);

  // The server's close reaches the browser without its code too.
  const Json closed = run_node("socket_client.mjs", {hm_test::source_path("tests/peers").string(), address,
                                                     Json{{"cookie", server_cookie_}}.dump(), "server-closes"});
  EXPECT_EQ(closed["closed"]["code"], 1005) << closed.dump();

  // Nothing listening: the handshake is refused with the reason.
  const std::uint16_t gone_port = hm_test::free_port();
  const auto gone = common::previews::ensure_server(gone_port, home(), "gone");
  HttpClient client(port_);
  const std::string set =
      client.request("GET", "/hm/preview/u/" + gone.slug + "/content", {kForwarded, {"Cookie", owner()}})
          .header("set-cookie")
          .value_or("");
  const Json refused = run_node("socket_client.mjs", {hm_test::source_path("tests/peers").string(), address,
                                                      Json{{"cookie", set.substr(0, set.find(';'))}}.dump()});
  EXPECT_EQ(refused["status"], 502);
  EXPECT_EQ(refused.value("body", "")
                .rfind("Server Preview upstream 127.0.0.1:" + std::to_string(gone_port) + " WebSocket error: ", 0),
            0u)
      << refused.dump();
}

// The frames pass as they come: the proxy finds where each ends without
// reading the messages, so lengths of each form, messages across its reads
// and fragments with a control frame between must all arrive whole, and so
// must a frame that comes with the server's 101.
TEST_F(PreviewProxy, OwnerSocketsPassMessagesOfEverySizeWholeAndTheServersFirstWord) {
  const std::string address = "ws://127.0.0.1:" + std::to_string(port_) + "/ws?greet";
  const Json seen = run_node("socket_sizes.mjs", {hm_test::source_path("tests/peers").string(), address,
                                                  Json{{"cookie", server_cookie_}}.dump()});
  ASSERT_TRUE(seen["error"].is_null()) << seen.dump();
  EXPECT_EQ(seen["welcome"], "welcome");
  EXPECT_EQ(seen["results"].size(), 48u);
  for (const auto& result : seen["results"]) EXPECT_TRUE(result["ok"].get<bool>()) << result.dump();
  EXPECT_EQ(seen["pongs"], seen["pings_sent"]);
  EXPECT_EQ(seen["closed"]["code"], 1005);
}

// What no WebSocket client may send (here a frame without its mask) is not
// passed on: the proxy ends both connections.
TEST_F(PreviewProxy, AnOwnersSocketThatBreaksTheProtocolIsEnded) {
  const Json seen = run_node("socket_unmasked.mjs", {std::to_string(port_), "/ws", server_cookie_});
  EXPECT_EQ(seen["status"], 101) << seen.dump();
  EXPECT_EQ(seen["ended"], true) << seen.dump();
  ASSERT_TRUE(hm_test::eventually([&] { return dev_->seen()["sockets"].back().contains("closed"); }));
  // The connection ended under it (1006), rather than its own refusal of the frame (1002).
  EXPECT_EQ(dev_->seen()["sockets"].back()["closed"]["code"], 1006);
  EXPECT_TRUE(dev_->seen()["sockets"].back()["messages"].empty());
}

// A stop closes a proxied socket as it closes the service's own: "going
// away" to the browser, which the bridge now writes itself. (The stop ends
// the development server too.)
TEST_F(PreviewProxy, AStopClosesAnOwnersSocketGoingAway) {
  const std::string address = "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
  int out = -1;
  const pid_t client = hm_test::spawn(
      {hm_test::find_on_path("node")->string(),
       hm_test::source_path("server/tests/server/preview/dev_server/socket_client.mjs").string(),
       hm_test::source_path("tests/peers").string(), address, Json{{"cookie", server_cookie_}}.dump(), "waits"},
      &out);
  std::string line;
  ASSERT_TRUE(hm_test::read_line(out, line, 30000));
  EXPECT_EQ(line, R"({"open":true})");
  stop();
  ASSERT_TRUE(hm_test::read_line(out, line, 30000));
  EXPECT_EQ(Json::parse(line)["closed"]["code"], 1001) << line;
  EXPECT_EQ(hm_test::wait_exit(client), 0);
  ::close(out);
}

// A request body without end, as a browser's upload that the server stops
// taking.
class EndlessBody final : public http::BodyReader {
 public:
  bool has_body() const override { return true; }
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  boost::asio::awaitable<std::string> read() override { co_return std::string(upstream::kPieceBytes, 'x'); }
};

// What an upload to `target` ended with: the answer's status, or the failure.
boost::asio::awaitable<std::string> upload_to(std::shared_ptr<const upstream::Pool> pool, std::uint16_t port,
                                              std::string target) {
  upstream::Outgoing outgoing;
  outgoing.method = "POST";
  outgoing.target = std::move(target);
  outgoing.framing = upstream::Outgoing::Framing::chunked;
  auto exchange = co_await upstream::Exchange::start(pool, port, std::move(outgoing));
  EndlessBody body;
  try {
    const upstream::AnswerHead head = co_await upstream::send_body_reading_head(body, *exchange);
    co_return std::to_string(head.status);
  } catch (const boost::system::system_error& e) {
    co_return e.code().message();
  }
}

// A server that takes none of the body and never answers ends the exchange
// once a write has waited the pool's write time; one that refuses it with
// its answer ends the sending.
TEST(PreviewUpstream, TheBodyGoesOutUntilTheServerAnswersOrTakesNoneOfItForTheWriteTime) {
  if (!hm_test::find_on_path("node")) GTEST_SKIP() << "node is not installed";
  DevServer dev;
  ASSERT_NE(dev.port(), 0) << "the development server did not start";
  constexpr auto kWriteTime = std::chrono::milliseconds(500);
  const auto pool = std::make_shared<const upstream::Pool>(64, std::chrono::seconds(30), kWriteTime);
  struct Case {
    std::string target;
    std::string ended;
  } cases[] = {
      {"/deaf", boost::beast::error_code(boost::beast::error::timeout).message()},
      {"/refuse", "413"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto ended = boost::asio::co_spawn(io, upload_to(pool, dev.port(), c.target), boost::asio::use_future);
    const auto began = std::chrono::steady_clock::now();
    io.run_for(std::chrono::seconds(60));
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.target;
    EXPECT_EQ(ended.get(), c.ended) << c.target;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << c.target;
  }
}

TEST(PreviewProxyHelpers, LocationsCookiesAndTheServiceBearer) {
  using server_proxy::rewrite_loopback_location;
  EXPECT_EQ(rewrite_loopback_location("https://localhost/x", 443), "/x");
  EXPECT_EQ(rewrite_loopback_location("http://[::1]:5173/a?b#c", 5173), "/a?b#c");
  EXPECT_EQ(rewrite_loopback_location("http://example.com:5173/a", 5173), "http://example.com:5173/a");
  EXPECT_EQ(rewrite_loopback_location("login", 5173), "login");
  EXPECT_EQ(rewrite_loopback_location("http://localhost:5173/\xc3\xa9", 5173), std::nullopt);

  using server_proxy::is_daemon_authorization;
  const std::string token(64, 'a');
  EXPECT_TRUE(is_daemon_authorization("Bearer " + token, token));
  EXPECT_TRUE(is_daemon_authorization("bearer   " + token + " ", token));
  EXPECT_FALSE(is_daemon_authorization("BEARER " + token, token));
  EXPECT_FALSE(is_daemon_authorization("Bearer " + token + "b", token));
  EXPECT_FALSE(is_daemon_authorization("Bearer", token));

  const auto cookie_of = [](std::vector<std::string> values) {
    http::Fields fields;
    for (const auto& v : values) fields.insert(http::Field::cookie, v);
    return server_proxy::application_cookie_header(fields);
  };
  EXPECT_EQ(cookie_of({"a=1; hm_owner=x", "hm_preview_server=y; b=2"}), "a=1; b=2");
  EXPECT_EQ(cookie_of({"hm_owner=x; hm_preview_server=y"}), std::nullopt);
  EXPECT_EQ(cookie_of({"flag; hm_owner =x;; c=3"}), "flag; ; c=3");
  EXPECT_EQ(cookie_of({"x=\xc3\xa9", "d=4"}), "d=4");
}

}  // namespace
}  // namespace server::preview
