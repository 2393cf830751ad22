// The link's API and its join: the exchange up to the Welcome, within its
// deadline, after which the connection belongs to the link's tasks
// (link_core). Beast itself stays behind Transport.
#include "relay_link/relay_link.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/display_text.hpp"
#include "common/overloaded.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "relay_link/link_core.hpp"
#include "relay_link/link_queue.hpp"
#include "relay_link/nearest_relay.hpp"
#include "relay_link/relay_url.hpp"
#include "relay_link/transport.hpp"

namespace corvessa {

namespace asio = boost::asio;
using boost::system::error_code;

struct RelayLink::Impl {
  std::uint16_t peer = 0;
  LinkSender sender;
  std::shared_ptr<LinkCore> core;
  // Once the relay has closed or failed, every later call answers the same.
  std::optional<LinkEvent> ended;

  ~Impl() {
    // Our own sending end goes first: if it was the last one, the writer
    // drains the queue and sends its Close before the read side lets go.
    sender = LinkSender{};
    if (core) core->drop_read_half();
  }
};

RelayLink::RelayLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayLink::RelayLink(RelayLink&&) noexcept = default;
RelayLink& RelayLink::operator=(RelayLink&&) noexcept = default;
RelayLink::~RelayLink() = default;

std::uint16_t RelayLink::peer() const { return impl_ ? impl_->peer : 0; }

LinkSender RelayLink::take_sender() { return impl_ ? std::move(impl_->sender) : LinkSender{}; }

asio::awaitable<Result<std::optional<RelayMessage>>> RelayLink::next_event() {
  if (!impl_) co_return fail("relay link is not connected");
  if (impl_->ended) co_return *impl_->ended;
  auto event = co_await impl_->core->next_event();
  if (!event) co_return fail("IO error: " + error_code(asio::error::operation_aborted).message());
  if (is_last(*event)) impl_->ended = *event;
  co_return std::move(*event);
}

void RelayLink::stop_writer() {
  if (impl_) impl_->core->stop_writer();
}

std::optional<std::chrono::steady_clock::duration> RelayLink::round_trip() const {
  if (!impl_) return std::nullopt;
  return impl_->core->round_trip();
}

namespace {

// A reply longer than this in its text form is shown by its sizes.
constexpr std::size_t MAX_REPLY_TEXT = 256;

// The bytes of a message's strings and payload.
std::size_t variable_bytes(const RelayMessage& message) {
  return std::visit(Overloaded{
                        [](const Hello& m) { return m.room.size() + m.player.size(); },
                        [](const PeerJoined& m) { return m.player.size(); },
                        [](const Datagram& m) { return m.payload.size(); },
                        [](const Error& m) { return m.message.size(); },
                        [](const auto&) { return std::size_t{0}; },
                    },
                    message);
}

std::string bytes_text(std::size_t size) { return std::to_string(size) + " bytes"; }

// The reply for "unexpected reply from relay: {}": its text form when that
// is short, else the same form with each string and payload given by its
// size, so that no relay can fill the player's console and log with one
// line.
std::string reply_text(const std::optional<RelayMessage>& reply) {
  if (!reply || variable_bytes(*reply) <= MAX_REPLY_TEXT) {
    std::string text = to_string(reply);
    if (text.size() <= MAX_REPLY_TEXT) return text;
  }
  const std::string sized = std::visit(
      Overloaded{
          [](const Hello& m) {
            return "Hello { version: " + std::to_string(m.version) + ", room: " + bytes_text(m.room.size()) +
                   ", player: " + bytes_text(m.player.size()) + " }";
          },
          [](const PeerJoined& m) {
            return "PeerJoined { peer: " + std::to_string(m.peer) + ", player: " + bytes_text(m.player.size()) + " }";
          },
          [](const Datagram& m) {
            return "Datagram { peer: " + std::to_string(m.peer) + ", src_port: " + std::to_string(m.src_port) +
                   ", dst_port: " + std::to_string(m.dst_port) + ", payload: " + bytes_text(m.payload.size()) + " }";
          },
          [](const Error& m) { return "Error { message: " + bytes_text(m.message.size()) + " }"; },
          [](const auto& m) { return to_string(RelayMessage(m)); },
      },
      *reply);
  return "Some(" + sized + ")";
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport(LinkStrand strand, RelayUrl url,
                                                                   LinkSettings settings,
                                                                   std::shared_ptr<asio::ssl::context> tls_context) {
  // Not a ?: with a co_await in each branch (GCC 12 workaround).
  Result<std::unique_ptr<Transport>> opened = fail("");
  if (url.tls) {
    opened = co_await open_tls(strand, url, settings, std::move(tls_context));
  } else {
    opened = co_await open_plain(strand, url, settings);
  }
  co_return opened;
}

asio::awaitable<Result<RelayLink>> join_over(LinkStrand strand, std::unique_ptr<Transport> transport,
                                             std::string room, std::string player, LinkSettings settings) {
  const auto hello = encode_frame(Hello{PROTOCOL_VERSION, std::move(room), std::move(player)});
  if (auto sent = co_await transport->write_binary(hello); !sent) co_return sent.failure();

  auto reply = co_await read_relay_message(*transport);
  if (!reply) co_return reply.failure();
  if (reply->has_value()) {
    if (const auto* welcome = std::get_if<Welcome>(&**reply)) {
      auto core = LinkCore::make(strand, std::move(transport), settings);
      auto impl = std::make_unique<RelayLink::Impl>();
      impl->peer = welcome->peer;
      impl->core = core;
      // The link's own sending end exists before the writer starts, so the
      // writer never sees a queue without senders by mistake.
      impl->sender = LinkSender(core->queue());
      core->start();
      co_return RelayLink(std::move(impl));
    }
    // The reason is the relay's own text: shown escaped, like the text form
    // below, so that it can neither forge a log line nor drive the console.
    if (const auto* error = std::get_if<Error>(&**reply)) {
      co_return fail("relay refused: " + display_text(error->message));
    }
  }
  co_return fail("unexpected reply from relay: " + reply_text(*reply));
}

namespace {

// The whole join, on the link's strand. A cancelled join ends at its next
// step: every wait throws once the join has been cancelled, even after a
// step that took no notice of the cancellation (a name lookup).
asio::awaitable<Result<RelayLink>> join(LinkStrand strand, RelayUrl url, std::string room, std::string player,
                                        LinkSettings settings) {
  auto opened = co_await open_transport(strand, std::move(url), settings);
  if (!opened) co_return opened.failure();
  co_return co_await join_over(strand, std::move(*opened), std::move(room), std::move(player), std::move(settings));
}

// What the join answered, or what it threw.
struct JoinAnswer {
  std::exception_ptr thrown;
  std::optional<Result<RelayLink>> link;
};
using JoinAnswers = asio::experimental::channel<void(error_code, JoinAnswer)>;

// The join against its deadline, on the link's strand. The join runs as a
// task of its own and answers through a channel, so the deadline holds even
// while the join waits in a step that cannot be cut short (a name lookup
// runs to its end on a thread of its own). At the deadline the join is
// cancelled, and what it answers later, a link included, is dropped.
asio::awaitable<Result<RelayLink>> join_within(LinkStrand strand, std::chrono::milliseconds deadline,
                                               asio::awaitable<Result<RelayLink>> joining) {
  auto answers = std::make_shared<JoinAnswers>(strand, 1);
  // Lives as long as the join it can cancel.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, as_optional(std::move(joining)),
                 asio::bind_cancellation_slot(cancel->slot(), [answers, cancel](std::exception_ptr thrown,
                                                                                std::optional<Result<RelayLink>> link) {
                   (void)answers->try_send(error_code{}, JoinAnswer{thrown, std::move(link)});
                 }));
  asio::steady_timer timer(strand, deadline);
  auto [order, receive_error, answer, timer_error] =
      co_await asio::experimental::make_parallel_group(answers->async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0 && !receive_error) {
    if (answer.thrown) std::rethrow_exception(answer.thrown);
    co_return std::move(*answer.link);
  }
  cancel->emit(asio::cancellation_type::terminal);
  co_return fail("relay did not answer within " + seconds_text(deadline) + " s");
}

}  // namespace

asio::awaitable<Result<RelayLink>> connect(std::string url, std::string room, std::string player,
                                           LinkSettings settings) {
  // A bad URL fails here, before anything touches the network.
  auto listed = parse_relay_list(url);
  if (!listed) co_return listed.failure();
  for (auto* time : {&settings.keepalive, &settings.join_deadline, &settings.silence_deadline}) {
    if (*time <= std::chrono::milliseconds::zero()) *time = std::chrono::milliseconds(1);
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if (listed->size() > 1) {
    co_return co_await spawn_and_wait(
        strand, join_nearest(strand, std::move(*listed), std::move(room), std::move(player), std::move(settings)));
  }
  const auto deadline = settings.join_deadline;
  co_return co_await spawn_and_wait(
      strand, join_within(strand, deadline,
                          join(strand, std::move(listed->front().url), std::move(room), std::move(player),
                               std::move(settings))));
}

}  // namespace corvessa
