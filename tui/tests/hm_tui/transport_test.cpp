// The transport's one repeat after a 401, its answer records, and its bounds.

#include "fixture.hpp"
#include "hm_client/ops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace hm_tui::test {
namespace {

using namespace std::chrono_literals;
namespace ops = hm_client::ops;

// A listener that lets in only `accepted` and records every Authorization
// header it was sent.
struct TokenListener {
  hm_test::HttpServer server;
  // Taken by the handler and by headers(), so the list is not copied while a header is being
  // appended to it.
  std::mutex mutex;
  std::vector<std::string> seen;
  std::string accepted;

  explicit TokenListener(std::string token) : accepted(std::move(token)) {
    server.handle("/hm/api/tunnels",
                  [this](const hm_test::HttpServer::Request& request, hm_test::HttpServer::Connection& connection) {
                    const auto it = request.headers.find("authorization");
                    // A request without the header is recorded as an empty string, so it still
                    // counts in headers() and is answered 401.
                    const std::string value = it == request.headers.end() ? "" : it->second;
                    {
                      // The header is recorded before the answer goes out, so a test that already
                      // has its answer also finds the header in the list. The lock ends with this
                      // block and is not held while responding.
                      std::lock_guard lock(mutex);
                      seen.push_back(value);
                    }
                    if (value == "Bearer " + accepted) {
                      connection.respond(200, "[]", "application/json");
                    } else {
                      connection.respond(401, "");
                    }
                  });
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server.port()); }
  std::vector<std::string> headers() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST_F(TuiTest, A401IsRepeatedOnceWithTheAuthFilesNewToken) {
  TokenListener listener("new");
  write_auth(listener.port(), "old");
  auto http = transport();
  // The transport is built between the two writes, so it starts with "old". The listener refuses
  // that, and the repeat takes "new" from the file, which gives exactly two headers in this order.
  write_auth(listener.port(), "new");
  auto tunnels = execute(http, ops::runtime::runtime_tunnels());
  ASSERT_TRUE(tunnels.ok()) << tunnels.error().what();
  EXPECT_EQ(listener.headers(), (std::vector<std::string>{"Bearer old", "Bearer new"}));
  // The new token stays in the transport's endpoint and was not used for the repeated request
  // alone.
  EXPECT_EQ(http.endpoint()->endpoint().token, "new");
}

TEST_F(TuiTest, A401WithTheSameTokenInTheFileReachesTheReader) {
  TokenListener listener("other");
  write_auth(listener.port(), "old");
  auto http = transport();
  auto tunnels = execute(http, ops::runtime::runtime_tunnels());
  ASSERT_FALSE(tunnels.ok());
  // The 401 came with an empty body, which the message shows as "null".
  EXPECT_STREQ(tunnels.error().what(), "client error: server returned HTTP 401: null");
  // The client library's own error stays beneath the program's, its status readable.
  ASSERT_TRUE(tunnels.error().cause());
  try {
    // An exception_ptr can only be examined by throwing it again; the last handler turns a cause
    // of another type into a test failure.
    std::rethrow_exception(tunnels.error().cause());
  } catch (const hm_client::ClientError& cause) {
    EXPECT_EQ(cause.status(), 401);
  } catch (...) {
    ADD_FAILURE() << "the cause is not the client library's error";
  }
  // The file still holds the refused token, so a repeat could only fail again: one request is
  // sent, not two.
  EXPECT_EQ(listener.headers().size(), 1u);
}

TEST_F(TuiTest, AGivenTokenIsNeverRefreshed) {
  TokenListener listener("new");
  // The file holds the token the listener accepts, so a refresh from it would succeed. The failure
  // and the single "Bearer given" show that none took place.
  write_auth(listener.port(), "new");
  config::Args args;
  args.token = "given";
  args.base_url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/hm";
  auto http = transport(args);
  EXPECT_FALSE(execute(http, ops::runtime::runtime_tunnels()).ok());
  EXPECT_EQ(listener.headers(), (std::vector<std::string>{"Bearer given"}));
}

// The service moved to another port: whatever holds the old one now must
// not be given the new token.
TEST_F(TuiTest, ATokenForAnotherPortIsNotSentToTheOldOne) {
  TokenListener listener("new");
  write_auth(listener.port(), "old");
  auto http = transport();
  // Any port but the listener's will do. Adding 1 to 65535 would become 0 in the cast, so that
  // case takes 1.
  write_auth(static_cast<std::uint16_t>(listener.port() == 65535 ? 1 : listener.port() + 1), "new");
  EXPECT_FALSE(execute(http, ops::runtime::runtime_tunnels()).ok());
  EXPECT_EQ(listener.headers(), (std::vector<std::string>{"Bearer old"}));
}

TEST_F(TuiTest, AListenerThatNeverAnswersIsGivenUpAtTheLimit) {
  hm_test::HttpServer silent;
  silent.handle("/hm/api/service/info",
                [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) { c.wait_for_close(20s); });
  write_auth(static_cast<std::uint16_t>(silent.port()), "t");
  transport::Limits limits;
  // The handler holds the connection for up to 20 s. An end below 5 s therefore comes from this
  // limit, with room left for a slow machine.
  limits.total = 500ms;
  auto http = transport({}, limits);
  const auto started = std::chrono::steady_clock::now();
  auto info = execute(http, ops::service::service_info());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(
      std::string(info.error().what()).starts_with("failed to reach " + silent.url("/hm/api/service/info") + ": "))
      << info.error().what();
  EXPECT_LT(took, 5s);
}

TEST_F(TuiTest, AnswerBodiesAndHeadersAsTheReaderSeesThem) {
  hm_test::HttpServer server;
  server.handle("/hm/api/blank", [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    // A body of nothing but whitespace reads as JSON null and is not a parse error.
    c.respond(200, " \r\n ");
  });
  server.handle("/hm/api/text", [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    // At this level a 500 is still an answer: send() succeeds, and a body that is not JSON arrives
    // as a string with its newline kept.
    c.respond(500, "no settings\n", "text/plain");
  });
  server.handle("/hm/api/headers", [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    // Sent as raw bytes to control the header lines: one name twice, and one value with bytes
    // outside ASCII.
    c.send("HTTP/1.1 200 OK\r\nX-Plain: a b\r\nX-Odd: caf\xc3\xa9\r\nX-Plain: c\r\nContent-Length: 2\r\n\r\n{}");
  });
  write_auth(static_cast<std::uint16_t>(server.port()), "t");
  auto http = transport();
  // Goes through http.send() directly, without an operation that would turn the status into an
  // error. The path leaves out "/hm", which the endpoint's base adds.
  auto send = [&](std::string path) {
    hm_client::RequestParts request;
    request.path = std::move(path);
    return run(http.send(request));
  };
  auto blank = send("/api/blank");
  ASSERT_TRUE(blank.ok()) << blank.error().what();
  EXPECT_TRUE(blank->body.is_null());
  auto text = send("/api/text");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->status, 500);
  EXPECT_EQ(text->body, "no settings\n");
  auto headers = send("/api/headers");
  ASSERT_TRUE(headers.ok());
  std::vector<std::pair<std::string, std::string>> plain;
  for (const auto& header : headers->headers)
    if (header.first.starts_with("x-")) plain.push_back(header);
  // Names arrive in lower case, the repeated header keeps both values in order, and the one with
  // non-ASCII bytes is dropped.
  EXPECT_EQ(plain, (hm_client::HeaderList{{"x-plain", "a b"}, {"x-plain", "c"}}));
  EXPECT_TRUE(headers->body.is_object());
}

}  // namespace
}  // namespace hm_tui::test
