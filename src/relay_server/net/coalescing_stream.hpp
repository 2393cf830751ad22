// A write-behind layer between a WebSocket stream and its socket, for the
// relay's members.
//
// A member of a busy room is sent many small frames at once, and on loopback
// or a virtual machine the cost is almost entirely per send (the kernel's
// transmit path, waking the receiver) and per asynchronous operation. So the
// bytes of many frames gather in one buffer and go to the socket in one
// write. They come from two writers on the connection's strand:
//
// - the session's own writer appends ready-made frames (append_binary_frame)
//   and calls flush() when its batch is in;
// - Beast writes its upgrade response, its Close or Close reply and its pongs
//   through async_write_some, which copies them in, flushes and completes at
//   once.
//
// Beast's writes never wait for the socket. Beast reads nothing more until
// the pong it owes is written, so a pong that queued behind a member's
// datagrams would stop the member's own messages reaching its room whenever
// its downlink is congested, and the idle limit would then close a member
// that kept talking. A pong therefore goes out with the next write ahead of
// the gathered datagrams; and since a member that pings without reading
// could otherwise pile up pongs, only the latest one still unsent is kept
// (answering only the most recent ping is what the protocol allows). The
// rest of Beast's writes are the upgrade response and at most one Close (its
// own or its reply to the member's), and they stay in order behind what was
// gathered before them: the Close must follow the Error that explains it.
//
// Frames never interleave: Beast hands each frame it writes to
// async_write_some in one call (a server's frames are unmasked, and the
// session turns off fragmenting and never negotiates compression), and that
// call takes all the bytes before returning. A Beast frame therefore enters
// the buffer whole, and the session's frames can only land before or after
// it, never inside it.
//
// All members are called on the connection's strand.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "relay_server/net/websocket_header.hpp"

namespace corvessa::relay_net {

template <class NextLayer>
class CoalescingStream {
 public:
  using executor_type = typename NextLayer::executor_type;
  using error_code = boost::beast::error_code;

  // How many bytes may wait behind a socket write that has not finished. Past
  // it the session's writer stops taking from its queue (which then drops
  // datagrams as its bounds say), so a member that does not read costs at
  // most this twice over (gathering and writing), plus one frame and one pong.
  static constexpr std::size_t FLUSH_BYTES = 16 * 1024;

  template <class... Args>
  explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // What keeps the connection alive while a write of ours is outstanding (the
  // layer lives inside it).
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // ---- the session's writer

  // How many more bytes the writer may append now; 0 when it must wait
  // (async_wait_room) or when the socket has failed (failed()).
  std::size_t room() const {
    const State& state = *state_;
    if (state.error) return 0;
    const std::size_t used = state.gathered.size();
    if (used < FLUSH_BYTES) return FLUSH_BYTES - used;
    // With no write under way, flush() sends it all at once.
    return state.flushing ? 0 : 1;
  }

  // The socket failed; nothing more will be written.
  bool failed() const { return static_cast<bool>(state_->error); }

  // Appends `payload` as one binary message. Nothing is sent until flush().
  void append_binary_frame(std::span<const std::uint8_t> payload) {
    const WebSocketHeader header = binary_frame_header(payload.size());
    auto& gathered = state_->gathered;
    gathered.insert(gathered.end(), header.bytes.begin(), header.bytes.begin() + header.size);
    gathered.insert(gathered.end(), payload.begin(), payload.end());
  }

  // Starts writing what has gathered unless a write is already under way
  // (what gathers meanwhile follows when it finishes).
  void flush() {
    start_write();
    settle();
  }

  // Calls `handler` (posted) once room() is above 0 again or the socket has
  // failed. One waiter at a time.
  template <class Handler>
  void async_wait_room(Handler&& handler) {
    auto waiter = std::make_unique<Waiter<std::decay_t<Handler>>>(std::forward<Handler>(handler), 0);
    if (room() != 0 || failed()) return complete_later(std::move(waiter), state_->error);
    state_->room_waiter = std::move(waiter);
  }

  // ---- Beast's side

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  // Takes all the bytes at once and completes at once; a pong replaces one
  // still unsent.
  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(error_code, std::size_t)>(
        [this](auto completion, const ConstBufferSequence& data) { take(std::move(completion), data); }, handler,
        buffers);
  }

  // Calls `handler` once everything gathered so far has reached the socket
  // (or failed to).
  template <class Handler>
  void async_drained(Handler&& handler) {
    auto waiter = std::make_unique<Waiter<std::decay_t<Handler>>>(std::forward<Handler>(handler), 0);
    if (state_->all_out()) {
      complete_later(std::move(waiter), state_->error);
      return;
    }
    state_->drained = std::move(waiter);
    flush();
  }

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void complete(error_code ec) = 0;
  };
  template <class Handler>
  struct Waiter final : Pending {
    Waiter(Handler h, std::size_t n) : handler(std::move(h)), bytes(n) {}
    void complete(error_code ec) override {
      if constexpr (std::is_invocable_v<Handler&, error_code, std::size_t>) {
        handler(ec, ec ? 0 : bytes);
      } else if constexpr (std::is_invocable_v<Handler&, error_code>) {
        handler(ec);
      } else {
        handler();
      }
    }
    Handler handler;
    std::size_t bytes;
  };

  // Shared with an outstanding socket write, which may finish after this
  // layer has gone.
  struct State {
    std::vector<std::uint8_t> gathered;
    std::vector<std::uint8_t> writing;
    std::vector<std::uint8_t> pong;        // the latest pong not yet in a write
    std::unique_ptr<Pending> room_waiter;  // the session's writer waiting for room
    std::unique_ptr<Pending> drained;      // a teardown waiting for the socket
    error_code error;
    bool flushing = false;

    bool all_out() const { return !flushing && gathered.empty() && pong.empty(); }
  };

  template <class Handler, class Buffers>
  void take(Handler handler, const Buffers& buffers) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    auto waiter = std::make_unique<Waiter<Handler>>(std::move(handler), n);
    State& state = *state_;
    if (state.error) return complete_later(std::move(waiter), state.error);
    std::array<std::uint8_t, MAX_CONTROL_FRAME_BYTES> small;
    const bool is_pong =
        n <= small.size() &&
        is_whole_pong_frame({small.data(), boost::asio::buffer_copy(boost::asio::buffer(small), buffers)});
    if (is_pong) {
      state.pong.assign(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      const std::size_t at = state.gathered.size();
      state.gathered.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(state.gathered.data() + at, n), buffers);
    }
    complete_later(std::move(waiter), {});
    flush();
  }

  void start_write() {
    State& state = *state_;
    if (state.flushing || state.error || (state.gathered.empty() && state.pong.empty())) return;
    if (!state.pong.empty()) {
      // Ahead of the datagrams: whole frames on both sides, so nothing splits.
      state.gathered.insert(state.gathered.begin(), state.pong.begin(), state.pong.end());
      state.pong.clear();
    }
    std::size_t sent = 0;
    if constexpr (requires { next_.socket(); }) {
      // A plain TCP socket with room in its send buffer takes the bytes at
      // once; writing them here spares an asynchronous operation and its
      // completion per send, which at a few hundred bytes a send is most of
      // the work. Only what the socket does not take waits for an
      // asynchronous write.
      auto& socket = next_.socket();
      error_code ec;
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      if (!ec) sent = socket.write_some(boost::asio::buffer(state.gathered), ec);
      if (ec && ec != boost::asio::error::would_block) {
        state.error = ec;
        state.gathered.clear();
        return;
      }
      if (sent == state.gathered.size()) {
        state.gathered.clear();
        return;
      }
    }
    state.flushing = true;
    std::swap(state.gathered, state.writing);
    boost::asio::async_write(
        next_, boost::asio::buffer(state.writing.data() + sent, state.writing.size() - sent),
        [this, state = state_, owner = owner_.lock()](error_code ec, std::size_t) { written(ec); });
  }

  void complete_later(std::unique_ptr<Pending> pending, error_code ec) {
    boost::asio::post(next_.get_executor(), [pending = std::move(pending), ec]() mutable { pending->complete(ec); });
  }

  void written(error_code ec) {
    State& state = *state_;
    state.flushing = false;
    if (ec) state.error = ec;
    state.writing.clear();
    // A burst may have grown the buffer; keep only what steady traffic needs.
    if (state.writing.capacity() > 2 * FLUSH_BYTES) std::vector<std::uint8_t>().swap(state.writing);
    flush();
  }

  // Completes whoever waits on something that has now happened: the
  // session's writer once there is room, a teardown once everything is out;
  // both on failure.
  void settle() {
    State& state = *state_;
    if (state.room_waiter && (state.error || room() != 0)) complete_later(std::move(state.room_waiter), state.error);
    if (state.drained && (state.error || state.all_out())) {
      complete_later(std::move(state.drained), state.error);
    }
  }

  NextLayer next_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::weak_ptr<void> owner_;
};

// Beast tears the connection down after the closing handshake through this
// (found by argument-dependent lookup): the Close frame and anything before it
// must have reached the socket first.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, CoalescingStream<NextLayer>& stream, TeardownHandler&& handler) {
  stream.async_drained([role, &stream, handler = std::forward<TeardownHandler>(handler)](
                           boost::beast::error_code) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(handler));
  });
}

}  // namespace corvessa::relay_net
