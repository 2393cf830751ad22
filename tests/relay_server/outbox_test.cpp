#include "relay_server/core/outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace corvessa::relay_core {
namespace {

SharedFrame frame(std::size_t size, std::uint8_t tag = 5) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(size, 0);
  (*bytes)[0] = tag;
  return bytes;
}

using Outcome = Outbox::Outcome;

// A moment for queues whose datagrams never grow old.
const Outbox::Clock::time_point T0{};

// The writer's next item alone (a budget of 0 still takes one), or nothing
// when the queue is empty.
std::optional<Outbox::Item> pop_one(Outbox& outbox) {
  std::vector<Outbox::Item> batch;
  if (!outbox.pop_batch(batch, 0, T0)) return std::nullopt;
  EXPECT_EQ(batch.size(), 1u);
  return std::move(batch.front());
}

TEST(Outbox, FirstPushStartsTheWriterAndLaterOnesJoinItsQueue) {
  Outbox outbox(OutboxLimits{});
  const auto first = outbox.push_datagram(frame(20), 0, T0);
  EXPECT_EQ(first.outcome, Outcome::Queued);
  EXPECT_TRUE(first.start_writer);
  const auto second = outbox.push_control(frame(3, 2));
  EXPECT_EQ(second.outcome, Outcome::Queued);
  EXPECT_FALSE(second.start_writer);

  ASSERT_TRUE(pop_one(outbox));
  ASSERT_TRUE(pop_one(outbox));
  EXPECT_FALSE(pop_one(outbox));  // the writer goes idle here
  EXPECT_TRUE(outbox.push_datagram(frame(20), 0, T0).start_writer);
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
      ASSERT_EQ(outbox.push_datagram(frame(c.size), 0, T0).outcome, Outcome::Queued) << i;
    }
    EXPECT_EQ(outbox.push_datagram(frame(c.size), 0, T0).outcome, Outcome::Full);
    EXPECT_EQ(outbox.queued_datagrams(), c.accepted);
    EXPECT_EQ(outbox.queued_datagram_bytes(), c.accepted * c.size);
    ASSERT_TRUE(pop_one(outbox));
    EXPECT_EQ(outbox.push_datagram(frame(c.size), 0, T0).outcome, Outcome::Queued);
    EXPECT_EQ(outbox.push_datagram(frame(c.size), 0, T0).outcome, Outcome::Full);
  }
}

TEST(Outbox, AnEmptyQueueTakesEvenTheLargestDatagram) {
  Outbox outbox(OutboxLimits{8, 1024, 16});
  EXPECT_EQ(outbox.push_datagram(frame(65518), 0, T0).outcome, Outcome::Queued);
  EXPECT_EQ(outbox.push_datagram(frame(11), 0, T0).outcome, Outcome::Full);
}

TEST(Outbox, JoinsAndLeavesPassTheDatagramBoundButNotTheControlCap) {
  Outbox outbox(OutboxLimits{2, 1 << 20, 5});
  ASSERT_EQ(outbox.push_datagram(frame(50), 0, T0).outcome, Outcome::Queued);
  ASSERT_EQ(outbox.push_datagram(frame(50), 0, T0).outcome, Outcome::Queued);
  ASSERT_EQ(outbox.push_datagram(frame(50), 0, T0).outcome, Outcome::Full);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(outbox.push_control(frame(5, 3)).outcome, Outcome::Queued) << i;
  EXPECT_EQ(outbox.queued_control(), 5u);
  // The sixth means the member reads nothing: the queue gives up on it.
  EXPECT_EQ(outbox.push_control(frame(5, 4)).outcome, Outcome::Full);
  EXPECT_FALSE(pop_one(outbox));
  EXPECT_EQ(outbox.push_control(frame(5, 4)).outcome, Outcome::Closed);
  EXPECT_EQ(outbox.push_datagram(frame(50), 0, T0).outcome, Outcome::Closed);
}

// A PeerJoined (tag 3) and a PeerLeft (tag 4) of the same peer, both still
// unsent, cancel out: the member would only learn of a peer already gone.
TEST(Outbox, ALeaveTakesItsUnsentJoinOutOfTheQueue) {
  Outbox outbox(OutboxLimits{});
  const auto welcome = frame(3, 2);
  ASSERT_EQ(outbox.push_control(welcome).outcome, Outcome::Queued);
  ASSERT_EQ(outbox.push_control(frame(6, 3), PeerNews::joined(4)).outcome, Outcome::Queued);
  ASSERT_EQ(outbox.push_control(frame(6, 3), PeerNews::joined(7)).outcome, Outcome::Queued);
  ASSERT_EQ(outbox.push_datagram(frame(20), 0, T0).outcome, Outcome::Queued);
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
  outbox.push_datagram(frame(20), 0, T0);
  outbox.push_control(frame(5, 3));
  outbox.push_datagram(frame(21), 0, T0);
  const auto error = frame(9, 6);
  EXPECT_EQ(outbox.push_close(error, 1008, "why").outcome, Outcome::Queued);
  EXPECT_EQ(outbox.push_datagram(frame(20), 0, T0).outcome, Outcome::Closed);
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
      ASSERT_EQ(outbox.push_datagram(f, 0, T0).outcome, Outcome::Queued);
    }
    std::vector<Outbox::Item> batch;
    ASSERT_TRUE(outbox.pop_batch(batch, c.budget, T0));
    ASSERT_EQ(batch.size(), c.taken);
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i].frame->at(1), i);  // oldest first
    // What is left is exactly what the bounds count, and the rest follows in order.
    std::size_t left_bytes = 0;
    for (std::size_t i = c.taken; i < c.sizes.size(); ++i) left_bytes += c.sizes[i];
    EXPECT_EQ(outbox.queued_datagrams(), c.sizes.size() - c.taken);
    EXPECT_EQ(outbox.queued_datagram_bytes(), left_bytes);
    // A batch that took everything leaves the writer nothing more.
    EXPECT_EQ(outbox.pop_batch(batch, 1 << 20, T0), c.taken < c.sizes.size());
    ASSERT_EQ(batch.size(), c.sizes.size());  // appended to what the batch held
    EXPECT_EQ(batch.back().frame->at(1), c.sizes.size() - 1);
    EXPECT_EQ(outbox.queued_datagram_bytes(), 0u);
    EXPECT_FALSE(outbox.pop_batch(batch, 1 << 20, T0));
    EXPECT_TRUE(outbox.push_datagram(frame(20), 0, T0).start_writer);
  }
}

TEST(Outbox, ShutEmptiesTheQueueAndRefusesEverything) {
  Outbox outbox(OutboxLimits{});
  outbox.push_datagram(frame(20), 0, T0);
  outbox.push_control(frame(5, 3));
  outbox.shut();
  EXPECT_FALSE(pop_one(outbox));
  EXPECT_EQ(outbox.push_datagram(frame(20), 0, T0).outcome, Outcome::Closed);
  EXPECT_EQ(outbox.push_close(nullptr, 1001).outcome, Outcome::Closed);
}

// ---- sharing one member's queue among its senders

// A datagram's sender, as the tests tag its frames (byte 1).
SharedFrame from(std::uint16_t sender, std::size_t size) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(size, 0);
  (*bytes)[0] = 5;
  (*bytes)[1] = static_cast<std::uint8_t>(sender);
  return bytes;
}

std::vector<std::uint8_t> senders_in_order(Outbox& outbox, Outbox::Clock::time_point now = T0) {
  std::vector<std::uint8_t> senders;
  std::vector<Outbox::Item> batch;
  while (outbox.pop_batch(batch, 0, now)) {}
  for (const auto& item : batch) senders.push_back(item.datagram ? (*item.frame)[1] : 0xFF);
  return senders;
}

// Senders take turns by bytes: a sender of large datagrams has one sent for
// every several of a sender of small ones, and one that sends little waits
// behind at most one datagram of each other sender, however much they have
// queued before it.
TEST(Outbox, SendersTakeTurnsByBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::size_t>> pushes;  // sender, size, in the order pushed
    std::vector<std::uint8_t> sent;                             // senders, in the order sent
  };
  const Case cases[] = {
      {"a late small sender goes second, not last",
       {{1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}, {2, 100}},
       {1, 2, 1, 1, 1}},
      {"three senders alternate",
       {{1, 500}, {1, 500}, {2, 500}, {2, 500}, {3, 500}, {3, 500}},
       {1, 2, 3, 1, 2, 3}},
      {"bytes, not datagrams: four small for one large",
       {{1, 400}, {1, 400}, {2, 100}, {2, 100}, {2, 100}, {2, 100}, {2, 100}, {2, 100}, {2, 100}, {2, 100}},
       {1, 2, 2, 2, 2, 1, 2, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox outbox(OutboxLimits{});
    for (const auto& [sender, size] : c.pushes) {
      ASSERT_EQ(outbox.push_datagram(from(sender, size), sender, T0).outcome, Outcome::Queued);
    }
    EXPECT_EQ(senders_in_order(outbox), c.sent);
  }
}

// The turns of many senders at once, pushed and taken in an interleaving
// no table would think of, against the rule written out plainly: each
// datagram's turn starts where its sender's last one ended, or where the
// queue stands if that is later, and the earliest turn goes first (the first
// pushed among equals). The queue keeps its turns in a heap it repairs in
// place, which only a crowd of senders exercises.
TEST(Outbox, ManySendersTakeTheirTurnsAsTheRuleSays) {
  struct Queued {
    std::uint64_t start;
    std::uint64_t order;
    std::uint16_t sender;
    std::size_t size;
  };
  std::vector<Queued> model;
  std::vector<std::uint64_t> finish(40, 0);
  std::uint64_t serving = 0;
  std::uint64_t order = 0;

  Outbox outbox(OutboxLimits{1 << 20, std::size_t{1} << 30, 16});
  std::uint32_t state = 12345;
  const auto next = [&state](std::uint32_t below) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % below;
  };
  std::vector<std::pair<std::uint16_t, std::size_t>> expected;
  std::vector<std::pair<std::uint16_t, std::size_t>> sent;
  for (int step = 0; step < 20000; ++step) {
    if (next(5) < 3) {
      const auto sender = static_cast<std::uint16_t>(next(static_cast<std::uint32_t>(finish.size())));
      const std::size_t size = 2 + next(1400);
      ASSERT_EQ(outbox.push_datagram(from(sender, size), sender, T0).outcome, Outcome::Queued);
      const std::uint64_t start = std::max(serving, finish[sender]);
      finish[sender] = start + size;
      model.push_back({start, order++, sender, size});
      continue;
    }
    std::vector<Outbox::Item> batch;
    const std::size_t budget = next(4000);
    if (!outbox.pop_batch(batch, budget, T0)) {
      ASSERT_TRUE(model.empty());
      continue;
    }
    for (const auto& item : batch) sent.emplace_back((*item.frame)[1], item.frame->size());
    std::size_t taken = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto first = std::min_element(model.begin(), model.end(), [](const Queued& a, const Queued& b) {
        return std::tie(a.start, a.order) < std::tie(b.start, b.order);
      });
      ASSERT_NE(first, model.end());
      serving = first->start;
      expected.emplace_back(first->sender, first->size);
      taken += first->size;
      model.erase(first);
    }
    ASSERT_TRUE(taken >= budget || model.empty()) << "a batch stopped short of its budget";
  }
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(outbox.queued_datagrams(), model.size());
}

// When the queue is full, the sender holding the most of it pays: a sender
// below its share loses nothing, and the one over it loses its newest.
TEST(Outbox, AFullQueueDropsFromTheSenderHoldingTheMostOfIt) {
  struct Case {
    const char* name;
    OutboxLimits limits;
    std::vector<std::pair<std::uint16_t, std::size_t>> queued;
    std::pair<std::uint16_t, std::size_t> pushed;
    Outcome outcome;
    std::size_t dropped;
    std::vector<std::uint8_t> sent;
  };
  const Case cases[] = {
      {"by bytes: the flooder makes room for a small sender",
       {256, 3000, 16}, {{1, 1000}, {1, 1000}, {1, 1000}}, {2, 100}, Outcome::Queued, 1, {1, 2, 1}},
      {"by count: the flooder makes room for a small sender",
       {3, 1 << 20, 16}, {{1, 10}, {1, 10}, {2, 10}}, {3, 10}, Outcome::Queued, 1, {1, 2, 3}},
      {"the flooder's own datagram is the one refused",
       {256, 3000, 16}, {{1, 1000}, {1, 1000}, {2, 1000}}, {1, 1000}, Outcome::Full, 1, {1, 2, 1}},
      {"a large datagram takes the room of several",
       {256, 3000, 16}, {{1, 500}, {1, 500}, {1, 500}, {1, 500}, {1, 500}, {2, 500}}, {3, 1000}, Outcome::Queued, 2,
       {1, 2, 3, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayMetrics metrics;
    OutboxPool pool(metrics, 1 << 30);
    Outbox outbox(c.limits, &pool);
    for (const auto& [sender, size] : c.queued) {
      ASSERT_EQ(outbox.push_datagram(from(sender, size), sender, T0).outcome, Outcome::Queued);
    }
    const auto push = outbox.push_datagram(from(c.pushed.first, c.pushed.second), c.pushed.first, T0);
    EXPECT_EQ(push.outcome, c.outcome);
    EXPECT_EQ(push.dropped, c.dropped);
    EXPECT_EQ(senders_in_order(outbox), c.sent);
    EXPECT_EQ(metrics.queued_bytes.load(), 0u);  // what left the queue left the total
  }
}

// Join and leave news goes out before any datagram, whatever the senders'
// turns; a Close after it.
TEST(Outbox, NewsGoesOutBeforeDatagrams) {
  Outbox outbox(OutboxLimits{});
  outbox.push_datagram(from(1, 20), 1, T0);
  outbox.push_datagram(from(2, 20), 2, T0);
  outbox.push_control(frame(6, 3), PeerNews::joined(4));
  outbox.push_datagram(from(1, 20), 1, T0);
  outbox.push_control(frame(3, 4), PeerNews::left(2));
  EXPECT_EQ(senders_in_order(outbox), (std::vector<std::uint8_t>{0xFF, 0xFF, 1, 2, 1}));
}

// A datagram that has waited more than the age bound is dropped instead of
// sent, and counted; news is never too old. A full queue lets its stale
// datagrams go before anybody's fresh one.
TEST(Outbox, DatagramsPastTheAgeBoundAreDroppedNewsNever) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds popped_after;
    std::vector<std::uint8_t> sent;
    std::uint64_t stale;
  };
  const Case cases[] = {
      {"at the bound", milliseconds(500), {0xFF, 1, 1}, 0},
      {"past it", milliseconds(501), {0xFF}, 2},
      {"long past it", milliseconds(60'000), {0xFF}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayMetrics metrics;
    OutboxPool pool(metrics, 1 << 30);
    Outbox outbox(OutboxLimits{}, &pool);
    outbox.push_datagram(from(1, 20), 1, T0);
    outbox.push_control(frame(6, 3), PeerNews::joined(4));
    outbox.push_datagram(from(1, 20), 1, T0);
    EXPECT_EQ(senders_in_order(outbox, T0 + c.popped_after), c.sent);
    EXPECT_EQ(metrics.dropped_stale.load(), c.stale);
    EXPECT_EQ(outbox.queued_datagrams(), 0u);
  }

  RelayMetrics metrics;
  OutboxPool pool(metrics, 1 << 30);
  Outbox full(OutboxLimits{2, 1 << 20, 16}, &pool);
  full.push_datagram(from(1, 20), 1, T0);
  full.push_datagram(from(1, 20), 1, T0 + milliseconds(400));
  // The old one goes, not the sender's newer one nor the one pushed.
  EXPECT_EQ(full.push_datagram(from(1, 20), 1, T0 + milliseconds(600)).outcome, Outcome::Queued);
  EXPECT_EQ(metrics.dropped_stale.load(), 1u);
  EXPECT_EQ(full.queued_datagrams(), 2u);
}

// The bytes queued for all members are bounded: past the bound the largest
// queues give up their newest datagrams first, down to an eighth under it,
// and small queues keep theirs.
TEST(Outbox, TheQueuesOfAllMembersTogetherAreBoundedLargestFirst) {
  RelayMetrics metrics;
  OutboxPool pool(metrics, 16'000);
  Outbox large(OutboxLimits{}, &pool);
  Outbox middle(OutboxLimits{}, &pool);
  Outbox small(OutboxLimits{}, &pool);
  for (int i = 0; i < 9; ++i) large.push_datagram(from(1, 1000), 1, T0);
  for (int i = 0; i < 5; ++i) middle.push_datagram(from(1, 1000), 1, T0);
  small.push_datagram(from(1, 1000), 1, T0);
  EXPECT_EQ(metrics.queued_bytes.load(), 15'000u);
  // 17,000 would pass 16,000: down to 14,000 with it, all from the largest.
  EXPECT_EQ(small.push_datagram(from(2, 2000), 2, T0).outcome, Outcome::Queued);
  EXPECT_EQ(large.queued_datagram_bytes(), 6000u);
  EXPECT_EQ(middle.queued_datagram_bytes(), 5000u);
  EXPECT_EQ(small.queued_datagram_bytes(), 3000u);
  EXPECT_EQ(metrics.queued_bytes.load(), 14'000u);
  EXPECT_EQ(metrics.dropped_global_queue_full.load(), 3u);
  // Further past it, the two largest are cut to one level.
  EXPECT_EQ(small.push_datagram(from(2, 3000), 2, T0).outcome, Outcome::Queued);
  EXPECT_EQ(large.queued_datagram_bytes(), 4000u);
  EXPECT_EQ(middle.queued_datagram_bytes(), 4000u);
  EXPECT_EQ(small.queued_datagram_bytes(), 6000u);
  EXPECT_EQ(metrics.dropped_global_queue_full.load(), 6u);
  // A queue that goes away takes its bytes out of the total.
  { Outbox gone(OutboxLimits{}, &pool); gone.push_datagram(from(1, 1000), 1, T0); }
  large.shut();
  EXPECT_EQ(metrics.queued_bytes.load(), 10'000u);
}

}  // namespace
}  // namespace corvessa::relay_core
