// The HTTP core's streamed answers, which remote downloads ride on, without
// the network namespace those need: a handler of the test's own in place of
// the download route.

#include "server/http/request.hpp"
#include "support/service.hpp"
#include "support/wait.hpp"
#include "upload_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace server::uploads {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class StreamedAnswers : public hm_test::ServiceTest {
 protected:
  struct Seen {
    std::atomic<bool> ended{false};
  };

  // "one", "two", then a wait of a minute unless `stall` is false.
  void serve(bool stall) {
    server::StartOptions options;
    options.handlers.emplace("GET /hm/api/chat/files/download", [seen = seen_, stall](http::Request&) {
      http::Streamed streamed;
      streamed.head = http::text(http::Status::ok, "");
      streamed.body = [seen, stall](http::BodyWriter& writer) -> asio::awaitable<void> {
        struct Mark {
          Seen& seen;
          ~Mark() { seen.ended = true; }
        } mark{*seen};
        co_await writer.write("one");
        co_await writer.write("two");
        if (!stall) co_return;
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer wait(ex, 60s);
        co_await wait.async_wait(asio::use_awaitable);
      };
      return http::ready(std::move(streamed));
    });
    start(std::move(options));
  }
  std::string target() const { return "/hm/api/chat/files/download?token=" + daemon_->token().value(); }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(StreamedAnswers, ABodyEndsWithItsLastChunk) {
  serve(false);
  hm_test::StreamedDownload stream(port_, target());
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.header("transfer-encoding"), "chunked");
  EXPECT_EQ(stream.header("content-length"), std::nullopt);
  EXPECT_EQ(stream.read_until(6), "onetwo");
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST_F(StreamedAnswers, AClientThatLeavesEndsTheProducerAtOnce) {
  serve(true);
  hm_test::StreamedDownload stream(port_, target());
  EXPECT_EQ(stream.read_until(6), "onetwo");
  EXPECT_FALSE(seen_->ended);
  stream.close();
  EXPECT_TRUE(hm_test::eventually([&] { return seen_->ended.load(); }));
}

}  // namespace
}  // namespace server::uploads
