// A server preview's proxy against a direct connection to the same
// development server (bench/preview_origin.mjs, Node), one run:
//   - 64 KiB GETs from 64 kept-alive clients (wrk, 5 s): requests/s;
//   - one 1 GiB download (curl): MB/s;
//   - one 1 GiB upload (curl, a PUT of known length): MB/s, for comparison;
//   - WebSocket echoes of 64 bytes on 8 sockets (bench/preview_ws_echo.mjs, 5 s): echoes/s.
// Each row prints the proxy's figure, the direct one and their ratio, the
// service's CPU time per request (MB, echo) while proxying, each round's
// ratio, the machine's load, and the share of the machine's CPU time that
// the host stole meanwhile. Each figure is the median of some rounds (3, or
// HM_PREVIEW_BENCH_ROUNDS), the proxy and the direct connection taking turns:
// on a shared machine the direct figure alone moved 2-4x from one run to the
// next, with where the scheduler put the server and its client. The service
// runs in this process on the runtime's one thread and a lane of the HTTP
// server's, as the desktop program runs it (the benchmark's argument 2), and
// on one thread for comparison (1); the clients are separate programs.
//
//   preview_proxy_bench                                 (wrk, curl and node on the PATH)
//   preview_proxy_bench --benchmark_filter=Direct/1/   one thread only
//   HM_PREVIEW_BENCH_PARTS=echoes preview_proxy_bench  some parts only (gets, download, upload, echoes)
//   HM_PREVIEW_BENCH_ROUNDS=5 preview_proxy_bench      rounds a figure is the median of

#include "bench_main.hpp"
#include "common/previews.hpp"
#include "service_runtime.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

const std::string kSource = HM_SOURCE_DIR;
// Proxied pages are for owners elsewhere (one on this machine loads the
// development server from its own origin): every request of the bench comes
// as through a tunnel.
constexpr const char* kForwarded = "203.0.113.7";

// The whole standard output of a shell command.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

std::string load() {
  std::array<double, 3> avg{};
  ::getloadavg(avg.data(), 3);
  return fmt::format("load {:.1f}/{:.1f} on {} cores", avg[0], avg[1], ::sysconf(_SC_NPROCESSORS_ONLN));
}

// The machine's CPU time so far, all of it and what the hypervisor took
// from this guest's virtual CPUs ("steal", in clock ticks; both 0 where
// /proc/stat says nothing of it). On a shared host the proxied figures
// fall further than the direct ones while the host steals: each proxied
// echo takes four wake-ups of three processes, a direct one two of two.
struct CpuTicks {
  std::uint64_t total = 0;
  std::uint64_t steal = 0;
  static CpuTicks now() {
    CpuTicks ticks;
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    if (cpu != "cpu") return ticks;
    for (int field = 0; field < 8; ++field) {
      std::uint64_t value = 0;
      if (!(stat >> value)) return ticks;
      ticks.total += value;
      if (field == 7) ticks.steal = value;
    }
    return ticks;
  }
};

// The share of the machine's CPU time that was stolen since `since`.
double stolen_since(const CpuTicks& since) {
  const CpuTicks now = CpuTicks::now();
  const std::uint64_t total = now.total - since.total;
  return total == 0 ? 0 : 100.0 * static_cast<double>(now.steal - since.steal) / static_cast<double>(total);
}

// The origin server, its port read from its first line.
struct Origin {
  pid_t pid = -1;
  std::uint16_t port = 0;
  Origin() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("node", "node", (kSource + "/bench/preview_origin.mjs").c_str(), (kSource + "/tests/peers").c_str(),
               nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (!line.empty()) port = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~Origin() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The owner's server cookie, from the preview's content route.
std::optional<std::string> server_cookie(std::uint16_t port, const std::string& slug, const std::string& token) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  bhttp::request<bhttp::empty_body> request(bhttp::verb::get, "/hm/preview/u/" + slug + "/content", 11);
  request.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
  request.set(bhttp::field::cookie, "hm_owner=" + token);
  request.set("X-Forwarded-For", kForwarded);
  bhttp::write(socket, request);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(socket, buffer, response);
  const auto set = response[bhttp::field::set_cookie];
  const auto end = set.find(';');
  if (set.empty() || end == std::string::npos) return std::nullopt;
  return std::string(set.substr(0, end));
}

double number_after(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return 0;
  return std::stod(match[1].str());
}

// CPU seconds this process (the service; the clients are children reaped
// apart) has used so far.
double cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(used.ru_utime) + seconds(used.ru_stime);
}

// Whether the run measures the part: all of them unless
// HM_PREVIEW_BENCH_PARTS names some, so that one part can be rerun alone.
bool measured(std::string_view part) {
  const char* parts = std::getenv("HM_PREVIEW_BENCH_PARTS");
  return parts == nullptr || std::string_view(parts).find(part) != std::string_view::npos;
}

int rounds() {
  const char* rounds = std::getenv("HM_PREVIEW_BENCH_ROUNDS");
  return rounds == nullptr ? 3 : std::max(1, std::atoi(rounds));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// `cpu`: what the service's CPU time came to per `per` while proxying, a
// figure that the machine's load moves less than the rates. `rounds`: each
// round's own ratio, which shows how far the median is from its spread.
void row(const std::string& label, double proxied, double direct, const char* unit, double goal, double cpu,
         const char* per, const std::vector<double>& rounds, double stolen) {
  const double ratio = direct > 0 ? proxied / direct : 0;
  const char* name = label.c_str();
  // A row without a goal (0) is there for comparison only.
  const std::string verdict =
      goal > 0 ? fmt::format("(goal {:.1f}: {})", goal, ratio >= goal ? "met" : "not met") : "(no goal)";
  const std::string each = fmt::format("{:.2f}", fmt::join(rounds, "/"));
  std::printf(
      "%-44s proxy %12.1f %-9s direct %12.1f %-9s ratio %.2f %s  service CPU %.1f us/%s  median of %zu (%s)  %s, "
      "host steal %.1f%%\n",
      name, proxied, unit, direct, unit, ratio, verdict.c_str(), cpu * 1e6, per, rounds.size(), each.c_str(),
      load().c_str(), stolen);
  std::fflush(stdout);
}

void BM_PreviewProxyAgainstDirect(benchmark::State& state) {
  for (auto _ : state) {
    Origin origin;
    if (origin.port == 0) {
      state.SkipWithError("the origin server did not start (node, tests/peers' ws)");
      return;
    }
    const auto threads = static_cast<unsigned>(state.range(0));
    const auto label = [&](const char* name) {
      return fmt::format("{}, {}", name, threads == 1 ? "1 io thread" : "1 io thread and a lane");
    };
    hm_bench::Runtime runtime(1, 1, threads == 1 ? 0 : 1);
    hm_bench::BenchService service(runtime, hm_bench::dashboard_folder());
    if (!service.started()) {
      state.SkipWithError("the service did not start");
      return;
    }
    const auto preview =
        common::previews::ensure_server(origin.port, std::getenv("HOLLOWMERE_DATA_DIR"), "preview bench");
    const auto cookie = server_cookie(service.port(), preview.slug, service.daemon().token().value());
    if (!cookie) {
      state.SkipWithError("the content route gave no server cookie");
      return;
    }
    const std::string ours = fmt::format("http://127.0.0.1:{}", service.port());
    const std::string theirs = fmt::format("http://127.0.0.1:{}", origin.port);
    const std::string header = fmt::format("'Cookie: {}' -H 'X-Forwarded-For: {}'", *cookie, kForwarded);

    // One part: in each round the proxied figure with the service's CPU
    // time over it per unit (`units` of them in the proxied run), then the
    // direct figure.
    const int turns = rounds();
    const auto part = [&](const char* name, const std::string& title, const auto& measure, const char* unit,
                          double goal, const auto& units, const char* per, const char* counter) {
      if (!measured(name)) return;
      std::vector<double> proxied;
      std::vector<double> direct;
      std::vector<double> cpu_per;
      std::vector<double> ratios;
      const CpuTicks start = CpuTicks::now();
      for (int turn = 0; turn < turns; ++turn) {
        const double cpu = cpu_seconds();
        proxied.push_back(measure(ours));
        cpu_per.push_back((cpu_seconds() - cpu) / std::max(1.0, units(proxied.back())));
        direct.push_back(measure(theirs));
        ratios.push_back(direct.back() > 0 ? proxied.back() / direct.back() : 0);
      }
      const double proxy_median = median(proxied);
      const double direct_median = median(direct);
      row(title, proxy_median, direct_median, unit, goal, median(cpu_per), per, ratios, stolen_since(start));
      state.counters[counter] = direct_median > 0 ? proxy_median / direct_median : 0;
    };
    const auto in_five_seconds = [](double rate) { return rate * 5; };

    const auto gets = [&](const std::string& base) {
      return number_after(output_of(fmt::format("wrk -t4 -c64 -d5s -H {} {}/64k 2>&1", header, base)),
                          R"(Requests/sec:\s+([0-9.]+))");
    };
    part("gets", label("64 KiB GETs, 64 clients"), gets, "req/s", 0.5, in_five_seconds, "request", "gets_ratio");

    const auto download = [&](const std::string& base) {
      return std::stod("0" + output_of(fmt::format("curl -s -o /dev/null -H {} -w '%{{speed_download}}' {}/1g", header,
                                                   base))) /
             1e6;
    };
    const auto megabytes = [](double) { return 1073.741824; };
    part("download", label("1 GiB download"), download, "MB/s", 0.8, megabytes, "MB", "download_ratio");

    // From a sparse file: its pages read as zeros from memory, so curl's
    // side costs what the download's costs it.
    const auto source = std::filesystem::path(std::getenv("HOLLOWMERE_DATA_DIR")) / "upload-1g";
    const auto upload = [&](const std::string& base) {
      if (!std::filesystem::exists(source)) {
        std::ofstream(source).close();
        std::filesystem::resize_file(source, 1024ULL * 1024 * 1024);
      }
      return std::stod("0" + output_of(fmt::format("curl -s -o /dev/null -H {} -T '{}' -w '%{{speed_upload}}' {}/sink",
                                                   header, source.string(), base))) /
             1e6;
    };
    part("upload", label("1 GiB upload"), upload, "MB/s", 0, megabytes, "MB", "upload_ratio");

    const auto echoes = [&](const std::string& base) {
      const std::string url = "ws" + base.substr(4) + "/echo";
      return number_after(output_of(fmt::format("node {}/bench/preview_ws_echo.mjs {}/tests/peers {} 8 5 '{}' {}",
                                                kSource, kSource, url, *cookie, kForwarded)),
                          R"("echoes_per_s":([0-9.]+))");
    };
    part("echoes", label("WebSocket echoes, 8 sockets"), echoes, "echoes/s", 0.5, in_five_seconds, "echo",
         "echo_ratio");
    service.stop_service();
    service.stop_supervisor();
  }
}

BENCHMARK(BM_PreviewProxyAgainstDirect)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return hm_bench::run_benchmarks(argc, argv, true); }
