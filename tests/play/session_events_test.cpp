// The play session's event sources on a runtime of one thread, every source
// fed by a fake and the loop played by the test: the order in which events
// reach the loop, that a busy source holds off no other, and that ending
// the loop ends every task before the run completes.
#include "play/session_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using testing_play::FakeGame;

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

error_code cannot_listen(asio::signal_set&) { return make_error_code(boost::system::errc::operation_not_supported); }

// Listens to no signal at all: only the end stops the wait.
error_code listen_to_nothing(asio::signal_set&) { return {}; }

// A source that is not there.
asio::awaitable<void> absent() { co_return; }

// The loop as the test plays it: takes `count` events, yielding to the strand
// before each so that a source that refills at once (a busy relay) is
// waiting again at every turn.
asio::awaitable<std::vector<std::string>> take(SessionEvents& events, std::size_t count) {
  std::vector<std::string> got;
  const auto strand = co_await asio::this_coro::executor;
  while (got.size() < count) {
    co_await asio::post(strand, asio::use_awaitable);
    co_await asio::post(strand, asio::use_awaitable);
    auto [ec, event] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return got;
    got.push_back(describe(event));
  }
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
  SessionEvents events_{strand_};
};

// Every source has an event waiting before the loop takes the first: each is
// taken once, and the relay's in the order it sent them.
TEST_F(Events, EveryWaitingEventIsTakenOnceAndTheRelaysInOrder) {
  auto game = std::make_shared<FakeGame>(strand_);
  game->close();
  auto relay = std::make_shared<ScriptedRelay>();
  relay->events = {message(PeerJoined{1, "ann"}), message(PeerLeft{1})};
  auto failures = std::make_shared<AdapterFailures>(strand_, 1);
  ASSERT_TRUE(failures->try_send(error_code{}, "gone"));
  auto taken = asio::co_spawn(
      strand_,
      run_beside(take(events_, 6), watch_adapter(events_, failures) &&
                                        read_relay(events_, next_from(relay), no_injection()) &&
                                        watch_ctrl_c(events_, cannot_listen) && watch_game(events_, game)),
      asio::use_future);
  ASSERT_TRUE(run_to_the_end());
  auto got = taken.get();

  const std::vector<std::string> relay_events{"relay: " + to_string(RelayMessage(PeerJoined{1, "ann"})),
                                              "relay: " + to_string(RelayMessage(PeerLeft{1})), "relay closed"};
  std::vector<std::string> from_relay;
  std::copy_if(got.begin(), got.end(), std::back_inserter(from_relay),
               [](const std::string& e) { return e.starts_with("relay"); });
  EXPECT_EQ(from_relay, relay_events);
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected = relay_events;
  expected.insert(expected.end(), {"game closed", "ctrl+c", "adapter: gone"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

// The relay has its next event waiting at every turn of the loop; the game
// and Ctrl+C still come within the first few turns, and no relay event is
// lost or repeated on the way.
TEST_F(Events, ABusyRelayDoesNotHoldOffTheOtherSources) {
  auto game = std::make_shared<FakeGame>(strand_);
  game->close();
  auto taken = asio::co_spawn(strand_,
                              run_beside(take(events_, 100), read_relay(events_, flooding_relay(), no_injection()) &&
                                                                  watch_game(events_, game) &&
                                                                  watch_ctrl_c(events_, cannot_listen)),
                              asio::use_future);
  ASSERT_TRUE(run_to_the_end());
  const auto got = taken.get();

  std::uint16_t joined = 0;
  for (const auto& e : got) {
    if (!e.starts_with("relay")) continue;
    ++joined;
    EXPECT_EQ(e, "relay: " + to_string(RelayMessage(PeerJoined{joined, "p"})));
  }
  EXPECT_EQ(std::count(got.begin(), got.end(), "game closed"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "ctrl+c"), 1);
  EXPECT_EQ(joined, got.size() - 2);
  // First come, first taken: behind at most a few of the relay's.
  EXPECT_LT(std::find(got.begin(), got.end(), "game closed") - got.begin(), 5);
  EXPECT_LT(std::find(got.begin(), got.end(), "ctrl+c") - got.begin(), 5);
}

TEST_F(Events, TheReaderReadsNoFurtherUntilItsEventWasTaken) {
  auto relay = std::make_shared<ScriptedRelay>();
  relay->events = {message(PeerJoined{1, "ann"}), message(PeerJoined{2, "bo"})};
  asio::cancellation_signal end_reader;
  auto reader = asio::co_spawn(strand_, read_relay(events_, next_from(relay), no_injection()),
                               asio::bind_cancellation_slot(end_reader.slot(), asio::use_future));
  io_.poll();
  EXPECT_EQ(relay->calls, 1u);

  auto first = asio::co_spawn(strand_, take(events_, 1), asio::use_future);
  io_.poll();
  EXPECT_EQ(first.get(), std::vector<std::string>{"relay: " + to_string(RelayMessage(PeerJoined{1, "ann"}))});
  EXPECT_EQ(relay->calls, 2u);

  asio::post(strand_, [&] { end_reader.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(run_to_the_end());
  reader.get();
  EXPECT_EQ(relay->calls, 2u) << "the second event was never taken";
}

// Datagrams never reach the loop: they are injected where they are read.
// A failed injection ends the reader and reaches the loop as the relay's
// failure.
TEST_F(Events, DatagramsAreInjectedWhereReadAndOnlyAFailureReachesTheLoop) {
  const Datagram fits{4, 6112, 6112, {1, 2, 3}};
  const Datagram breaks{4, 6112, 6112, {9}};
  auto relay = std::make_shared<ScriptedRelay>();
  relay->events = {message(fits), message(breaks), message(PeerJoined{5, "never read"})};
  std::vector<Datagram> injected;
  auto inject = [&injected](const RelayMessage& m) -> Status {
    injected.push_back(std::get<Datagram>(m));
    if (injected.back().payload == std::vector<std::uint8_t>{9}) return fail("the ring broke");
    return {};
  };
  auto taken =
      asio::co_spawn(strand_, run_beside(take(events_, 1), read_relay(events_, next_from(relay), inject)),
                     asio::use_future);
  ASSERT_TRUE(run_to_the_end());
  EXPECT_EQ(taken.get(), std::vector<std::string>{"relay failed: the ring broke"});
  EXPECT_EQ(injected, (std::vector<Datagram>{fits, breaks}));
  EXPECT_EQ(relay->calls, 2u);
}

// The periods that pass while a report waits to be taken give no string of
// reports once the loop gets to them: the next one comes a period later.
TEST_F(Events, ReportsThatFellDueWhileOneWaitedCountOnce) {
  asio::cancellation_signal end_ticks;
  auto ticks = asio::co_spawn(strand_, tick_reports(events_, std::chrono::milliseconds(10)),
                              asio::bind_cancellation_slot(end_ticks.slot(), asio::use_future));
  // Ten periods and more pass with nobody taking a report.
  io_.run_for(std::chrono::milliseconds(150));
  const auto take_waiting = [&] {
    bool got = false;
    (void)events_.try_receive([&](error_code ec, SessionEvent event) {
      got = !ec && std::holds_alternative<ReportDue>(event);
    });
    return got;
  };
  EXPECT_TRUE(take_waiting());
  // From here on the loop takes every report at once. A statement about
  // the schedule, not the clock: however slowly the machine runs, no more
  // reports come than periods pass (and one for the turn under way), while
  // the fifteen periods missed above, each made up for, would come at once.
  const auto taking = std::chrono::steady_clock::now();
  int reports = 0;
  for (int turn = 0; turn < 12; ++turn) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(5));
    if (take_waiting()) ++reports;
  }
  const auto periods = (std::chrono::steady_clock::now() - taking) / std::chrono::milliseconds(10);
  EXPECT_LE(reports, periods + 1) << "missed periods came as reports of their own";
  EXPECT_GE(reports, 1) << "no report one period on";

  asio::post(strand_, [&] { end_ticks.emit(asio::cancellation_type::terminal); });
  io_.restart();
  ASSERT_TRUE(run_to_the_end());
  ticks.get();
}

// The loop ends while every task waits somewhere: each is woken, each ends,
// and none still holds what it was given by the time the run completes. The
// game's watch is stopped, not just abandoned.
TEST(EventsEnd, EndingTheLoopEndsEveryTaskBeforeTheRunCompletes) {
  enum class Reader { None, InTheRelaysCall, WithItsEventUntaken };
  const struct {
    const char* what;
    Reader reader;
    bool others;  // report timer, Ctrl+C, the game's watch and the adapter's
  } cases[] = {
      {"reader in the relay's call", Reader::InTheRelaysCall, false},
      {"reader with its event untaken", Reader::WithItsEventUntaken, false},
      {"timer, Ctrl+C, game and adapter", Reader::None, true},
      {"everything", Reader::InTheRelaysCall, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    const asio::any_io_executor strand = asio::make_strand(io);
    SessionEvents events(strand);
    auto held = std::make_shared<int>(0);
    auto game = std::make_shared<FakeGame>(strand);
    auto failures = std::make_shared<AdapterFailures>(strand, 1);

    auto reader = [&]() -> asio::awaitable<void> {
      const InjectDatagram keep = [held](const RelayMessage&) { return Status{}; };
      switch (c.reader) {
        case Reader::InTheRelaysCall:
          return read_relay(events, silent_relay(held), keep);
        case Reader::WithItsEventUntaken: {
          auto relay = std::make_shared<ScriptedRelay>();
          relay->events = {message(PeerJoined{1, "ann"})};
          return read_relay(events, next_from(relay), keep);
        }
        case Reader::None:
          break;
      }
      return absent();
    }();
    auto others = [&]() -> asio::awaitable<void> {
      if (!c.others) return absent();
      return tick_reports(events, std::chrono::hours(1)) && watch_ctrl_c(events, listen_to_nothing) &&
             watch_game(events, game) && watch_adapter(events, failures);
    }();
    // The loop takes nothing and ends when the test says.
    auto until_told = std::make_shared<asio::steady_timer>(strand, std::chrono::steady_clock::time_point::max());
    auto loop = [](std::shared_ptr<asio::steady_timer> told) -> asio::awaitable<std::vector<std::string>> {
      (void)co_await told->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return std::vector<std::string>{};
    }(until_told);
    auto sources = std::move(reader) && std::move(others);
    auto counted = [&]() -> asio::awaitable<std::pair<long, long>> {
      (void)co_await run_beside(std::move(loop), std::move(sources));
      co_return std::pair<long, long>(held.use_count(), game.use_count());
    };
    auto ended = asio::co_spawn(strand, counted(), asio::use_future);
    io.poll();
    EXPECT_FALSE(io.stopped()) << "the tasks should be waiting";

    asio::post(strand, [until_told] { until_told->cancel(); });
    io.restart();
    io.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(io.stopped()) << "a task was left waiting";
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // Only the test's own shares are left once the run has completed.
    EXPECT_EQ(ended.get(), (std::pair<long, long>(1, 1))) << "(relay, game) still held";
    EXPECT_EQ(game->stops(), c.others ? 1 : 0);
  }
}

// The loop ends on the very event the relay reader has just handed over, a
// relay Error, which ends no reading. The end's cancellation reaches the
// reader after its hand-over completed and before it runs on, when it waits
// for nothing. It must still end, not start its next read uncancelled and
// hold the session's end for ever.
TEST(EventsEnd, TheReaderWhoseEventEndedTheLoopEndsToo) {
  asio::io_context io;
  const asio::any_io_executor strand = asio::make_strand(io);
  SessionEvents events(strand);
  auto relay = std::make_shared<ScriptedRelay>();
  relay->events = {message(Error{"kicked"})};
  // After the Error the relay says nothing more, as a relay that keeps the
  // connection open.
  NextRelayEvent next = [relay, silent = silent_relay(nullptr)]() -> asio::awaitable<RelayEvent> {
    if (relay->calls++ == 0) co_return relay->events[0];
    co_return co_await silent();
  };
  // The loop waits at the channel, takes the reader's event and ends the
  // session on it.
  auto first_ends = [](SessionEvents& events) -> asio::awaitable<std::vector<std::string>> {
    auto [ec, event] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::vector<std::string>{};
    co_return std::vector<std::string>{describe(event)};
  };
  auto ended = asio::co_spawn(strand, run_beside(first_ends(events), read_relay(events, std::move(next), no_injection())),
                              asio::use_future);
  // A bound against a hang, not a measure: the run has nothing left to wait
  // for once the reader has ended.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "the reader was left waiting";
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(ended.get(), std::vector<std::string>{"relay: " + to_string(RelayMessage(Error{"kicked"}))});
}

}  // namespace
}  // namespace corvessa
