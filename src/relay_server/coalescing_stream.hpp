// A write-behind layer between a WebSocket stream and its socket, for the
// relay's own use (relay_server.cpp only: it is all Beast and Asio).
//
// Every WebSocket message Beast writes would otherwise be one send() of its
// own. A member of a busy room is sent many small datagrams at once, and on
// loopback or a virtual machine the cost is almost entirely per send (the
// kernel's transmit path, waking the receiver). Here Beast's writes are copied
// into a buffer and completed at once; the buffer goes to the socket in one
// write when the session says its queue is drained (release), when it reaches
// FLUSH_BYTES, or straight away for writes Beast makes on its own (pongs,
// Close replies) while nothing is held. Because every byte still passes
// through Beast's one write path, frames never interleave.
//
// All members are called on the connection's strand.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace corvessa {

template <class NextLayer>
class CoalescingStream {
 public:
  using executor_type = typename NextLayer::executor_type;
  using error_code = boost::beast::error_code;

  // Gathered bytes that trigger a write even while held, and the most kept
  // allocated between bursts.
  static constexpr std::size_t FLUSH_BYTES = 16 * 1024;

  template <class... Args>
  explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // What keeps the connection alive while a write of ours is outstanding (the
  // layer lives inside it).
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // While held, writes gather; release() sends what has gathered.
  void hold() { state_->held = true; }
  void release() {
    state_->held = false;
    flush();
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  // Takes all the bytes at once. Completes at once unless FLUSH_BYTES are
  // already waiting behind a write the socket has not taken yet; then it
  // completes when that write does, so a member that does not read holds up
  // its own writer and nothing else.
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
    if (!state_->flushing && state_->gathered.empty()) {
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
      } else {
        handler(ec);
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
    std::unique_ptr<Pending> blocked;  // a write waiting for room
    std::unique_ptr<Pending> drained;  // a teardown waiting for the socket
    error_code error;
    bool held = false;
    bool flushing = false;
  };

  template <class Handler, class Buffers>
  void take(Handler handler, const Buffers& buffers) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    auto waiter = std::make_unique<Waiter<Handler>>(std::move(handler), n);
    if (state_->error) return complete_later(std::move(waiter), state_->error);
    auto& gathered = state_->gathered;
    const std::size_t at = gathered.size();
    gathered.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(gathered.data() + at, n), buffers);
    if (state_->flushing && gathered.size() >= FLUSH_BYTES) {
      state_->blocked = std::move(waiter);
      return;
    }
    complete_later(std::move(waiter), {});
    flush();
  }

  void complete_later(std::unique_ptr<Pending> pending, error_code ec) {
    boost::asio::post(next_.get_executor(), [pending = std::move(pending), ec]() mutable { pending->complete(ec); });
  }

  void flush() {
    State& state = *state_;
    if (state.flushing || state.gathered.empty() || state.error) return;
    if (state.held && state.gathered.size() < FLUSH_BYTES) return;
    state.flushing = true;
    std::swap(state.gathered, state.writing);
    boost::asio::async_write(
        next_, boost::asio::buffer(state.writing),
        [this, state = state_, owner = owner_.lock()](error_code ec, std::size_t) { written(ec); });
  }

  void written(error_code ec) {
    State& state = *state_;
    state.flushing = false;
    if (ec) state.error = ec;
    state.writing.clear();
    if (state.writing.capacity() > FLUSH_BYTES) std::vector<std::uint8_t>().swap(state.writing);
    if (state.blocked) complete_later(std::move(state.blocked), state.error);
    flush();
    if (state.drained && (state.error || (!state.flushing && state.gathered.empty()))) {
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

}  // namespace corvessa
