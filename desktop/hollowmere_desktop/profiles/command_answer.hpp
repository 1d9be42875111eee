#pragma once

// A command body's answer from work that gives a JSON value: the value, or
// the failure's own message (without its causes). Cancellation goes through.

#include "common/json.hpp"
#include "hollowmere_desktop/commands.hpp"
#include "hollowmere_desktop/profiles/commands.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace hollowmere_desktop::profiles {

// `work` returns an awaitable of common::Json.
template <class F>
boost::asio::awaitable<commands::Answer> answered(F work) {
  try {
    auto running = work();
    common::Json value = co_await std::move(running);
    co_return commands::Answer::result(std::move(value));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return commands::Answer::error(e.what());
  } catch (const std::exception& e) {
    co_return commands::Answer::error(failure_text(e));
  }
}

}  // namespace hollowmere_desktop::profiles
