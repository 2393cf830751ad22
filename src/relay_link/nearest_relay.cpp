// The race between several relays, all on the link's strand: each relay's
// connection opens as a task of its own, each join too, and every task
// answers through one channel, so the race itself is one loop over what
// happens next, the deadline included.
#include "relay_link/nearest_relay.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.hpp"
#include "common/text.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// What the race hears from one of its tasks: a relay's connection opened
// (or could not be), or a join's outcome. Default-constructible, as the
// channel wants.
struct RaceEvent {
  std::size_t relay = 0;
  std::exception_ptr thrown;
  std::optional<Result<std::unique_ptr<Transport>>> opened;
  Clock::duration took{};
  std::optional<Result<RelayLink>> joined;
};
using RaceEvents = asio::experimental::channel<void(error_code, RaceEvent)>;

// What the race shares with its tasks. Each relay sends at most one opening
// and one join outcome, so the channel never refuses one.
struct RaceState {
  RaceState(const LinkStrand& strand, std::size_t relays)
      : events(strand, 2 * relays), opening(relays), joining(relays) {}
  RaceEvents events;
  std::vector<asio::cancellation_signal> opening;
  std::vector<asio::cancellation_signal> joining;
  // Once set, what a task answers is dropped where it answers: a connection
  // closes unjoined, a late link lets go of its relay.
  bool over = false;
};

// However the race ends (taken, failed, cancelled), every task still under
// way is cancelled and the answers not yet heard are dropped, on the strand.
class RaceEnd {
 public:
  explicit RaceEnd(std::shared_ptr<RaceState> state) : state_(std::move(state)) {}
  RaceEnd(const RaceEnd&) = delete;
  RaceEnd& operator=(const RaceEnd&) = delete;
  ~RaceEnd() {
    state_->over = true;
    for (auto& signal : state_->opening) signal.emit(asio::cancellation_type::terminal);
    for (auto& signal : state_->joining) signal.emit(asio::cancellation_type::terminal);
    while (state_->events.try_receive([](error_code, RaceEvent) {})) {
    }
  }

 private:
  std::shared_ptr<RaceState> state_;
};

// Whole milliseconds, rounded, as the session's round trip is shown.
std::string millis_text(Clock::duration took) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  return std::to_string((micros + 500) / 1000);
}

// The answer of a task, for the race, unless the race is over.
auto answer_to(const std::shared_ptr<RaceState>& state, const LinkStrand& strand, std::size_t relay,
               Clock::time_point started) {
  return asio::bind_executor(
      strand, [state, relay, started](std::exception_ptr thrown, auto answer) {
        if (state->over) return;
        RaceEvent event;
        event.relay = relay;
        event.thrown = thrown;
        if constexpr (std::is_same_v<decltype(answer), std::optional<Result<RelayLink>>>) {
          event.joined = std::move(answer);
        } else {
          event.opened = std::move(answer);
          event.took = Clock::now() - started;
        }
        (void)state->events.try_send(error_code{}, std::move(event));
      });
}

// What the race hears next, or nothing once the deadline has passed. A
// coroutine of its own: awaiting the group inside the race's loop makes
// GCC 12 at -O2 warn of a mismatched new and delete on a frame.
asio::awaitable<std::optional<RaceEvent>> next_event(RaceEvents& events, asio::steady_timer& deadline) {
  auto [order, receive_error, event, timer_error] =
      co_await asio::experimental::make_parallel_group(events.async_receive(asio::deferred),
                                                       deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0 || receive_error) co_return std::nullopt;
  co_return std::move(event);
}

// Starts one task of the race, whose answer comes through its channel.
void start_opening(const std::shared_ptr<RaceState>& state, const LinkStrand& strand, std::size_t relay,
                   const RelayUrl& url, const LinkSettings& settings,
                   const std::shared_ptr<asio::ssl::context>& tls_context, Clock::time_point started) {
  asio::co_spawn(strand, as_optional(open_transport(strand, url, settings, tls_context)),
                 asio::bind_cancellation_slot(state->opening[relay].slot(), answer_to(state, strand, relay, started)));
}

void start_joining(const std::shared_ptr<RaceState>& state, const LinkStrand& strand, std::size_t relay,
                   std::unique_ptr<Transport> transport, const std::string& room, const std::string& player,
                   const LinkSettings& settings, Clock::time_point started) {
  asio::co_spawn(strand, as_optional(join_over(strand, std::move(transport), room, player, settings)),
                 asio::bind_cancellation_slot(state->joining[relay].slot(), answer_to(state, strand, relay, started)));
}

}  // namespace

asio::awaitable<Result<RelayLink>> join_nearest(LinkStrand strand, std::vector<ListedRelay> relays, std::string room,
                                                std::string player, LinkSettings settings) {
  const auto report = [&settings](const std::string& line) {
    if (settings.report) settings.report(line);
  };
  auto state = std::make_shared<RaceState>(strand, relays.size());
  const RaceEnd end(state);

  // The roots are read once, before any relay is opened: read for each wss
  // relay in turn, on this strand, they held back every relay after the
  // first by as long. Should that fail, each wss relay fails with the
  // reason as it tries on its own.
  std::shared_ptr<asio::ssl::context> tls_context;
  if (std::any_of(relays.begin(), relays.end(), [](const ListedRelay& relay) { return relay.url.tls; })) {
    if (auto made = make_tls_context(settings)) tls_context = std::move(*made);
  }
  const auto started = Clock::now();
  for (std::size_t relay = 0; relay < relays.size(); ++relay) {
    start_opening(state, strand, relay, relays[relay].url, settings, tls_context, started);
  }

  std::vector<std::optional<std::string>> failures(relays.size());
  std::size_t failed = 0;
  // Relays whose connection is open, in the order they answered, not joined
  // yet; those left when the race ends close with it, without a Hello.
  std::deque<std::pair<std::size_t, std::unique_ptr<Transport>>> answered;
  bool joining = false;
  const auto join_next = [&] {
    if (joining || answered.empty()) return;
    auto [relay, transport] = std::move(answered.front());
    answered.pop_front();
    joining = true;
    start_joining(state, strand, relay, std::move(transport), room, player, settings, started);
  };

  asio::steady_timer deadline(strand, settings.join_deadline);
  while (failed < relays.size()) {
    auto next = co_await next_event(state->events, deadline);
    if (!next) break;
    RaceEvent& event = *next;
    if (event.thrown) std::rethrow_exception(event.thrown);
    const ListedRelay& listed = relays[event.relay];
    if (event.opened) {
      auto& opened = *event.opened;
      if (!opened) {
        failures[event.relay] = opened.error();
        ++failed;
        continue;
      }
      report("relay " + listed.text + ": " + millis_text(event.took) + " ms");
      answered.emplace_back(event.relay, std::move(*opened));
      join_next();
      continue;
    }
    joining = false;
    auto& joined = *event.joined;
    if (joined) {
      report("relay " + listed.text + " taken");
      co_return std::move(*joined);
    }
    failures[event.relay] = joined.error();
    ++failed;
    join_next();
  }

  std::string text = "no relay could be joined: ";
  for (std::size_t relay = 0; relay < relays.size(); ++relay) {
    if (relay != 0) text += "; ";
    text += relays[relay].text + ": ";
    text += failures[relay] ? *failures[relay]
                            : "did not answer within " + seconds_text(settings.join_deadline) + " s";
  }
  co_return fail(text);
}

}  // namespace corvessa
