/*
 * Runs a one-connection WebSocket server on its own thread, so a test can play the relay's end
 * from a coroutine. The constructor starts listening and spawns serve(), which accepts, does the
 * TLS handshake if asked, and passes the stream to upgrade_and_run() for the HTTP upgrade and then
 * the script. What is seen on the way goes into a report shared under a mutex. When serve() ends,
 * by whatever path, it fulfils a promise; done() waits for that before copying the report, and
 * stop() first closes the listener so that the wait can end without a connection.
 */
#include "relay_link/fake_relay.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace corvessa::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

// A read that is not Binary is used up all the same, so a script that must tell a Close from a
// Text message calls read() itself.
asio::awaitable<std::optional<RelayMessage>> RelaySide::read_message() {
  auto got = co_await read();
  if (got.kind != RelayRead::Kind::Binary) co_return std::nullopt;
  co_return decode_frame(got.bytes).message;
}

asio::awaitable<bool> RelaySide::send(const RelayMessage& message) {
  co_return co_await send_bytes(encode_frame(message));
}

// Tests the condition before the first sleep, so one that already holds costs no delay. There is
// no time limit here.
asio::awaitable<void> RelaySide::wait_until(std::function<bool()> ready) {
  while (!ready()) co_await sleep(std::chrono::milliseconds(5));
}

// Close, End and Error all end the loop; the caller tells them apart by the returned kind.
asio::awaitable<RelayRead> RelaySide::read_until_gone() {
  for (;;) {
    auto got = co_await read();
    if (got.kind != RelayRead::Kind::Binary && got.kind != RelayRead::Kind::Text) co_return got;
  }
}

namespace {

// Reads and drops whatever comes until the other side has gone.
template <class Stream>
asio::awaitable<void> hold(Stream& stream) {
  char sink[4096];
  for (;;) {
    auto [ec, size] = co_await stream.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
    (void)size;
    // End of stream arrives as an error too, so this is the normal way out.
    if (ec) co_return;
  }
}

// The relay's thread writes the report while the test's thread may read it, so every access takes
// the mutex.
struct Shared {
  std::mutex mutex;
  FakeRelayReport report;
};

// Next is the transport under the WebSocket: a plain TCP stream or a TLS stream over one. The
// object only borrows the stream and the report, so it must not outlive the upgrade_and_run() call
// that made it.
template <class Next>
class Side final : public RelaySide {
 public:
  Side(websocket::stream<Next>& ws, Shared& shared) : ws_(ws), shared_(shared) {}

  asio::awaitable<RelayRead> read() override {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws_.async_read(buffer, as_tuple(use_awaitable));
    (void)size;
    RelayRead got;
    // Beast reports a received Close frame as this error, not as a message. A connection that ends
    // without one falls to the next branch, where a TLS stream cut off without its shutdown counts
    // as End as well.
    if (ec == websocket::error::closed) {
      got.kind = RelayRead::Kind::Close;
      got.close_has_code = ws_.reason().code != websocket::close_code::none;
    } else if (ec == asio::error::eof || ec == asio::error::connection_reset ||
               ec == ssl::error::stream_truncated) {
      got.kind = RelayRead::Kind::End;
    } else if (ec) {
      got.kind = RelayRead::Kind::Error;
      got.error = ec.message();
    } else {
      got.kind = ws_.got_text() ? RelayRead::Kind::Text : RelayRead::Kind::Binary;
      const auto data = buffer.cdata();
      // A flat_buffer keeps its contents in one contiguous block, so a single pointer range copies
      // the whole message.
      const auto* first = static_cast<const std::uint8_t*>(data.data());
      got.bytes.assign(first, first + data.size());
    }
    co_return got;
  }

  asio::awaitable<bool> send_bytes(std::vector<std::uint8_t> bytes) override {
    // The message type is a setting that stays on the stream, so both this and send_text() set it
    // before each write.
    ws_.binary(true);
    // The buffer only points at the bytes. Taking the parameter by value keeps them in the
    // coroutine frame until the write completes.
    auto [ec, size] = co_await ws_.async_write(asio::buffer(bytes), as_tuple(use_awaitable));
    (void)size;
    co_return !ec;
  }

  asio::awaitable<bool> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, size] = co_await ws_.async_write(asio::buffer(text), as_tuple(use_awaitable));
    (void)size;
    co_return !ec;
  }

  asio::awaitable<bool> send_raw(std::vector<std::uint8_t> bytes) override {
    // next_layer() is the transport just below the WebSocket, so over TLS these bytes are still
    // encrypted.
    auto [ec, size] = co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes), as_tuple(use_awaitable));
    (void)size;
    co_return !ec;
  }

  asio::awaitable<bool> ping() override {
    auto [ec] = co_await ws_.async_ping({}, as_tuple(use_awaitable));
    co_return !ec;
  }

  asio::awaitable<void> close() override {
    co_await ws_.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
  }

  void drop() override {
    boost::system::error_code ignored;
    // Closes the TCP socket itself, so neither a Close frame nor a TLS shutdown is sent.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::vector<ControlSeen> controls_seen() const override {
    std::lock_guard lock(shared_.mutex);
    return shared_.report.controls;
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds time) override {
    asio::steady_timer timer(ws_.get_executor(), time);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }

 private:
  websocket::stream<Next>& ws_;
  Shared& shared_;
};

}  // namespace

class FakeRelay::Impl {
 public:
  // Port 0 lets the system pick a free port, which is read back below. The thread starts last,
  // once everything the coroutine uses has been set up.
  Impl(RelayScript script, FakeRelayOptions options)
      : script_(std::move(script)),
        options_(std::move(options)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (options_.tls) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(options_.tls->chain_pem));
      tls_->use_private_key(asio::buffer(options_.tls->key_pem), ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    // Runs when serve() ends, normally or by an exception. The failure is stored before the
    // promise is fulfilled, so done() can read it without the mutex once its wait returns.
    asio::co_spawn(io_, serve(), [this](std::exception_ptr error) {
      failure_ = error;
      finished_.set_value();
    });
    thread_ = std::thread([this] { io_.run(); });
  }

  // Does not wait for the script: a test that failed early must not hang here.
  ~Impl() {
    work_.reset();
    // Makes run() return even if a script is still suspended, so the join does not wait for it.
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  bool tls() const { return options_.tls.has_value(); }

  FakeRelayReport done() {
    finished_future_.wait();
    if (failure_) std::rethrow_exception(failure_);
    std::lock_guard lock(shared_.mutex);
    return shared_.report;
  }

  FakeRelayReport stop() {
    // The acceptor is used on the relay's thread, so the closing is posted there. A closed
    // acceptor means serve() already has its connection, and done() then waits for that to finish.
    asio::post(io_, [this] {
      if (!acceptor_.is_open()) return;
      // A connection the kernel has completed but the accept loop has not yet
      // picked up counts too.
      boost::system::error_code ec;
      // Without this, the accept below would block the relay's thread when no connection is
      // pending.
      acceptor_.non_blocking(true, ec);
      tcp::socket late(io_);
      acceptor_.accept(late, ec);
      if (!ec) {
        std::lock_guard lock(shared_.mutex);
        shared_.report.connected = true;
      }
      // Cancels the accept serve() is waiting on; it returns with an error, which releases done().
      acceptor_.close(ec);
    });
    return done();
  }

 private:
  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(shared_.mutex);
      shared_.report.connected = true;
    }
    boost::system::error_code ignored;
    // One connection is enough. The closed listener is also how stop() knows that one was
    // accepted.
    acceptor_.close(ignored);
    beast::tcp_stream tcp_stream(std::move(socket));
    if (options_.stall == FakeRelayOptions::Stall::AfterAccept) {
      co_await hold(tcp_stream);
      co_return;
    }
    if (!tls_) {
      co_await upgrade_and_run(std::move(tcp_stream));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *tls_);
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
    {
      // Recorded before the handshake result is checked, so a client that rejects the certificate
      // still leaves its server name in the report. The pointer is null when no name was sent.
      const char* name = SSL_get_servername(tls_stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(shared_.mutex);
      shared_.report.server_name = name ? name : "";
      shared_.report.tls_failed = static_cast<bool>(hec);
    }
    if (hec) co_return;
    co_await upgrade_and_run(std::move(tls_stream));
  }

  // Owns the stream, so returning from any branch destroys it and closes the connection.
  template <class Stream>
  asio::awaitable<void> upgrade_and_run(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [rec, size] = co_await http::async_read(stream, buffer, request, as_tuple(use_awaitable));
    (void)size;
    if (rec) co_return;
    {
      UpgradeSeen seen;
      seen.target = std::string(request.target());
      for (const auto& field : request) seen.fields.emplace_back(field.name_string(), field.value());
      std::lock_guard lock(shared_.mutex);
      shared_.report.upgrade = std::move(seen);
    }
    // Comes before the stall and the refusal, so it delays those as well.
    if (options_.answer_upgrade_when) {
      asio::steady_timer timer(stream.get_executor());
      while (!options_.answer_upgrade_when()) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(as_tuple(use_awaitable));
      }
    }
    if (options_.stall == FakeRelayOptions::Stall::AfterUpgradeRequest) {
      co_await hold(stream);
      co_return;
    }
    if (options_.refuse_with_status != 0) {
      http::response<http::string_body> response{static_cast<http::status>(options_.refuse_with_status),
                                                 request.version()};
      if (!options_.refuse_with_reason.empty()) response.reason(options_.refuse_with_reason);
      response.set(http::field::content_type, "text/plain");
      response.body() = "not here";
      response.keep_alive(false);
      // Must follow the body, because it derives Content-Length from it: 8 for "not here".
      response.prepare_payload();
      co_await http::async_write(stream, response, as_tuple(use_awaitable));
      co_return;
    }

    websocket::stream<Stream> ws(std::move(stream));
    // Large enough for the back-pressure test's oversized message.
    ws.read_message_max(std::size_t{64} << 20);
    // Beast calls this from within its read operations, on the relay's thread. The payload view is
    // valid only during the call, so just its size is kept.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;
      std::lock_guard lock(shared_.mutex);
      shared_.report.controls.push_back(ControlSeen{kind == websocket::frame_type::ping, payload.size(), Clock::now()});
    });
    // The request was already read above, so it is handed over instead of being read from the
    // stream again.
    auto [aec] = co_await ws.async_accept(request, as_tuple(use_awaitable));
    if (aec) co_return;
    Side<Stream> side(ws, shared_);
    co_await script_(side);
  }

  RelayScript script_;
  FakeRelayOptions options_;
  asio::io_context io_;
  // Keeps run() going after serve() has ended, so a later stop() still gets its posted work run.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  std::uint16_t port_ = 0;
  Shared shared_;
  std::promise<void> finished_;
  // Declared after the promise it is taken from. Being shared, it can be waited on repeatedly, so
  // done() may be called more than once.
  std::shared_future<void> finished_future_{finished_.get_future().share()};
  std::exception_ptr failure_;
  std::thread thread_;
};

FakeRelay::FakeRelay(RelayScript script, FakeRelayOptions options)
    : impl_(std::make_unique<Impl>(std::move(script), std::move(options))) {}

// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
FakeRelay::~FakeRelay() = default;

std::uint16_t FakeRelay::port() const { return impl_->port(); }

std::string FakeRelay::url(const std::string& host, const std::string& path) const {
  return std::string(impl_->tls() ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + path;
}

FakeRelayReport FakeRelay::done() { return impl_->done(); }

FakeRelayReport FakeRelay::stop() { return impl_->stop(); }

}  // namespace corvessa::testing
