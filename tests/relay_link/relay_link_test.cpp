// The link against small relays of our own that misbehave on purpose.
#include "relay_link/relay_link.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "relay_link/event_text.hpp"
#include "relay_link/fake_relay.hpp"
#include "relay_link/run_async.hpp"
#include "support/eventually.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Clock;
using testing::FakeRelay;
using testing::FakeRelayOptions;
using testing::RelayRead;
using testing::RelayScript;
using testing::RelaySide;
using testing::run_async;

using testing::event_text;
using testing::eventually;

// Scripts build their messages in locals first, not in the co_await
// expression (GCC 12 workaround).

class RelayLinkTest : public ::testing::Test {
 protected:
  asio::any_io_executor executor() { return pool_.get_executor(); }

  Result<RelayLink> join(const std::string& url, LinkSettings settings = {}) {
    return run_async(executor(), connect(url, "lobby", "Zoë", std::move(settings)));
  }

 private:
  // Two threads, so the link's strand is what keeps reader and writer apart.
  asio::thread_pool pool_{2};
};

TEST_F(RelayLinkTest, JoinsWithOneHelloAfterAPlainUpgradeRequest) {
  std::optional<RelayMessage> hello;
  FakeRelay relay([&](RelaySide& side) -> asio::awaitable<void> {
    const RelayMessage welcome = Welcome{7};
    hello = co_await side.read_message();
    co_await side.send(welcome);
    co_await side.read_until_gone();
  });
  {
    auto link = join(relay.url("127.0.0.1", "/rooms?region=eu"));
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_EQ(link->peer(), 7);
  }
  const auto report = relay.done();
  EXPECT_EQ(hello, RelayMessage(Hello{PROTOCOL_VERSION, "lobby", "Zoë"}));

  ASSERT_TRUE(report.upgrade.has_value());
  EXPECT_EQ(report.upgrade->target, "/rooms?region=eu");
  // The standard headers and nothing else: no subprotocol, extension or agent.
  std::vector<std::string> names;
  std::string host;
  for (const auto& [name, value] : report.upgrade->fields) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.push_back(lower);
    if (lower == "host") host = value;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                             "upgrade"}));
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(relay.port()));
}

struct Refusal {
  const char* what;
  RelayScript script;
  std::string error;
  unsigned http_status = 0;
  std::string http_reason = {};
};

// Reads the Hello, answers with `bytes`, waits for the launcher to go.
RelayScript answer_hello(std::vector<std::uint8_t> bytes) {
  return [bytes](RelaySide& side) -> asio::awaitable<void> {
    co_await side.read();
    co_await side.send_bytes(bytes);
    co_await side.read_until_gone();
  };
}

RelayScript answer_hello(RelayMessage message) { return answer_hello(encode_frame(message)); }

TEST_F(RelayLinkTest, RefusesEveryFirstReplyButWelcome) {
  const Refusal refusals[] = {
      {"Error", answer_hello(Error{"room is full"}), "relay refused: room is full"},
      {"Error without text", answer_hello(Error{""}), "relay refused: "},
      // The relay's words reach the log and the console: shown escaped, so a
      // line feed cannot start a forged line nor an ESC drive the terminal.
      {"Error with control characters", answer_hello(Error{"full\r\nFAILED: \x1b[2Kreinstall"}),
       R"(relay refused: full\r\nFAILED: \u{1b}[2Kreinstall)"},
      // Quotes and backslashes are harmless: shown as the relay wrote them.
      {"Error with quotes", answer_hello(Error{R"(no "quotes" \ here)"}), R"(relay refused: no "quotes" \ here)"},
      {"Error with invisible characters", answer_hello(Error{"full\xE3\x85\xA4\xEF\xB8\x8F"}),
       R"(relay refused: full\u{3164}\u{fe0f})"},
      {"Error in French", answer_hello(Error{"salle pleine, r\xC3\xA9" "essayez"}),
       "relay refused: salle pleine, r\xC3\xA9" "essayez"},
      {"PeerJoined with an escape sequence", answer_hello(PeerJoined{2, "\x1b]0;ann\x07"}),
       R"(unexpected reply from relay: Some(PeerJoined { peer: 2, player: "\u{1b}]0;ann\u{7}" }))"},
      {"Close right after the upgrade",
       [](RelaySide& side) -> asio::awaitable<void> { co_await side.close(); },
       "unexpected reply from relay: None"},
      {"end of the connection after Hello",
       [](RelaySide& side) -> asio::awaitable<void> {
         co_await side.read();
         side.drop();
       },
       "unexpected reply from relay: None"},
      {"PeerLeft", answer_hello(PeerLeft{4}), "unexpected reply from relay: Some(PeerLeft { peer: 4 })"},
      {"PeerJoined", answer_hello(PeerJoined{2, "ann"}),
       "unexpected reply from relay: Some(PeerJoined { peer: 2, player: \"ann\" })"},
      {"Datagram", answer_hello(Datagram{1, 6112, 6112, {7, 0, 255}}),
       "unexpected reply from relay: Some(Datagram { peer: 1, src_port: 6112, dst_port: 6112, payload: [7, 0, 255] })"},
      // Long replies by their sizes, not a line of hundreds of kilobytes.
      {"Datagram with the largest payload",
       answer_hello(Datagram{1, 6112, 6112, std::vector<std::uint8_t>(MAX_DATAGRAM_PAYLOAD, 0xFF)}),
       "unexpected reply from relay: Some(Datagram { peer: 1, src_port: 6112, dst_port: 6112, payload: 65507 bytes })"},
      {"PeerJoined with the longest name", answer_hello(PeerJoined{2, std::string(0xFFFF, 'a')}),
       "unexpected reply from relay: Some(PeerJoined { peer: 2, player: 65535 bytes })"},
      {"Hello with long names", answer_hello(Hello{1, std::string(300, 'r'), "p"}),
       "unexpected reply from relay: Some(Hello { version: 1, room: 300 bytes, player: 1 bytes })"},
      // Refused at its header: once a 9.6 MB line on standard error.
      {"a 2 MiB Datagram", answer_hello(Datagram{1, 6112, 6112, std::vector<std::uint8_t>(std::size_t{2} << 20, 7)}),
       "relay sent a message larger than 65540 bytes"},
      {"Hello echoed", answer_hello(Hello{1, "r", "p"}),
       "unexpected reply from relay: Some(Hello { version: 1, room: \"r\", player: \"p\" })"},
      {"text message",
       [](RelaySide& side) -> asio::awaitable<void> {
         co_await side.read();
         co_await side.send_text("welcome");
         co_await side.read_until_gone();
       },
       "relay sent a text message"},
      {"unknown tag", answer_hello(std::vector<std::uint8_t>{9}), "unknown frame tag 9"},
      {"cut-off Welcome", answer_hello(std::vector<std::uint8_t>{2, 0}), "frame truncated"},
      {"Welcome with a byte too many", answer_hello(std::vector<std::uint8_t>{2, 0, 5, 0}),
       "trailing bytes after frame"},
      {"upgrade refused", {}, "HTTP error: 404 Not Found", 404},
      // HTTP allows any byte above 0x7F in the reason phrase: a C1 control
      // (CSI), a direction override, bytes that are no UTF-8 at all.
      {"upgrade refused with a reason of the server's own", {},
       R"(HTTP error: 403 Go \u{9b}2J away \u{202e}dlrow)" "\xEF\xBF\xBD", 403,
       "Go \xC2\x9B" "2J away \xE2\x80\xAE" "dlrow\xFF"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    FakeRelayOptions options;
    options.refuse_with_status = refusal.http_status;
    options.refuse_with_reason = refusal.http_reason;
    FakeRelay relay(refusal.script, options);
    {
      auto link = join(relay.url());
      ASSERT_FALSE(link.ok());
      EXPECT_EQ(link.error(), refusal.error);
    }
    relay.done();
  }
}

TEST_F(RelayLinkTest, PingsBeforeWelcomeAreAnsweredAndPassedOver) {
  FakeRelay relay([](RelaySide& side) -> asio::awaitable<void> {
    co_await side.read();
    const RelayMessage welcome = Welcome{3};
    for (int i = 0; i < 3; ++i) co_await side.ping();
    co_await side.send(welcome);
    co_await side.read_until_gone();
  });
  {
    auto link = join(relay.url());
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_EQ(link->peer(), 3);
  }
  const auto report = relay.done();
  const auto pongs = std::count_if(report.controls.begin(), report.controls.end(),
                                   [](const testing::ControlSeen& seen) { return !seen.ping; });
  EXPECT_EQ(pongs, 3);
}

struct Exchange {
  const char* what;
  RelayScript after_welcome;
  std::vector<std::string> outcomes;  // of successive next_event calls
};

RelayScript welcome_then(RelayScript rest) {
  return [rest](RelaySide& side) -> asio::awaitable<void> {
    const RelayMessage welcome = Welcome{0};
    co_await side.read();
    co_await side.send(welcome);
    co_await rest(side);
  };
}

TEST_F(RelayLinkTest, NextEventDeliversMessagesThenTheEndAndKeepsReportingIt) {
  const Exchange exchanges[] = {
      {"messages, then Close",
       [](RelaySide& side) -> asio::awaitable<void> {
         const RelayMessage joined = PeerJoined{1, "bo"};
         const RelayMessage datagram = Datagram{1, 6112, 10247, {1, 2}};
         const RelayMessage left = PeerLeft{1};
         co_await side.ping();
         co_await side.send(joined);
         co_await side.send(datagram);
         co_await side.ping();
         co_await side.send(left);
         co_await side.close();
       },
       {"PeerJoined { peer: 1, player: \"bo\" }",
        "Datagram { peer: 1, src_port: 6112, dst_port: 10247, payload: [1, 2] }", "PeerLeft { peer: 1 }", "closed",
        "closed"}},
      {"end of the stream",
       [](RelaySide& side) -> asio::awaitable<void> {
         const RelayMessage left = PeerLeft{2};
         co_await side.send(left);
         side.drop();
         co_return;
       },
       {"PeerLeft { peer: 2 }", "closed", "closed"}},
      {"text message after Welcome",
       [](RelaySide& side) -> asio::awaitable<void> {
         const RelayMessage left = PeerLeft{2};
         co_await side.send_text("hi");
         co_await side.send(left);
         co_await side.read_until_gone();
       },
       {"error: relay sent a text message", "error: relay sent a text message"}},
      {"unknown tag after Welcome",
       [](RelaySide& side) -> asio::awaitable<void> {
         std::vector<std::uint8_t> unknown_tag{9};
         co_await side.send_bytes(unknown_tag);
         co_await side.read_until_gone();
       },
       {"error: unknown frame tag 9", "error: unknown frame tag 9"}},
  };
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.what);
    FakeRelay relay(welcome_then(exchange.after_welcome));
    std::vector<std::string> seen;
    {
      auto link = join(relay.url());
      ASSERT_TRUE(link.ok()) << link.error();
      for (std::size_t i = 0; i < exchange.outcomes.size(); ++i) {
        seen.push_back(event_text(run_async(executor(), link->next_event())));
      }
    }
    EXPECT_EQ(seen, exchange.outcomes);
    relay.done();
  }
}

// No relay message is larger than a PeerJoined with the longest name a frame
// can carry, 65,540 bytes; a message one byte larger ends the link at its
// header, before its payload is read.
TEST_F(RelayLinkTest, MessagesAreReadUpToTheLargestValidFrame) {
  const RelayMessage longest_name = PeerJoined{2, std::string(0xFFFF, 'n')};
  const RelayMessage largest_datagram = Datagram{2, 6112, 6112, std::vector<std::uint8_t>(MAX_DATAGRAM_PAYLOAD, 1)};
  ASSERT_EQ(encode_frame(longest_name).size(), 65540u);
  std::vector<std::uint8_t> one_byte_more = encode_frame(longest_name);
  one_byte_more.push_back(0);
  FakeRelay relay(welcome_then([&](RelaySide& side) -> asio::awaitable<void> {
    co_await side.send(longest_name);
    co_await side.send(largest_datagram);
    co_await side.send_bytes(one_byte_more);
    co_await side.read_until_gone();
  }));
  auto link = join(relay.url());
  ASSERT_TRUE(link.ok()) << link.error();
  auto first = run_async(executor(), link->next_event());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, longest_name);
  auto second = run_async(executor(), link->next_event());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, largest_datagram);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(event_text(run_async(executor(), link->next_event())),
              "error: relay sent a message larger than 65540 bytes");
  }
}

// A frame header that announces 8 MiB, and nothing after it: a link that
// waited for the whole message before judging it would wait for ever.
TEST_F(RelayLinkTest, AnOversizedMessageIsRefusedAtItsHeader) {
  // FIN and binary, then a 64-bit length; a relay's frames are not masked.
  const std::vector<std::uint8_t> header{0x82, 127, 0, 0, 0, 0, 0, 0x80, 0, 0};
  RelayRead goodbye;
  FakeRelay relay(welcome_then([&](RelaySide& side) -> asio::awaitable<void> {
    co_await side.send_raw(header);
    goodbye = co_await side.read_until_gone();
  }));
  auto link = join(relay.url());
  ASSERT_TRUE(link.ok()) << link.error();
  auto reading = asio::co_spawn(executor(), as_optional(link->next_event()), asio::use_future);
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready) << "the link waits for the announced 8 MiB";
  EXPECT_EQ(event_text(*reading.get()), "error: relay sent a message larger than 65540 bytes");
  { auto gone = std::move(*link); }
  relay.done();
  EXPECT_EQ(goodbye.kind, RelayRead::Kind::Close);
}

// The play session cancels its reader's wait when it ends: the wait
// completes at once, and a message the relay sends later is still the next
// call's.
TEST_F(RelayLinkTest, AWaitForTheNextEventCanBeCancelledWithoutLosingAMessage) {
  std::atomic<bool> cancelled{false};
  FakeRelay relay(welcome_then([&](RelaySide& side) -> asio::awaitable<void> {
    const RelayMessage joined = PeerJoined{1, "late"};
    co_await side.wait_until([&] { return cancelled.load(); });
    co_await side.send(joined);
    co_await side.read_until_gone();
  }));
  auto link = join(relay.url());
  ASSERT_TRUE(link.ok()) << link.error();
  asio::cancellation_signal cancel;
  auto waiting = asio::co_spawn(executor(), as_optional(link->next_event()),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Long enough for the call to be waiting on the link.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the cancelled wait did not complete";
  // The system's own words for an aborted operation, which differ by platform.
  const boost::system::error_code aborted = asio::error::operation_aborted;
  EXPECT_EQ(event_text(*waiting.get()), "error: IO error: " + aborted.message());
  cancelled = true;
  EXPECT_EQ(event_text(run_async(executor(), link->next_event())), "PeerJoined { peer: 1, player: \"late\" }");
}

TEST_F(RelayLinkTest, ABadUrlFailsBeforeAnyConnection) {
  FakeRelay relay([](RelaySide&) -> asio::awaitable<void> { co_return; });
  const std::string port = std::to_string(relay.port());
  for (const auto& url : {"http://127.0.0.1:" + port + "/", "ws://:" + port + "/", "127.0.0.1:" + port}) {
    SCOPED_TRACE(url);
    auto link = join(url);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().rfind("URL error: ", 0), 0u) << link.error();
  }
  EXPECT_FALSE(relay.stop().connected);
}

TEST_F(RelayLinkTest, KeepalivePingsFollowThePeriodWhileMessagesFlow) {
  constexpr auto period = 200ms;
  Clock::time_point welcomed;
  std::size_t datagrams = 0;
  FakeRelay relay([&](RelaySide& side) -> asio::awaitable<void> {
    const RelayMessage welcome = Welcome{0};
    const RelayMessage marker = PeerLeft{9};
    co_await side.read();
    welcomed = Clock::now();
    co_await side.send(welcome);
    const auto pings = [&] {
      const auto seen = side.controls_seen();
      return std::count_if(seen.begin(), seen.end(), [](const testing::ControlSeen& c) { return c.ping; });
    };
    while (pings() < 4) {
      auto got = co_await side.read();
      if (got.kind != RelayRead::Kind::Binary) co_return;
      ++datagrams;
    }
    // Something for next_event to find behind the pongs.
    co_await side.send(marker);
    co_await side.read_until_gone();
  });

  auto link = join(relay.url(), LinkSettings{period});
  ASSERT_TRUE(link.ok()) << link.error();
  std::atomic<bool> stop{false};
  std::thread producer([sender = link->take_sender(), &stop]() mutable {
    while (!stop && sender.send_blocking(Datagram{EVERY_PEER, 6112, 6112, {1}})) std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(event_text(run_async(executor(), link->next_event())), "PeerLeft { peer: 9 }");
  stop = true;
  producer.join();
  { auto gone = std::move(*link); }
  const auto report = relay.done();

  std::vector<Clock::time_point> pings;
  for (const auto& seen : report.controls) {
    if (!seen.ping) continue;
    EXPECT_EQ(seen.payload_size, 0u);
    pings.push_back(seen.at);
  }
  ASSERT_GE(pings.size(), 4u);
  // The schedule: the first tick is consumed, so ping k is due k + 1
  // periods after the Welcome, and a late ping moves the ones after it on,
  // never earlier. A statement about turns, not gaps: a ping the machine
  // sent late may stand closer to the next than a period.
  for (std::size_t i = 0; i < pings.size(); ++i) {
    EXPECT_GE(pings[i] - welcomed, period * static_cast<int>(i + 1)) << "ping " << i << " came before its turn";
  }
  // The pings went out between datagrams, not instead of them.
  EXPECT_GE(datagrams, pings.size());
}

TEST_F(RelayLinkTest, AFullQueueBlocksAPlainThreadUntilTheWriterTakesOne) {
  // The first message is far larger than what the loopback socket buffers
  // hold while nobody reads (the send buffer tops out at tcp_wmem's 4 MiB,
  // the receive buffer grows only as the reader reads), so with the relay
  // not reading the writer stays inside that send and the queue behind it
  // fills.
  constexpr std::size_t big = std::size_t{16} << 20;
  constexpr std::uint16_t smalls = 1025;
  std::atomic<bool> release{false};
  std::size_t big_size = 0;
  std::vector<std::uint16_t> order;
  FakeRelay relay(welcome_then([&](RelaySide& side) -> asio::awaitable<void> {
    co_await side.wait_until([&] { return release.load(); });
    auto first = co_await side.read_message();
    if (first && std::holds_alternative<Datagram>(*first)) big_size = std::get<Datagram>(*first).payload.size();
    while (order.size() < smalls) {
      auto next = co_await side.read_message();
      if (!next || !std::holds_alternative<Datagram>(*next)) break;
      order.push_back(std::get<Datagram>(*next).src_port);
    }
    co_await side.read_until_gone();
  }));

  auto link = join(relay.url());
  ASSERT_TRUE(link.ok()) << link.error();
  std::atomic<std::uint16_t> sent{0};
  std::thread producer([sender = link->take_sender(), &sent]() mutable {
    sender.send_blocking(Datagram{1, 0, 0, std::vector<std::uint8_t>(big, 0x5A)});
    for (std::uint16_t n = 0; n < smalls; ++n) {
      if (!sender.send_blocking(Datagram{1, n, 6112, {}})) return;
      ++sent;
    }
  });

  ASSERT_TRUE(eventually([&] { return sent == 1024; }));
  // The 1025th stays blocked while the writer is stuck.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sent, 1024);
  release = true;
  producer.join();
  EXPECT_EQ(sent, smalls);
  { auto gone = std::move(*link); }
  relay.done();

  EXPECT_EQ(big_size, big);
  ASSERT_EQ(order.size(), smalls);
  for (std::uint16_t n = 0; n < smalls; ++n) ASSERT_EQ(order[n], n);
}

TEST_F(RelayLinkTest, StoppingTheWriterSendsNoCloseAndLeavesReadingToTheOwner) {
  std::atomic<bool> stopped{false};
  RelayRead last;
  std::size_t binary_after_stop = 0;
  FakeRelay relay(welcome_then([&](RelaySide& side) -> asio::awaitable<void> {
    const RelayMessage joined = PeerJoined{4, "after the stop"};
    co_await side.wait_until([&] { return stopped.load(); });
    co_await side.send(joined);
    for (;;) {
      last = co_await side.read();
      if (last.kind != RelayRead::Kind::Binary) break;
      ++binary_after_stop;
    }
  }));

  auto link = join(relay.url());
  ASSERT_TRUE(link.ok()) << link.error();
  link->stop_writer();
  auto sender = link->take_sender();
  EXPECT_FALSE(sender.send_blocking(Datagram{EVERY_PEER, 6112, 6112, {1}}));
  stopped = true;
  // The read half still works: the connection stays open until it goes too.
  EXPECT_EQ(event_text(run_async(executor(), link->next_event())), "PeerJoined { peer: 4, player: \"after the stop\" }");
  { auto gone = std::move(*link); }
  relay.done();
  EXPECT_EQ(last.kind, RelayRead::Kind::End) << last.error;
  EXPECT_EQ(binary_after_stop, 0u);
}

TEST_F(RelayLinkTest, TheLastSendingEndToGoMakesTheWriterDrainAndClose) {
  std::vector<RelayMessage> received;
  RelayRead last;
  FakeRelay relay(welcome_then([&](RelaySide& side) -> asio::awaitable<void> {
    for (;;) {
      last = co_await side.read();
      if (last.kind != RelayRead::Kind::Binary) break;
      received.push_back(*decode_frame(last.bytes).message);
    }
  }));

  auto link = join(relay.url());
  ASSERT_TRUE(link.ok()) << link.error();
  std::optional<LinkSender> first{link->take_sender()};
  std::optional<LinkSender> second{*first};
  ASSERT_TRUE(first->send_blocking(Datagram{1, 6112, 6112, {1}}));
  ASSERT_TRUE(first->send_blocking(Datagram{2, 6112, 6112, {2}}));
  first.reset();
  // Another sending end is still there: the link stays up for it.
  ASSERT_TRUE(second->send_blocking(Datagram{3, 10247, 10247, {3}}));
  second.reset();

  EXPECT_EQ(event_text(run_async(executor(), link->next_event())), "closed");
  relay.done();
  const std::vector<RelayMessage> expected{Datagram{1, 6112, 6112, {1}}, Datagram{2, 6112, 6112, {2}},
                                           Datagram{3, 10247, 10247, {3}}};
  EXPECT_EQ(received, expected);
  EXPECT_EQ(last.kind, RelayRead::Kind::Close);
  EXPECT_FALSE(last.close_has_code);
}

// The relay reads nothing until the last sending end has gone, with a write
// stuck on a message too big for the sockets' buffers and the queue full
// behind it: every queued message still goes out, in order, before the
// Close.
TEST_F(RelayLinkTest, TheGoodbyeComesAfterEveryQueuedMessage) {
  constexpr std::size_t big = std::size_t{16} << 20;
  constexpr std::uint16_t queued = 1024;  // the queue's room
  std::atomic<bool> release{false};
  std::size_t big_size = 0;
  std::vector<std::uint16_t> order;
  RelayRead last;
  FakeRelay relay(welcome_then([&](RelaySide& side) -> asio::awaitable<void> {
    co_await side.wait_until([&] { return release.load(); });
    for (;;) {
      last = co_await side.read();
      if (last.kind != RelayRead::Kind::Binary) break;
      const auto datagram = std::get<Datagram>(*decode_frame(last.bytes).message);
      if (datagram.payload.size() == big) {
        big_size = big;
      } else {
        order.push_back(datagram.src_port);
      }
    }
  }));

  auto link = join(relay.url());
  ASSERT_TRUE(link.ok()) << link.error();
  {
    auto sender = link->take_sender();
    ASSERT_TRUE(sender.send_blocking(Datagram{1, 0, 0, std::vector<std::uint8_t>(big, 0x5A)}));
    for (std::uint16_t n = 0; n < queued; ++n) {
      ASSERT_TRUE(sender.send_blocking(Datagram{1, n, 6112, {}}));
    }
  }
  release = true;
  EXPECT_EQ(event_text(run_async(executor(), link->next_event())), "closed");
  relay.done();

  EXPECT_EQ(big_size, big);
  ASSERT_EQ(order.size(), queued);
  for (std::uint16_t n = 0; n < queued; ++n) ASSERT_EQ(order[n], n);
  EXPECT_EQ(last.kind, RelayRead::Kind::Close);
  EXPECT_FALSE(last.close_has_code);
}

}  // namespace
}  // namespace corvessa
