// The service's outgoing HTTP client against a loopback peer in a child
// process of its own (so that each side has the whole descriptor limit):
//  - connections opened for 1,000 sequential calls to one host (goal: 1);
//  - 10,000 streamed answers open at once, each with its head and first
//    piece taken: the resident memory each open transfer costs.
//
//   build/release/bench/upstream_client_bench

#include "bench_main.hpp"
#include "server/http/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

namespace asio = boost::asio;
namespace client = server::http::client;
using asio::ip::tcp;

// The peer: answers "/call" whole and keeps the connection; answers
// "/stream" with a chunked head and one piece, then holds the connection
// open until the client goes.
asio::awaitable<void> serve(tcp::socket socket) {
  asio::streambuf buffer;
  for (;;) {
    std::size_t n = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    auto length_at = head.find("Content-Length: ");
    if (length_at == std::string::npos) length_at = head.find("content-length: ");
    std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
    if (buffer.size() < length)
      co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()), asio::use_awaitable);
    buffer.consume(length);
    if (head.find(" /stream ") != std::string::npos) {
      static const std::string kStream =
          "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
          "18\r\ndata: {\"type\":\"start\"}\n\n\r\n";
      co_await asio::async_write(socket, asio::buffer(kStream), asio::use_awaitable);
      char byte;
      co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
      co_return;
    }
    static const std::string kCall = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";
    co_await asio::async_write(socket, asio::buffer(kCall), asio::use_awaitable);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

struct Peer {
  pid_t pid = -1;
  std::uint16_t port = 0;
  Peer() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      asio::io_context io;
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      acceptor.listen(asio::socket_base::max_listen_connections);
      std::uint16_t p = acceptor.local_endpoint().port();
      (void)!::write(pipe_fds[1], &p, sizeof p);
      ::close(pipe_fds[1]);
      asio::co_spawn(io, accept_loop(std::move(acceptor)), asio::detached);
      io.run();
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    (void)!::read(pipe_fds[0], &port, sizeof port);
    ::close(pipe_fds[0]);
  }
  ~Peer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

Peer& peer() {
  static Peer p;
  return p;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    // Open transfers keep their sockets watched: the run ends with the task.
    io.stop();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

asio::awaitable<std::size_t> sequential_calls(std::shared_ptr<client::Client> http, std::string url, int calls) {
  for (int i = 0; i < calls; ++i) {
    client::Request request;
    request.url = url;
    request.body = "{}";
    request.add_header("content-type", "application/json");
    auto response = co_await http->send(std::move(request));
    auto body = co_await response.read_all();
    benchmark::DoNotOptimize(body);
  }
  co_return http->counters().connections_opened;
}

void BM_SequentialCalls(benchmark::State& state) {
  asio::io_context io;
  auto http = client::Client::create(io.get_executor());
  const auto url = peer().url("/call");
  std::size_t connections = 0;
  for (auto _ : state) connections = run(io, sequential_calls(http, url, 1000));
  state.counters["connections"] = static_cast<double>(connections);
  state.counters["calls_per_s"] =
      benchmark::Counter(1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SequentialCalls)->Unit(benchmark::kMillisecond)->Iterations(3);

asio::awaitable<std::vector<client::Response>> open_streams(std::shared_ptr<client::Client> http, std::string url,
                                                            int count) {
  std::vector<client::Response> open;
  open.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    client::Request request;
    request.url = url;
    request.body = "{}";
    auto response = co_await http->send(std::move(request));
    auto first = co_await response.next_chunk();
    benchmark::DoNotOptimize(first);
    open.push_back(std::move(response));
  }
  co_return open;
}

void BM_OpenStreams(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  asio::io_context io;
  auto http = client::Client::create(io.get_executor());
  const auto url = peer().url("/stream");
  for (auto _ : state) {
    const auto before = resident_bytes();
    auto open = run(io, open_streams(http, url, count));
    const auto after = resident_bytes();
    state.counters["bytes_per_stream"] = static_cast<double>(after - before) / count;
    state.counters["active"] = static_cast<double>(http->counters().transfers_active);
    open.clear();
    io.restart();
    io.poll();
  }
}
BENCHMARK(BM_OpenStreams)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The peer's share of descriptors is set before it forks.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  peer();
  return hm_bench::run_benchmarks(argc, argv);
}
