// The link's queue on its own: producers on plain threads and in
// coroutines, a test in the writer's place.
#include "relay_link/link_queue.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "relay_link/relay_link.hpp"
#include "support/eventually.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;

RelayMessage numbered(std::uint16_t n) { return Datagram{n, 6112, 6112, {}}; }

// What the writer would take, as text: the message's number, or "gone" for
// the news that no sending end is left.
std::string taken(const Outgoing& item) {
  if (std::holds_alternative<SendersGone>(item)) return "gone";
  if (std::holds_alternative<KeepalivePing>(item)) return "ping";
  return std::to_string(std::get<Datagram>(std::get<RelayMessage>(item)).peer);
}

std::vector<std::string> numbers(std::uint16_t from, std::uint16_t to) {
  std::vector<std::string> all;
  for (std::uint32_t n = from; n <= to; ++n) all.push_back(std::to_string(n));
  return all;
}

class LinkQueueTest : public ::testing::Test {
 protected:
  void fill_to_capacity() {
    for (std::uint16_t n = 0; n < LINK_QUEUE_CAPACITY; ++n) ASSERT_TRUE(sender_->send_blocking(numbered(n)));
  }

  // Everything the writer finds waiting, in order.
  std::vector<std::string> drain() {
    std::vector<std::string> all;
    while (auto item = queue_->try_take()) all.push_back(taken(*item));
    return all;
  }

  // The link's strand runs here: it is where a waiting coroutine hears that
  // its item was taken. A waiting plain thread needs no runtime at all.
  asio::thread_pool runtime_{1};
  std::shared_ptr<LinkQueue> queue_ = std::make_shared<LinkQueue>(runtime_.get_executor());
  std::optional<LinkSender> sender_{LinkSender(queue_)};
};

TEST_F(LinkQueueTest, APlainThreadBlocksOnTheFullQueueUntilTheWriterTakesOne) {
  fill_to_capacity();
  std::promise<bool> sent;
  auto result = sent.get_future();
  std::thread producer([&] { sent.set_value(sender_->send_blocking(numbered(1024))); });

  ASSERT_TRUE(eventually([&] { return queue_->waiting_senders() == 1; }));
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);

  auto first = queue_->try_take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(taken(*first), "0");
  EXPECT_TRUE(result.get());
  producer.join();
  EXPECT_EQ(queue_->waiting_senders(), 0u);
  // First in, first out, the blocked message last; nothing beyond the bound.
  EXPECT_EQ(drain(), numbers(1, 1024));
}

TEST_F(LinkQueueTest, ACoroutineWaitsOnTheFullQueueWithoutHoldingItsThread) {
  fill_to_capacity();
  asio::io_context io;
  auto sent = asio::co_spawn(io, queue_->send(numbered(1024)), asio::use_future);
  // Runs until the coroutine waits; a blocked thread would never return here.
  io.run_for(50ms);
  ASSERT_EQ(queue_->waiting_senders(), 1u);
  ASSERT_EQ(sent.wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(queue_->try_take().has_value());
  io.restart();
  io.run();
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(drain(), numbers(1, 1024));
}

TEST_F(LinkQueueTest, TheWritersEndFailsWaitingAndLaterSendsAndDropsTheRest) {
  fill_to_capacity();
  asio::io_context io;
  auto waiting_coroutine = asio::co_spawn(io, queue_->send(numbered(1)), asio::use_future);
  io.run_for(20ms);
  std::promise<bool> blocked;
  auto waiting_thread = blocked.get_future();
  std::thread producer([&] { blocked.set_value(sender_->send_blocking(numbered(2))); });
  ASSERT_TRUE(eventually([&] { return queue_->waiting_senders() == 2; }));

  queue_->end();
  EXPECT_FALSE(waiting_thread.get());
  producer.join();
  io.restart();
  io.run();
  EXPECT_FALSE(waiting_coroutine.get());
  EXPECT_EQ(drain(), std::vector<std::string>{});
  EXPECT_FALSE(sender_->send_blocking(numbered(3)));
  auto later = asio::co_spawn(io, queue_->send(numbered(4)), asio::use_future);
  io.restart();
  io.run();
  EXPECT_FALSE(later.get());
}

TEST_F(LinkQueueTest, ACancelledWaitGivesUpItsMessageAndLeavesTheQueueAlone) {
  fill_to_capacity();
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto sent = asio::co_spawn(io, queue_->send(numbered(7777)),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io.run_for(20ms);
  ASSERT_EQ(queue_->waiting_senders(), 1u);
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.restart();
  io.run();
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(queue_->waiting_senders(), 0u);
  // Room made afterwards is for the next sender; nothing stale takes it.
  ASSERT_TRUE(queue_->try_take().has_value());
  EXPECT_TRUE(sender_->send_blocking(numbered(2000)));
  auto expected = numbers(1, 1023);
  expected.push_back("2000");
  EXPECT_EQ(drain(), expected);
}

// Asio's own close would drop what is queued; the news that the last sending
// end has gone instead queues behind it, so the writer sends everything
// before it says goodbye, also from a full queue.
TEST_F(LinkQueueTest, TheLastSendingEndToGoIsNewsThatComesAfterEveryMessage) {
  std::optional<LinkSender> copy{*sender_};
  ASSERT_TRUE(copy->send_blocking(numbered(7)));
  ASSERT_TRUE(sender_->send_blocking(numbered(8)));
  sender_.reset();
  EXPECT_EQ(drain(), (std::vector<std::string>{"7", "8"})) << "a sending end is left";
  copy.reset();
  EXPECT_EQ(drain(), (std::vector<std::string>{"gone"}));

  auto full = std::make_shared<LinkQueue>(runtime_.get_executor());
  {
    LinkSender last(full);
    for (std::uint16_t n = 0; n < LINK_QUEUE_CAPACITY; ++n) ASSERT_TRUE(last.send_blocking(numbered(n)));
  }
  std::vector<std::string> all;
  // The news waits for room like a message: it arrives on the runtime.
  ASSERT_TRUE(eventually([&] {
    while (auto item = full->try_take()) all.push_back(taken(*item));
    return !all.empty() && all.back() == "gone";
  }));
  auto expected = numbers(0, 1023);
  expected.push_back("gone");
  EXPECT_EQ(all, expected);
}

TEST_F(LinkQueueTest, AWriterWaitingOnAnEmptyQueueHearsThatTheLastSendingEndWent) {
  asio::io_context io;
  auto heard = asio::co_spawn(
      io,
      [this]() -> asio::awaitable<std::string> {
        auto item = co_await queue_->take();
        if (!item) co_return "nothing";
        co_return taken(*item);
      },
      asio::use_future);
  io.run_for(20ms);
  ASSERT_EQ(heard.wait_for(0s), std::future_status::timeout);
  sender_.reset();
  io.restart();
  io.run();
  EXPECT_EQ(heard.get(), "gone");
}

TEST(LinkSenderTest, AnEmptySenderFailsAtOnce) {
  LinkSender none;
  EXPECT_FALSE(none.send_blocking(numbered(1)));
}

// A plain thread blocked on the full queue is woken by the queue itself:
// here no thread runs the queue's executor at all, as when every runtime
// thread is busy, and taking an item, then ending the queue, still wake it.
TEST(LinkQueueWait, APlainThreadNeedsNoRuntimeToBeWoken) {
  asio::io_context never_run;
  auto queue = std::make_shared<LinkQueue>(never_run.get_executor(), 2);
  LinkSender sender(queue);
  ASSERT_TRUE(sender.send_blocking(numbered(1)));
  ASSERT_TRUE(sender.send_blocking(numbered(2)));
  std::promise<bool> third_sent;
  auto third = third_sent.get_future();
  std::thread producer([&] {
    third_sent.set_value(sender.send_blocking(numbered(3)));
    // Blocks again, until the end.
    (void)sender.send_blocking(numbered(4));
  });
  ASSERT_TRUE(eventually([&] { return queue->waiting_senders() == 1; }));
  ASSERT_TRUE(queue->try_take().has_value());
  EXPECT_TRUE(third.get());
  ASSERT_TRUE(eventually([&] { return queue->waiting_senders() == 1; }));
  queue->end();
  producer.join();
  EXPECT_EQ(queue->waiting_senders(), 0u);
}

}  // namespace
}  // namespace corvessa
