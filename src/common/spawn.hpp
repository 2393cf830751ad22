// co_spawn for coroutines that answer with a Result. co_spawn wants a result
// it can default-construct, which Result is not; the optional that satisfies
// it lives here rather than in every such coroutine's signature.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvessa {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// Runs `work` on `executor` (another strand, say) and waits for its answer.
template <class T, class Executor>
boost::asio::awaitable<T> spawn_and_wait(Executor executor, boost::asio::awaitable<T> work) {
  auto done = co_await boost::asio::co_spawn(executor, as_optional(std::move(work)), boost::asio::use_awaitable);
  co_return std::move(*done);
}

}  // namespace corvessa
