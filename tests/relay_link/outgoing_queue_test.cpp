/*
 * Exercises the bounded queue between sending ends and its writer, with the test body itself
 * playing the writer. A sending end has a blocking form for plain threads and a coroutine form for
 * an io_context, and both answer with a bool: true once the message is in the queue, false once it
 * cannot be. Where a test needs a wait, it fills the queue, starts one more send and checks
 * waiting_senders before it goes on, so that it acts on a sender that really waits. Each message
 * carries a number, by which the order is read back.
 */
#include "relay_link/outgoing_queue.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "relay_link/relay_link.hpp"
#include "support/eventually.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

RelayMessage numbered(std::uint16_t n) { return Datagram{n, 6112, 6112, {}}; }

// Reads back what numbered stored. std::get throws for any other kind of message, so this suits
// only messages made by numbered.
std::uint16_t number_of(const RelayMessage& message) { return std::get<Datagram>(message).peer; }

using testing::eventually;

struct Fill {
  // Must stay ahead of sender: members are initialized in declaration order, and sender takes this
  // pointer.
  std::shared_ptr<OutgoingQueue> queue = std::make_shared<OutgoingQueue>();
  QueueSender sender{queue};

  // Queues the numbers 0 to capacity - 1. Returns void because gtest's ASSERT macros leave the
  // enclosing function with a plain return.
  void to_capacity() {
    for (std::uint16_t n = 0; n < OUTGOING_QUEUE_CAPACITY; ++n) ASSERT_TRUE(sender.send_blocking(numbered(n)));
    ASSERT_EQ(queue->size(), OUTGOING_QUEUE_CAPACITY);
  }
};

TEST(OutgoingQueue, APlainThreadBlocksOnTheFullQueueUntilTheWriterTakesOne) {
  Fill fill;
  fill.to_capacity();

  std::promise<bool> sent;
  auto result = sent.get_future();
  std::thread producer([&] { sent.set_value(fill.sender.send_blocking(numbered(1024))); });

  // Without this wait the timeout checked next could merely mean that the thread had not started
  // yet.
  ASSERT_TRUE(eventually([&] { return fill.queue->waiting_senders() == 1; }));
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(fill.queue->size(), OUTGOING_QUEUE_CAPACITY);

  auto first = fill.queue->take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(number_of(*first), 0);
  EXPECT_TRUE(result.get());
  producer.join();
  // Full again: 1024 messages, less number 0 taken, plus the blocked number 1024 that moved into
  // its place.
  EXPECT_EQ(fill.queue->size(), OUTGOING_QUEUE_CAPACITY);
  EXPECT_EQ(fill.queue->waiting_senders(), 0u);

  // First in, first out, the blocked message last.
  for (std::uint16_t n = 1; n <= 1024; ++n) {
    auto next = fill.queue->take();
    ASSERT_TRUE(next.has_value());
    ASSERT_EQ(number_of(*next), n);
  }
  EXPECT_FALSE(fill.queue->take().has_value());
}

TEST(OutgoingQueue, ACoroutineWaitsOnTheFullQueueWithoutHoldingItsThread) {
  Fill fill;
  fill.to_capacity();
  asio::io_context io;
  auto sent = asio::co_spawn(io, fill.sender.send(numbered(1024)), asio::use_future);
  // Runs until the coroutine waits; a blocked thread would never return here.
  io.run_for(50ms);
  ASSERT_EQ(fill.queue->waiting_senders(), 1u);
  ASSERT_EQ(sent.wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(fill.queue->take().has_value());
  // The freed place lets the coroutine go on, but it can only finish on a thread that runs io. A
  // stopped io_context would return from run at once, hence the restart.
  io.restart();
  io.run();
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(fill.queue->size(), OUTGOING_QUEUE_CAPACITY);
}

TEST(OutgoingQueue, TheWritersEndFailsWaitingAndLaterSendsAndDropsTheRest) {
  Fill fill;
  fill.to_capacity();
  asio::io_context io;
  auto waiting_coroutine = asio::co_spawn(io, fill.sender.send(numbered(1)), asio::use_future);
  io.run_for(20ms);
  std::promise<bool> blocked;
  auto waiting_thread = blocked.get_future();
  std::thread producer([&] { blocked.set_value(fill.sender.send_blocking(numbered(2))); });
  // Two waiters, one of each form: the coroutine, which began to wait during run_for, and the
  // producer thread.
  ASSERT_TRUE(eventually([&] { return fill.queue->waiting_senders() == 2; }));

  // The blocked thread returns by itself, while the coroutine's false arrives only once io runs
  // again.
  fill.queue->end_writer();
  EXPECT_FALSE(waiting_thread.get());
  producer.join();
  io.restart();
  io.run();
  EXPECT_FALSE(waiting_coroutine.get());
  EXPECT_EQ(fill.queue->size(), 0u);
  EXPECT_FALSE(fill.sender.send_blocking(numbered(3)));
}

TEST(OutgoingQueue, ACancelledWaitGivesUpItsMessageAndLeavesTheQueueAlone) {
  Fill fill;
  fill.to_capacity();
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto sent = asio::co_spawn(io, fill.sender.send(numbered(1)),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io.run_for(20ms);
  ASSERT_EQ(fill.queue->waiting_senders(), 1u);
  // Posted, so that the signal is emitted inside io.run, on the same thread as the coroutine it
  // cancels.
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.restart();
  io.run();
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(fill.queue->waiting_senders(), 0u);
  EXPECT_EQ(fill.queue->size(), OUTGOING_QUEUE_CAPACITY);
  // Room made afterwards is for the next sender; nothing stale takes it.
  ASSERT_TRUE(fill.queue->take().has_value());
  EXPECT_TRUE(fill.sender.send_blocking(numbered(2)));
}

TEST(OutgoingQueue, ClosesWhenTheLastSendingEndGoesAndWakesASleepingWriter) {
  std::atomic<int> wakes{0};
  auto queue = std::make_shared<OutgoingQueue>(OUTGOING_QUEUE_CAPACITY, [&] { ++wakes; });
  // Optionals let the test destroy each sending end at a chosen moment.
  std::optional<QueueSender> first{QueueSender(queue)};
  std::optional<QueueSender> copy{*first};

  // True means the writer may sleep, as the queue is empty and open. The next message then owes it
  // one wake call.
  ASSERT_TRUE(queue->prepare_sleep());
  ASSERT_TRUE(copy->send_blocking(numbered(7)));
  EXPECT_EQ(wakes, 1);
  // Awake already: a second message needs no second call.
  ASSERT_TRUE(copy->send_blocking(numbered(8)));
  EXPECT_EQ(wakes, 1);
  // Refused while 7 and 8 are queued: a writer that slept now would leave them lying.
  EXPECT_FALSE(queue->prepare_sleep());

  first.reset();
  EXPECT_FALSE(queue->state().finished);
  copy.reset();
  // Closed, but what was queued still goes out before the writer finishes.
  EXPECT_FALSE(queue->state().finished);
  EXPECT_TRUE(queue->state().has_message);
  EXPECT_EQ(number_of(*queue->take()), 7);
  EXPECT_EQ(number_of(*queue->take()), 8);
  EXPECT_TRUE(queue->state().finished);
  EXPECT_FALSE(queue->prepare_sleep());

  // The close itself wakes a writer that went to sleep on an empty queue.
  auto other = std::make_shared<OutgoingQueue>(OUTGOING_QUEUE_CAPACITY, [&] { ++wakes; });
  std::optional<QueueSender> only{QueueSender(other)};
  ASSERT_TRUE(other->prepare_sleep());
  only.reset();
  // The counter is shared by both queues: one wake from the first, one from this close.
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(other->state().finished);
}

TEST(OutgoingQueue, AnEmptySenderFailsAtOnce) {
  QueueSender none;
  EXPECT_FALSE(none.send_blocking(numbered(1)));
  asio::io_context io;
  auto sent = asio::co_spawn(io, none.send(numbered(1)), asio::use_future);
  io.run();
  EXPECT_FALSE(sent.get());
}

}  // namespace
}  // namespace corvessa
