// The relay's write-behind layer where its own tests over Beast's in-memory
// stream cannot reach: on a real socket, and at the calls Beast makes into it.
//
// - A plain ws:// member's layer sits on a TCP socket and writes what it
//   gathers straight into the socket's send buffer, leaving only what the
//   socket does not take to an asynchronous write. Here that runs over a
//   connected loopback pair, read by a plain Beast client.
// - The layer relies on Beast handing it each frame (pong, Close, Close
//   reply) in one call, header and payload together, so that the session's
//   frames can only land beside it. A tap between Beast and the layer
//   records every call Beast makes, and each must be one whole frame.
#include "relay_server/net/coalescing_stream.hpp"
#include "relay_server/patterned_payload.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvessa::relay_net {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using beast::error_code;
using net::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

using corvessa::testing::payload;

// ---- on a real socket

// A connected loopback pair with small socket buffers, so that a large batch
// is more than the socket takes at once: the server a WebSocket on the layer
// (as a plain ws:// member is), the client a plain Beast WebSocket. One
// io_context on this thread.
class CoalescingStreamOnASocketTest : public ::testing::Test {
 protected:
  static constexpr int SMALL_SOCKET_BUFFER = 8 * 1024;

  void SetUp() override {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    tcp::socket client_socket(ioc_);
    client_socket.open(tcp::v4());
    // Before connecting, so the window the client offers stays small.
    client_socket.set_option(net::socket_base::receive_buffer_size(SMALL_SOCKET_BUFFER));
    client_socket.connect(acceptor.local_endpoint());
    tcp::socket server_socket = acceptor.accept();
    server_socket.set_option(net::socket_base::send_buffer_size(SMALL_SOCKET_BUFFER));
    server_.emplace(std::move(server_socket));
    client_.emplace(std::move(client_socket));

    server_->auto_fragment(false);
    server_->binary(true);
    client_->control_callback([this](websocket::frame_type kind, beast::string_view text) {
      if (kind == websocket::frame_type::pong) heard_.push_back("pong " + std::string(text));
    });
    error_code accepted = websocket::error::closed;
    error_code handshaken = websocket::error::closed;
    server_->async_accept([&](error_code ec) { accepted = ec; });
    client_->async_handshake("relay", "/", [&](error_code ec) { handshaken = ec; });
    ioc_.run();
    ioc_.restart();
    ASSERT_FALSE(accepted) << accepted.message();
    ASSERT_FALSE(handshaken) << handshaken.message();
  }

  CoalescingStream<beast::tcp_stream>& layer() { return server_->next_layer(); }

  // The client reads until `count` messages are in, noting each in heard_
  // beside the pongs, then calls `after`.
  void client_reads(std::size_t count, std::function<void()> after) {
    client_->async_read(buffer_, [this, count, after](error_code ec, std::size_t) {
      if (ec) {
        client_end_ = ec;
        return;
      }
      const auto data = buffer_.data();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      messages_.emplace_back(bytes, bytes + data.size());
      heard_.push_back("message " + std::to_string(messages_.size()));
      buffer_.consume(buffer_.size());
      if (messages_.size() < count) {
        client_reads(count, after);
      } else {
        after();
      }
    });
  }

  net::io_context ioc_;
  std::optional<websocket::stream<CoalescingStream<beast::tcp_stream>>> server_;
  std::optional<websocket::stream<beast::tcp_stream>> client_;
  beast::flat_buffer buffer_;
  std::vector<Bytes> messages_;
  std::vector<std::string> heard_;
  error_code client_end_;
};

// The socket takes a small batch in flush() itself, so no write is left
// under way and the writer may go on gathering up to a whole flush's worth
// at once (room() is 1 past the limit only while nothing is being written).
// The upgrade response went the same way, which put the socket in
// non-blocking mode.
TEST_F(CoalescingStreamOnASocketTest, TheSocketTakesASmallBatchAtOnce) {
  using Layer = CoalescingStream<beast::tcp_stream>;
  EXPECT_TRUE(layer().next_layer().socket().non_blocking());
  const std::vector<Bytes> sent = {payload(100, 1), payload(Layer::FLUSH_BYTES, 2)};
  layer().append_binary_frame(sent[0]);
  layer().flush();
  layer().append_binary_frame(sent[1]);
  EXPECT_EQ(layer().room(), 1u) << "the small batch was left to an asynchronous write";
  layer().flush();

  client_reads(sent.size(), [] {});
  ioc_.run();
  EXPECT_EQ(messages_, sent);
}

// Everything written through the layer on a socket, ours and Beast's,
// arrives whole and in order: frames of every header length, a batch larger
// than the socket takes (its tail goes out asynchronously while more
// gathers), a pong for a ping asked mid-stream, and the Close with its reason
// after the last message.
TEST_F(CoalescingStreamOnASocketTest, EverythingArrivesWholeAndInOrder) {
  using Layer = CoalescingStream<beast::tcp_stream>;
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 65535, 65536, 1 << 20, 20000, 3};
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(payload(sizes[i], static_cast<std::uint8_t>(i)));
    layer().append_binary_frame(sent.back());
    if (sizes[i] == 1 << 20) {
      layer().flush();
      // The socket took part of the megabyte at most; the rest is under way
      // when the next frame gathers past the limit.
      sent.push_back(payload(Layer::FLUSH_BYTES, 0xEE));
      layer().append_binary_frame(sent.back());
      EXPECT_EQ(layer().room(), 0u) << "the socket took the whole megabyte: the asynchronous tail went untested";
    } else if (i % 2 == 1) {
      layer().flush();
    }
  }
  layer().flush();

  // Beast answers a ping through the layer while the server reads.
  beast::flat_buffer server_buffer;
  server_->async_read(server_buffer, [](error_code, std::size_t) {});
  client_->async_ping("are you there", [](error_code) {});
  error_code server_closed = websocket::error::closed;
  client_reads(sent.size(), [&] {
    // One more message after the pong, then the Close.
    sent.push_back(payload(7, 42));
    layer().append_binary_frame(sent.back());
    layer().flush();
    server_->async_close(websocket::close_reason(websocket::close_code::going_away, "relay stopping"),
                         [&](error_code ec) { server_closed = ec; });
    client_reads(sent.size() + 1, [] {});  // reads on to the Close
  });
  ioc_.run();

  EXPECT_EQ(messages_, sent);
  EXPECT_EQ(std::count(heard_.begin(), heard_.end(), "pong are you there"), 1);
  EXPECT_EQ(client_end_, websocket::error::closed);
  EXPECT_EQ(client_->reason().code, static_cast<std::uint16_t>(websocket::close_code::going_away));
  EXPECT_EQ(std::string(client_->reason().reason.data(), client_->reason().reason.size()), "relay stopping");
  EXPECT_FALSE(server_closed) << server_closed.message();
  EXPECT_FALSE(layer().failed());
}

// ---- the calls Beast makes into the layer

// Between Beast and the layer: notes the bytes of every write Beast makes,
// one entry per call, and passes the call on unchanged.
template <class NextLayer>
class WriteTap {
 public:
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit WriteTap(std::vector<Bytes>& calls, Args&&... args)
      : calls_(&calls), next_(std::forward<Args>(args)...) {}

  NextLayer& next_layer() { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    Bytes call(net::buffer_size(buffers));
    net::buffer_copy(net::buffer(call), buffers);
    calls_->push_back(std::move(call));
    return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
  }

 private:
  std::vector<Bytes>* calls_;
  NextLayer next_;
};

// Beast's teardown goes on to the layer's, as it would without the tap.
template <class NextLayer, class TeardownHandler>
void async_teardown(beast::role_type role, WriteTap<NextLayer>& tap, TeardownHandler&& handler) {
  async_teardown(role, tap.next_layer(), std::forward<TeardownHandler>(handler));
}

struct Frame {
  int opcode = 0;
  Bytes payload;
  bool operator==(const Frame&) const = default;
};

// The frame `bytes` hold when they are exactly one whole frame as a server
// writes it (final, unmasked, no extension bits), header and payload, and
// nothing more.
std::optional<Frame> whole_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 || (bytes[0] & 0xF0) != 0x80 || (bytes[1] & 0x80) != 0) return std::nullopt;
  std::uint64_t length = bytes[1] & 0x7F;
  std::size_t header = 2;
  const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extra != 0) {
    if (bytes.size() < 2 + extra) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[2 + i];
    header += extra;
  }
  if (bytes.size() - header != length) return std::nullopt;
  return Frame{bytes[0] & 0x0F, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.end())};
}

constexpr int PONG = 0xA;
constexpr int CLOSE = 0x8;

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes close_payload(websocket::close_code code, const std::string& reason) {
  // Sized once: growing a two-byte vector by the reason draws a false
  // -Warray-bounds from GCC 12 in optimised builds.
  Bytes bytes(2 + reason.size());
  bytes[0] = static_cast<std::uint8_t>(static_cast<unsigned>(code) >> 8);
  bytes[1] = static_cast<std::uint8_t>(static_cast<unsigned>(code) & 0xFF);
  std::copy(reason.begin(), reason.end(), bytes.begin() + 2);
  return bytes;
}

// A server WebSocket on the tapped layer over Beast's in-memory stream, and
// a plain client; one io_context on this thread.
struct TappedConnection {
  TappedConnection() {
    server.next_layer().next_layer().next_layer().connect(client.next_layer());
    server.auto_fragment(false);
    server.binary(true);
  }

  net::io_context ioc;
  std::vector<Bytes> calls;
  websocket::stream<WriteTap<CoalescingStream<beast::test::stream>>> server{calls, ioc};
  websocket::stream<beast::test::stream> client{ioc};
  beast::flat_buffer server_buffer;
  beast::flat_buffer client_buffer;
};

struct BeastWriteCase {
  const char* what;
  // Starts what makes Beast write, once the connection is up.
  std::function<void(TappedConnection&)> drive;
  std::vector<Frame> frames;  // what Beast must write, one call each
};

const std::string LONGEST_CLOSE_REASON(123, 'r');  // with the code, a control frame's 125 bytes

std::vector<BeastWriteCase> beast_write_cases() {
  return {
      {"a pong",
       [](TappedConnection& c) {
         c.server.async_read(c.server_buffer, [](error_code, std::size_t) {});
         c.client.async_ping("are you there", [&c](error_code) {
           c.client.async_close(websocket::close_code::normal, [](error_code) {});
         });
       },
       {{PONG, text_bytes("are you there")}, {CLOSE, close_payload(websocket::close_code::normal, "")}}},
      {"the largest pong",
       [](TappedConnection& c) {
         c.server.async_read(c.server_buffer, [](error_code, std::size_t) {});
         c.client.async_ping(websocket::ping_data(125, 'p'), [&c](error_code) {
           c.client.async_close(websocket::close_code::normal, [](error_code) {});
         });
       },
       {{PONG, Bytes(125, 'p')}, {CLOSE, close_payload(websocket::close_code::normal, "")}}},
      {"the server's Close with the longest reason",
       [](TappedConnection& c) {
         c.client.async_read(c.client_buffer, [](error_code, std::size_t) {});
         c.server.async_close(websocket::close_reason(websocket::close_code::policy_error, LONGEST_CLOSE_REASON),
                              [](error_code) {});
       },
       {{CLOSE, close_payload(websocket::close_code::policy_error, LONGEST_CLOSE_REASON)}}},
      {"the reply to the client's Close, echoing its code",
       [](TappedConnection& c) {
         c.server.async_read(c.server_buffer, [](error_code, std::size_t) {});
         c.client.async_close(websocket::close_reason(websocket::close_code::going_away, LONGEST_CLOSE_REASON),
                              [](error_code) {});
       },
       {{CLOSE, close_payload(websocket::close_code::going_away, "")}}},
  };
}

// If this fails after a Boost upgrade, the relay's layer can no longer be
// trusted: a frame of Beast's spread over several calls could have the
// session's frames land inside it.
TEST(CoalescingStreamBeastFraming, BeastWritesEachFrameInOneCall) {
  constexpr const char* BROKEN =
      "Beast no longer writes a frame in one call: CoalescingStream's framing assumption is broken";
  for (const BeastWriteCase& test : beast_write_cases()) {
    SCOPED_TRACE(test.what);
    TappedConnection c;
    error_code accepted = websocket::error::closed;
    c.server.async_accept([&](error_code ec) { accepted = ec; });
    c.client.async_handshake("relay", "/", [](error_code) {});
    c.ioc.run();
    c.ioc.restart();
    ASSERT_FALSE(accepted) << accepted.message();
    c.calls.clear();  // the upgrade response is HTTP, not a frame

    test.drive(c);
    c.ioc.run();

    std::vector<Frame> frames;
    for (const Bytes& call : c.calls) {
      const std::optional<Frame> frame = whole_frame(call);
      if (!frame) {
        ADD_FAILURE() << BROKEN << ": a call of " << call.size() << " bytes is not one whole frame";
        break;
      }
      frames.push_back(*frame);
    }
    if (frames.size() == c.calls.size()) {
      EXPECT_EQ(frames, test.frames) << BROKEN << " (or Beast now writes other frames than these)";
    }
  }
}

}  // namespace
}  // namespace corvessa::relay_net
