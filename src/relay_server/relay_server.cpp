// The network side of corvessa-relay, the only place that sees Boost.Beast and
// Asio: the listener, the HTTP endpoints, the WebSocket member sessions, and
// start-up and shutdown.
//
// Threading: one io_context run by N threads. Every connection lives on its
// own strand (with one thread, on the thread itself), so its socket, timers
// and session state are touched by one handler at a time without locks. What
// crosses connections is the room registry (Rooms, a registry mutex plus one
// mutex per room) and each connection's outgoing queue (Outbox, its own
// mutex). A strand per room would serialise a room's forwarding as well, but
// forwarding must reach into the receivers' queues, which live on other
// strands anyway; a short mutex per room does the same job with no extra hop
// per datagram.
#include "relay_server/relay_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/text.hpp"
#include "relay_frame/relay_frame.hpp"
#include "relay_server/coalescing_stream.hpp"
#include "relay_server/connection_limits.hpp"
#include "relay_server/log_text.hpp"
#include "relay_server/metrics.hpp"
#include "relay_server/outbox.hpp"
#include "relay_server/rooms.hpp"
#include "relay_server/tls_credentials.hpp"

namespace corvessa {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The largest message a member may send: the largest valid Datagram frame.
constexpr std::size_t MAX_MESSAGE_BYTES = MAX_DATAGRAM_PAYLOAD + DATAGRAM_HEADER_SIZE;
// A read buffer that once held a large datagram goes back to this size, so
// one big message does not cost a member's memory for the rest of its stay.
constexpr std::size_t KEPT_READ_BUFFER_BYTES = 16 * 1024;
// HTTP requests carry no body we use; these are generous for any real client.
constexpr std::size_t MAX_REQUEST_HEADER_BYTES = 8 * 1024;
constexpr std::size_t MAX_REQUEST_BODY_BYTES = 4 * 1024;
// After an accept error (out of descriptors, say) wait a little, or the
// listener would spin on the same error.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(100);

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

// Endings of a connection that need no log line: the member went away, or we
// cut it ourselves.
bool is_ordinary_end(const error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof || ec == http::error::end_of_stream ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::ssl::error::stream_truncated || ec == beast::error::timeout;
}

// Anything the relay can stop: a connection in its HTTP phase or a WebSocket
// member.
class Connection {
 public:
  virtual ~Connection() = default;
  // From any thread: end this connection soon, politely where it can.
  virtual void shut_down() = 0;
};

// What every connection shares: settings, log, counters, rooms, TLS, and the
// list of live connections that shutdown walks.
class Hub {
 public:
  Hub(RelayConfig config, RelayLogLine log, const LogDropCounters* log_drops)
      : config(std::move(config)),
        rooms(this->config.max_rooms, metrics),
        limits(this->config.max_connections, this->config.max_connections_per_address,
               this->config.max_answered_refusals),
        log_(std::move(log)),
        log_drops_(log_drops) {}

  void log(std::string_view line) const {
    if (log_) log_(line);
  }

  std::string metrics_text() const { return render_metrics(metrics, log_drops_); }

  // Registers a new connection; false once shutdown has begun, and the
  // caller then drops it.
  bool track(const std::shared_ptr<Connection>& connection) {
    const std::lock_guard guard(lock_);
    if (stopping_) return false;
    live_.emplace(connection.get(), connection);
    return true;
  }

  // An upgraded request becomes a member: the member takes the request's
  // place in one step, so shutdown never sees the socket twice (the request
  // lingers until its read handler returns) nor, in between, not at all.
  // False once shutdown has begun; the caller then drops the member, and the
  // request leaves with its destructor like any other connection.
  bool hand_over(Connection* from, const std::shared_ptr<Connection>& to) {
    const std::lock_guard guard(lock_);
    if (stopping_) return false;
    live_.erase(from);
    live_.emplace(to.get(), to);
    return true;
  }

  // From a connection's destructor.
  void untrack(Connection* connection) {
    const std::lock_guard guard(lock_);
    if (live_.erase(connection) != 0 && live_.empty()) idle_.notify_all();
  }

  // Refuses new connections from now on and returns those still alive.
  std::vector<std::shared_ptr<Connection>> begin_stop() {
    const std::lock_guard guard(lock_);
    stopping_ = true;
    std::vector<std::shared_ptr<Connection>> alive;
    for (auto& [raw, weak] : live_) {
      if (auto connection = weak.lock()) alive.push_back(std::move(connection));
    }
    return alive;
  }

  // True when every connection has gone before `deadline`.
  bool wait_until_idle(Clock::time_point deadline) {
    std::unique_lock guard(lock_);
    return idle_.wait_until(guard, deadline, [&] { return live_.empty(); });
  }

  const RelayConfig config;
  RelayMetrics metrics;
  Rooms rooms;
  ConnectionLimits limits;
  // wss only: the certificate and key new connections are served with.
  std::unique_ptr<TlsCredentials> tls;

 private:
  RelayLogLine log_;
  const LogDropCounters* log_drops_;
  std::mutex lock_;
  std::condition_variable idle_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
  bool stopping_ = false;
};

// ------------------------------------------------------------------ members

// One launcher's WebSocket connection: waits for its Hello, joins it to a
// room, forwards its datagrams, and writes what the room sends it through one
// writer fed by its Outbox.
template <class Stream>
class MemberSession final : public Connection,
                            public Member,
                            public std::enable_shared_from_this<MemberSession<Stream>> {
 public:
  MemberSession(Stream&& stream, std::shared_ptr<const void> tls_context, Hub& hub, ConnectionLimits::Ticket seat)
      : tls_context_(std::move(tls_context)),
        ws_(std::move(stream)),
        executor_(ws_.get_executor()),
        hub_(hub),
        seat_(std::move(seat)),
        outbox_(hub.config.outbox),
        deadline_(executor_),
        close_timer_(executor_) {}

  ~MemberSession() override {
    // Normally the read loop has ended and left the room already; this is for
    // a session torn down with the io_context, so rooms never keep a dangling
    // member.
    if (membership_) hub_.rooms.leave(*membership_);
    if (counted_) hub_.metrics.connections.fetch_sub(1, std::memory_order_relaxed);
    hub_.untrack(this);
  }

  // On the connection's strand, with the upgrade request read by the HTTP side.
  void run(http::request<http::string_body> request) {
    ws_.next_layer().set_owner(this->weak_from_this());
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "corvessa-relay"); }));
    // A datagram goes out as one frame, whatever its size.
    ws_.auto_fragment(false);
    ws_.binary(true);
    // Pings and pongs count as signs of life for the idle limit. The callback
    // runs inside our own reads, on the strand, while a read holds us alive.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { last_activity_ = Clock::now(); });
    ws_.async_accept(request, beast::bind_front_handler(&MemberSession::on_accept, this->shared_from_this()));
  }

  void shut_down() override {
    net::post(executor_, [self = this->shared_from_this()] {
      if (self->state_ == State::Accepting) {
        self->cut();
      } else {
        self->close_with(nullptr, websocket::close_code::going_away, "relay shutting down");
      }
    });
  }

  Outbox::Outcome deliver_datagram(const SharedFrame& frame) override {
    const auto push = outbox_.push_datagram(frame);
    if (push.start_writer) start_writer();
    return push.outcome;
  }

  void deliver_control(const SharedFrame& frame) override {
    const auto push = outbox_.push_control(frame);
    if (push.start_writer) start_writer();
    if (push.outcome == Outbox::Outcome::Full) {
      if (auto self = this->weak_from_this().lock()) {
        net::post(executor_, [self] {
          self->hub_.log(self->subject() + " cut: not reading its messages");
          self->cut();
        });
      }
    }
  }

 private:
  enum class State { Accepting, Open, Closing, Ended };

  std::string subject() const {
    return membership_ ? member_subject(membership_->peer, membership_->player, membership_->room_name)
                       : std::string(NEW_CONNECTION);
  }

  void on_accept(error_code ec) {
    if (ec) return;  // a bad upgrade request; Beast has answered it
    state_ = State::Open;
    counted_ = true;
    hub_.metrics.connections.fetch_add(1, std::memory_order_relaxed);
    last_activity_ = Clock::now();
    hello_deadline_ = last_activity_ + hub_.config.hello_limit;
    arm_deadline(next_deadline());
    do_read();
  }

  // Reads a message piece by piece, so an oversize one is noticed at the
  // first byte too many and answered with our own Close (1009), while its
  // remaining frames are read and thrown away. Leaving that to Beast's own
  // message limit would cut the TCP connection with the rest unread, and the
  // member would see a reset instead of the Close.
  void do_read() {
    ws_.async_read_some(buffer_, MAX_MESSAGE_BYTES + 1,
                        beast::bind_front_handler(&MemberSession::on_read, this->shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    if (ec) {
      ended(ec);
      return;
    }
    last_activity_ = Clock::now();
    if (oversize_ || buffer_.size() > MAX_MESSAGE_BYTES) {
      buffer_.consume(buffer_.size());
      if (!oversize_ && state_ == State::Open) {
        refuse_message("message larger than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes",
                       websocket::close_code::too_big);
      }
      oversize_ = true;
    }
    if (!ws_.is_message_done()) return do_read();
    oversize_ = false;
    // While closing we only read on to receive the member's Close reply.
    if (state_ == State::Open) {
      if (ws_.got_text()) {
        refuse_message("text message", websocket::close_code::unknown_data);
      } else {
        handle_frame(bytes_of(buffer_));
      }
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > KEPT_READ_BUFFER_BYTES) buffer_.shrink_to_fit();
    do_read();
  }

  void handle_frame(std::span<const std::uint8_t> frame) {
    // Datagrams are nearly all the traffic; they are forwarded as the bytes
    // that came in, so they need no decoding.
    if (membership_ && is_whole_datagram(frame)) {
      hub_.rooms.forward(*membership_, frame);
      return;
    }
    const DecodeResult decoded = decode_frame(frame);
    if (!decoded.message) {
      refuse_message(to_string(*decoded.error), websocket::close_code::bad_payload);
      return;
    }
    const RelayMessage& message = *decoded.message;
    if (membership_) {
      if (std::holds_alternative<Datagram>(message)) {
        hub_.rooms.forward(*membership_, frame);
      } else {
        protocol_violation(message);
      }
    } else if (const auto* hello = std::get_if<Hello>(&message)) {
      join(*hello);
    } else {
      protocol_violation(message);
    }
  }

  void join(const Hello& hello) {
    auto joined = hub_.rooms.join(hello, *this);
    if (!joined) {
      hub_.log(refused_line(hello.player, hello.room, joined.error()));
      close_with(error_frame(joined.error()), websocket::close_code::normal, "");
      return;
    }
    membership_ = std::move(joined.value());
    hub_.log(joined_line(membership_->peer, membership_->player, membership_->room_name));
    arm_deadline(next_deadline());
  }

  void protocol_violation(const RelayMessage& message) {
    const std::string text = std::string("unexpected ") + message_name(message);
    hub_.log(subject() + " closed: " + text);
    close_with(error_frame(text), websocket::close_code::policy_error, "");
  }

  // A message that is not a relay frame at all: no Error (the member does not
  // speak our protocol), only the close code and the reason.
  void refuse_message(const std::string& reason, websocket::close_code code) {
    hub_.log(subject() + " closed: " + reason);
    close_with(nullptr, code, reason);
  }

  static SharedFrame error_frame(const std::string& text) {
    return std::make_shared<std::vector<std::uint8_t>>(encode_frame(Error{text}));
  }

  // ---- deadlines: the Hello limit before the join, the idle limit throughout.

  void arm_deadline(Clock::time_point at) {
    deadline_.expires_at(at);
    deadline_.async_wait(beast::bind_front_handler(&MemberSession::on_deadline, this->shared_from_this()));
  }

  void on_deadline(error_code ec) {
    if (ec || state_ != State::Open) return;
    const auto now = Clock::now();
    // A wake-up can be stale (the deadline moved while it was queued), so the
    // deadline is always worked out afresh.
    if (!membership_ && now >= hello_deadline_) {
      const std::string reason = "no Hello within " + seconds_text(hub_.config.hello_limit);
      hub_.log(subject() + " closed: " + reason);
      close_with(nullptr, websocket::close_code::policy_error, reason);
      return;
    }
    const auto idle_due = last_activity_ + hub_.config.idle_limit;
    if (now >= idle_due) {
      const std::string reason = "idle for " + seconds_text(hub_.config.idle_limit);
      hub_.log(subject() + " closed: " + reason);
      close_with(nullptr, websocket::close_code::policy_error, reason);
      return;
    }
    arm_deadline(next_deadline());
  }

  // The idle limit always applies; before the join the Hello limit as well.
  Clock::time_point next_deadline() const {
    const auto idle_due = last_activity_ + hub_.config.idle_limit;
    return membership_ ? idle_due : std::min(idle_due, hello_deadline_);
  }

  // ---- closing

  // Sends `last` (if any) and a Close after whatever joins and leaves are
  // still queued. A member that does not let that through and answer within
  // the close grace is cut.
  void close_with(SharedFrame last, websocket::close_code code, std::string reason) {
    if (state_ != State::Open) return;
    state_ = State::Closing;
    deadline_.cancel();
    const auto push = outbox_.push_close(std::move(last), static_cast<std::uint16_t>(code), std::move(reason));
    if (push.start_writer) write_next();
    close_timer_.expires_after(hub_.config.close_grace);
    close_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->cut();
    });
  }

  // Ends the TCP connection at once; every pending operation completes with
  // an error and the read loop ends.
  void cut() { beast::get_lowest_layer(ws_).close(); }

  void ended(error_code ec) {
    const bool was_open = state_ == State::Open;
    state_ = State::Ended;
    if (was_open && !is_ordinary_end(ec)) {
      hub_.log(subject() + " closed: " + ec.message());
    }
    deadline_.cancel();
    close_timer_.cancel();
    outbox_.shut();
    if (membership_) {
      hub_.rooms.leave(*membership_);
      hub_.log(left_line(membership_->peer, membership_->player, membership_->room_name));
      membership_.reset();
    }
    // A write may still be waiting on a member that stopped reading.
    cut();
  }

  // ---- the one writer
  //
  // Datagrams, joins and leaves do not go through Beast's async_write: each
  // would cost a composed operation, a buffer sequence and a completion of
  // its own, for a frame whose header is two or four bytes we can write
  // ourselves. The writer takes what is queued in batches and appends the
  // frames to the coalescing layer, which sends them in one socket write.
  // Beast still does the Close handshake and answers pings; see
  // coalescing_stream.hpp for why its frames and ours never interleave.

  void start_writer() {
    // Called under a room's lock from any thread: hop onto our strand. A
    // session already being destroyed has nobody left to write to.
    if (auto self = this->weak_from_this().lock()) {
      net::post(executor_, [self] { self->write_next(); });
    }
  }

  void write_next() {
    auto& out = ws_.next_layer();
    std::uint64_t datagrams = 0;
    std::uint64_t payload_bytes = 0;
    const auto count_forwarded = [&] {
      if (datagrams == 0) return;
      hub_.metrics.datagrams_forwarded.fetch_add(datagrams, std::memory_order_relaxed);
      hub_.metrics.bytes_forwarded.fetch_add(payload_bytes, std::memory_order_relaxed);
    };
    for (;;) {
      if (out.failed()) {
        count_forwarded();
        outbox_.shut();
        cut();
        return;
      }
      const std::size_t room = out.room();
      if (room == 0) {
        // A member that reads slowly or not at all: leave the rest in the
        // queue, whose bounds now drop datagrams, until the socket catches up.
        count_forwarded();
        out.async_wait_room([self = this->shared_from_this()](error_code) { self->write_next(); });
        return;
      }
      batch_.clear();
      if (!outbox_.pop_batch(batch_, room)) break;  // drained; the next push restarts us
      for (Outbox::Item& item : batch_) {
        // Once Beast has sent or answered a Close, nothing may follow it;
        // the read loop is about to end the session.
        if (!ws_.is_open()) break;
        if (item.frame) out.append_binary_frame(*item.frame);
        if (item.datagram) {
          ++datagrams;
          payload_bytes += item.frame->size() - DATAGRAM_HEADER_SIZE;
        }
        if (item.close_code) {
          // The last item there will be: the Close goes after everything
          // appended so far, because Beast's frames join the same buffer.
          count_forwarded();
          send_close(*item.close_code, std::move(item.close_reason));
          batch_.clear();
          return;
        }
      }
      out.flush();
    }
    batch_.clear();
    out.flush();
    count_forwarded();
  }

  void send_close(std::uint16_t code, std::string text) {
    const websocket::close_reason reason(static_cast<websocket::close_code>(code), text);
    // Whatever becomes of the Close, the read loop ends the session: with
    // the member's Close reply, with the connection's end, or when the close
    // timer cuts a member that does not answer.
    ws_.async_close(reason, [self = this->shared_from_this()](error_code) {});
  }

  // The TLS context this connection was accepted with (null for ws): a
  // reload gives new connections another one, and this one must outlive
  // the stream that uses it.
  const std::shared_ptr<const void> tls_context_;
  websocket::stream<CoalescingStream<Stream>> ws_;
  const net::any_io_executor executor_;
  Hub& hub_;
  const ConnectionLimits::Ticket seat_;  // given back when the connection is gone
  Outbox outbox_;
  net::steady_timer deadline_;
  net::steady_timer close_timer_;
  beast::flat_buffer buffer_;
  std::vector<Outbox::Item> batch_;  // the writer's, kept to reuse its storage
  std::optional<Membership> membership_;
  State state_ = State::Accepting;
  bool counted_ = false;
  bool oversize_ = false;  // the message being read has passed the limit
  Clock::time_point last_activity_{};
  Clock::time_point hello_deadline_{};
};

// ------------------------------------------------------------------ HTTP

// A connection before its upgrade: answers /healthz and /metrics, 404 for
// anything else, and hands a WebSocket upgrade on any path to a MemberSession.
// A connection refused for a connection limit reads its request all the
// same and answers it, upgrade or not, with 503 and the limit's text.
template <class Stream>
class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession<Stream>> {
  static constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

 public:
  // `tls_context` is the one to serve this connection with; null for ws.
  HttpSession(Hub& hub, ConnectionLimits::Admission admission, tcp::socket socket,
              std::shared_ptr<ssl::context> tls_context)
      : tls_context_(std::move(tls_context)),
        stream_(make_stream(std::move(socket))),
        executor_(stream_.get_executor()),
        hub_(hub),
        ticket_(std::move(admission.ticket)),
        refused_(admission.refused) {}

  ~HttpSession() override { hub_.untrack(this); }

  void run() {
    // Start on the strand, so nothing here races shut_down().
    net::dispatch(executor_, [self = this->shared_from_this()] { self->start(); });
  }

  void shut_down() override {
    net::post(executor_, [self = this->shared_from_this()] {
      if (!self->upgraded_) beast::get_lowest_layer(self->stream_).close();
    });
  }

 private:
  void start() {
    if constexpr (is_tls) {
      beast::get_lowest_layer(stream_).expires_after(hub_.config.request_limit);
      stream_.async_handshake(ssl::stream_base::server,
                              beast::bind_front_handler(&HttpSession::on_handshake, this->shared_from_this()));
    } else {
      do_read();
    }
  }

  void on_handshake(error_code ec) {
    if (!ec) do_read();
  }

  void do_read() {
    parser_.emplace();
    parser_->header_limit(MAX_REQUEST_HEADER_BYTES);
    parser_->body_limit(MAX_REQUEST_BODY_BYTES);
    beast::get_lowest_layer(stream_).expires_after(hub_.config.request_limit);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, this->shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return close();
    if (ec) return;
    if (!refused_ && websocket::is_upgrade(parser_->get())) {
      // The member session takes the socket and its seat; its own limits
      // apply from here.
      beast::get_lowest_layer(stream_).expires_never();
      upgraded_ = true;
      auto member = std::make_shared<MemberSession<Stream>>(std::move(stream_), tls_context_, hub_, std::move(ticket_));
      if (hub_.hand_over(this, member)) member->run(parser_->release());
      return;
    }
    respond(parser_->release());
  }

  void respond(const http::request<http::string_body>& request) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    response_ = {};
    response_.version(request.version());
    response_.keep_alive(request.keep_alive());
    response_.set(http::field::server, "corvessa-relay");
    if (refused_) {
      response_.result(http::status::service_unavailable);
      response_.keep_alive(false);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = std::string(refusal_text(*refused_));
    } else if (request.method() == http::verb::get && path == "/healthz") {
      response_.result(http::status::ok);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "ok";
    } else if (request.method() == http::verb::get && path == "/metrics") {
      response_.result(http::status::ok);
      response_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      response_.body() = hub_.metrics_text();
    } else {
      response_.result(http::status::not_found);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "not found";
    }
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&HttpSession::on_write, this->shared_from_this()));
  }

  void on_write(error_code ec, std::size_t) {
    if (ec) return;
    if (!response_.keep_alive()) return close();
    do_read();
  }

  void close() {
    if constexpr (is_tls) {
      beast::get_lowest_layer(stream_).expires_after(hub_.config.request_limit);
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {});
    } else {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream make_stream(tcp::socket socket) {
    if constexpr (is_tls) {
      return Stream(std::move(socket), *tls_context_);
    } else {
      return Stream(std::move(socket));
    }
  }

  // Declared before the stream, which uses it: see MemberSession.
  const std::shared_ptr<ssl::context> tls_context_;
  Stream stream_;
  const net::any_io_executor executor_;
  Hub& hub_;
  // Its seat, or for a refused connection the slot its answer takes up.
  ConnectionLimits::Ticket ticket_;
  const std::optional<ConnectionRefusal> refused_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool upgraded_ = false;
};

// ------------------------------------------------------------------ listener

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor acceptor, Hub& hub)
      : ioc_(ioc), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()), hub_(hub) {}

  void run() {
    net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->do_accept(); });
  }

  void stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

 private:
  void do_accept() {
    acceptor_.async_accept(connection_executor(), beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
  }

  // Each connection gets its own strand. With one thread the thread itself
  // runs one handler at a time, and a strand would only add its lock and a
  // second trip through the queue to every completion: measured, a fifth of
  // the relay's CPU at 100,000 datagrams a second.
  net::any_io_executor connection_executor() {
    if (hub_.config.threads == 1) return ioc_.get_executor();
    return net::make_strand(ioc_);
  }

  void on_accept(error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      retry_.expires_after(ACCEPT_RETRY_DELAY);
      retry_.async_wait([self = shared_from_this()](error_code wait_ec) {
        if (!wait_ec && self->acceptor_.is_open()) self->do_accept();
      });
      return;
    }
    error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) {
      // Gone before we could look at it.
      socket.close(ignored);
      return do_accept();
    }
    auto admission = hub_.limits.admit(peer.address().to_string());
    if (admission.refused) {
      hub_.metrics.count_refusal(*admission.refused);
      if (!admission.ticket) {
        // Too many refusals are being answered already: this one costs
        // nothing more than its accept.
        socket.close(ignored);
        return do_accept();
      }
    }
    // Game traffic is many small messages; waiting to coalesce them would
    // only add latency.
    socket.set_option(tcp::no_delay(true), ignored);
    if (hub_.tls) {
      start_session(std::make_shared<HttpSession<TlsStream>>(hub_, std::move(admission), std::move(socket),
                                                             hub_.tls->current()));
    } else {
      start_session(std::make_shared<HttpSession<PlainStream>>(hub_, std::move(admission), std::move(socket), nullptr));
    }
    do_accept();
  }

  template <class Session>
  void start_session(const std::shared_ptr<Session>& session) {
    if (hub_.track(session)) session->run();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  Hub& hub_;
};

const char* signal_name(int number) {
  switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace

// ------------------------------------------------------------------ server

class RelayServer::Impl {
 public:
  Impl(RelayConfig config, RelayLogLine log, const LogDropCounters* log_drops)
      : hub_(std::move(config), std::move(log), log_drops) {}

  ~Impl() { stop(); }

  Status start() {
    const RelayConfig& config = hub_.config;
    if (config.tls_cert && config.tls_key) {
      auto loaded = TlsCredentials::load(*config.tls_cert, *config.tls_key);
      if (!loaded) return loaded.failure();
      hub_.tls = std::move(loaded.value());
      hub_.metrics.tls_expires_at.store(hub_.tls->expires_at(), std::memory_order_relaxed);
    }
    reloader_.emplace([this] { return hub_.tls ? hub_.tls->reload() : Status{}; },
                      [this](const Status& outcome) { reloaded(outcome); });

    const std::string wanted = (config.listen_host.find(':') != std::string::npos
                                    ? "[" + config.listen_host + "]"
                                    : config.listen_host) +
                               ":" + std::to_string(config.listen_port);
    const auto cannot_listen = [&](const error_code& ec) {
      return fail("cannot listen on " + wanted + ": " + ec.message());
    };
    error_code ec;
    tcp::resolver resolver(ioc_);
    const auto results = resolver.resolve(config.listen_host, std::to_string(config.listen_port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return cannot_listen(ec);
    if (results.empty()) return cannot_listen(net::error::host_not_found);
    const tcp::endpoint endpoint = results.begin()->endpoint();

    tcp::acceptor acceptor(net::make_strand(ioc_));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return cannot_listen(ec);
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) return cannot_listen(ec);
    port_ = bound.port();

    if (config.stop_on_signals) {
      signals_.emplace(ioc_, SIGINT, SIGTERM);
      signals_->async_wait([this](error_code wait_ec, int number) {
        if (wait_ec) return;
        hub_.log(std::string("received ") + signal_name(number));
        const std::lock_guard guard(lock_);
        stop_requested_ = true;
        changed_.notify_all();
      });
      hangups_.emplace(ioc_, SIGHUP);
      wait_for_hangup();
    }

    listener_ = std::make_shared<Listener>(ioc_, std::move(acceptor), hub_);
    listener_->run();
    const std::size_t threads =
        config.threads != 0 ? config.threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });

    hub_.log(std::string("listening on ") + (hub_.tls ? "wss://" : "ws://") + endpoint_text(bound));
    return {};
  }

  std::uint16_t port() const { return port_; }

  void wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return stop_requested_ || stopped_; });
    if (stopped_) return;
    guard.unlock();
    stop();
  }

  void stop() {
    {
      std::unique_lock guard(lock_);
      if (stopping_) {
        changed_.wait(guard, [&] { return stopped_; });
        return;
      }
      stopping_ = true;
    }
    if (listener_) listener_->stop();
    if (signals_) {
      net::post(ioc_, [this] {
        error_code ignored;
        signals_->cancel(ignored);
        hangups_->cancel(ignored);
      });
    }
    auto connections = hub_.begin_stop();
    if (!threads_.empty()) {
      hub_.log("shutting down: closing " + std::to_string(connections.size()) + " connections");
    }
    for (const auto& connection : connections) connection->shut_down();
    // Holding them here would keep every one of them from ever finishing.
    connections.clear();
    // Each closing member cuts itself after the close grace; the extra second
    // only covers the scheduling of those last handlers.
    const bool all_closed =
        hub_.wait_until_idle(Clock::now() + hub_.config.close_grace + std::chrono::seconds(1));
    if (!all_closed) ioc_.stop();
    // With the listener, the signals and every connection gone, run() returns
    // on each thread by itself.
    for (auto& thread : threads_) thread.join();
    // No signal handler can ask for a reload any more; one in progress
    // finishes first.
    reloader_.reset();
    const bool had_threads = !threads_.empty();
    threads_.clear();
    if (had_threads) hub_.log("stopped");
    const std::lock_guard guard(lock_);
    stopped_ = true;
    changed_.notify_all();
  }

  std::string metrics_text() const { return hub_.metrics_text(); }

  // True when this asks for a reload of its own, false when it folds into
  // one already asked for.
  bool reload_tls() { return reloader_ && reloader_->request(); }

 private:
  // SIGHUP, as often as it comes; the reloader folds a storm into few loads.
  void wait_for_hangup() {
    hangups_->async_wait([this](error_code ec, int number) {
      if (ec) return;
      // A storm of signals makes a line per reload, not one per signal.
      if (reload_tls()) hub_.log(std::string("received ") + signal_name(number));
      wait_for_hangup();
    });
  }

  // On the reloader's thread.
  void reloaded(const Status& outcome) {
    if (!hub_.tls) {
      hub_.log("nothing to reload: serving ws, without a certificate");
    } else if (outcome) {
      hub_.metrics.tls_reloads_ok.fetch_add(1, std::memory_order_relaxed);
      hub_.metrics.tls_expires_at.store(hub_.tls->expires_at(), std::memory_order_relaxed);
      hub_.log("reloaded " + hub_.tls->describe());
    } else {
      hub_.metrics.tls_reloads_failed.fetch_add(1, std::memory_order_relaxed);
      hub_.log("reload failed, still serving the previous certificate: " + outcome.error());
    }
  }

  // Destroyed in reverse: sessions still held by the io_context's handlers
  // unregister from the hub, so the hub is declared first and goes last.
  Hub hub_;
  net::io_context ioc_;
  std::shared_ptr<Listener> listener_;
  std::optional<net::signal_set> signals_;
  std::optional<net::signal_set> hangups_;
  // Declared after the hub, whose TLS credentials it reloads.
  std::optional<TlsReloader> reloader_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;

  std::mutex lock_;
  std::condition_variable changed_;
  bool stop_requested_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
};

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayServer::~RelayServer() = default;

Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayConfig config, RelayLogLine log,
                                                        const LogDropCounters* log_drops) {
  auto impl = std::make_unique<Impl>(std::move(config), std::move(log), log_drops);
  if (auto started = impl->start(); !started) return started.failure();
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

std::uint16_t RelayServer::port() const { return impl_->port(); }

void RelayServer::wait() { impl_->wait(); }

void RelayServer::stop() { impl_->stop(); }

std::string RelayServer::metrics_text() const { return impl_->metrics_text(); }

void RelayServer::reload_tls() { (void)impl_->reload_tls(); }

}  // namespace corvessa
