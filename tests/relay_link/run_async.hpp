// Runs a coroutine on a runtime from a test's own thread and waits for it.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/spawn.hpp"

namespace corvessa::testing {

template <class T>
T run_async(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
  return std::move(*boost::asio::co_spawn(executor, as_optional(std::move(work)), boost::asio::use_future).get());
}

inline void run_async(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work) {
  boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future).get();
}

}  // namespace corvessa::testing
