/*
 * Turns the asynchronous calls of Boost.Asio and Beast into blocking ones, so that a caller can
 * talk to a relay as a WebSocket client, a TLS peer, a raw TCP peer or an HTTP client. An
 * operation is started, and its handler runs on the calling thread while run_until pumps the
 * connection's io_context; between such calls nothing progresses. Connections are built in layers:
 * connect_tcp first, then TLS where wanted, then the WebSocket upgrade or the HTTP exchange. A
 * step that fails or overruns its limit returns a failure naming that step, and the later steps
 * are not tried. WebSocket messages pass through a queue in Session, so a read that completes
 * while a write or ping is being pumped is kept for the next receive.
 */
#include "relay_server/relay_test_client.hpp"

#include <deque>
#include <functional>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace corvessa::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Bounds one step, not a whole call: a TLS connect waits for TCP, TLS and the upgrade in turn, so
// it can take up to 15 seconds.
constexpr auto STEP_LIMIT = std::chrono::seconds(5);

// Runs `ioc` until `done` or the time is up; true when done.
template <class Done>
bool run_until(net::io_context& ioc, std::chrono::steady_clock::duration limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // An io_context that ran out of work in an earlier call stays stopped, and run_one_for would
  // then return at once without running anything.
  ioc.restart();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    // The deadline is checked before a handler is run, so a zero limit runs none and succeeds only
    // if `done` already holds.
    if (now >= deadline) return false;
    // Nothing run and nothing left to run: waiting longer cannot help.
    if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped()) return done();
  }
  return true;
}

std::string context(const char* what, const error_code& ec) { return std::string(what) + ": " + ec.message(); }

}  // namespace

// Hides the stream type from TestClient, so the same calls work over plain TCP and over TLS.
class TestClient::Impl {
 public:
  virtual ~Impl() = default;
  virtual Status write(net::const_buffer bytes, bool binary) = 0;
  virtual Status ping() = 0;
  virtual Received receive(std::chrono::milliseconds timeout) = 0;
  virtual void drop() = 0;
  virtual std::uint16_t local_port() = 0;
};

namespace {

// One WebSocket connection over either stream type. The io_context is borrowed through set_ioc
// while the connection is being set up and owned from attach onwards. At most one read is
// outstanding, and it may outlast the receive call that started it, which is why its buffer and
// its flags are members and not locals.
template <class Ws>
class Session final : public TestClient::Impl {
 public:
  template <class... Args>
  explicit Session(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }
  net::io_context& ioc() { return *ioc_; }

  // Takes ownership once setup has succeeded. The objects are on the heap and only their owners
  // change, so ioc_ and the references held by the stream stay valid. `tls` is null for a plain
  // connection.
  void attach(std::unique_ptr<net::io_context> ioc, std::unique_ptr<ssl::context> tls) {
    ioc_owner_ = std::move(ioc);
    tls_ = std::move(tls);
  }
  void set_ioc(net::io_context& ioc) { ioc_ = &ioc; }

  Status write(net::const_buffer bytes, bool binary) override {
    // The message type is a setting of the stream, so it has to be set before the write starts.
    ws_.binary(binary);
    bool done = false;
    error_code result;
    ws_.async_write(bytes, [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    // Pumping here may also complete an outstanding read, whose message then waits in ready_.
    if (!run_until(*ioc_, STEP_LIMIT, [&] { return done; })) return fail("write timed out");
    if (result) return fail(context("write", result));
    return {};
  }

  // Success means that the ping was sent, not that it was answered. Beast handles a pong inside a
  // read, so it does not show up as a Received.
  Status ping() override {
    bool done = false;
    error_code result;
    ws_.async_ping({}, [&](error_code ec) {
      result = ec;
      done = true;
    });
    if (!run_until(*ioc_, STEP_LIMIT, [&] { return done; })) return fail("ping timed out");
    if (result) return fail(context("ping", result));
    return {};
  }

  // Returns the oldest queued message, or starts a read and waits for one. When the time runs out
  // the read is left pending and the next call goes on waiting for it, so a message that arrives
  // late is delivered then and no second read is started.
  Received receive(std::chrono::milliseconds timeout) override {
    if (ready_.empty() && !reading_) {
      // The Closed or Failed result that ended the connection has been handed out by now; later
      // calls get this answer instead of a read on a finished stream.
      if (ended_) return Received{Received::Kind::Failed, {}, 0, {}, "connection already ended"};
      start_read();
    }
    // The result is not needed, since ready_ tells whether something came. With a message already
    // queued this returns without running a handler.
    run_until(*ioc_, timeout, [&] { return !ready_.empty(); });
    if (ready_.empty()) return Received{};
    Received next = std::move(ready_.front());
    ready_.pop_front();
    return next;
  }

  // Closes the TCP socket with no WebSocket Close and no TLS shutdown, so the relay sees the
  // connection vanish. A pending read is cancelled, and its handler runs at the next pump.
  void drop() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Gives 0 when the socket has no local endpoint, for instance after drop.
  std::uint16_t local_port() override {
    error_code ignored;
    return beast::get_lowest_layer(ws_).socket().local_endpoint(ignored).port();
  }

 private:
  void start_read() {
    reading_ = true;
    // The buffer still holds the previous message, and async_read appends, so without this the two
    // would run together.
    buffer_.consume(buffer_.size());
    // The handler does not start another read. Further messages stay unread until receive asks for
    // one.
    ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
      reading_ = false;
      Received got;
      // A Close that arrived is the relay's answer even when our reply to it
      // could no longer be sent (the relay had cut the connection by then).
      if (ec == websocket::error::closed || (ec && ws_.reason().code != websocket::close_code::none)) {
        // A Close without a status code leaves reason().code at none, so it is the error::closed
        // half of the test that catches it.
        got.kind = Received::Kind::Closed;
        got.close_code = static_cast<std::uint16_t>(ws_.reason().code);
        got.close_reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        ended_ = true;
      } else if (ec) {
        got.kind = Received::Kind::Failed;
        got.error = ec.message();
        ended_ = true;
      } else {
        got.kind = ws_.got_binary() ? Received::Kind::Binary : Received::Kind::Text;
        const auto data = buffer_.data();
        // flat_buffer keeps its contents in one contiguous piece, so one pointer and a size cover
        // the whole message.
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        got.bytes.assign(begin, begin + data.size());
      }
      ready_.push_back(std::move(got));
    });
  }

  // Members are destroyed in reverse order, so ws_ goes before the TLS context and the io_context
  // it uses. Keep both owners declared above it.
  std::unique_ptr<net::io_context> ioc_owner_;
  std::unique_ptr<ssl::context> tls_;
  // Set before the first operation and used for all pumping; it points to the same object as
  // ioc_owner_ once attach has run.
  net::io_context* ioc_ = nullptr;
  Ws ws_;
  beast::flat_buffer buffer_;
  // Filled by the read handler and emptied by receive, oldest first.
  std::deque<Received> ready_;
  bool reading_ = false;
  bool ended_ = false;
};

template <class Ws>
Status upgrade(Ws& ws, net::io_context& ioc, const std::string& host, const std::string& target) {
  bool done = false;
  error_code result;
  ws.async_handshake(host, target, [&](error_code ec) {
    result = ec;
    done = true;
  });
  if (!run_until(ioc, STEP_LIMIT, [&] { return done; })) return fail("WebSocket handshake timed out");
  if (result) return fail(context("WebSocket handshake", result));
  return {};
}

// Connects to options.relay_address at `port`. The socket is opened by hand only when an option
// must be applied before connecting; otherwise async_connect opens it.
Status connect_tcp(beast::tcp_stream& stream, net::io_context& ioc, std::uint16_t port,
                   const ClientOptions& options = {}) {
  bool done = false;
  error_code result;
  const auto relay = net::ip::make_address(options.relay_address, result);
  if (result) return fail(context("relay address", result));
  if (options.receive_buffer || options.source_address) {
    auto& socket = stream.socket();
    socket.open(relay.is_v6() ? tcp::v6() : tcp::v4(), result);
    // The receive buffer is set before connecting because TCP settles its window scaling in the
    // handshake. Each later step runs only while `result` is clear, so the first error is the one
    // reported.
    if (!result && options.receive_buffer) {
      socket.set_option(net::socket_base::receive_buffer_size(*options.receive_buffer), result);
    }
    if (!result && options.source_address) {
      const auto address = net::ip::make_address(*options.source_address, result);
      // Port 0 lets the system choose the source port, so only the address is fixed. It must be of
      // the same family as the relay's address, or the bind fails.
      if (!result) socket.bind(tcp::endpoint(address, 0), result);
    }
    if (result) return fail(context("prepare socket", result));
  }
  stream.async_connect(tcp::endpoint(relay, port), [&](error_code ec) {
    result = ec;
    done = true;
  });
  if (!run_until(ioc, STEP_LIMIT, [&] { return done; })) return fail("connect timed out");
  if (result) return fail(context("connect", result));
  return {};
}

// Builds a client context that trusts the certificates in this one file; the system's own roots
// are not loaded.
Result<std::unique_ptr<ssl::context>> client_tls(const std::filesystem::path& trusted) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  tls->load_verify_file(trusted.string(), ec);
  if (ec) return fail(context("load trusted certificate", ec));
  // Makes the handshake fail when the served certificate does not verify against that file.
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

template <class Stream>
Status tls_handshake(Stream& stream, net::io_context& ioc) {
  bool done = false;
  error_code result;
  stream.async_handshake(ssl::stream_base::client, [&](error_code ec) {
    result = ec;
    done = true;
  });
  if (!run_until(ioc, STEP_LIMIT, [&] { return done; })) return fail("TLS handshake timed out");
  if (result) return fail(context("TLS handshake", result));
  return {};
}

}  // namespace

TestClient::TestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestClient::~TestClient() = default;

// On an early return the locals are destroyed in reverse order, the session before the TLS context
// and the io_context, the same order that Session's members keep after attach.
Result<std::unique_ptr<TestClient>> TestClient::connect(std::uint16_t port, const ClientOptions& options) {
  auto ioc = std::make_unique<net::io_context>();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (options.trusted_certificate) {
    auto tls = client_tls(*options.trusted_certificate);
    if (!tls) return tls.failure();
    auto session = std::make_unique<Session<TlsWs>>(*ioc, **tls);
    session->set_ioc(*ioc);
    auto& ws = session->ws();
    if (auto ok = connect_tcp(beast::get_lowest_layer(ws), *ioc, port, options); !ok) return ok.failure();
    if (auto ok = tls_handshake(ws.next_layer(), *ioc); !ok) return ok.failure();
    if (auto ok = upgrade(ws, *ioc, host, options.target); !ok) return ok.failure();
    // Comes last because the steps above still pump through the local `ioc`, which is null after
    // the move.
    session->attach(std::move(ioc), std::move(tls.value()));
    return std::unique_ptr<TestClient>(new TestClient(std::move(session)));
  }
  auto session = std::make_unique<Session<PlainWs>>(*ioc);
  session->set_ioc(*ioc);
  auto& ws = session->ws();
  if (auto ok = connect_tcp(beast::get_lowest_layer(ws), *ioc, port, options); !ok) return ok.failure();
  if (auto ok = upgrade(ws, *ioc, host, options.target); !ok) return ok.failure();
  session->attach(std::move(ioc), nullptr);
  return std::unique_ptr<TestClient>(new TestClient(std::move(session)));
}

Status TestClient::send(const RelayMessage& message) { return send_bytes(encode_frame(message)); }

// Sends the bytes as one binary message without checking them, so frames that encode_frame would
// not produce can be sent too.
Status TestClient::send_bytes(std::span<const std::uint8_t> bytes) {
  return impl_->write(net::buffer(bytes.data(), bytes.size()), true);
}

Status TestClient::send_text(std::string_view text) { return impl_->write(net::buffer(text.data(), text.size()), false); }

Status TestClient::send_ping() { return impl_->ping(); }

Received TestClient::receive(std::chrono::milliseconds timeout) { return impl_->receive(timeout); }

// Returns a message only for a binary frame that decodes. Anything else gives nullopt and, if
// `why` is not null, a reason: a Close with code 1008 and reason "full" gives "Close 1008 full".
// On success `why` is left untouched.
std::optional<RelayMessage> TestClient::receive_message(std::chrono::milliseconds timeout, std::string* why) {
  const Received got = receive(timeout);
  std::string reason;
  switch (got.kind) {
    case Received::Kind::Binary: {
      auto decoded = decode_frame(got.bytes);
      if (decoded.message) return decoded.message;
      // Relies on decode_frame setting `error` whenever it gives no message.
      reason = "undecodable frame: " + to_string(*decoded.error);
      break;
    }
    case Received::Kind::Text: reason = "text message"; break;
    case Received::Kind::Closed: reason = "Close " + std::to_string(got.close_code) + " " + got.close_reason; break;
    case Received::Kind::Failed: reason = "connection failed: " + got.error; break;
    case Received::Kind::TimedOut: reason = "nothing within the time"; break;
  }
  if (why) *why = reason;
  return std::nullopt;
}

// Sends Hello and takes the next message as the answer, returning the peer number from a Welcome.
// Any other message is consumed and turned into a failure that quotes it, so call this before
// other traffic is expected.
Result<std::uint16_t> TestClient::join(const std::string& room, const std::string& player) {
  if (auto sent = send(Hello{PROTOCOL_VERSION, room, player}); !sent) return sent.failure();
  std::string why;
  const auto reply = receive_message(5s, &why);
  if (!reply) return fail(why);
  if (const auto* welcome = std::get_if<Welcome>(&*reply)) return welcome->peer;
  return fail("first reply " + to_string(*reply));
}

void TestClient::drop() { impl_->drop(); }

std::uint16_t TestClient::local_port() const { return impl_->local_port(); }

// A TLS connection that accepts whatever certificate it is shown, so that the certificate can be
// read. Connecting stops at TCP; the handshake is left to the calls below.
class TlsProbe::Impl {
 public:
  Impl() : tls_(ssl::context::tls_client), stream_(ioc_, tls_) { tls_.set_verify_mode(ssl::verify_none); }

  Status connect(std::uint16_t port) { return connect_tcp(beast::get_lowest_layer(stream_), ioc_, port); }

  Result<std::string> served_certificate() {
    if (auto ok = tls_handshake(stream_, ioc_); !ok) return ok.failure();
    // SSL_get1_peer_certificate adds a reference that the caller must release, hence the owning
    // pointer.
    std::unique_ptr<X509, decltype(&X509_free)> leaf(SSL_get1_peer_certificate(stream_.native_handle()), X509_free);
    if (!leaf) return fail("no certificate served");
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
    if (!pem || PEM_write_bio_X509(pem.get(), leaf.get()) != 1) return fail("cannot write the certificate as PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(pem.get(), &data);
    // `data` points into the BIO's own memory, so the text is copied before `pem` frees it.
    return std::string(data, static_cast<std::size_t>(size));
  }

  Status send(std::string_view bytes) {
    // The first send does the handshake, and later ones reuse the session it set up.
    if (!shaken_) {
      if (auto ok = tls_handshake(stream_, ioc_); !ok) return ok.failure();
      shaken_ = true;
    }
    bool done = false;
    error_code result;
    net::async_write(stream_, net::buffer(bytes.data(), bytes.size()), [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!run_until(ioc_, STEP_LIMIT, [&] { return done; })) return fail("send timed out");
    if (result) return fail(context("send", result));
    return {};
  }

 private:
  bool shaken_ = false;
  // The stream is built from the io_context and the TLS context, so both must be declared before
  // it.
  net::io_context ioc_;
  ssl::context tls_;
  beast::ssl_stream<beast::tcp_stream> stream_;
};

TlsProbe::TlsProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsProbe::~TlsProbe() = default;

Result<std::unique_ptr<TlsProbe>> TlsProbe::connect(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  if (auto ok = impl->connect(port); !ok) return ok.failure();
  return std::unique_ptr<TlsProbe>(new TlsProbe(std::move(impl)));
}

Result<std::string> TlsProbe::served_certificate() { return impl_->served_certificate(); }

Status TlsProbe::send(std::string_view bytes) { return impl_->send(bytes); }

// Opens a connection of its own, which closes when `probe` goes out of scope; the PEM text
// returned is a copy.
Result<std::string> served_certificate(std::uint16_t port) {
  auto probe = TlsProbe::connect(port);
  if (!probe) return probe.failure();
  return (*probe)->served_certificate();
}

// Bare TCP with its io_context. The stream is declared second because it is built on `ioc` and
// must be destroyed first.
class RawConnection::Impl {
 public:
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
};

RawConnection::RawConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawConnection::~RawConnection() = default;

Result<std::unique_ptr<RawConnection>> RawConnection::connect(std::uint16_t port, const ClientOptions& options) {
  auto impl = std::make_unique<Impl>();
  if (auto ok = connect_tcp(impl->stream, impl->ioc, port, options); !ok) return ok.failure();
  return std::unique_ptr<RawConnection>(new RawConnection(std::move(impl)));
}

// net::async_write repeats partial writes, so success means that all the bytes were handed to the
// socket.
Status RawConnection::send(std::string_view bytes) {
  bool done = false;
  error_code result;
  net::async_write(impl_->stream, net::buffer(bytes.data(), bytes.size()), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!run_until(impl_->ioc, STEP_LIMIT, [&] { return done; })) return fail("send timed out");
  if (result) return fail(context("send", result));
  return {};
}

namespace {

// What a raw read loop got: the bytes, whether the connection ended (an
// error, the end of the stream) and whether the wait ran out first.
struct RawRead {
  std::string received;
  bool ended = false;
  bool timed_out = false;
};

// Reads until `enough` holds for what came, the connection ends or the time
// is up. The read never outlives this call's buffer.
template <class Stream>
RawRead read_raw(Stream& stream, net::io_context& ioc, std::chrono::milliseconds timeout,
                 const std::function<bool(const std::string&)>& enough) {
  RawRead read;
  bool done = false;
  char chunk[4096];
  // Held in a std::function so that the handler can name itself to start the next read. It works
  // on this call's locals by reference.
  std::function<void(error_code, std::size_t)> on_read = [&](error_code ec, std::size_t n) {
    // Bytes are kept even when an error comes with them, and `enough` sees everything received so
    // far, so a marker split across two chunks is still found.
    read.received.append(chunk, n);
    if (ec || enough(read.received)) {
      read.ended = static_cast<bool>(ec);
      done = true;
      return;
    }
    stream.async_read_some(net::buffer(chunk), on_read);
  };
  stream.async_read_some(net::buffer(chunk), on_read);
  if (!run_until(ioc, timeout, [&] { return done; })) {
    read.timed_out = true;
    // The pending read points at `chunk` and `read` on this stack frame, so it is cancelled and
    // its handler run before returning. That handler sees an error and sets `ended` as well, so
    // callers must look at timed_out first.
    stream.cancel();
    run_until(ioc, STEP_LIMIT, [&] { return done; });
  }
  return read;
}

}  // namespace

// Returns all that was read, including bytes after `end`: waiting for "\n" when "ok\nab" arrives
// in one chunk returns "ok\nab". Nothing is kept back for the next call.
Result<std::string> RawConnection::read_until(std::string_view end, std::chrono::milliseconds timeout) {
  auto read = read_raw(impl_->stream, impl_->ioc, timeout,
                       [end](const std::string& received) { return received.find(end) != std::string::npos; });
  if (read.timed_out) {
    return fail("no " + std::string(end) + " after " + std::to_string(timeout.count()) +
                " ms, having read: " + read.received);
  }
  // The connection may end in the same step that brings the marker, so the text decides and not
  // `ended`.
  if (read.received.find(end) == std::string::npos) {
    return fail(std::string(read.ended ? "closed" : "stopped") + " before " + std::string(end) +
                ", having read: " + read.received);
  }
  return std::move(read.received);
}

// The predicate is never satisfied, so only an error or the time limit stops the reading. A reset
// counts as the end just as an orderly close does.
Result<std::string> RawConnection::read_to_end(std::chrono::milliseconds timeout) {
  auto read = read_raw(impl_->stream, impl_->ioc, timeout, [](const std::string&) { return false; });
  if (read.timed_out) {
    return fail("still open after " + std::to_string(timeout.count()) + " ms, having sent: " + read.received);
  }
  return std::move(read.received);
}

namespace {

// Sends one HTTP/1.1 GET over a stream that is already connected and reads the whole response. Any
// status is a success here, a 404 included; failures are for transport and parsing errors and for
// timeouts.
template <class Stream>
Result<HttpReply> get_over(Stream& stream, net::io_context& ioc, std::uint16_t port, const std::string& target) {
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Sends "Connection: close", as the stream is used for a single exchange.
  request.keep_alive(false);
  bool done = false;
  error_code result;
  http::async_write(stream, request, [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!run_until(ioc, STEP_LIMIT, [&] { return done; })) return fail("request timed out");
  if (result) return fail(context("request", result));

  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // Still true from the write; without the reset run_until would return before the response was
  // read.
  done = false;
  http::async_read(stream, buffer, response, [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!run_until(ioc, STEP_LIMIT, [&] { return done; })) return fail("response timed out");
  if (result) return fail(context("response", result));
  // A missing Content-Type gives an empty string.
  return HttpReply{static_cast<int>(response.result_int()),
                   std::string(response[http::field::content_type]), response.body()};
}

}  // namespace

// Convenience form that leaves all other options at their defaults.
Result<HttpReply> http_get(std::uint16_t port, const std::string& target,
                           const std::optional<std::filesystem::path>& trusted_certificate) {
  ClientOptions options;
  options.trusted_certificate = trusted_certificate;
  return http_get(port, target, options);
}

Result<HttpReply> http_get(std::uint16_t port, const std::string& target, const ClientOptions& options) {
  net::io_context ioc;
  if (options.trusted_certificate) {
    auto tls = client_tls(*options.trusted_certificate);
    if (!tls) return tls.failure();
    // Declared after `ioc` and `tls`, so it is destroyed before both.
    beast::ssl_stream<beast::tcp_stream> stream(ioc, **tls);
    if (auto ok = connect_tcp(beast::get_lowest_layer(stream), ioc, port, options); !ok) return ok.failure();
    if (auto ok = tls_handshake(stream, ioc); !ok) return ok.failure();
    return get_over(stream, ioc, port, target);
  }
  beast::tcp_stream stream(ioc);
  if (auto ok = connect_tcp(stream, ioc, port, options); !ok) return ok.failure();
  return get_over(stream, ioc, port, target);
}

// Finds the first line that starts with `sample` and a space, and returns the whole number after
// it. `sample` must include any labels exactly as they are printed. In "a 1\nb 22", asking for "b"
// skips the first line, moves `at` to 4 and returns 22.
std::optional<std::uint64_t> metric_value(const std::string& metrics, const std::string& sample) {
  // The space keeps a longer name from matching: "rooms " does not match the line "rooms_total 9".
  const std::string prefix = sample + " ";
  std::size_t at = 0;
  while (at < metrics.size()) {
    const auto end = metrics.find('\n', at);
    const std::string line = metrics.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // std::stoull stops at the first character that is not a digit, so "3.5" gives 3, and it
    // throws if no number comes first.
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stoull(line.substr(prefix.size()));
    // The last line may lack a newline; it has been checked by now, and `end + 1` would wrap round
    // to 0 and start over.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace corvessa::testing
