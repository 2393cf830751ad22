#include "relay_server/core/outbox.hpp"

#include <gtest/gtest.h>

namespace corvessa::relay_core {
namespace {

SharedFrame frame(std::size_t size, std::uint8_t tag = 5) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(size, 0);
  (*bytes)[0] = tag;
  return bytes;
}

using Outcome = Outbox::Outcome;

// The writer's next item alone (a budget of 0 still takes one), or nothing
// when the queue is empty.
std::optional<Outbox::Item> pop_one(Outbox& outbox) {
  std::vector<Outbox::Item> batch;
  if (!outbox.pop_batch(batch, 0)) return std::nullopt;
  EXPECT_EQ(batch.size(), 1u);
  return std::move(batch.front());
}

TEST(Outbox, FirstPushStartsTheWriterAndLaterOnesJoinItsQueue) {
  Outbox outbox(OutboxLimits{});
  const auto first = outbox.push_datagram(frame(20));
  EXPECT_EQ(first.outcome, Outcome::Queued);
  EXPECT_TRUE(first.start_writer);
  const auto second = outbox.push_control(frame(3, 2));
  EXPECT_EQ(second.outcome, Outcome::Queued);
  EXPECT_FALSE(second.start_writer);

  ASSERT_TRUE(pop_one(outbox));
  ASSERT_TRUE(pop_one(outbox));
  EXPECT_FALSE(pop_one(outbox));  // the writer goes idle here
  EXPECT_TRUE(outbox.push_datagram(frame(20)).start_writer);
}

TEST(Outbox, DatagramsBeyondEitherBoundAreRefusedUntilTheWriterTakesOne) {
  struct Case {
    const char* name;
    OutboxLimits limits;
    std::size_t size;
    std::size_t accepted;
  };
  const Case cases[] = {
      {"count bound", {4, 1 << 20, 16}, 100, 4},
      {"byte bound", {100, 1000, 16}, 300, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox outbox(c.limits);
    for (std::size_t i = 0; i < c.accepted; ++i) {
      ASSERT_EQ(outbox.push_datagram(frame(c.size)).outcome, Outcome::Queued) << i;
    }
    EXPECT_EQ(outbox.push_datagram(frame(c.size)).outcome, Outcome::Full);
    EXPECT_EQ(outbox.queued_datagrams(), c.accepted);
    EXPECT_EQ(outbox.queued_datagram_bytes(), c.accepted * c.size);
    ASSERT_TRUE(pop_one(outbox));
    EXPECT_EQ(outbox.push_datagram(frame(c.size)).outcome, Outcome::Queued);
    EXPECT_EQ(outbox.push_datagram(frame(c.size)).outcome, Outcome::Full);
  }
}

TEST(Outbox, AnEmptyQueueTakesEvenTheLargestDatagram) {
  Outbox outbox(OutboxLimits{8, 1024, 16});
  EXPECT_EQ(outbox.push_datagram(frame(65518)).outcome, Outcome::Queued);
  EXPECT_EQ(outbox.push_datagram(frame(11)).outcome, Outcome::Full);
}

TEST(Outbox, JoinsAndLeavesPassTheDatagramBoundButNotTheControlCap) {
  Outbox outbox(OutboxLimits{2, 1 << 20, 5});
  ASSERT_EQ(outbox.push_datagram(frame(50)).outcome, Outcome::Queued);
  ASSERT_EQ(outbox.push_datagram(frame(50)).outcome, Outcome::Queued);
  ASSERT_EQ(outbox.push_datagram(frame(50)).outcome, Outcome::Full);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(outbox.push_control(frame(5, 3)).outcome, Outcome::Queued) << i;
  EXPECT_EQ(outbox.queued_control(), 5u);
  // The sixth means the member reads nothing: the queue gives up on it.
  EXPECT_EQ(outbox.push_control(frame(5, 4)).outcome, Outcome::Full);
  EXPECT_FALSE(pop_one(outbox));
  EXPECT_EQ(outbox.push_control(frame(5, 4)).outcome, Outcome::Closed);
  EXPECT_EQ(outbox.push_datagram(frame(50)).outcome, Outcome::Closed);
}

// A PeerJoined (tag 3) and a PeerLeft (tag 4) of the same peer, both still
// unsent, cancel out: the member would only learn of a peer already gone.
TEST(Outbox, ALeaveTakesItsUnsentJoinOutOfTheQueue) {
  Outbox outbox(OutboxLimits{});
  const auto welcome = frame(3, 2);
  ASSERT_EQ(outbox.push_control(welcome).outcome, Outcome::Queued);
  ASSERT_EQ(outbox.push_control(frame(6, 3), PeerNews::joined(4)).outcome, Outcome::Queued);
  ASSERT_EQ(outbox.push_control(frame(6, 3), PeerNews::joined(7)).outcome, Outcome::Queued);
  ASSERT_EQ(outbox.push_datagram(frame(20)).outcome, Outcome::Queued);
  EXPECT_EQ(outbox.push_control(frame(3, 4), PeerNews::left(4)).outcome, Outcome::Cancelled);
  EXPECT_EQ(outbox.queued_control(), 2u);

  // What goes out: the Welcome, 7's join, the datagram (4's datagrams stay:
  // a LAN delivers what was sent), and nothing about 4.
  std::vector<std::pair<std::uint8_t, std::uint16_t>> sent;
  while (auto item = pop_one(outbox)) sent.emplace_back((*item->frame)[0], item->news.peer);
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{2, 0}, {3, 7}, {5, 0}}));

  // 7's join has gone out, so its leave must follow it.
  EXPECT_EQ(outbox.push_control(frame(3, 4), PeerNews::left(7)).outcome, Outcome::Queued);
  // A leave of a peer never heard of goes out too; only a queued join cancels.
  EXPECT_EQ(outbox.push_control(frame(3, 4), PeerNews::left(9)).outcome, Outcome::Queued);
  EXPECT_EQ(outbox.queued_control(), 2u);
}

TEST(Outbox, ChurnNeverFillsTheQueueOfAMemberThatReadsNothingOnlyRealNewsDoes) {
  Outbox outbox(OutboxLimits{8, 1 << 20, 5});
  // Somebody joining and leaving in a loop, always under the same id or the
  // next: whatever is still queued is one join at most.
  for (std::uint16_t round = 0; round < 5000; ++round) {
    const std::uint16_t peer = round % 2 == 0 ? 3 : 4;
    ASSERT_EQ(outbox.push_control(frame(6, 3), PeerNews::joined(peer)).outcome, Outcome::Queued) << round;
    ASSERT_EQ(outbox.push_control(frame(3, 4), PeerNews::left(peer)).outcome, Outcome::Cancelled) << round;
  }
  EXPECT_EQ(outbox.queued_control(), 0u);
  // Five joins of peers who stay are real news; the sixth message finds the
  // member hopelessly behind, as before.
  for (std::uint16_t peer = 10; peer < 15; ++peer) {
    ASSERT_EQ(outbox.push_control(frame(6, 3), PeerNews::joined(peer)).outcome, Outcome::Queued);
  }
  EXPECT_EQ(outbox.push_control(frame(6, 3), PeerNews::joined(15)).outcome, Outcome::Full);
}

TEST(Outbox, CloseDropsQueuedDatagramsKeepsControlOrderAndEndsTheQueue) {
  Outbox outbox(OutboxLimits{});
  outbox.push_datagram(frame(20));
  outbox.push_control(frame(5, 3));
  outbox.push_datagram(frame(21));
  const auto error = frame(9, 6);
  EXPECT_EQ(outbox.push_close(error, 1008, "why").outcome, Outcome::Queued);
  EXPECT_EQ(outbox.push_datagram(frame(20)).outcome, Outcome::Closed);
  EXPECT_EQ(outbox.push_control(frame(5, 3)).outcome, Outcome::Closed);
  EXPECT_EQ(outbox.push_close(nullptr, 1000).outcome, Outcome::Closed);

  auto control = pop_one(outbox);
  ASSERT_TRUE(control);
  EXPECT_EQ((*control->frame)[0], 3);
  EXPECT_FALSE(control->close_code);
  auto close = pop_one(outbox);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->frame, error);
  EXPECT_EQ(close->close_code, 1008);
  EXPECT_EQ(close->close_reason, "why");
  EXPECT_FALSE(pop_one(outbox));
  EXPECT_EQ(outbox.queued_datagrams(), 0u);
}

TEST(Outbox, ABatchTakesFramesInOrderUntilItsBudgetIsReached) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t budget;
    std::size_t taken;
  };
  const Case cases[] = {
      {"no budget still takes one", {100, 100, 100}, 0, 1},
      {"stops once the budget is reached", {100, 100, 100, 100}, 150, 2},
      {"exactly the budget", {100, 100, 100}, 200, 2},
      {"everything fits", {100, 100, 100}, 1 << 20, 3},
      {"a frame larger than the budget", {65518, 11}, 16384, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox outbox(OutboxLimits{});
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      auto f = frame(c.sizes[i]);
      std::const_pointer_cast<std::vector<std::uint8_t>>(f)->at(1) = static_cast<std::uint8_t>(i);
      ASSERT_EQ(outbox.push_datagram(f).outcome, Outcome::Queued);
    }
    std::vector<Outbox::Item> batch;
    ASSERT_TRUE(outbox.pop_batch(batch, c.budget));
    ASSERT_EQ(batch.size(), c.taken);
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i].frame->at(1), i);  // oldest first
    // What is left is exactly what the bounds count, and the rest follows in order.
    std::size_t left_bytes = 0;
    for (std::size_t i = c.taken; i < c.sizes.size(); ++i) left_bytes += c.sizes[i];
    EXPECT_EQ(outbox.queued_datagrams(), c.sizes.size() - c.taken);
    EXPECT_EQ(outbox.queued_datagram_bytes(), left_bytes);
    // A batch that took everything leaves the writer nothing more.
    EXPECT_EQ(outbox.pop_batch(batch, 1 << 20), c.taken < c.sizes.size());
    ASSERT_EQ(batch.size(), c.sizes.size());  // appended to what the batch held
    EXPECT_EQ(batch.back().frame->at(1), c.sizes.size() - 1);
    EXPECT_EQ(outbox.queued_datagram_bytes(), 0u);
    EXPECT_FALSE(outbox.pop_batch(batch, 1 << 20));
    EXPECT_TRUE(outbox.push_datagram(frame(20)).start_writer);
  }
}

TEST(Outbox, ShutEmptiesTheQueueAndRefusesEverything) {
  Outbox outbox(OutboxLimits{});
  outbox.push_datagram(frame(20));
  outbox.push_control(frame(5, 3));
  outbox.shut();
  EXPECT_FALSE(pop_one(outbox));
  EXPECT_EQ(outbox.push_datagram(frame(20)).outcome, Outcome::Closed);
  EXPECT_EQ(outbox.push_close(nullptr, 1001).outcome, Outcome::Closed);
}

}  // namespace
}  // namespace corvessa::relay_core
