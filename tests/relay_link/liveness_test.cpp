// The link against relays that go quiet: during the join, after it, and in
// the middle of a send; and the round trip its keepalive pings measure. The
// deadlines are short here; their defaults have a test of their own.
#include "relay_link/relay_link.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/spawn.hpp"
#include "relay_link/event_text.hpp"
#include "relay_link/fake_relay.hpp"
#include "relay_link/run_async.hpp"
#include "support/eventually.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Clock;
using testing::event_text;
using testing::eventually;
using testing::FakeRelay;
using testing::FakeRelayOptions;
using testing::RelayRead;
using testing::RelayScript;
using testing::RelaySide;
using testing::run_async;
using Stall = FakeRelayOptions::Stall;

// Far beyond any deadline here: a wait this long means the link never gave
// up, which the fault under test would do.
constexpr auto NEVER = 20s;

RelayScript welcome_then(RelayScript rest) {
  return [rest](RelaySide& side) -> asio::awaitable<void> {
    const RelayMessage welcome = Welcome{0};
    co_await side.read();
    co_await side.send(welcome);
    co_await rest(side);
  };
}

class LinkLiveness : public ::testing::Test {
 protected:
  asio::any_io_executor executor() { return pool_.get_executor(); }

  // The join, waited for at most NEVER.
  std::optional<Result<RelayLink>> join_waiting(const std::string& url, LinkSettings settings) {
    auto joining = asio::co_spawn(executor(), as_optional(connect(url, "lobby", "Zoë", settings)), asio::use_future);
    if (joining.wait_for(NEVER) != std::future_status::ready) return std::nullopt;
    return std::move(*joining.get());
  }

  Result<RelayLink> join(const std::string& url, LinkSettings settings) {
    return run_async(executor(), connect(url, "lobby", "Zoë", std::move(settings)));
  }

  // Reads events, every message passed over, until the first other outcome,
  // which the future gives. stop_draining() cancels it.
  std::future<std::string> drain(std::shared_ptr<RelayLink> link) {
    auto reading = [](std::shared_ptr<RelayLink> link) -> asio::awaitable<std::string> {
      for (;;) {
        auto event = co_await link->next_event();
        if (event && event->has_value()) continue;
        co_return event_text(event);
      }
    };
    return asio::co_spawn(drainer_, reading(std::move(link)),
                          asio::bind_cancellation_slot(cancel_drain_.slot(), asio::use_future));
  }
  // On the drain's own strand: a signal is not for two threads at once.
  void stop_draining() {
    asio::post(drainer_, [this] { cancel_drain_.emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::thread_pool pool_{2};
  asio::strand<asio::any_io_executor> drainer_{asio::make_strand(pool_.get_executor())};
  // After the pool: its handler keeps an executor of the pool's. Every test
  // lets its drains end, so no wait is left holding the signal's slot.
  asio::cancellation_signal cancel_drain_;
};

LinkSettings quick(std::chrono::milliseconds join_deadline, std::chrono::milliseconds keepalive,
                   std::chrono::milliseconds silence) {
  LinkSettings settings;
  settings.join_deadline = join_deadline;
  settings.keepalive = keepalive;
  settings.silence_deadline = silence;
  return settings;
}

// Each step of the join a relay can leave unanswered: the join ends at its
// deadline with the text, and lets go of the connection (the fake relay
// sees it end, or done() would wait for ever).
TEST_F(LinkLiveness, AJoinThatGetsNoAnswerEndsAtItsDeadline) {
  constexpr auto deadline = 400ms;
  const struct {
    const char* what;
    Stall stall;
    const char* scheme;
    RelayScript script;
  } cases[] = {
      {"TCP accepted, nothing said", Stall::AfterAccept, "ws", {}},
      {"the TLS handshake never answered", Stall::AfterAccept, "wss", {}},
      {"the upgrade never answered", Stall::AfterUpgradeRequest, "ws", {}},
      {"upgraded, Hello never answered", Stall::Never, "ws",
       [](RelaySide& side) -> asio::awaitable<void> { co_await side.read_until_gone(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRelayOptions options;
    options.stall = c.stall;
    FakeRelay relay(c.script, options);
    const auto url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(relay.port()) + "/";
    const auto started = Clock::now();
    auto joined = join_waiting(url, quick(deadline, 20s, 60s));
    const auto took = Clock::now() - started;
    ASSERT_TRUE(joined.has_value()) << "the join did not end";
    ASSERT_FALSE(joined->ok());
    // The text names the deadline given, and the join took at least that
    // long; a join with no deadline at all never ends, which join_waiting
    // reports. How soon after the deadline it ends is the scheduler's.
    EXPECT_EQ(joined->error(), "relay did not answer within 0.4 s");
    EXPECT_GE(took, deadline);
    EXPECT_TRUE(relay.done().connected);
  }
}

// A join that answers in time is not cut short afterwards: the deadline is
// the join's, not the link's.
TEST_F(LinkLiveness, TheJoinDeadlineEndsWithTheJoin) {
  std::atomic<bool> checked{false};
  FakeRelay relay(welcome_then([&](RelaySide& side) -> asio::awaitable<void> {
    const RelayMessage late = PeerLeft{3};
    co_await side.wait_until([&] { return checked.load(); });
    co_await side.send(late);
    co_await side.read_until_gone();
  }));
  // Long enough for a join on a loaded machine, short against the wait.
  constexpr auto deadline = 2s;
  auto link = join(relay.url(), quick(deadline, 20s, 60s));
  ASSERT_TRUE(link.ok()) << link.error();
  std::this_thread::sleep_for(deadline + 500ms);
  checked = true;
  EXPECT_EQ(event_text(run_async(executor(), link->next_event())), "PeerLeft { peer: 3 }");
}

// Silence counts only what comes from the relay: a relay that answers the
// pings, or one that sends messages but answers no pings, is alive; one
// that does neither has stopped answering. Whatever it does, it reads
// nothing until the test lets it.
TEST_F(LinkLiveness, NothingFromTheRelayForTheSilenceDeadlineEndsTheLink) {
  // Ten keep-alives: a live relay is heard many times over within it, even
  // on a loaded machine.
  constexpr auto silence = 1000ms;
  struct Case {
    const char* what;
    bool silent;
    std::function<asio::awaitable<void>(RelaySide&, std::atomic<bool>&)> after_welcome;
  };
  const Case cases[] = {
      {"neither reads nor sends", true,
       [](RelaySide& side, std::atomic<bool>& released) -> asio::awaitable<void> {
         co_await side.wait_until([&] { return released.load(); });
       }},
      {"answers every ping, sends no message", false,
       [](RelaySide& side, std::atomic<bool>&) -> asio::awaitable<void> { co_await side.read_until_gone(); }},
      {"sends messages, answers no ping", false,
       [](RelaySide& side, std::atomic<bool>& released) -> asio::awaitable<void> {
         const RelayMessage left = PeerLeft{9};
         while (!released) {
           co_await side.send(left);
           co_await side.sleep(100ms);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> released{false};
    RelayRead last;
    FakeRelay relay(welcome_then([&](RelaySide& side) -> asio::awaitable<void> {
      co_await c.after_welcome(side, released);
      last = co_await side.read_until_gone();
    }));
    // The silence counts from the Welcome, which arrives after this and
    // before join() returns: only a moment taken before the join is sure to
    // be no later than it.
    const auto joining = Clock::now();
    auto joined = join(relay.url(), quick(15s, 100ms, silence));
    ASSERT_TRUE(joined.ok()) << joined.error();
    auto link = std::make_shared<RelayLink>(std::move(*joined));
    auto ended = drain(link);

    if (c.silent) {
      if (ended.wait_for(NEVER) != std::future_status::ready) {
        // Let the drain and the relay go before failing: a wait left behind
        // would outlive the objects it refers to.
        stop_draining();
        (void)ended.wait_for(NEVER);
        released = true;
        link.reset();
        relay.done();
        FAIL() << "the silence went unnoticed";
      }
      EXPECT_EQ(ended.get(), "error: relay stopped answering");
      EXPECT_GE(Clock::now() - joining, silence);
      EXPECT_EQ(event_text(run_async(executor(), link->next_event())), "error: relay stopped answering");
      // The writer has gone with the connection.
      EXPECT_FALSE(link->take_sender().send_blocking(Datagram{EVERY_PEER, 6112, 6112, {1}}));
      released = true;
      relay.done();
      // The connection ended under the relay, with no Close frame sent
      // to a relay that reads nothing (its pongs may meet a broken pipe).
      EXPECT_TRUE(last.kind == RelayRead::Kind::End || last.kind == RelayRead::Kind::Error)
          << static_cast<int>(last.kind);
    } else {
      const auto still_up = ended.wait_for(silence * 4) == std::future_status::timeout;
      if (!still_up) ADD_FAILURE() << "a live relay's link ended: " << ended.get();
      stop_draining();
      if (still_up) {
        ASSERT_EQ(ended.wait_for(NEVER), std::future_status::ready);
      }
      released = true;
      link.reset();
      relay.done();
    }
  }
}

// The relay stops reading in the middle of a send too large for the
// sockets' buffers, with the queue full behind it: the writer never gets
// back to its wait, and the silence must end the link all the same, freeing
// the producer that waits for room.
TEST_F(LinkLiveness, TheSilenceEndsASendThatCannotFinish) {
  constexpr std::size_t big = std::size_t{16} << 20;
  std::atomic<bool> released{false};
  FakeRelay relay(welcome_then([&](RelaySide& side) -> asio::awaitable<void> {
    co_await side.wait_until([&] { return released.load(); });
  }));
  auto joined = join(relay.url(), quick(15s, 100ms, 500ms));
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto link = std::make_shared<RelayLink>(std::move(*joined));
  std::promise<bool> last_send;
  auto last_sent = last_send.get_future();
  std::thread producer([sender = link->take_sender(), &last_send]() mutable {
    sender.send_blocking(Datagram{1, 0, 0, std::vector<std::uint8_t>(big, 0x5A)});
    for (std::uint16_t n = 0; n < 1024; ++n) {
      if (!sender.send_blocking(Datagram{1, n, 6112, {}})) break;
    }
    last_send.set_value(sender.send_blocking(Datagram{1, 0, 6112, {}}));
  });
  auto ended = drain(link);
  const bool noticed = ended.wait_for(NEVER) == std::future_status::ready;
  const bool freed = last_sent.wait_for(NEVER) == std::future_status::ready;
  if (!noticed || !freed) {
    // Let the producer go before failing, or its thread outlives the test.
    link->stop_writer();
  }
  producer.join();
  released = true;
  ASSERT_TRUE(noticed) << "the silence went unnoticed during a send";
  EXPECT_EQ(ended.get(), "error: relay stopped answering");
  ASSERT_TRUE(freed);
  EXPECT_FALSE(last_sent.get()) << "a message was taken by a link that has ended";
}

// Every pong ends the round trip of the oldest unanswered ping; the link
// holds the latest. A relay that reads nothing answers no ping: no round
// trip yet. Once it reads, the pings that waited give the first measure,
// their wait included, and prompt pongs give the next ones.
TEST_F(LinkLiveness, PongsGiveTheRelaysRoundTrip) {
  constexpr auto keepalive = 300ms;
  std::atomic<bool> reading{false};
  FakeRelay relay(welcome_then([&](RelaySide& side) -> asio::awaitable<void> {
    co_await side.wait_until([&] { return reading.load(); });
    co_await side.read_until_gone();
  }));
  auto link = join(relay.url(), quick(15s, keepalive, 60s));
  ASSERT_TRUE(link.ok()) << link.error();
  // Three pings out, none answered.
  std::this_thread::sleep_for(keepalive * 3 + keepalive / 3);
  EXPECT_EQ(link->round_trip(), std::nullopt);
  reading = true;

  // The first ping has waited more than two keep-alives by now, the last
  // one only a third of one: the first measure is the oldest ping's. (The
  // writer's first wait may start a moment after join() returns, so the
  // bound leaves the rest of a keep-alive to spare.)
  ASSERT_TRUE(eventually([&] { return link->round_trip().has_value(); }));
  const auto first = *link->round_trip();
  EXPECT_GE(first, keepalive * 2);
  EXPECT_TRUE(eventually([&] { return *link->round_trip() < first; })) << "the round trip is not the latest";
}

}  // namespace
}  // namespace corvessa
