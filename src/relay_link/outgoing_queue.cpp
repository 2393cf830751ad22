/*
 * Hands messages from many producers to one writer through a bounded deque, with one mutex
 * guarding the items, the sender count, the waiters and the two writer flags. A producer that
 * finds the deque full waits, a plain thread on the condition variable and a coroutine in the
 * waiter list, and take() or end_writer() releases both kinds. The writer calls prepare_sleep()
 * before it sleeps, and the next push or the loss of the last sender then calls the wake callback.
 * Callbacks, notifications and completions run after the mutex is released.
 */
#include "relay_link/outgoing_queue.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_link/relay_link.hpp"

namespace corvessa {

namespace asio = boost::asio;
using boost::system::error_code;

OutgoingQueue::OutgoingQueue(std::size_t capacity, std::function<void()> wake)
    : capacity_(capacity), wake_(std::move(wake)) {}

void OutgoingQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void OutgoingQueue::remove_sender() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Clearing the flag here and in the pushes gives one wake per sleep. A writer that is awake
    // needs none, since prepare_sleep() will see the zero count.
    if (--senders_ == 0 && writer_sleeping_) {
      writer_sleeping_ = false;
      wake = true;
    }
  }
  if (wake && wake_) wake_();
}

bool OutgoingQueue::push_blocking(RelayMessage message) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    ++blocked_;
    space_.wait(lock, [&] { return writer_ended_ || items_.size() < capacity_; });
    --blocked_;
    // Checked before the push, because the wait also ends when the writer does, and then there may
    // still be no room.
    if (writer_ended_) return false;
    items_.push_back(std::move(message));
    wake = std::exchange(writer_sleeping_, false);
  }
  if (wake && wake_) wake_();
  return true;
}

namespace {

// Runs the handler later on its own executor (the waiting coroutine's), never
// inside the call that completes it: that may hold our lock or run on a
// producer's plain thread.
template <class Handler>
auto deferred_completion(Handler handler) {
  // Fetched before the handler is moved into the lambda. A handler with no executor of its own
  // falls back to the system executor.
  auto executor = asio::get_associated_executor(handler, asio::system_executor());
  return [executor, handler = std::move(handler)](error_code ec) mutable {
    asio::post(executor, asio::append(std::move(handler), ec));
  };
}

}  // namespace

// Completes with no error when there is room or the writer has ended (the
// caller looks again under the lock), with operation_aborted when cancelled.
template <class Token>
auto OutgoingQueue::async_wait_space(Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        // The check and the registration below share one lock, so take() cannot free a place
        // between them and leave this waiter unnoticed.
        if (writer_ended_ || items_.size() < capacity_) {
          lock.unlock();
          deferred_completion(std::move(handler))(error_code{});
          return;
        }
        // Ids are not reused, so a cancellation that comes after the waiter was taken out finds no
        // match and does nothing.
        const auto id = ++next_waiter_id_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // The queue may be gone by the time a stale slot fires.
          slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
            if (auto queue = weak.lock()) queue->cancel_waiter(id);
          });
        }
        waiters_.push_back(Waiter{id, SpaceHandler(deferred_completion(std::move(handler)))});
      },
      token);
}

void OutgoingQueue::cancel_waiter(std::uint64_t id) {
  std::list<Waiter> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        // Whoever removes a waiter from the list under the lock completes it, so each handler runs
        // once even when a cancel races with take().
        cancelled.splice(cancelled.end(), waiters_, it);
        break;
      }
    }
  }
  for (auto& waiter : cancelled) {
    std::move(waiter.handler)(error_code(asio::error::operation_aborted));
  }
}

asio::awaitable<bool> OutgoingQueue::push(RelayMessage message) {
  // Being woken reserves no place: another producer may fill it first, so the check is repeated.
  // The message is moved only when it is queued and survives each round.
  for (;;) {
    bool pushed = false;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (writer_ended_) co_return false;
      if (items_.size() < capacity_) {
        items_.push_back(std::move(message));
        pushed = true;
        wake = std::exchange(writer_sleeping_, false);
      }
    }
    if (pushed) {
      if (wake && wake_) wake_();
      co_return true;
    }
    auto [ec] = co_await async_wait_space(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

std::list<OutgoingQueue::Waiter> OutgoingQueue::take_waiters_locked() {
  std::list<Waiter> woken;
  woken.swap(waiters_);
  return woken;
}

void OutgoingQueue::complete(std::list<Waiter> waiters) {
  for (auto& waiter : waiters) std::move(waiter.handler)(error_code{});
}

OutgoingQueue::State OutgoingQueue::state() const {
  std::lock_guard lock(mutex_);
  // With no senders left and three messages queued, finished stays false until the third is taken.
  return State{!items_.empty(), senders_ == 0 && items_.empty()};
}

std::optional<RelayMessage> OutgoingQueue::take() {
  std::optional<RelayMessage> message;
  std::list<Waiter> woken;
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    message.emplace(std::move(items_.front()));
    items_.pop_front();
    notify = blocked_ > 0;
    // One place is freed but all waiters wake. If three coroutines wait, one may push while the
    // other two find the queue full and register again at the back.
    woken = take_waiters_locked();
  }
  if (notify) space_.notify_all();
  complete(std::move(woken));
  return message;
}

bool OutgoingQueue::prepare_sleep() {
  std::lock_guard lock(mutex_);
  // Looking and setting the flag under one lock means a message pushed just before is seen here,
  // and one pushed just after finds the flag set.
  if (!items_.empty() || senders_ == 0) return false;
  writer_sleeping_ = true;
  return true;
}

void OutgoingQueue::end_writer() {
  std::deque<RelayMessage> dropped;
  std::list<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    if (writer_ended_) return;
    writer_ended_ = true;
    // Swapped into a local declared outside the lock's scope, so the dropped messages are
    // destroyed after unlocking.
    dropped.swap(items_);
    woken = take_waiters_locked();
  }
  space_.notify_all();
  complete(std::move(woken));
}

std::size_t OutgoingQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t OutgoingQueue::waiting_senders() const {
  std::lock_guard lock(mutex_);
  return blocked_ + waiters_.size();
}

// --- QueueSender: a counted handle on the queue ---

QueueSender::QueueSender(std::shared_ptr<OutgoingQueue> queue) : queue_(std::move(queue)) {
  if (queue_) queue_->add_sender();
}

QueueSender::QueueSender(const QueueSender& other) : queue_(other.queue_) {
  if (queue_) queue_->add_sender();
}

QueueSender& QueueSender::operator=(const QueueSender& other) {
  // The temporary adds its count before the old one is released, so assigning between handles of
  // one queue goes from 2 to 3 to 2 and never touches zero.
  if (this != &other) *this = QueueSender(other);
  return *this;
}

// The count travels with the pointer, and the emptied source releases nothing when destroyed.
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
  return queue_ && queue_->push_blocking(std::move(message));
}

asio::awaitable<bool> QueueSender::send(RelayMessage message) {
  if (!queue_) co_return false;
  co_return co_await queue_->push(std::move(message));
}

}  // namespace corvessa
