#include "relay_link/link_queue.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_link/relay_link.hpp"

namespace corvessa {

namespace asio = boost::asio;
using boost::system::error_code;

LinkQueue::LinkQueue(const asio::any_io_executor& executor, std::size_t capacity) : channel_(executor, capacity) {}

// Should the writer never have run to its end, no producer may be left
// waiting on a queue nobody empties.
LinkQueue::~LinkQueue() { end(); }

template <class Token>
auto LinkQueue::async_put(Outgoing item, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [this](auto handler, Outgoing item) {
        // A wait starts either before end(), which then fails it, or after,
        // when the closed channel fails it at once; never between end()'s
        // two steps, where nothing would ever complete it.
        const std::lock_guard lock(ending_);
        channel_.async_send(error_code{}, std::move(item), std::move(handler));
      },
      token, std::move(item));
}

void LinkQueue::add_sender() { ++senders_; }

void LinkQueue::remove_sender() {
  if (--senders_ != 0) return;
  // The news waits for room like any message, so it comes after all of
  // them; Boost 1.81's close would drop what is queued instead. Nobody
  // waits for this send: an ended queue fails it, which is all right.
  async_put(SendersGone{}, [](error_code) {});
}

bool LinkQueue::send_blocking(RelayMessage message) {
  Outgoing item(std::move(message));
  // try_send moves the item only when it takes it.
  if (channel_.try_send(error_code{}, std::move(item))) return true;
  std::unique_lock lock(room_lock_);
  ++blocked_;
  ++waiting_;
  bool sent = false;
  for (;;) {
    if (ended_ || !channel_.is_open()) break;
    if (channel_.try_send(error_code{}, std::move(item))) {
      sent = true;
      break;
    }
    room_.wait(lock);
  }
  --waiting_;
  --blocked_;
  return sent;
}

asio::awaitable<bool> LinkQueue::send(Outgoing item) {
  if (channel_.try_send(error_code{}, std::move(item))) co_return true;
  if (!channel_.is_open()) co_return false;
  ++waiting_;
  auto [ec] = co_await async_put(std::move(item), asio::as_tuple(asio::use_awaitable));
  --waiting_;
  co_return !ec;
}

void LinkQueue::room_made() {
  // Most takes find nobody blocked, and pay for one atomic load. A sender
  // counts itself before it looks for room again, so a count of zero here
  // means it will find the room this take made.
  if (blocked_.load() == 0) return;
  const std::lock_guard lock(room_lock_);
  room_.notify_all();
}

std::optional<Outgoing> LinkQueue::try_take() {
  std::optional<Outgoing> taken;
  (void)channel_.try_receive([&taken](error_code ec, Outgoing item) {
    if (!ec) taken.emplace(std::move(item));
  });
  if (taken) room_made();
  return taken;
}

asio::awaitable<std::optional<Outgoing>> LinkQueue::take() {
  if (auto item = try_take()) co_return item;
  auto [ec, item] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  room_made();
  co_return std::move(item);
}

void LinkQueue::end() {
  {
    const std::lock_guard lock(ending_);
    // Waiting coroutines first: Boost 1.81's close leaves them waiting, and
    // a cancel after the close would complete them as if their item had
    // been taken.
    channel_.cancel();
    channel_.close();
  }
  {
    const std::lock_guard lock(room_lock_);
    ended_ = true;
  }
  room_.notify_all();
}

// --- LinkSender: a counted handle on the queue ---

LinkSender::LinkSender(std::shared_ptr<LinkQueue> queue) : queue_(std::move(queue)) {
  if (queue_) queue_->add_sender();
}

LinkSender::LinkSender(const LinkSender& other) : queue_(other.queue_) {
  if (queue_) queue_->add_sender();
}

LinkSender& LinkSender::operator=(const LinkSender& other) {
  if (this != &other) *this = LinkSender(other);
  return *this;
}

LinkSender::LinkSender(LinkSender&& other) noexcept : queue_(std::move(other.queue_)) {}

LinkSender& LinkSender::operator=(LinkSender&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->remove_sender();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LinkSender::~LinkSender() {
  if (queue_) queue_->remove_sender();
}

bool LinkSender::send_blocking(RelayMessage message) { return queue_ && queue_->send_blocking(std::move(message)); }

}  // namespace corvessa
