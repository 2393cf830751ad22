// A misbehaving relay for the link's tests: a Beast WebSocket server on
// loopback (plain or TLS) that accepts one connection and hands the relay's
// end of it to a script written by the test. Beast stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "relay_frame/relay_frame.hpp"

namespace corvessa::testing {

using Clock = std::chrono::steady_clock;

struct TlsIdentity {
  std::string chain_pem;  // leaf first
  std::string key_pem;
};

// What the relay's end read from the launcher.
struct RelayRead {
  enum class Kind { Binary, Text, Close, End, Error };
  Kind kind = Kind::End;
  std::vector<std::uint8_t> bytes;  // Binary and Text
  bool close_has_code = false;      // Close: the frame carried a status code
  std::string error;                // Error
};

// Control frames the relay's end saw while reading.
struct ControlSeen {
  bool ping = false;  // else a pong
  std::size_t payload_size = 0;
  Clock::time_point at;
};

struct UpgradeSeen {
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // in request order
};

// The relay's end of one accepted WebSocket connection. Runs on the fake
// relay's own thread; a script uses it with co_await.
class RelaySide {
 public:
  virtual ~RelaySide() = default;
  virtual boost::asio::awaitable<RelayRead> read() = 0;
  // The next Binary message decoded; nullopt for anything else.
  boost::asio::awaitable<std::optional<RelayMessage>> read_message();
  boost::asio::awaitable<bool> send(const RelayMessage& message);
  virtual boost::asio::awaitable<bool> send_bytes(std::vector<std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  // Bytes straight onto the connection, beneath the WebSocket framing (for
  // a frame header that announces more than follows).
  virtual boost::asio::awaitable<bool> send_raw(std::vector<std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<bool> ping() = 0;
  // A Close frame with the normal status; waits for the reply.
  virtual boost::asio::awaitable<void> close() = 0;
  // Ends the TCP connection without any Close frame.
  virtual void drop() = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds time) = 0;
  // Pings and pongs from the launcher so far (seen only while reading).
  virtual std::vector<ControlSeen> controls_seen() const = 0;
  // Polls `ready` every few milliseconds (a flag set by the test's thread).
  boost::asio::awaitable<void> wait_until(std::function<bool()> ready);
  // Keeps the relay's end open until the launcher lets go, passing over its
  // messages (pings are answered on the way); gives how it went.
  boost::asio::awaitable<RelayRead> read_until_gone();
};

using RelayScript = std::function<boost::asio::awaitable<void>(RelaySide&)>;

struct FakeRelayOptions {
  std::optional<TlsIdentity> tls;
  // Where the relay goes quiet, holding the connection until the launcher
  // lets go of it: right after accepting it (before TLS, too), or once it
  // has read the upgrade request. The script then never runs.
  enum class Stall { Never, AfterAccept, AfterUpgradeRequest };
  Stall stall = Stall::Never;
  // Once it has read the upgrade request, holds its answer until this says
  // so (polled every few milliseconds, from the fake relay's thread).
  std::function<bool()> answer_upgrade_when;
  // Answer the upgrade request with this HTTP status instead of upgrading.
  unsigned refuse_with_status = 0;
  // Its reason phrase; empty for the standard one.
  std::string refuse_with_reason;
};

// What the fake relay saw of its one connection, complete once done() returns.
struct FakeRelayReport {
  bool connected = false;          // a TCP connection arrived
  bool tls_failed = false;         // the TLS handshake did not complete
  std::string server_name;         // SNI the client sent ("" when none)
  std::optional<UpgradeSeen> upgrade;  // the HTTP upgrade request, if any arrived
  std::vector<ControlSeen> controls;
};

class FakeRelay {
 public:
  explicit FakeRelay(RelayScript script, FakeRelayOptions options = {});
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}/" (wss with TLS); `host` and `path` replace the parts.
  std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/") const;

  // Waits until the connection's script has returned (or the connection
  // failed before it could start) and gives what the relay saw.
  FakeRelayReport done();
  // Stops listening without waiting for a connection; a connection already
  // made but not yet accepted still counts as connected.
  FakeRelayReport stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvessa::testing
