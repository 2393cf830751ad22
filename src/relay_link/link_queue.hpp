// Inside the relay link: the bounded queue between the producers (the
// bridge's plain thread, the keepalive task) and the one writer task. A
// producer finds room at once or waits for it (a plain thread blocks on the
// queue's own condition, a coroutine waits without holding a runtime
// thread), and every wait ends when the writer does. When the last counted
// sending end goes, the writer hears of it after every message sent before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "relay_frame/relay_frame.hpp"

namespace corvessa {

inline constexpr std::size_t LINK_QUEUE_CAPACITY = 1024;

// The keepalive's empty Ping, queued like a message.
struct KeepalivePing {};
// The last sending end has gone; it comes after every message sent before.
struct SendersGone {};
// What the writer takes out of the queue.
using Outgoing = std::variant<RelayMessage, KeepalivePing, SendersGone>;

class LinkQueue {
 public:
  // Waits complete on `executor`, the link's strand, unless the waiter has
  // an executor of its own (a coroutine's).
  explicit LinkQueue(const boost::asio::any_io_executor& executor, std::size_t capacity = LINK_QUEUE_CAPACITY);
  LinkQueue(const LinkQueue&) = delete;
  LinkQueue& operator=(const LinkQueue&) = delete;
  ~LinkQueue();

  // Sending ends are counted (LinkSender); any thread.
  void add_sender();
  void remove_sender();

  // From a plain thread: blocks while the queue is full. False once the
  // writer has ended (the message is dropped; stop sending). The wait is
  // the queue's own: taking an item or ending the queue wakes it, so it
  // needs no runtime thread to complete.
  bool send_blocking(RelayMessage message);
  // From a coroutine: waits while the queue is full without holding a
  // thread. False as above, or when the wait is cancelled (item dropped).
  // Build the item in a local first, not in the co_await expression (GCC 12
  // workaround).
  boost::asio::awaitable<bool> send(Outgoing item);

  // The writer's side, one task. What is waiting, if anything.
  std::optional<Outgoing> try_take();
  // The next item; nothing once the queue has ended or the wait was
  // cancelled. A cancelled wait takes nothing out.
  boost::asio::awaitable<std::optional<Outgoing>> take();

  // Any thread, idempotent: the writer has ended. Queued items are dropped,
  // waiting producers fail, and every send from now on fails.
  void end();

  // For tests: producers that found the queue full and wait for room.
  std::size_t waiting_senders() const { return waiting_; }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outgoing)>;

  // A send that may wait for room; completes with an error once ended.
  template <class Token>
  auto async_put(Outgoing item, Token&& token);
  // An item has left the queue: a plain thread waiting for room may go on.
  void room_made();

  Channel channel_;
  // Taken by end() and by every send that may wait on the channel, never by
  // the fast path.
  std::mutex ending_;
  std::atomic<std::size_t> senders_{0};
  std::atomic<std::size_t> waiting_{0};
  // Plain threads waiting for room: counted before they look again, so
  // that the writer, which looks at the count after each take, cannot miss
  // one.
  std::mutex room_lock_;
  std::condition_variable room_;
  std::atomic<std::size_t> blocked_{0};
  bool ended_ = false;  // under room_lock_
};

}  // namespace corvessa
