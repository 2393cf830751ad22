// Inside the relay link: the bounded queue between the producers (the bridge's
// plain thread, async code) and the one writer task. Plain threads block while
// it is full, coroutines wait without holding a runtime thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay_frame/relay_frame.hpp"

namespace corvessa {

inline constexpr std::size_t OUTGOING_QUEUE_CAPACITY = 1024;

class OutgoingQueue : public std::enable_shared_from_this<OutgoingQueue> {
 public:
  // `wake` is called (from the producer's thread, outside the lock) when a
  // message or the close arrives while the writer sleeps; see prepare_sleep.
  explicit OutgoingQueue(std::size_t capacity = OUTGOING_QUEUE_CAPACITY, std::function<void()> wake = {});

  // Producer side; any thread. Sending ends are counted so that the last one
  // to go closes the queue.
  void add_sender();
  void remove_sender();
  // Blocks while full. False when the writer has ended (message dropped).
  bool push_blocking(RelayMessage message);
  // Waits while full. False when the writer has ended or the wait was
  // cancelled (message dropped either way).
  boost::asio::awaitable<bool> push(RelayMessage message);

  // Writer side; one task.
  struct State {
    bool has_message = false;
    bool finished = false;  // closed (no sending end left) and empty
  };
  State state() const;
  std::optional<RelayMessage> take();
  // False when a message or the close is already there; otherwise the writer
  // may sleep and the next push or close calls `wake` once.
  bool prepare_sleep();
  // Any thread, idempotent: the writer is gone. Queued messages are dropped,
  // waiting producers wake, and every push from now on fails.
  void end_writer();

  // Observations for tests.
  std::size_t size() const;
  std::size_t waiting_senders() const;

 private:
  using SpaceHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    SpaceHandler handler;
  };

  template <class Token>
  auto async_wait_space(Token&& token);
  void cancel_waiter(std::uint64_t id);
  // Called with the lock held; the caller notifies after unlocking.
  std::list<Waiter> take_waiters_locked();
  static void complete(std::list<Waiter> waiters);

  const std::size_t capacity_;
  const std::function<void()> wake_;

  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::deque<RelayMessage> items_;
  std::list<Waiter> waiters_;  // coroutines waiting for room
  std::uint64_t next_waiter_id_ = 0;
  std::size_t blocked_ = 0;    // plain threads waiting for room
  std::size_t senders_ = 0;
  bool writer_sleeping_ = false;
  bool writer_ended_ = false;
};

}  // namespace corvessa
