// co_spawn for coroutines that answer with a Result. co_spawn wants a result
// it can default-construct, which Result is not; the optional that satisfies
// it lives here rather than in every such coroutine's signature.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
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

// Runs `work`, a call that blocks its thread (a system tool, a thread's
// join), on `pool`, an executor kept for such calls, and waits for its
// answer without holding a thread of the caller's runtime: a runtime whose
// threads can all be blocked is a runtime whose size is a rule of
// correctness.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool, F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        pool, [](F call) -> boost::asio::awaitable<void> { call(); co_return; }(std::move(work)),
        boost::asio::use_awaitable);
  } else {
    co_return co_await spawn_and_wait(pool, [](F call) -> boost::asio::awaitable<R> { co_return call(); }(
                                                std::move(work)));
  }
}

}  // namespace corvessa
