// A small WebSocket client that speaks to a relay on loopback the way a
// launcher would, plus the deliberate mistakes a launcher never makes (text
// messages, oversize messages, garbage frames). Each client has its own
// io_context and runs it only inside its own calls, so a test drives it
// step by step from one thread. Boost stays inside the .cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "relay_frame/relay_frame.hpp"

namespace corvessa::testing {

using namespace std::chrono_literals;

struct Received {
  enum class Kind { Binary, Text, Closed, Failed, TimedOut };
  Kind kind = Kind::TimedOut;
  std::vector<std::uint8_t> bytes;  // Binary, Text
  std::uint16_t close_code = 0;     // Closed: the code in the relay's Close
  std::string close_reason;         // Closed
  std::string error;                // Failed: how the connection ended otherwise
};

struct ClientOptions {
  std::string target = "/";
  // Connect with TLS and trust only this certificate.
  std::optional<std::filesystem::path> trusted_certificate;
  // The socket's receive buffer, set before connecting so that the window it
  // offers stays that small: with it, a client that reads slowly congests
  // the relay's side of the connection within moments.
  std::optional<int> receive_buffer;
  // Connect from this address (any of 127.0.0.0/8, or an address of this
  // machine's, or of a namespace the test made) instead of the system's
  // choice, so tests can play several client addresses.
  std::optional<std::string> source_address;
  // Where the relay is: 127.0.0.1 unless told otherwise (::1 for a relay
  // listening on [::]).
  std::string relay_address = "127.0.0.1";
};

class TestClient {
 public:
  static Result<std::unique_ptr<TestClient>> connect(std::uint16_t port, const ClientOptions& options = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  Status send(const RelayMessage& message);
  Status send_bytes(std::span<const std::uint8_t> bytes);
  Status send_text(std::string_view text);
  Status send_ping();

  // The next thing from the relay: a message, its Close, or the end of the
  // connection. Pings and pongs are passed over. A read that times out stays
  // pending and is picked up by the next call.
  Received receive(std::chrono::milliseconds timeout = 5s);

  // receive() decoded; nothing (and a test failure text in `why`) for
  // anything but a binary message holding one frame.
  std::optional<RelayMessage> receive_message(std::chrono::milliseconds timeout = 5s, std::string* why = nullptr);

  // Hello, then the id from the Welcome; fails with a text describing what
  // came instead.
  Result<std::uint16_t> join(const std::string& room, const std::string& player);

  // Ends the TCP connection without a WebSocket Close.
  void drop();

  // The port this end of the connection has, as the relay sees it.
  std::uint16_t local_port() const;

  class Impl;

 private:
  explicit TestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A TLS connection to the relay whose handshake is left for later: to the
// relay, a connection in the middle of its handshake.
class TlsProbe {
 public:
  // Opens the TCP connection only.
  static Result<std::unique_ptr<TlsProbe>> connect(std::uint16_t port);
  ~TlsProbe();
  TlsProbe(const TlsProbe&) = delete;
  TlsProbe& operator=(const TlsProbe&) = delete;

  // Completes the handshake, trusting whatever is served, and gives the
  // leaf certificate the relay presented, as PEM.
  Result<std::string> served_certificate();

  // Completes the handshake if that has not happened yet (trusting
  // whatever is served) and sends `bytes`; nothing is ever read unless
  // asked, so to the relay this is a client that never reads.
  Status send(std::string_view bytes);

  class Impl;

 private:
  explicit TlsProbe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The leaf certificate a fresh connection to a wss relay is served, as PEM.
Result<std::string> served_certificate(std::uint16_t port);

// A TCP connection that speaks no WebSocket unless told to: a client that
// connects and never upgrades, or sends whatever bytes a test likes.
class RawConnection {
 public:
  static Result<std::unique_ptr<RawConnection>> connect(std::uint16_t port, const ClientOptions& options = {});
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  Status send(std::string_view bytes);
  // Everything the relay sends until it ends the connection; fails when the
  // connection is still open after `timeout`.
  Result<std::string> read_to_end(std::chrono::milliseconds timeout = 5s);
  // What the relay sends until `end` has come, and the connection stays
  // open; fails when it ends first or `timeout` passes.
  Result<std::string> read_until(std::string_view end, std::chrono::milliseconds timeout = 5s);

  class Impl;

 private:
  explicit RawConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One GET over a fresh connection.
Result<HttpReply> http_get(std::uint16_t port, const std::string& target,
                           const std::optional<std::filesystem::path>& trusted_certificate = std::nullopt);
// The same with the connection's settings (target aside) taken from `options`.
Result<HttpReply> http_get(std::uint16_t port, const std::string& target, const ClientOptions& options);

// The value of a sample line of /metrics ("name value" or
// "name{labels} value"); nothing when the line is missing.
std::optional<std::uint64_t> metric_value(const std::string& metrics, const std::string& sample);

}  // namespace corvessa::testing
