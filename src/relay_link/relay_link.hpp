// The launcher's WebSocket connection to the relay (ws or wss): the join
// exchange, reading relay messages, and the writer task that alone sends
// queued messages and the keepalive ping. Beast stays inside relay_link.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "relay_frame/relay_frame.hpp"

namespace corvessa {

class OutgoingQueue;

// A sending end of the bounded outgoing queue (1024 messages). Copies share
// the queue; when every sending end is gone and the queue is drained, the
// writer sends a Close frame and ends.
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<OutgoingQueue> queue);
  QueueSender(const QueueSender&);
  QueueSender& operator=(const QueueSender&);
  QueueSender(QueueSender&&) noexcept;
  QueueSender& operator=(QueueSender&&) noexcept;
  ~QueueSender();

  // From a plain thread: blocks while the queue is full. False when the
  // writer has ended (the message is dropped; stop sending).
  bool send_blocking(RelayMessage message);
  // From async code: waits while the queue is full. False as above.
  boost::asio::awaitable<bool> send(RelayMessage message);

 private:
  std::shared_ptr<OutgoingQueue> queue_;
};

struct LinkSettings {
  std::chrono::milliseconds keepalive{20000};
  // Set TCP_NODELAY on the relay socket.
  bool no_delay = false;
  // Extra PEM root certificates trusted besides the built-in set. Only tests
  // set this; no option or file of the program reaches it.
  std::string extra_roots_pem;
};

class RelayLink {
 public:
  RelayLink(RelayLink&&) noexcept;
  RelayLink& operator=(RelayLink&&) noexcept;
  ~RelayLink();

  std::uint16_t peer() const;

  // Hands over the link's own sending end; the link keeps none afterwards.
  QueueSender take_sender();

  // The next relay message; nullopt when the relay closed the connection
  // (Close message or end of stream). Errors: "relay sent a text message",
  // the frame error's text, or the WebSocket client's error text. One task.
  boost::asio::awaitable<Result<std::optional<RelayMessage>>> next_event();

  // Stops the writer at once, without a Close frame.
  void stop_writer();

  struct Impl;
  explicit RelayLink(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the connection, sends Hello, waits for the first reply. Fails with
// "relay refused: {}", "unexpected reply from relay: {}", "relay sent a text
// message", a frame error's text, or the client's own text ("URL error: {}",
// "IO error: {}", "TLS error: {}", "HTTP error: {}",
// "WebSocket protocol error: {}").
boost::asio::awaitable<Result<RelayLink>> connect(std::string url, std::string room, std::string player,
                                                  LinkSettings settings = {});

}  // namespace corvessa
