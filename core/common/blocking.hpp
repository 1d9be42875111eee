#pragma once

// The process-wide pool for work that blocks a thread (archive extraction,
// transfers on libcurl's easy interface), so that the threads of the
// asynchronous runtime never wait on it.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>

namespace boost::asio {
class thread_pool;
}

namespace common::blocking {

// Created on first use and never destroyed, so that program exit does not
// wait for a transfer that is still running.
boost::asio::thread_pool& pool();

// Runs `job` on the pool and resumes the caller on its own executor once the
// job has ended; the job's exception is rethrown. The job always runs to its
// end: cancelling the caller does not interrupt it.
boost::asio::awaitable<void> run(std::function<void()> job);

// Runs `job` on the pool while the caller's task asks `should_stop` at once
// and then every `period`. Once it answers true it is not asked again and the
// flag handed to the job is set; the job is expected to return soon. Answers
// true when a stop was asked for (after the job ended; its exception is then
// dropped), else false once the job ended, or rethrows the job's exception.
// A cancelled caller sets the flag and leaves at once; the job finishes on
// its own.
boost::asio::awaitable<bool> run_stoppable(std::function<void(const std::atomic<bool>& stop)> job,
                                           std::function<bool()> should_stop, std::chrono::milliseconds period);

}  // namespace common::blocking
