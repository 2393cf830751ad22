#include "relay_server/outbox.hpp"

#include <gtest/gtest.h>

namespace corvessa {
namespace {

SharedFrame frame(std::size_t size, std::uint8_t tag = 5) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(size, 0);
  (*bytes)[0] = tag;
  return bytes;
}

using Outcome = Outbox::Outcome;

TEST(Outbox, FirstPushStartsTheWriterAndLaterOnesJoinItsQueue) {
  Outbox outbox(OutboxLimits{});
  const auto first = outbox.push_datagram(frame(20));
  EXPECT_EQ(first.outcome, Outcome::Queued);
  EXPECT_TRUE(first.start_writer);
  const auto second = outbox.push_control(frame(3, 2));
  EXPECT_EQ(second.outcome, Outcome::Queued);
  EXPECT_FALSE(second.start_writer);

  ASSERT_TRUE(outbox.pop());
  ASSERT_TRUE(outbox.pop());
  EXPECT_FALSE(outbox.pop());  // the writer goes idle here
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
    ASSERT_TRUE(outbox.pop());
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
  EXPECT_FALSE(outbox.pop());
  EXPECT_EQ(outbox.push_control(frame(5, 4)).outcome, Outcome::Closed);
  EXPECT_EQ(outbox.push_datagram(frame(50)).outcome, Outcome::Closed);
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

  auto control = outbox.pop();
  ASSERT_TRUE(control);
  EXPECT_EQ((*control->frame)[0], 3);
  EXPECT_FALSE(control->close_code);
  auto close = outbox.pop();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->frame, error);
  EXPECT_EQ(close->close_code, 1008);
  EXPECT_EQ(close->close_reason, "why");
  EXPECT_FALSE(outbox.pop());
  EXPECT_EQ(outbox.queued_datagrams(), 0u);
}

TEST(Outbox, ShutEmptiesTheQueueAndRefusesEverything) {
  Outbox outbox(OutboxLimits{});
  outbox.push_datagram(frame(20));
  outbox.push_control(frame(5, 3));
  outbox.shut();
  EXPECT_FALSE(outbox.pop());
  EXPECT_EQ(outbox.push_datagram(frame(20)).outcome, Outcome::Closed);
  EXPECT_EQ(outbox.push_close(nullptr, 1001).outcome, Outcome::Closed);
}

}  // namespace
}  // namespace corvessa
