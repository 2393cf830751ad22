// Inside the relay link: the bounded channel between the producers (the
// bridge's plain thread, coroutines) and the one writer task. A producer
// finds room at once or waits for it (a plain thread blocks, a coroutine
// waits without holding a runtime thread), and every wait ends when the
// writer does. When the last sending end goes, the writer hears of it after
// every message sent before.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "relay_frame/relay_frame.hpp"

namespace corvessa {

inline constexpr std::size_t OUTGOING_QUEUE_CAPACITY = 1024;

// The last sending end has gone; it comes after every message sent before.
struct SendersGone {};
// What the writer takes out of the outbox.
using Outgoing = std::variant<RelayMessage, SendersGone>;

class Outbox {
 public:
  // Waits complete on `executor`, the link's strand, unless the waiter has
  // an executor of its own (a coroutine's).
  explicit Outbox(const boost::asio::any_io_executor& executor, std::size_t capacity = OUTGOING_QUEUE_CAPACITY);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  // Sending ends are counted (QueueSender); any thread.
  void add_sender();
  void remove_sender();

  // From a plain thread: blocks while the queue is full. False once the
  // writer has ended (the message is dropped; stop sending). Never on a
  // runtime thread: the wait needs the runtime to complete.
  bool send_blocking(RelayMessage message);
  // From a coroutine: waits while the queue is full without holding a
  // thread. False as above, or when the wait is cancelled (message dropped).
  boost::asio::awaitable<bool> send(RelayMessage message);

  // The writer's side, one task. What is waiting, if anything.
  std::optional<Outgoing> try_take();
  // Completes with (error_code, Outgoing): the next item, or an error once
  // the outbox has ended or the wait was cancelled. Cancelling a wait that
  // has not completed takes nothing out.
  template <class Token>
  auto async_take(Token&& token) {
    return channel_.async_receive(std::forward<Token>(token));
  }

  // Any thread, idempotent: the writer has ended. Queued messages are
  // dropped, waiting producers fail, and every send from now on fails.
  void end();

  // For tests: producers that found the queue full and wait for room.
  std::size_t waiting_senders() const { return waiting_; }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outgoing)>;

  // A send that may wait for room; completes with an error once ended.
  template <class Token>
  auto async_put(Outgoing item, Token&& token);

  Channel channel_;
  // Taken by end() and by every send that may wait, never by the fast path.
  std::mutex ending_;
  std::atomic<std::size_t> senders_{0};
  std::atomic<std::size_t> waiting_{0};
};

}  // namespace corvessa
