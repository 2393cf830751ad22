// Runs a coroutine on a runtime from a test's own thread and waits for it.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace corvessa::testing {

namespace detail {
// co_spawn wants a default-constructible result; Result<T> is not.
template <class T>
boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}
}  // namespace detail

template <class T>
T run_async(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
  return std::move(*boost::asio::co_spawn(executor, detail::wrap(std::move(work)), boost::asio::use_future).get());
}

inline void run_async(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work) {
  boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future).get();
}

}  // namespace corvessa::testing
