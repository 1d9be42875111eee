// The service's outgoing HTTP client against a loopback peer in a child
// process of its own (so that each side has the whole descriptor limit):
//  - connections opened for 1,000 sequential calls to one host (goal: 1);
//  - what a streamed answer's 4 KiB receive buffer costs beside libcurl's
//    own 16 KiB, for an answer that fits either and one that arrives in a
//    burst of many times either, in rounds taken in turn;
//  - what a call costs through it beside a plain Beast client keeping one
//    HTTP/1.1 connection (write the request, read the whole answer): the
//    least any client of ours built on Asio could cost, in rounds taken in
//    turn, so that a move off libcurl is judged by a measured gap;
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
    if (auto at = head.find(" /burst/"); at != std::string::npos) {
      // An answer of the asked size written at once, as a fast upstream's
      // stream arrives in a burst.
      const std::size_t size = std::stoul(head.substr(at + 8));
      std::string answer =
          "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " + std::to_string(size) + "\r\n\r\n" +
          std::string(size, 'x');
      co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
      continue;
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

namespace beast = boost::beast;
namespace bhttp = beast::http;

// The reference: one kept connection, the request written and the whole
// answer read by Beast, nothing else.
asio::awaitable<int> plain_calls(beast::tcp_stream& stream, std::uint16_t port, int calls) {
  if (!stream.socket().is_open()) {
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    stream.socket().set_option(tcp::no_delay(true));
  }
  beast::flat_buffer buffer;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < calls; ++i) {
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/call", 11};
    request.set(bhttp::field::host, host);
    request.set(bhttp::field::content_type, "application/json");
    request.body() = "{}";
    request.prepare_payload();
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    bhttp::response<bhttp::string_body> response;
    co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
    benchmark::DoNotOptimize(response.body());
  }
  co_return calls;
}

// The process's CPU time: the peer is another process, so this is the
// client's own, its system calls included.
double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Rounds of each client in turn, the first of a round changing each time:
// ours on its own transport for plain HTTP, ours on libcurl (which a proxy
// named in the environment, with every host excluded from it, leaves each
// call to), and a plain Beast client. Counters in microseconds a call
// (medians over the rounds) and the ratios; the load average beside them.
void BM_CallCostBesidePlainBeast(benchmark::State& state) {
  constexpr int kCalls = 2000;
  const int rounds = static_cast<int>(state.range(0));
  asio::io_context io;
  auto ours = client::Client::create(io.get_executor());
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "*", 1);
  auto curl = client::Client::create(io.get_executor());
  const auto url = peer().url("/call");
  const auto port = peer().port;
  // Every connection open and warm before anything is counted.
  run(io, sequential_calls(ours, url, 50));
  run(io, sequential_calls(curl, url, 50));
  beast::tcp_stream stream(io);
  run(io, plain_calls(stream, port, 50));
  double load[3] = {};
  ::getloadavg(load, 3);
  const double load_before = load[0];
  enum Which { kOurs, kCurl, kBeast, kClients };
  std::vector<double> cpu[kClients], wall[kClients];
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < kClients; ++turn) {
        const auto which = static_cast<Which>((round + turn) % kClients);
        const double cpu_before = cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        if (which == kBeast) run(io, plain_calls(stream, port, kCalls));
        else run(io, sequential_calls(which == kOurs ? ours : curl, url, kCalls));
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        cpu[which].push_back((cpu_seconds() - cpu_before) / kCalls * 1e6);
        wall[which].push_back(spent / kCalls * 1e6);
      }
    }
  }
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ::getloadavg(load, 3);
  const double ours_c = median(cpu[kOurs]), curl_c = median(cpu[kCurl]), beast_c = median(cpu[kBeast]);
  const double ours_w = median(wall[kOurs]), curl_w = median(wall[kCurl]), beast_w = median(wall[kBeast]);
  state.counters["cpu_us_ours"] = ours_c;
  state.counters["cpu_us_libcurl"] = curl_c;
  state.counters["cpu_us_beast"] = beast_c;
  state.counters["cpu_ours_to_beast"] = ours_c / beast_c;
  state.counters["cpu_libcurl_to_beast"] = curl_c / beast_c;
  state.counters["cpu_ours_to_libcurl"] = ours_c / curl_c;
  state.counters["wall_us_ours"] = ours_w;
  state.counters["wall_us_libcurl"] = curl_w;
  state.counters["wall_us_beast"] = beast_w;
  state.counters["wall_ours_to_beast"] = ours_w / beast_w;
  state.counters["wall_ours_to_libcurl"] = ours_w / curl_w;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load[0];
}
BENCHMARK(BM_CallCostBesidePlainBeast)->Arg(7)->Unit(benchmark::kMillisecond)->Iterations(1);

asio::awaitable<int> burst_calls(std::shared_ptr<client::Client> http, std::string url, std::size_t buffer, int calls) {
  int pieces = 0;
  for (int i = 0; i < calls; ++i) {
    client::Request request;
    request.url = url;
    request.body = "{}";
    request.receive_buffer = buffer;
    auto response = co_await http->send(std::move(request));
    while (auto piece = co_await response.next_chunk()) {
      benchmark::DoNotOptimize(*piece);
      ++pieces;
    }
  }
  co_return pieces;
}

// Counters: CPU microseconds an answer with each buffer (medians over the
// rounds), their ratio, the pieces an answer came in, the load beside.
void BM_StreamReceiveBuffer(benchmark::State& state) {
  constexpr int kCalls = 1000;
  constexpr int kRounds = 7;
  constexpr std::size_t kSmall = 4096;
  asio::io_context io;
  auto http = client::Client::create(io.get_executor());
  const auto url = peer().url(("/burst/" + std::to_string(state.range(0))).c_str());
  run(io, burst_calls(http, url, kSmall, 50));
  run(io, burst_calls(http, url, 0, 50));
  double load[3] = {};
  ::getloadavg(load, 3);
  const double load_before = load[0];
  std::vector<double> small_cpu, default_cpu;
  int small_pieces = 0, default_pieces = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto measure = [&](bool small) {
        const double cpu = cpu_seconds();
        const int pieces = run(io, burst_calls(http, url, small ? kSmall : 0, kCalls));
        (small ? small_cpu : default_cpu).push_back((cpu_seconds() - cpu) / kCalls * 1e6);
        (small ? small_pieces : default_pieces) = pieces / kCalls;
      };
      const bool small_first = round % 2 == 0;
      measure(small_first);
      measure(!small_first);
    }
  }
  ::getloadavg(load, 3);
  state.counters["cpu_us_4k"] = median(small_cpu);
  state.counters["cpu_us_16k"] = median(default_cpu);
  state.counters["cpu_ratio"] = median(small_cpu) / median(default_cpu);
  state.counters["pieces_4k"] = small_pieces;
  state.counters["pieces_16k"] = default_pieces;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load[0];
}
BENCHMARK(BM_StreamReceiveBuffer)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(1);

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
