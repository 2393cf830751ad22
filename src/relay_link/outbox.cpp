#include "relay_link/outbox.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_link/relay_link.hpp"

namespace corvessa {

namespace asio = boost::asio;
using boost::system::error_code;

Outbox::Outbox(const asio::any_io_executor& executor, std::size_t capacity) : channel_(executor, capacity) {}

// Should the writer never have run to its end, no producer may be left
// waiting on a channel nobody empties.
Outbox::~Outbox() { end(); }

template <class Token>
auto Outbox::async_put(Outgoing item, Token&& token) {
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

void Outbox::add_sender() { ++senders_; }

void Outbox::remove_sender() {
  if (--senders_ != 0) return;
  // The news waits for room like any message, so it comes after all of
  // them; Boost 1.81's close would drop what is queued instead. Nobody
  // waits for this send: an ended outbox fails it, which is all right.
  async_put(SendersGone{}, [](error_code) {});
}

bool Outbox::send_blocking(RelayMessage message) {
  Outgoing item(std::move(message));
  // try_send moves the item only when it takes it.
  if (channel_.try_send(error_code{}, std::move(item))) return true;
  if (!channel_.is_open()) return false;
  std::promise<error_code> promise;
  auto put = promise.get_future();
  ++waiting_;
  async_put(std::move(item), [promise = std::move(promise)](error_code ec) mutable { promise.set_value(ec); });
  bool sent = false;
  try {
    sent = !put.get();
  } catch (const std::future_error&) {
    // The runtime went away with the wait: the writer is gone too.
  }
  --waiting_;
  return sent;
}

asio::awaitable<bool> Outbox::send(RelayMessage message) {
  Outgoing item(std::move(message));
  if (channel_.try_send(error_code{}, std::move(item))) co_return true;
  if (!channel_.is_open()) co_return false;
  ++waiting_;
  auto [ec] = co_await async_put(std::move(item), asio::as_tuple(asio::use_awaitable));
  --waiting_;
  co_return !ec;
}

std::optional<Outgoing> Outbox::try_take() {
  std::optional<Outgoing> taken;
  (void)channel_.try_receive([&taken](error_code ec, Outgoing item) {
    if (!ec) taken.emplace(std::move(item));
  });
  return taken;
}

void Outbox::end() {
  const std::lock_guard lock(ending_);
  // Waiting producers first: Boost 1.81's close leaves them waiting, and a
  // cancel after the close would complete them as if their message had
  // been taken.
  channel_.cancel();
  channel_.close();
}

// --- QueueSender: a counted handle on the outbox ---

QueueSender::QueueSender(std::shared_ptr<Outbox> queue) : queue_(std::move(queue)) {
  if (queue_) queue_->add_sender();
}

QueueSender::QueueSender(const QueueSender& other) : queue_(other.queue_) {
  if (queue_) queue_->add_sender();
}

QueueSender& QueueSender::operator=(const QueueSender& other) {
  if (this != &other) *this = QueueSender(other);
  return *this;
}

QueueSender::QueueSender(QueueSender&& other) noexcept : queue_(std::move(other.queue_)) {}

QueueSender& QueueSender::operator=(QueueSender&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->remove_sender();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

QueueSender::~QueueSender() {
  if (queue_) queue_->remove_sender();
}

bool QueueSender::send_blocking(RelayMessage message) {
  return queue_ && queue_->send_blocking(std::move(message));
}

namespace {

// `held` is a sending end of the coroutine's own for as long as it waits.
asio::awaitable<bool> send_holding(QueueSender held, std::shared_ptr<Outbox> queue, RelayMessage message) {
  (void)held;
  if (!queue) co_return false;
  co_return co_await queue->send(std::move(message));
}

}  // namespace

asio::awaitable<bool> QueueSender::send(RelayMessage message) const {
  return send_holding(*this, queue_, std::move(message));
}

}  // namespace corvessa
