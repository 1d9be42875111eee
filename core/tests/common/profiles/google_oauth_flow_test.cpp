// Google sign-in and token refresh against a loopback stand-in for Google's
// two endpoints (Google itself is not reachable from here) and a stub
// browser that follows the authorization URL to our callback listener.

#include "common/profiles/google_oauth.hpp"

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/record.hpp"
#include "support/accounts.hpp"
#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/mock_time.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
namespace g = common::profiles::google_oauth;
using tcp = asio::ip::tcp;

using Params = std::vector<std::pair<std::string, std::string>>;

// Decoded as a form, independently of the code under test.
Params form_params(std::string_view query) {
  urls::url u("http://x/");
  u.set_encoded_query(query);
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  Params out;
  for (auto p : u.params(opt)) out.emplace_back(p.key, p.value);
  return out;
}

std::string param(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::vector<std::string> names(const Params& params) {
  std::vector<std::string> out;
  for (const auto& p : params) out.push_back(p.first);
  return out;
}

std::string encoded(std::string_view text) { return urls::encode(text, urls::unreserved_chars); }

// Google's authorization and token endpoints as a consenting user meets
// them: the authorization endpoint sends the browser on to the redirect URI
// with a code; the token endpoint hands out tokens only for that code, the
// same redirect URI and the verifier of the challenge it was shown.
class FakeGoogle {
 public:
  struct Received {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  };
  struct Answer {
    unsigned status;
    std::string body;
  };

  static constexpr const char* kCode = "4/0AcodE";

  FakeGoogle() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGoogle() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  g::Endpoints endpoints() const {
    std::string base = "http://127.0.0.1:" + std::to_string(port_);
    return g::Endpoints{.authorization = base + "/o/oauth2/v2/auth", .token = base + "/token"};
  }

  // The query the browser is sent back with, from the authorization request's.
  void on_authorize(std::function<std::string(const Params&)> f) {
    std::lock_guard lock(mu_);
    callback_query_ = std::move(f);
  }
  void on_token(std::function<Answer(const Params&)> f) {
    std::lock_guard lock(mu_);
    token_answer_ = std::move(f);
  }
  std::vector<Received> received(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<Received> out;
    for (const auto& r : received_)
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }

 private:
  void serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      Received r{std::string(request.method_string()), std::string(request.target()),
                 std::string(request[http::field::content_type]), request.body()};
      http::response<http::string_body> response;
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
        respond(r, response);
      }
      response.set(http::field::connection, "close");
      response.prepare_payload();
      http::write(socket, response, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  void respond(const Received& r, http::response<http::string_body>& response) {
    std::string path = r.target.substr(0, r.target.find('?'));
    if (r.method == "GET" && path == "/o/oauth2/v2/auth") {
      Params query =
          form_params(r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1));
      challenge_ = param(query, "code_challenge");
      redirect_uri_ = param(query, "redirect_uri");
      std::string back = callback_query_ ? callback_query_(query)
                                         : "state=" + encoded(param(query, "state")) + "&code=" + encoded(kCode);
      response.result(http::status::found);
      response.set(http::field::location, redirect_uri_ + "?" + back);
      return;
    }
    if (r.method == "POST" && path == "/token") {
      Params form = form_params(r.body);
      Answer a = token_answer_ ? token_answer_(form) : default_token_answer(form);
      response.result(a.status);
      response.set(http::field::content_type, "application/json");
      response.body() = a.body;
      return;
    }
    response.result(http::status::not_found);
  }

  Answer default_token_answer(const Params& form) {
    bool pkce_holds =
        param(form, "code_verifier").size() >= 43 &&
        common::crypto::base64url_encode(common::crypto::sha256(param(form, "code_verifier"))) == challenge_;
    if (param(form, "grant_type") != "authorization_code" || param(form, "code") != kCode ||
        param(form, "redirect_uri") != redirect_uri_ || !pkce_holds)
      return {400, R"({"error":"invalid_grant"})"};
    return {200,
            R"({"access_token":"ya29.first","expires_in":3599,"refresh_token":"1//refresh",)"
            R"("scope":"https://www.googleapis.com/auth/cloud-platform","token_type":"Bearer","id_token":"x.y.z"})"};
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::function<std::string(const Params&)> callback_query_;
  std::function<Answer(const Params&)> token_answer_;
  std::string challenge_;
  std::string redirect_uri_;
};

struct Reply {
  unsigned status = 0;
  std::string reason;
  std::string body;
  std::string location;
};

Reply get(const std::string& url) {
  auto u = urls::parse_uri(url).value();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address(u.host()), static_cast<unsigned short>(u.port_number())));
  std::string target = u.encoded_target().empty() ? "/" : std::string(u.encoded_target());
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, u.encoded_host_and_port());
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::system::error_code ec;
  http::read(socket, buffer, response, ec);
  if (ec) return Reply{};  // closed without an answer
  return Reply{response.result_int(), std::string(response.reason()), response.body(),
               std::string(response[http::field::location])};
}

// A browser that opens the authorization URL and follows its redirect, on a
// thread of its own as a real browser would, after asking the callback port
// for `stray_paths` first (a favicon, say).
class StubBrowser {
 public:
  ~StubBrowser() { join(); }

  std::vector<std::string> stray_paths;
  // Run with the callback's port once Google has sent the browser back,
  // before the browser follows.
  std::function<void(unsigned short)> before_callback;

  g::Opener opener() {
    return [this](std::string url) -> asio::awaitable<void> {
      opened_.push_back(url);
      visits_.emplace_back([this, url] { visit(url); });
      co_return;
    };
  }
  void join() {
    for (auto& t : visits_)
      if (t.joinable()) t.join();
  }
  const std::vector<std::string>& opened() const { return opened_; }
  // The answers of the callback listener, in order.
  const std::vector<Reply>& callback_replies() const { return replies_; }

 private:
  void visit(const std::string& url) {
    Reply consent = get(url);
    if (consent.status != 302) return;
    auto back = urls::parse_uri(consent.location).value();
    std::string origin = "http://" + std::string(back.encoded_host_and_port());
    if (before_callback) before_callback(static_cast<unsigned short>(std::stoul(std::string(back.port()))));
    for (const auto& path : stray_paths) replies_.push_back(get(origin + path));
    replies_.push_back(get(consent.location));
  }

  std::vector<std::string> opened_;
  std::vector<std::thread> visits_;
  std::vector<Reply> replies_;
};

std::string page(std::string_view message) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Hollowmere</title></head><body><p>" +
         std::string(message) + "</p></body></html>";
}

bool port_accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

unsigned short redirect_port(const std::string& authorization_url) {
  auto u = urls::parse_uri(authorization_url).value();
  auto query = form_params(u.encoded_query());
  return static_cast<unsigned short>(urls::parse_uri(param(query, "redirect_uri")).value().port_number());
}

class GoogleSignIn : public hm_test::TempHomeTest {
 protected:
  fs::path own() const { return data() / "google-oauth" / "gemini.json"; }
  g::HttpClient client() const { return g::HttpClient(google.endpoints()); }
  g::LoginOptions options() { return g::LoginOptions{.opener = browser.opener()}; }

  hm_test::ScopedEnv id_{"HOLLOWMERE_GOOGLE_OAUTH_CLIENT_ID", "123-abc.apps.googleusercontent.com"};
  hm_test::ScopedEnv secret_{"HOLLOWMERE_GOOGLE_OAUTH_CLIENT_SECRET", "GOCSPX-secret"};
  FakeGoogle google;
  StubBrowser browser;
};

TEST_F(GoogleSignIn, FullSignInWritesTheOwnFileAndAnswersTheStatus) {
  std::uint64_t before = g::now_ms();
  g::GoogleOAuthStatus status = hm_test::run_async(g::login_with_browser(client(), options()));
  std::uint64_t after = g::now_ms();
  browser.join();

  // The file: owner-only in an owner-only folder, members in their order.
  ASSERT_TRUE(fs::exists(own()));
  EXPECT_EQ(hm_test::mode_of(own()), 0600u);
  EXPECT_EQ(hm_test::mode_of(own().parent_path()), 0700u);
  auto stored = g::read_credentials(own());
  ASSERT_TRUE(stored.expiry_date);
  EXPECT_GE(*stored.expiry_date, before + 3599000);
  EXPECT_LE(*stored.expiry_date, after + 3599000);
  EXPECT_EQ(hm_test::read_file(own()),
            "{\n  \"client_id\": \"123-abc.apps.googleusercontent.com\",\n  \"client_secret\": \"GOCSPX-secret\",\n"
            "  \"access_token\": \"ya29.first\",\n  \"refresh_token\": \"1//refresh\",\n"
            "  \"token_type\": \"Bearer\",\n  \"scope\": \"https://www.googleapis.com/auth/cloud-platform\",\n"
            "  \"expiry_date\": " +
                std::to_string(*stored.expiry_date) + "\n}");

  EXPECT_EQ(common::json::compact(g::to_json(status)), R"({"signedIn":true,"path":")" + own().string() +
                                                           R"(","expiresAt":)" + std::to_string(*stored.expiry_date) +
                                                           "}");
  EXPECT_EQ(g::status(), status);

  // The browser saw the success page; the port is closed again.
  ASSERT_EQ(browser.callback_replies().size(), 1u);
  EXPECT_EQ(browser.callback_replies()[0].status, 200u);
  EXPECT_EQ(browser.callback_replies()[0].body, page("Google sign-in complete. You can close this window."));
  ASSERT_EQ(browser.opened().size(), 1u);
  EXPECT_FALSE(port_accepts(redirect_port(browser.opened()[0])));

  // What went to Google: the parameters in order with the PKCE challenge, a
  // state that is a fresh UUID, and the code exchanged with the verifier.
  auto authorize = google.received("/o/oauth2/v2/auth");
  ASSERT_EQ(authorize.size(), 1u);
  Params query = form_params(authorize[0].target.substr(authorize[0].target.find('?') + 1));
  EXPECT_EQ(names(query),
            (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "access_type", "prompt",
                                      "state", "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(param(query, "client_id"), "123-abc.apps.googleusercontent.com");
  EXPECT_EQ(param(query, "redirect_uri"),
            "http://127.0.0.1:" + std::to_string(redirect_port(browser.opened()[0])) + "/oauth2callback");
  EXPECT_EQ(param(query, "state").size(), 36u);
  EXPECT_EQ(param(query, "state")[14], '4');
  EXPECT_EQ(param(query, "code_challenge_method"), "S256");
  auto token = google.received("/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].method, "POST");
  EXPECT_EQ(token[0].content_type, "application/x-www-form-urlencoded");
  Params form = form_params(token[0].body);
  EXPECT_EQ(names(form), (std::vector<std::string>{"client_id", "client_secret", "code", "redirect_uri", "grant_type",
                                                   "code_verifier"}));
  EXPECT_EQ(param(form, "client_secret"), "GOCSPX-secret");
}

// The callback's port is open to every account of this machine: another
// one's callbacks, with no state, a wrong one or a denial, each get their
// page and end nothing, and the browser's own callback then signs in.
TEST_F(GoogleSignIn, AnotherAccountsCallbacksEndNothingAndTheRightOneSignsIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  const uid_t uid = hm_test::unused_uid();
  ASSERT_NE(uid, 0u);
  const auto driver = fs::path(std::getenv("HM_TEST_BINARY_DIR")).parent_path() / "core/drivers/foreign_requests";
  ASSERT_TRUE(fs::exists(driver)) << "build the drivers (target hm_tests)";
  hm_test::RunResult foreign;
  browser.before_callback = [&](unsigned short port) {
    foreign = hm_test::run({driver.string(), std::to_string(uid), std::to_string(port), "GET /oauth2callback?state=x",
                            "GET /oauth2callback?error=access_denied",
                            "GET /oauth2callback?error=access_denied&state=wrong", "GET /oauth2callback?code=forged"});
  };
  g::GoogleOAuthStatus status = hm_test::run_async(g::login_with_browser(client(), options()));
  browser.join();
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(foreign.exit_code, 0);
  EXPECT_EQ(foreign.out, "400\n400\n400\n400\n");
  auto token = google.received("/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_NE(param(form_params(token[0].body), "code"), "forged");
}

TEST_F(GoogleSignIn, StrayRequestOnTheCallbackPortGets404AndTheSignInGoesOn) {
  browser.stray_paths = {"/favicon.ico", "/oauth2callback/extra"};
  g::GoogleOAuthStatus status = hm_test::run_async(g::login_with_browser(client(), options()));
  browser.join();
  EXPECT_TRUE(status.signed_in);
  const auto& replies = browser.callback_replies();
  ASSERT_EQ(replies.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(replies[i].status, 404u) << i;
    EXPECT_EQ(replies[i].reason, "Not Found") << i;
    EXPECT_EQ(replies[i].body, page("Not found.")) << i;
  }
  EXPECT_EQ(replies[2].status, 200u);
}

TEST_F(GoogleSignIn, CallbackThatEndsTheSignInLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::function<std::string(const Params&)> back;
    unsigned status;  // 0: no answer
    const char* message;
    const char* error;
  };
  const Case cases[] = {
      // A callback with another state ends nothing (the listener's own test).
      {"denied", [](const Params& q) { return "error=access_denied&state=" + encoded(param(q, "state")); }, 400,
       "Google sign-in was cancelled or denied.", "Google OAuth returned error: access_denied"},
      {"empty code", [](const Params& q) { return "state=" + encoded(param(q, "state")) + "&code="; }, 0, "",
       "Google OAuth callback did not include an authorization code"},
  };
  const std::string earlier = g::file_form({.refresh_token = "kept"});
  for (const Case& c : cases) {
    StubBrowser visitor;
    google.on_authorize(c.back);
    g::write_credentials(own(), {.refresh_token = "kept"});
    EXPECT_EQ(hm_test::error_of([&] {
                hm_test::run_async(g::login_with_browser(client(), g::LoginOptions{.opener = visitor.opener()}));
              }),
              c.error)
        << c.name;
    visitor.join();
    ASSERT_EQ(visitor.callback_replies().size(), 1u) << c.name;
    const Reply& reply = visitor.callback_replies()[0];
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status) {
      EXPECT_EQ(reply.reason, "OAuth Error") << c.name;
      EXPECT_EQ(reply.body, page(c.message)) << c.name;
    }
    EXPECT_EQ(hm_test::read_file(own()), earlier) << c.name;
    EXPECT_FALSE(port_accepts(redirect_port(visitor.opened()[0]))) << c.name;
  }
  EXPECT_TRUE(google.received("/token").empty());
}

TEST_F(GoogleSignIn, CodeExchangeRefusedGivesTheStatusAndBody) {
  google.on_token([](const Params&) { return FakeGoogle::Answer{401, R"({"error":"invalid_client"})"}; });
  EXPECT_EQ(hm_test::error_of([&] { hm_test::run_async(g::login_with_browser(client(), options())); }),
            R"(Google OAuth authorization code exchange failed with 401 Unauthorized: {"error":"invalid_client"})");
  EXPECT_FALSE(fs::exists(own()));
}

TEST_F(GoogleSignIn, WithoutTheClientVariablesNothingIsOpened) {
  hm_test::ScopedEnv unset("HOLLOWMERE_GOOGLE_OAUTH_CLIENT_SECRET", nullptr);
  EXPECT_EQ(hm_test::error_of([&] { hm_test::run_async(g::login_with_browser(client(), options())); }),
            "Google OAuth client is not configured; set HOLLOWMERE_GOOGLE_OAUTH_CLIENT_ID and "
            "HOLLOWMERE_GOOGLE_OAUTH_CLIENT_SECRET");
  EXPECT_TRUE(browser.opened().empty());
}

TEST_F(GoogleSignIn, NoCallbackWithinTheLimitTimesOutAndClosesThePort) {
  hm_test::MockTime time;
  std::vector<std::string> opened;
  g::LoginOptions quiet{.opener = [&](std::string url) -> asio::awaitable<void> {
    opened.push_back(std::move(url));
    co_return;
  }};
  auto done = time.start(g::login_with_browser(client(), quiet));
  time.run_until_idle();
  ASSERT_EQ(opened.size(), 1u);
  unsigned short port = redirect_port(opened[0]);
  time.advance(g::kCallbackLimit - std::chrono::seconds(1));
  EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  time.advance(std::chrono::seconds(1));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(hm_test::error_of([&] { done.get(); }), "Google OAuth login timed out");
  EXPECT_FALSE(port_accepts(port));
  EXPECT_FALSE(fs::exists(own()));
}

TEST_F(GoogleSignIn, CancelledSignInIsNoTimeOutAndClosesThePort) {
  hm_test::MockTime time;
  std::vector<std::string> opened;
  g::LoginOptions quiet{.opener = [&](std::string url) -> asio::awaitable<void> {
    opened.push_back(std::move(url));
    co_return;
  }};
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(time.executor(), g::login_with_browser(client(), quiet),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  time.run_until_idle();
  ASSERT_EQ(opened.size(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  time.run_until_idle();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  try {
    done.get();
    ADD_FAILURE() << "the sign-in went on";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(port_accepts(redirect_port(opened[0])));
}

TEST_F(GoogleSignIn, OpenerFailureEndsTheSignInAndClosesThePort) {
  std::optional<unsigned short> port;
  g::LoginOptions failing{.opener = [&](std::string url) -> asio::awaitable<void> {
    port = redirect_port(url);
    throw common::Error("default browser command exited with exit status: 4");
    co_return;
  }};
  EXPECT_EQ(hm_test::error_of([&] { hm_test::run_async(g::login_with_browser(client(), failing)); }),
            "default browser command exited with exit status: 4");
  ASSERT_TRUE(port);
  EXPECT_FALSE(port_accepts(*port));
}

// ---------------------------------------------------------------------------
// The callback listener, one raw request after the other.

struct Exchange {
  std::string request;  // sent whole, then the sending side shut
  std::string answer;   // everything read back until the listener closes
};

std::string raw_exchange(unsigned short port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<refused>";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string full_answer(unsigned status, std::string_view reason, std::string_view message) {
  std::string body = page(message);
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(GoogleCallbackListener, EachRequestAndHowTheWaitEnds) {
  const std::string kState = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
  const std::string done = full_answer(200, "OK", "Google sign-in complete. You can close this window.");
  const std::string not_found = full_answer(404, "Not Found", "Not found.");
  const std::string bad = full_answer(400, "Bad Request", "Hollowmere could not read the Google OAuth callback.");
  const std::string mismatch = full_answer(400, "OAuth Error", "Google sign-in state did not match.");
  const std::string denied = full_answer(400, "OAuth Error", "Google sign-in was cancelled or denied.");
  auto req = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; };
  std::string ok = "/oauth2callback?state=" + kState + "&code=4/0Ab";

  struct Case {
    const char* name;
    std::vector<Exchange> exchanges;
    std::string outcome;  // "code <c>" or the error
  };
  const Case cases[] = {
      {"success", {{req(ok), done}}, "code 4/0Ab"},
      {"code and state form-decoded, first occurrence counting",
       {{req("/oauth2callback?code=a%2Fb+c&state=" + kState + "&code=second&state=other"), done}},
       "code a/b c"},
      {"other paths, then the callback",
       {{req("/favicon.ico"), not_found},
        {req("/"), not_found},
        {req("/OAUTH2CALLBACK?code=x"), not_found},
        {req(ok), done}},
       "code 4/0Ab"},
      // Only this sign-in's callback ends the wait: one of another state (or
      // none) gets its page, and the wait goes on to the right one.
      {"an error with a wrong state, then the callback",
       {{req("/oauth2callback?error=access_denied&state=x"), mismatch},
        {req("/oauth2callback?error=access_denied"), mismatch},
        {req(ok), done}},
       "code 4/0Ab"},
      {"an error with the right state",
       {{req("/oauth2callback?error=access_denied&state=" + kState), denied}},
       "Google OAuth returned error: access_denied"},
      {"error value decoded",
       {{req("/oauth2callback?error=server+error%21&state=" + kState), denied}},
       "Google OAuth returned error: server error!"},
      {"no state or another state, then the callback",
       {{req("/oauth2callback?code=c"), mismatch},
        {req("/oauth2callback?code=c&state=" + kState + "x"), mismatch},
        {req("/oauth2callback?state=x"), mismatch},
        {req(ok), done}},
       "code 4/0Ab"},
      {"empty code gets no answer",
       {{req("/oauth2callback?state=" + kState + "&code="), ""}},
       "Google OAuth callback did not include an authorization code"},
      {"missing code gets no answer",
       {{req("/oauth2callback?state=" + kState), ""}},
       "Google OAuth callback did not include an authorization code"},
      {"malformed requests, then the callback",
       {{"GET\r\n\r\n", bad},
        {"", bad},
        {req("/oauth2callback?%zz"), bad},
        // A request line that fills the whole read limit without ending.
        {"GET /" + std::string(8192 - 5, 'a'), bad},
        {req(ok), done}},
       "code 4/0Ab"},
      {"bare line feeds and blanks",
       {{"GET \t /oauth2callback?state=" + kState + "&code=z\nHost: x\n\n", done}},
       "code z"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    unsigned short port = listener.local_endpoint().port();
    std::vector<std::string> answers;
    std::thread client([&] {
      for (const Exchange& e : c.exchanges) answers.push_back(raw_exchange(port, e.request));
    });
    std::string outcome;
    asio::co_spawn(io, g::wait_for_callback(listener, kState), [&](std::exception_ptr e, std::string code) {
      outcome = e ? hm_test::error_of([&] { std::rethrow_exception(e); }) : "code " + code;
    });
    io.run();
    client.join();
    EXPECT_EQ(outcome, c.outcome) << c.name;
    ASSERT_EQ(answers.size(), c.exchanges.size()) << c.name;
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], c.exchanges[i].answer) << c.name << " " << i;
  }
}

TEST(GoogleCallbackListener, ASilentConnectionHoldsUpNeitherTheCallbackNorTheEnd) {
  const std::string kState = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short port = listener.local_endpoint().port();
  std::string outcome;
  asio::co_spawn(io, g::wait_for_callback(listener, kState), [&](std::exception_ptr e, std::string code) {
    outcome = e ? hm_test::error_of([&] { std::rethrow_exception(e); }) : "code " + code;
  });
  std::thread client([&] {
    // A browser's speculative connection: open, and nothing sent.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string answer =
        raw_exchange(port, "GET /oauth2callback?state=" + kState + "&code=late HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(answer.find("Google sign-in complete."), std::string::npos) << answer;
    // The wait has ended: the silent connection is closed, not left open.
    char byte;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
    ::close(silent);
  });
  const auto begun = std::chrono::steady_clock::now();
  io.run();
  client.join();
  EXPECT_EQ(outcome, "code late");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << "the callback waited for the silence";
}

// ---------------------------------------------------------------------------
// Refreshing

class GoogleRefresh : public GoogleSignIn {
 protected:
  // Our own file as a sign-in left it, its access token past its expiry.
  void signed_in_long_ago(g::GoogleOAuthCredentials extra = {}) {
    g::GoogleOAuthCredentials c{.client_id = "stored-id",
                                .client_secret = "stored-secret",
                                .access_token = "ya29.stale",
                                .refresh_token = "1//refresh",
                                .token_type = "Bearer",
                                .scope = "old-scope",
                                .expiry_date = g::now_ms() + 30000};
    if (extra.expiry_date) c.expiry_date = extra.expiry_date;
    g::write_credentials(own(), c);
  }
};

TEST_F(GoogleRefresh, ExpiredTokenIsRefreshedOnceAndRewritten) {
  // The client stored at sign-in serves without the variables.
  hm_test::ScopedEnv no_id("HOLLOWMERE_GOOGLE_OAUTH_CLIENT_ID", nullptr);
  hm_test::ScopedEnv no_secret("HOLLOWMERE_GOOGLE_OAUTH_CLIENT_SECRET", nullptr);
  google.on_token([](const Params&) {
    return FakeGoogle::Answer{200, R"({"access_token":"ya29.fresh","expires_in":3600,"token_type":"Bearer"})"};
  });
  signed_in_long_ago();
  std::uint64_t before = g::now_ms();
  EXPECT_EQ(hm_test::run_async(g::hollowmere_access_token(client())), "ya29.fresh");
  EXPECT_EQ(hm_test::run_async(g::hollowmere_access_token(client())), "ya29.fresh");

  auto token = google.received("/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(form_params(token[0].body), (Params{{"client_id", "stored-id"},
                                                {"client_secret", "stored-secret"},
                                                {"refresh_token", "1//refresh"},
                                                {"grant_type", "refresh_token"}}));
  auto stored = g::read_credentials(own());
  EXPECT_EQ(stored.access_token, "ya29.fresh");
  // What the answer left out keeps its stored value.
  EXPECT_EQ(stored.refresh_token, "1//refresh");
  EXPECT_EQ(stored.scope, "old-scope");
  EXPECT_EQ(stored.client_id, "stored-id");
  ASSERT_TRUE(stored.expiry_date);
  EXPECT_GE(*stored.expiry_date, before + 3600000);
  EXPECT_EQ(hm_test::mode_of(own()), 0600u);
}

TEST_F(GoogleRefresh, AnswerWithoutExpiryOrRefreshTokenKeepsTheStoredOnes) {
  google.on_token([](const Params&) { return FakeGoogle::Answer{200, R"({"access_token":"ya29.n","scope":"s2"})"}; });
  std::uint64_t expiry = g::now_ms() + 1000;
  signed_in_long_ago({.expiry_date = expiry});
  EXPECT_EQ(hm_test::run_async(g::hollowmere_access_token(client())), "ya29.n");
  auto stored = g::read_credentials(own());
  EXPECT_EQ(stored.expiry_date, expiry);
  EXPECT_EQ(stored.refresh_token, "1//refresh");
  EXPECT_EQ(stored.scope, "s2");
  // Still within a minute of that expiry: the next call refreshes again.
  EXPECT_EQ(hm_test::run_async(g::hollowmere_access_token(client())), "ya29.n");
  EXPECT_EQ(google.received("/token").size(), 2u);
}

TEST_F(GoogleRefresh, RefusedRefreshGivesTheStatusAndBodyAndLeavesTheFile) {
  google.on_token([](const Params&) {
    return FakeGoogle::Answer{400, R"({"error":"invalid_grant","error_description":"Token has been revoked."})"};
  });
  signed_in_long_ago();
  std::string before = hm_test::read_file(own());
  EXPECT_EQ(hm_test::error_of([&] { hm_test::run_async(g::hollowmere_access_token(client())); }),
            "Hollowmere Google OAuth credentials at " + own().string() +
                R"(: Google OAuth token refresh failed with 400 Bad Request: )"
                R"({"error":"invalid_grant","error_description":"Token has been revoked."})");
  EXPECT_EQ(hm_test::read_file(own()), before);
}

TEST_F(GoogleRefresh, WhatStopsARefreshBeforeItIsSent) {
  fs::path file = home() / "adc.json";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string error;
  };
  const Case cases[] = {
      {"no file", nullptr, "failed to read OAuth credentials at " + file.string() + ": No such file or directory"},
      {"no refresh token", R"({"access_token":"a","expiry_date":1})",
       "OAuth credentials do not include a refresh token"},
      {"blank refresh token", R"({"refresh_token":"  ","expiry_date":1})",
       "OAuth credentials do not include a refresh token"},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    if (c.content) hm_test::write_file(file, c.content);
    EXPECT_EQ(hm_test::error_of([&] { hm_test::run_async(g::access_token_from_path(client(), file)); }), c.error)
        << c.name;
  }
  // Another tool's file carries no client of ours: the variables must name one.
  hm_test::write_file(file, R"({"refresh_token":"r"})");
  hm_test::ScopedEnv no_id("HOLLOWMERE_GOOGLE_OAUTH_CLIENT_ID", nullptr);
  EXPECT_EQ(hm_test::error_of([&] { hm_test::run_async(g::access_token_from_path(client(), file)); }),
            "Google OAuth client is not configured; set HOLLOWMERE_GOOGLE_OAUTH_CLIENT_ID and "
            "HOLLOWMERE_GOOGLE_OAUTH_CLIENT_SECRET");
  EXPECT_TRUE(google.received("/token").empty());
}

TEST_F(GoogleRefresh, UsableTokenIsReturnedWithoutAsking) {
  fs::path file = home() / ".gemini" / "oauth_creds.json";
  fs::create_directories(file.parent_path());
  hm_test::write_file(file, R"({"access_token":" ya29.live ","refresh_token":"r"})");
  EXPECT_EQ(hm_test::run_async(g::access_token_from_path(client(), file)), "ya29.live");
  EXPECT_TRUE(google.received("/token").empty());
}

TEST_F(GoogleRefresh, GeminiCliFileIsRefreshedKeepingItsModeAndFolder) {
  google.on_token([](const Params&) {
    return FakeGoogle::Answer{200, R"({"access_token":"ya29.cli","expires_in":60,"refresh_token":"1//rotated"})"};
  });
  fs::path file = *g::gemini_cli_credentials_path();
  fs::create_directories(file.parent_path());
  fs::permissions(file.parent_path(), fs::perms(0755));
  hm_test::write_file(file, R"({"access_token":"old","refresh_token":"1//cli","expiry_date":1,"id_token":"j"})");
  fs::permissions(file, fs::perms(0644));
  fs::path old = home() / "old-creds";
  fs::create_hard_link(file, old);

  EXPECT_EQ(hm_test::run_async(g::access_token_from_path(client(), file)), "ya29.cli");
  EXPECT_EQ(hm_test::mode_of(file), 0644u);
  EXPECT_EQ(hm_test::mode_of(file.parent_path()), 0755u);
  EXPECT_EQ(hm_test::read_file(old),
            R"({"access_token":"old","refresh_token":"1//cli","expiry_date":1,"id_token":"j"})");
  auto stored = g::read_credentials(file);
  EXPECT_EQ(stored.refresh_token, "1//rotated");
  EXPECT_EQ(stored.client_id, std::nullopt);
  // The client came from the variables.
  EXPECT_EQ(param(form_params(google.received("/token")[0].body), "client_id"), "123-abc.apps.googleusercontent.com");
}

}  // namespace
