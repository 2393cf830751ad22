// A game for the session's tests: it closes when the test says so, and
// counts how often its watch was stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "play/game.hpp"

namespace corvessa::testing_play {

class FakeGame final : public GameWatch, public std::enable_shared_from_this<FakeGame> {
 public:
  // The watch runs on `executor`, as RunningGame's does.
  explicit FakeGame(const boost::asio::any_io_executor& executor) : executor_(executor), wake_(executor) {}

  // The player closes the game. Any thread.
  void close() {
    boost::asio::post(executor_, [self = shared_from_this()] {
      self->closed_ = true;
      self->wake_.cancel();
    });
  }

  boost::asio::awaitable<bool> exited() override {
    while (!closed_ && !stopped_) {
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      const auto woken = co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)woken;
    }
    // Like the real watch: once stopped, it no longer reports the exit.
    co_return !stopped_;
  }

  void stop_watching() override {
    stopped_ = true;
    ++stops_;
    wake_.cancel();
  }

  int stops() const { return stops_; }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer wake_;
  bool closed_ = false;   // on the executor only
  bool stopped_ = false;  // on the executor only
  std::atomic<int> stops_{0};
};

}  // namespace corvessa::testing_play
