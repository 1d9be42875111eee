#pragma once

// The HTTP side of a connection: its socket with a time limit on each read
// and write, as Beast's tcp_stream gives them. The tcp_stream starts a timer
// wait for every read or write and cancels it after, two more handlers and
// two changes of the timer queue an operation, four a request on a kept
// connection. Here one timer of the connection's waits for the earliest limit
// of what is under way, and a limit that moves later is only noted: when the
// wait ends it ends what is due and waits again for what is not, so that a
// request costs no timer operation at all.
//
// The rules are the tcp_stream's: expires_after() sets the limit of the next
// read and the next write (at most one of each under way); an operation past
// its limit closes the socket and completes with beast::error::timeout; time
// with nothing under way ends nothing.

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace server::http::detail {

class TimedSocket {
  using Clock = std::chrono::steady_clock;
  enum Side { kRead = 0, kWrite = 1 };

  struct Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(boost::asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    struct Limit {
      Clock::time_point deadline = Clock::time_point::max();
      bool pending = false;
      bool timed_out = false;
    };

    void begin(Side side) {
      Limit& limit = limits[side];
      limit.pending = true;
      if (limit.deadline < armed) arm(limit.deadline);
    }
    void finish(Side side, boost::system::error_code& ec) {
      Limit& limit = limits[side];
      limit.pending = false;
      if (limit.timed_out) {
        limit.timed_out = false;
        ec = boost::beast::error::timeout;
      }
    }
    void arm(Clock::time_point at);
    void expired();

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    std::array<Limit, 2> limits{};
    // When the timer's wait ends; max while it waits for nothing.
    Clock::time_point armed = Clock::time_point::max();
    // Tells a wait that was replaced, and ended before it could be cancelled.
    std::uint64_t tick = 0;
  };

 public:
  // The socket's operation's handler, and the limit's end after it.
  template <class Handler>
  struct Completion {
    Impl* impl;
    Side side;
    Handler handler;
    void operator()(boost::system::error_code ec, std::size_t n) {
      impl->finish(side, ec);
      std::move(handler)(ec, n);
    }
    // A connection's reads and writes follow one another, each from the
    // handler of the one before: one that completes at once runs on the
    // same thread after it, where Asio would otherwise queue it for all
    // threads and wake another to take the connection over.
    friend bool asio_handler_is_continuation(Completion*) { return true; }
  };

  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit TimedSocket(boost::asio::ip::tcp::socket socket) : impl_(std::make_shared<Impl>(std::move(socket))) {}
  ~TimedSocket() {
    if (impl_) impl_->timer.cancel();
  }
  TimedSocket(TimedSocket&&) = default;
  TimedSocket& operator=(TimedSocket&&) = delete;

  executor_type get_executor() { return impl_->socket.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return impl_->socket; }

  // The limit of the next read and the next write, from now.
  void expires_after(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (auto& side : impl_->limits)
      if (!side.pending) side.deadline = deadline;
  }
  // Ends what is under way with operation_aborted.
  void cancel() {
    boost::system::error_code ignored;
    impl_->socket.cancel(ignored);
  }
  // A wait for the socket begun outside this class, counted as the read
  // side's operation from begin_read() to finish_read(): its limit applies
  // (the socket is closed when it passes), and finish_read() turns the end
  // of a wait cut short so into beast::error::timeout.
  void begin_read() { impl_->begin(kRead); }
  void finish_read(boost::system::error_code& ec) { impl_->finish(kRead, ec); }
  // The socket, with no limit left on it.
  boost::asio::ip::tcp::socket release_socket() {
    impl_->timer.cancel();
    impl_->armed = Clock::time_point::max();
    return std::move(impl_->socket);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start<kRead>(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start<kWrite>(buffers, std::forward<Token>(token));
  }

 private:
  template <Side side, class Buffers, class Token>
  auto start(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, const Buffers& bytes) {
          impl->begin(side);
          Completion<decltype(handler)> done{impl, side, std::move(handler)};
          if constexpr (side == kRead) impl->socket.async_read_some(bytes, std::move(done));
          else impl->socket.async_write_some(bytes, std::move(done));
        },
        token, buffers);
  }

  std::shared_ptr<Impl> impl_;
};

inline void TimedSocket::Impl::arm(Clock::time_point at) {
  armed = at;
  const std::uint64_t mine = ++tick;
  timer.expires_at(at);
  timer.async_wait([weak = weak_from_this(), mine](const boost::system::error_code& ec) {
    if (ec) return;
    auto impl = weak.lock();
    if (impl && impl->tick == mine) impl->expired();
  });
}

inline void TimedSocket::Impl::expired() {
  armed = Clock::time_point::max();
  const auto now = Clock::now();
  bool due = false;
  auto next = Clock::time_point::max();
  for (auto& side : limits) {
    if (!side.pending) continue;
    if (side.deadline <= now) {
      side.timed_out = true;
      due = true;
    } else if (side.deadline < next) {
      next = side.deadline;
    }
  }
  if (due) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (next != Clock::time_point::max()) arm(next);
}

}  // namespace server::http::detail

// The handler's executor, allocator and cancellation slot are the wrapped one's.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, server::http::detail::TimedSocket::Completion<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const server::http::detail::TimedSocket::Completion<Handler>& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(c.handler);
  }
  static type get(const server::http::detail::TimedSocket::Completion<Handler>& c, const DefaultCandidate& d) noexcept {
    return Associator<Handler, DefaultCandidate>::get(c.handler, d);
  }
};
