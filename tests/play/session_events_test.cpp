// The play session's event machinery on a runtime of one thread, every
// source fed by a fake: which source goes first, that the others keep what
// they had, and that the end waits for every task.
#include "play/session_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "play/fake_game.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using testing_play::FakeGame;

constexpr std::uint_fast32_t SEED = 7710;

// The five sources in the order of ReadySources' members.
constexpr std::array<EventSource, 5> SOURCES{EventSource::Relay, EventSource::Report, EventSource::Game,
                                             EventSource::CtrlC, EventSource::Adapter};

ReadySources ready_from_bits(unsigned bits) {
  return {(bits & 1u) != 0, (bits & 2u) != 0, (bits & 4u) != 0, (bits & 8u) != 0, (bits & 16u) != 0};
}

TEST(PickReady, PicksOnlyReadySourcesAndEachOfThemItsShare) {
  constexpr int ROUNDS = 2000;
  std::minstd_rand random(SEED);
  // Every combination of ready sources.
  for (unsigned bits = 1; bits < 32; ++bits) {
    std::map<EventSource, int> picks;
    for (int i = 0; i < ROUNDS; ++i) ++picks[pick_ready(ready_from_bits(bits), random)];
    const int fair_share = ROUNDS / std::popcount(bits);
    for (std::size_t i = 0; i < SOURCES.size(); ++i) {
      if ((bits & (1u << i)) != 0) {
        // Half of a fair share is far below what chance gives a fair pick,
        // and far above what a favoured source leaves the others.
        EXPECT_GE(picks[SOURCES[i]], fair_share / 2) << "ready set " << bits << ", source " << i;
      } else {
        EXPECT_EQ(picks[SOURCES[i]], 0) << "ready set " << bits << ", source " << i << " was not ready";
      }
    }
  }
}

std::string describe(const SessionEvent& event) {
  if (const auto* relay = std::get_if<RelayEvent>(&event)) {
    if (!*relay) return "relay failed: " + relay->error();
    if (!(*relay)->has_value()) return "relay closed";
    return "relay: " + to_string(***relay);
  }
  if (std::holds_alternative<ReportDue>(event)) return "report";
  if (std::holds_alternative<GameClosed>(event)) return "game closed";
  if (std::holds_alternative<CtrlC>(event)) return "ctrl+c";
  return "adapter: " + std::get<AdapterFailure>(event).text;
}

RelayEvent message(RelayMessage m) { return RelayEvent(std::optional<RelayMessage>(std::move(m))); }

// The relay as the reader sees it: the listed events, then "closed" ever
// after; how often it was asked.
struct ScriptedRelay {
  std::vector<RelayEvent> events;
  std::size_t calls = 0;
};

NextRelayEvent next_from(std::shared_ptr<ScriptedRelay> relay) {
  return [relay]() -> asio::awaitable<RelayEvent> {
    const std::size_t i = relay->calls++;
    if (i < relay->events.size()) co_return relay->events[i];
    co_return RelayEvent(std::nullopt);
  };
}

// A relay that always has one more player joining: PeerJoined 1, 2, ...
NextRelayEvent flooding_relay() {
  return [count = std::make_shared<std::uint16_t>(0)]() -> asio::awaitable<RelayEvent> {
    ++*count;
    co_return message(PeerJoined{*count, "p"});
  };
}

// A relay that never says anything more; only cancelling the call ends it.
// `held` stands for what the reader's call holds (the link).
NextRelayEvent silent_relay(std::shared_ptr<int> held) {
  return [held]() -> asio::awaitable<RelayEvent> {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer never(executor, std::chrono::steady_clock::time_point::max());
    const auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return fail("IO error: " + ec.message());
  };
}

InjectDatagram no_injection() {
  return [](const RelayMessage& m) -> Status {
    ADD_FAILURE() << "injected " << to_string(m);
    return {};
  };
}

boost::system::error_code cannot_listen(asio::signal_set&) {
  return make_error_code(boost::system::errc::operation_not_supported);
}

// Listens to no signal at all: only the end stops the wait.
boost::system::error_code listen_to_nothing(asio::signal_set&) { return {}; }

// Takes `count` events, yielding to the strand before each so that a source
// that refills at once (a busy relay) is ready again at every choice; then
// ends the tasks.
asio::awaitable<std::vector<std::string>> take(SessionEvents events, std::size_t count) {
  std::vector<std::string> got;
  const auto strand = co_await asio::this_coro::executor;
  while (got.size() < count) {
    co_await asio::post(strand, asio::use_awaitable);
    co_await asio::post(strand, asio::use_awaitable);
    const SessionEvent event = co_await events.next();
    got.push_back(describe(event));
  }
  co_await events.end();
  co_return got;
}

class Events : public ::testing::Test {
 protected:
  // Runs the runtime until nothing is left to do. False when something was
  // still waiting at the bound (set against a hang, not a measure): a task
  // that did not end.
  bool run_to_the_end() {
    io_.run_for(std::chrono::seconds(60));
    return io_.stopped();
  }

  asio::io_context io_;
  asio::any_io_executor strand_ = asio::make_strand(io_);
};

// Four sources are ready before the first choice; whichever wins, the others
// keep their events, and the relay's come in the order it sent them.
TEST(EventsChoice, EveryReadySourceIsTakenOnceWhoeverGoesFirst) {
  const std::vector<std::string> relay_events{"relay: " + to_string(RelayMessage(PeerJoined{1, "ann"})),
                                              "relay: " + to_string(RelayMessage(PeerLeft{1})), "relay closed"};
  std::set<std::string> firsts;
  // Seeds spread over the whole range, as the session's are: small ones
  // would all give the same first choice.
  std::mt19937 seeds(SEED);
  for (int round = 0; round < 40; ++round) {
    const std::uint_fast32_t seed = seeds();
    asio::io_context io;
    const asio::any_io_executor strand = asio::make_strand(io);
    SessionEvents events(strand, seed);
    auto game = std::make_shared<FakeGame>(strand);
    game->close();
    events.watch_game(game);
    events.watch_ctrl_c(cannot_listen);
    auto relay = std::make_shared<ScriptedRelay>();
    relay->events = {message(PeerJoined{1, "ann"}), message(PeerLeft{1})};
    events.read_relay(next_from(relay), no_injection());
    events.adapter_failed("gone");
    auto taken = asio::co_spawn(strand, take(events, 6), asio::use_future);
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(io.stopped()) << "seed " << seed;
    auto got = taken.get();

    std::vector<std::string> from_relay;
    std::copy_if(got.begin(), got.end(), std::back_inserter(from_relay),
                 [](const std::string& e) { return e.starts_with("relay"); });
    EXPECT_EQ(from_relay, relay_events) << "seed " << seed;
    firsts.insert(got.front());
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected = relay_events;
    expected.insert(expected.end(), {"game closed", "ctrl+c", "adapter: gone"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << "seed " << seed;
  }
  EXPECT_EQ(firsts, (std::set<std::string>{relay_events.front(), "game closed", "ctrl+c", "adapter: gone"}));
}

// The relay is ready again at every choice; the game and Ctrl+C still get
// their turn, and no relay event is lost or repeated on the way.
TEST_F(Events, ABusyRelayDoesNotHoldOffTheOtherSources) {
  SessionEvents events(strand_, SEED);
  auto game = std::make_shared<FakeGame>(strand_);
  game->close();
  events.watch_game(game);
  events.watch_ctrl_c(cannot_listen);
  events.read_relay(flooding_relay(), no_injection());
  auto taken = asio::co_spawn(strand_, take(events, 100), asio::use_future);
  ASSERT_TRUE(run_to_the_end());
  const auto got = taken.get();

  std::uint16_t joined = 0;
  std::size_t relay = 0;
  for (const auto& e : got) {
    if (!e.starts_with("relay")) continue;
    ++relay;
    ++joined;
    EXPECT_EQ(e, "relay: " + to_string(RelayMessage(PeerJoined{joined, "p"})));
  }
  EXPECT_EQ(std::count(got.begin(), got.end(), "game closed"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "ctrl+c"), 1);
  EXPECT_EQ(relay, got.size() - 2);
}

TEST_F(Events, TheReaderReadsNoFurtherUntilItsEventWasTaken) {
  SessionEvents events(strand_, SEED);
  auto relay = std::make_shared<ScriptedRelay>();
  relay->events = {message(PeerJoined{1, "ann"}), message(PeerJoined{2, "bo"})};
  events.read_relay(next_from(relay), no_injection());
  io_.poll();
  EXPECT_EQ(relay->calls, 1u);

  auto first = asio::co_spawn(strand_, events.next(), asio::use_future);
  io_.poll();
  EXPECT_EQ(describe(first.get()), "relay: " + to_string(RelayMessage(PeerJoined{1, "ann"})));
  EXPECT_EQ(relay->calls, 2u);

  auto ended = asio::co_spawn(strand_, events.end(), asio::use_future);
  ASSERT_TRUE(run_to_the_end());
  ended.get();
  EXPECT_EQ(relay->calls, 2u) << "the second event was never taken";
}

// Datagrams never reach the loop: they are injected where they are read.
// A failed injection ends the reader and reaches the loop as the relay's
// failure.
TEST_F(Events, DatagramsAreInjectedWhereReadAndOnlyAFailureReachesTheLoop) {
  SessionEvents events(strand_, SEED);
  const Datagram fits{4, 6112, 6112, {1, 2, 3}};
  const Datagram breaks{4, 6112, 6112, {9}};
  auto relay = std::make_shared<ScriptedRelay>();
  relay->events = {message(fits), message(breaks), message(PeerJoined{5, "never read"})};
  std::vector<Datagram> injected;
  events.read_relay(next_from(relay), [&injected](const RelayMessage& m) -> Status {
    injected.push_back(std::get<Datagram>(m));
    if (injected.back().payload == std::vector<std::uint8_t>{9}) return fail("the ring broke");
    return {};
  });
  auto taken = asio::co_spawn(strand_, take(events, 1), asio::use_future);
  ASSERT_TRUE(run_to_the_end());
  EXPECT_EQ(taken.get(), std::vector<std::string>{"relay failed: the ring broke"});
  EXPECT_EQ(injected, (std::vector<Datagram>{fits, breaks}));
  EXPECT_EQ(relay->calls, 2u);
}

// Ends the tasks, then counts who holds each of the two at that moment.
asio::awaitable<std::pair<long, long>> end_and_count(SessionEvents events, const std::shared_ptr<int>& held,
                                                     const std::shared_ptr<FakeGame>& game) {
  co_await events.end();
  co_return std::pair<long, long>(held.use_count(), game.use_count());
}

// end() from every state a task can wait in: each is woken, each ends, and
// none still holds what it was given once end() has completed.
TEST(EventsEnd, WakesEveryTaskAndWaitsForAllOfThem) {
  enum class Reader { None, InTheRelaysCall, WithItsEventUntaken };
  const struct {
    const char* what;
    Reader reader;
    bool others;  // report timer, Ctrl+C and the game's watch too
  } cases[] = {
      {"nothing started", Reader::None, false},
      {"reader in the relay's call", Reader::InTheRelaysCall, false},
      {"reader with its event untaken", Reader::WithItsEventUntaken, false},
      {"timer, Ctrl+C and game", Reader::None, true},
      {"everything", Reader::InTheRelaysCall, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const asio::any_io_executor strand = asio::make_strand(io);
    SessionEvents events(strand, SEED);
    auto held = std::make_shared<int>(0);
    auto game = std::make_shared<FakeGame>(strand);
    if (c.reader == Reader::InTheRelaysCall) events.read_relay(silent_relay(held), [held](const RelayMessage&) {
      return Status{};
    });
    if (c.reader == Reader::WithItsEventUntaken) {
      auto relay = std::make_shared<ScriptedRelay>();
      relay->events = {message(PeerJoined{1, "ann"})};
      events.read_relay(next_from(relay), [held](const RelayMessage&) { return Status{}; });
    }
    if (c.others) {
      events.tick_reports(std::chrono::hours(1));
      events.watch_ctrl_c(listen_to_nothing);
      events.watch_game(game);
    }
    io.poll();
    if (c.reader != Reader::None || c.others) {
      EXPECT_FALSE(io.stopped()) << c.what << ": the tasks should be waiting";
    }

    io.restart();
    auto ended = asio::co_spawn(strand, end_and_count(events, held, game), asio::use_future);
    io.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(io.stopped()) << c.what << ": a task was left waiting";
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.what;
    // Only the test's own shares are left once end() has completed.
    EXPECT_EQ(ended.get(), (std::pair<long, long>(1, 1))) << c.what << ": (relay, game) still held";
    EXPECT_EQ(game->stops(), c.others ? 1 : 0) << c.what;
  }
}

}  // namespace
}  // namespace corvessa
