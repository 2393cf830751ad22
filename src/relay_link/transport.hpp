// Inside the relay link: one open WebSocket connection, plain or TLS, behind
// a small interface so that the link's logic never sees Beast. All calls are
// made on the strand the transport was opened with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "common/result.hpp"
#include "relay_link/relay_link.hpp"
#include "relay_link/relay_url.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvessa {

using LinkStrand = boost::asio::strand<boost::asio::any_io_executor>;

// The largest message a relay can validly send: a PeerJoined whose name has
// the longest length a frame's string carries (tag, peer, length, 65,535
// bytes), a few bytes longer than the largest Datagram (11 header bytes and
// 65,507 payload bytes). Anything larger is refused at its header, before
// its payload is read.
inline constexpr std::size_t MAX_RELAY_MESSAGE = 1 + 2 + 2 + 0xFFFF;
static_assert(MAX_RELAY_MESSAGE >= DATAGRAM_HEADER_SIZE + MAX_DATAGRAM_PAYLOAD);

// The control frames the relay sends besides its messages.
enum class ControlFrame { Ping, Pong, Close };

struct Incoming {
  enum class Kind { Binary, Text, Closed };
  Kind kind = Kind::Closed;
  // The message's payload; valid until the next read.
  std::span<const std::uint8_t> payload;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // The next data message; pings and pongs are answered or passed over on
  // the way. Closed for a Close message or the end of the stream; failures
  // carry the client's text ("IO error: {}", "TLS error: {}", ...), or
  // "relay sent a message larger than {} bytes" (MAX_RELAY_MESSAGE).
  virtual boost::asio::awaitable<Result<Incoming>> read() = 0;
  // `seen` is called for every control frame a read() comes across, from
  // inside that read, on the strand.
  virtual void on_control_frame(std::function<void(ControlFrame)> seen) = 0;

  // Writes one binary message and flushes it.
  virtual boost::asio::awaitable<Status> write_binary(std::span<const std::uint8_t> payload) = 0;
  // An empty Ping; false on failure (the writer discards the cause).
  virtual boost::asio::awaitable<bool> ping() = 0;
  // Sends a Close frame without status code.
  virtual boost::asio::awaitable<bool> close() = 0;

  // Closes the TCP socket now; pending operations end with an error.
  virtual void close_socket() = 0;
};

// Resolves, connects (each address in turn), for wss runs the TLS handshake
// against the built-in roots plus settings.extra_roots_pem, then the WebSocket
// upgrade. Everything the transport does afterwards runs on `strand`.
boost::asio::awaitable<Result<std::unique_ptr<Transport>>> open_plain(LinkStrand strand, const RelayUrl& url,
                                                                       const LinkSettings& settings);
// `context`, when given, is the one to verify the relay with (from
// make_tls_context); otherwise open_tls makes its own.
boost::asio::awaitable<Result<std::unique_ptr<Transport>>> open_tls(
    LinkStrand strand, const RelayUrl& url, const LinkSettings& settings,
    std::shared_ptr<boost::asio::ssl::context> context = nullptr);

// The client side of TLS as open_tls sets it up: the built-in roots, the
// system's and settings.extra_roots_pem. Reading them takes a while, so a
// join that opens several wss relays at once makes one and shares it.
// Fails with "TLS error: {}".
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const LinkSettings& settings);

}  // namespace corvessa
