// The launcher's WebSocket connection to the relay (ws or wss): the join
// exchange, then the link's tasks: the reader behind next_event, the writer
// that alone sends what is queued, the keepalive that queues pings, and the
// watchdog of the relay's silence. The link sees the relay through
// the Transport interface only, so Beast is compiled in the two transports
// and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "relay_frame/relay_frame.hpp"

namespace corvessa {

class LinkQueue;

// A sending end of the link's bounded queue (1024 messages). Copies share
// the queue; when every sending end is gone and the queue is drained, the
// writer sends a Close frame and ends.
class LinkSender {
 public:
  LinkSender() = default;
  explicit LinkSender(std::shared_ptr<LinkQueue> queue);
  LinkSender(const LinkSender&);
  LinkSender& operator=(const LinkSender&);
  LinkSender(LinkSender&&) noexcept;
  LinkSender& operator=(LinkSender&&) noexcept;
  ~LinkSender();

  // From a plain thread: blocks while the queue is full. False when the
  // writer has ended (the message is dropped; stop sending). The queue
  // itself wakes the wait, so it holds no runtime thread and needs none.
  bool send_blocking(RelayMessage message);

 private:
  std::shared_ptr<LinkQueue> queue_;
};

struct LinkSettings {
  // Period of the empty keepalive Ping; the first one goes out one period
  // after the join. Must be positive.
  std::chrono::milliseconds keepalive{20000};
  // The whole join, from resolving the host to the Welcome, fails with
  // "relay did not answer within {} s" past this. Must be positive.
  std::chrono::milliseconds join_deadline{15000};
  // Once joined, nothing at all from the relay (no message, no control
  // frame) for this long ends the link with "relay stopped answering". Keep
  // it a few keepalive periods long, so that a quiet relay has answered a
  // ping or two by then. Must be positive.
  std::chrono::milliseconds silence_deadline{60000};
  // TCP_NODELAY on the relay socket. Game traffic is small datagrams that
  // must leave at once: with Nagle's algorithm each one waits for the
  // acknowledgement of the one before, which the relay's side delays, and a
  // 60 ms round trip between two players became 156 ms. Only the bridge
  // benchmark turns it off, to show that.
  bool no_delay = true;
  // Extra PEM root certificates trusted besides the built-in set. Only tests
  // set this; no option or file of the program reaches it.
  std::string extra_roots_pem;
  // Where a join among several relays says how each answered and which it
  // took, one line at a time, on the link's strand; nowhere when empty. A
  // single relay's join says nothing here.
  std::function<void(const std::string& line)> report;
};

class RelayLink {
 public:
  RelayLink(RelayLink&&) noexcept;
  RelayLink& operator=(RelayLink&&) noexcept;
  ~RelayLink();

  std::uint16_t peer() const;

  // Hands over the link's own sending end; the link keeps none afterwards
  // (a second call gives an empty sender). Destroying the link releases the
  // sending end it still holds and the read half; the writer finishes on its
  // own once the last sending end is gone.
  LinkSender take_sender();

  // The next relay message; nullopt when the relay closed the connection
  // (Close message or end of stream). Errors: "relay sent a text message",
  // "relay sent a message larger than {} bytes", "relay stopped answering"
  // (nothing from it for the silence deadline; the link has then closed the
  // connection and stopped the writer), the frame error's text, or the
  // WebSocket client's error text. Once it
  // has answered nullopt or an error it answers the same ever after. One
  // task at a time, on any executor. A waiting call can be cancelled (the
  // play session does so at its end): it completes at once with "IO error:
  // {}" and the system's text for an aborted operation, and a message it had
  // not taken yet is the next call's.
  boost::asio::awaitable<Result<std::optional<RelayMessage>>> next_event();

  // Stops the writer at once, without a Close frame; any thread. Sending
  // ends fail from now on and queued messages are dropped. Reading goes on:
  // the connection closes when the link is destroyed.
  void stop_writer();

  // The relay's latest round trip: from a keepalive Ping to the Pong that
  // answered it. Nothing until the first Pong. Any thread.
  std::optional<std::chrono::steady_clock::duration> round_trip() const;

  struct Impl;
  explicit RelayLink(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the connection, sends Hello, waits for the first reply, all within
// settings.join_deadline. `url` may list several relays separated by blanks
// (parse_relay_list): they are then opened at once and joined in the order
// they answer, one at a time, until one welcomes the player; the others are
// closed without a Hello (join_nearest, which gives the failure when none
// does). The link's reader and writer then run on a strand
// of the caller's executor, so that runtime must keep running while the
// link is in use. Fails with "relay did not answer within {} s" (the
// deadline in seconds; nothing is retried), "relay refused: {}",
// "unexpected reply from relay: {}" (a long reply is shown by its sizes,
// not its contents), "relay sent a text message", "relay sent a message
// larger than {} bytes", a frame error's text, or the client's own text
// ("URL error: {}", "IO error: {}", "TLS error: {}", "HTTP error: {}",
// "WebSocket protocol error: {}").
boost::asio::awaitable<Result<RelayLink>> connect(std::string url, std::string room, std::string player,
                                                  LinkSettings settings = {});

}  // namespace corvessa
