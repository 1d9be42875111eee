// The least a reverse proxy built as the service is built costs on this
// machine: Asio coroutines on a strand of one of two single-thread contexts
// (the service's two connection threads), Beast's parser reading each
// message whole, its head written by hand and sent with its body in one
// gathered write (as the service writes its own), one kept upstream
// connection a client connection. It does nothing of the bridge's own (no
// route, token, profile, log line or usage record), so what it spends beside
// nginx is the stack's own share, the floor under any figure of the
// service's.
//
//   proxy_floor PORT UPSTREAM_PORT     (ends on SIGTERM or SIGINT)
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/task_group.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// The body goes as Beast read it, whole: its length is said anew.
template <bool isRequest>
std::string head_of(const http::message<isRequest, http::string_body>& m) {
  std::string head;
  head.reserve(256);
  if constexpr (isRequest) {
    head.append(m.method_string().data(), m.method_string().size()).append(" ");
    head.append(m.target().data(), m.target().size()).append(" HTTP/1.1\r\n");
  } else {
    head.append("HTTP/1.1 ").append(std::to_string(m.result_int())).append(" ");
    head.append(m.reason().data(), m.reason().size()).append("\r\n");
  }
  for (const auto& f : m) {
    if (f.name() == http::field::content_length || f.name() == http::field::transfer_encoding) continue;
    head.append(f.name_string().data(), f.name_string().size()).append(": ");
    head.append(f.value().data(), f.value().size()).append("\r\n");
  }
  head.append("Content-Length: ").append(std::to_string(m.body().size())).append("\r\n\r\n");
  return head;
}

asio::awaitable<void> relay(tcp::socket client, unsigned short upstream_port) {
  tcp::socket upstream(co_await asio::this_coro::executor);
  boost::beast::flat_buffer from_client;
  boost::beast::flat_buffer from_upstream;
  boost::system::error_code ec;
  client.set_option(tcp::no_delay(true), ec);
  for (;;) {
    http::request<http::string_body> request;
    co_await http::async_read(client, from_client, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!upstream.is_open()) {
      co_await upstream.async_connect({kLoopback, upstream_port}, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      upstream.set_option(tcp::no_delay(true), ec);
    }
    {
      const std::string head = head_of(request);
      std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(request.body())};
      co_await asio::async_write(upstream, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return;
    http::response<http::string_body> response;
    co_await http::async_read(upstream, from_upstream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      const std::string head = head_of(response);
      std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(response.body())};
      co_await asio::async_write(client, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return;
  }
}

// Connections go to the two threads in turn, each on a strand of its own.
asio::awaitable<void> accept(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& lanes,
                             common::TaskGroup& tasks, unsigned short upstream_port) {
  for (std::size_t next = 0;; ++next) {
    auto strand = asio::make_strand(*lanes[next % lanes.size()]);
    boost::system::error_code ec;
    tcp::socket client = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    tasks.spawn(strand, relay(std::move(client), upstream_port));
  }
}

bool port_of(std::string_view text, unsigned short& port) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port != 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  unsigned short upstream_port = 0;
  if (argc != 3 || !port_of(argv[1], port) || !port_of(argv[2], upstream_port)) {
    std::fprintf(stderr, "usage: proxy_floor PORT UPSTREAM_PORT\n");
    return 2;
  }
  std::vector<std::unique_ptr<asio::io_context>> lanes;
  for (int i = 0; i < 2; ++i) lanes.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acceptor(*lanes[0], {kLoopback, port});
  common::TaskGroup tasks(lanes[0]->get_executor(), "proxy floor");
  tasks.spawn(accept(acceptor, lanes, tasks, upstream_port));
  asio::signal_set signals(*lanes[0], SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    for (auto& lane : lanes) lane->stop();
  });
  std::thread second([&] {
    auto work = asio::make_work_guard(*lanes[1]);
    lanes[1]->run();
  });
  std::printf("listening\n");
  std::fflush(stdout);
  lanes[0]->run();
  lanes[1]->stop();
  second.join();
}
