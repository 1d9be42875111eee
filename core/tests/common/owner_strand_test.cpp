#include "common/owner_strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;

bool bare(const asio::any_io_executor& executor) {
  return executor.target<asio::io_context::executor_type>() != nullptr;
}

TEST(Unstranded, PeelsEveryStrandDownToTheContextsOwnExecutor) {
  asio::io_context io;
  const asio::any_io_executor plain = io.get_executor();
  const asio::any_io_executor of_context = asio::make_strand(io);
  const asio::any_io_executor of_any = asio::make_strand(plain);
  const asio::any_io_executor nested = asio::make_strand(of_context);
  const asio::any_io_executor twice_nested = asio::make_strand(asio::any_io_executor(asio::make_strand(nested)));
  for (const auto& executor : {plain, of_context, of_any, nested, twice_nested}) {
    const auto inner = common::unstranded(executor);
    EXPECT_TRUE(bare(inner));
    EXPECT_TRUE(inner == plain);
  }
}

TEST(Unstranded, AStrandMadeFromItIsAnOwnersStrand) {
  asio::io_context io;
  const asio::any_io_executor outer = asio::make_strand(io);
  const asio::any_io_executor own = asio::make_strand(common::unstranded(outer));
  bool checked = false;
  asio::post(own, [&] { checked = common::on_own_strand(own); });
  io.run();
  EXPECT_TRUE(checked);
}

}  // namespace
