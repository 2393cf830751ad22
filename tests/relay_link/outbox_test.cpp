// The link's outgoing queue on its own: producers on plain threads and in
// coroutines, a test in the writer's place.
#include "relay_link/outbox.hpp"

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
  return std::to_string(std::get<Datagram>(std::get<RelayMessage>(item)).peer);
}

std::vector<std::string> numbers(std::uint16_t from, std::uint16_t to) {
  std::vector<std::string> all;
  for (std::uint32_t n = from; n <= to; ++n) all.push_back(std::to_string(n));
  return all;
}

class OutboxTest : public ::testing::Test {
 protected:
  void fill_to_capacity() {
    for (std::uint16_t n = 0; n < OUTGOING_QUEUE_CAPACITY; ++n) ASSERT_TRUE(sender_->send_blocking(numbered(n)));
  }

  // Everything the writer finds waiting, in order.
  std::vector<std::string> drain() {
    std::vector<std::string> all;
    while (auto item = outbox_->try_take()) all.push_back(taken(*item));
    return all;
  }

  // The link's strand runs here: it is where a waiting plain thread hears
  // that its message was taken.
  asio::thread_pool runtime_{1};
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>(runtime_.get_executor());
  std::optional<QueueSender> sender_{QueueSender(outbox_)};
};

TEST_F(OutboxTest, APlainThreadBlocksOnTheFullQueueUntilTheWriterTakesOne) {
  fill_to_capacity();
  std::promise<bool> sent;
  auto result = sent.get_future();
  std::thread producer([&] { sent.set_value(sender_->send_blocking(numbered(1024))); });

  ASSERT_TRUE(eventually([&] { return outbox_->waiting_senders() == 1; }));
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);

  auto first = outbox_->try_take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(taken(*first), "0");
  EXPECT_TRUE(result.get());
  producer.join();
  EXPECT_EQ(outbox_->waiting_senders(), 0u);
  // First in, first out, the blocked message last; nothing beyond the bound.
  EXPECT_EQ(drain(), numbers(1, 1024));
}

TEST_F(OutboxTest, ACoroutineWaitsOnTheFullQueueWithoutHoldingItsThread) {
  fill_to_capacity();
  asio::io_context io;
  auto sent = asio::co_spawn(io, sender_->send(numbered(1024)), asio::use_future);
  // Runs until the coroutine waits; a blocked thread would never return here.
  io.run_for(50ms);
  ASSERT_EQ(outbox_->waiting_senders(), 1u);
  ASSERT_EQ(sent.wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(outbox_->try_take().has_value());
  io.restart();
  io.run();
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(drain(), numbers(1, 1024));
}

TEST_F(OutboxTest, TheWritersEndFailsWaitingAndLaterSendsAndDropsTheRest) {
  fill_to_capacity();
  asio::io_context io;
  auto waiting_coroutine = asio::co_spawn(io, sender_->send(numbered(1)), asio::use_future);
  io.run_for(20ms);
  std::promise<bool> blocked;
  auto waiting_thread = blocked.get_future();
  std::thread producer([&] { blocked.set_value(sender_->send_blocking(numbered(2))); });
  ASSERT_TRUE(eventually([&] { return outbox_->waiting_senders() == 2; }));

  outbox_->end();
  EXPECT_FALSE(waiting_thread.get());
  producer.join();
  io.restart();
  io.run();
  EXPECT_FALSE(waiting_coroutine.get());
  EXPECT_EQ(drain(), std::vector<std::string>{});
  EXPECT_FALSE(sender_->send_blocking(numbered(3)));
  auto later = asio::co_spawn(io, sender_->send(numbered(4)), asio::use_future);
  io.restart();
  io.run();
  EXPECT_FALSE(later.get());
}

TEST_F(OutboxTest, ACancelledWaitGivesUpItsMessageAndLeavesTheQueueAlone) {
  fill_to_capacity();
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto sent = asio::co_spawn(io, sender_->send(numbered(7777)),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io.run_for(20ms);
  ASSERT_EQ(outbox_->waiting_senders(), 1u);
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.restart();
  io.run();
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(outbox_->waiting_senders(), 0u);
  // Room made afterwards is for the next sender; nothing stale takes it.
  ASSERT_TRUE(outbox_->try_take().has_value());
  EXPECT_TRUE(sender_->send_blocking(numbered(2000)));
  auto expected = numbers(1, 1023);
  expected.push_back("2000");
  EXPECT_EQ(drain(), expected);
}

// Asio's own close would drop what is queued; the news that the last sending
// end has gone instead queues behind it, so the writer sends everything
// before it says goodbye, also from a full queue.
TEST_F(OutboxTest, TheLastSendingEndToGoIsNewsThatComesAfterEveryMessage) {
  std::optional<QueueSender> copy{*sender_};
  ASSERT_TRUE(copy->send_blocking(numbered(7)));
  ASSERT_TRUE(sender_->send_blocking(numbered(8)));
  sender_.reset();
  EXPECT_EQ(drain(), (std::vector<std::string>{"7", "8"})) << "a sending end is left";
  copy.reset();
  EXPECT_EQ(drain(), (std::vector<std::string>{"gone"}));

  auto full = std::make_shared<Outbox>(runtime_.get_executor());
  {
    QueueSender last(full);
    for (std::uint16_t n = 0; n < OUTGOING_QUEUE_CAPACITY; ++n) ASSERT_TRUE(last.send_blocking(numbered(n)));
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

TEST_F(OutboxTest, AWriterWaitingOnAnEmptyQueueHearsThatTheLastSendingEndWent) {
  asio::io_context io;
  auto heard = asio::co_spawn(
      io,
      [this]() -> asio::awaitable<std::string> {
        auto [ec, item] = co_await outbox_->async_take(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return "error: " + ec.message();
        co_return taken(item);
      },
      asio::use_future);
  io.run_for(20ms);
  ASSERT_EQ(heard.wait_for(0s), std::future_status::timeout);
  sender_.reset();
  io.restart();
  io.run();
  EXPECT_EQ(heard.get(), "gone");
}

// A coroutine's wait holds a sending end of its own: the news cannot
// overtake the message it waits to queue.
TEST_F(OutboxTest, AWaitingCoroutineKeepsTheQueueOpenForItsMessage) {
  fill_to_capacity();
  asio::io_context io;
  auto sent = asio::co_spawn(io, sender_->send(numbered(1024)), asio::use_future);
  io.run_for(20ms);
  ASSERT_EQ(outbox_->waiting_senders(), 1u);
  sender_.reset();
  ASSERT_TRUE(outbox_->try_take().has_value());
  io.restart();
  io.run();
  EXPECT_TRUE(sent.get());
  std::vector<std::string> rest;
  ASSERT_TRUE(eventually([&] {
    while (auto item = outbox_->try_take()) rest.push_back(taken(*item));
    return !rest.empty() && rest.back() == "gone";
  }));
  auto expected = numbers(1, 1024);
  expected.push_back("gone");
  EXPECT_EQ(rest, expected);
}

TEST(QueueSenderTest, AnEmptySenderFailsAtOnce) {
  QueueSender none;
  EXPECT_FALSE(none.send_blocking(numbered(1)));
  asio::io_context io;
  auto sent = asio::co_spawn(io, none.send(numbered(1)), asio::use_future);
  io.run();
  EXPECT_FALSE(sent.get());
}

}  // namespace
}  // namespace corvessa
