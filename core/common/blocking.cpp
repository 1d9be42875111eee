#include "common/blocking.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace common::blocking {

namespace {
// Leaked on purpose: statics destroyed at exit may still hand it work.
boost::asio::thread_pool& pool() {
  static auto* threads = new boost::asio::thread_pool(4);
  return *threads;
}
}  // namespace

namespace detail {
void post(std::function<void()> work) { boost::asio::post(pool(), std::move(work)); }
}  // namespace detail

}  // namespace common::blocking
