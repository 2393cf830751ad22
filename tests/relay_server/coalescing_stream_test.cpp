// The relay's write-behind layer under a real Beast WebSocket, over Beast's
// in-memory test stream: a server stream on the layer, a plain client stream
// on the other end, one io_context on this thread. The server's socket takes
// a few bytes per write, so a write stays under way while more is queued.
#include "relay_server/net/coalescing_stream.hpp"
#include "relay_server/patterned_payload.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "relay_frame/relay_frame.hpp"

namespace corvessa::relay_net {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using beast::error_code;
using Bytes = std::vector<std::uint8_t>;

using corvessa::testing::payload;

class CoalescingStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.next_layer().next_layer().connect(client_.next_layer());
    server_.auto_fragment(false);
    server_.binary(true);
    client_.control_callback([this](websocket::frame_type kind, beast::string_view text) {
      if (kind == websocket::frame_type::pong) heard_.push_back("pong " + std::string(text));
    });
    error_code accepted = websocket::error::closed;
    error_code handshaken = websocket::error::closed;
    server_.async_accept([&](error_code ec) { accepted = ec; });
    client_.async_handshake("relay", "/", [&](error_code ec) { handshaken = ec; });
    ioc_.run();
    ioc_.restart();
    ASSERT_FALSE(accepted) << accepted.message();
    ASSERT_FALSE(handshaken) << handshaken.message();
    // From here on, every socket write of the server's takes a few bytes.
    server_.next_layer().next_layer().write_size(5);
  }

  CoalescingStream<beast::test::stream>& layer() { return server_.next_layer(); }

  // The client reads `count` messages (all, up to the end, when 0) and
  // notes each in heard_ beside the pongs; then calls `after`, if any.
  void client_reads(std::size_t count, std::function<void()> after = {}) {
    client_.async_read(buffer_, [this, count, after](error_code ec, std::size_t) {
      if (ec) {
        client_end_ = ec;
        return;
      }
      const auto data = buffer_.data();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      messages_.emplace_back(bytes, bytes + data.size());
      heard_.push_back("message " + std::to_string(messages_.size()));
      buffer_.consume(buffer_.size());
      if (count == 0 || messages_.size() < count) {
        client_reads(count, after);
      } else if (after) {
        after();
      }
    });
  }

  net::io_context ioc_;
  websocket::stream<CoalescingStream<beast::test::stream>> server_{ioc_};
  websocket::stream<beast::test::stream> client_{ioc_};
  beast::flat_buffer buffer_;
  std::vector<Bytes> messages_;
  std::vector<std::string> heard_;
  error_code client_end_;
};

// Ours and Beast's frames share one buffer and go out in pieces; the client
// must find every frame whole, whichever header length it has.
TEST_F(CoalescingStreamTest, FramesArriveWholeAndInOrderWhateverTheirSize) {
  server_.next_layer().next_layer().write_size(997);  // pieces that cut headers too, but not too many
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 65535, 65536, 70000};
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(payload(sizes[i], static_cast<std::uint8_t>(i)));
    layer().append_binary_frame(sent.back());
    if (i % 2 == 1) layer().flush();  // some while a write is under way
  }
  layer().flush();

  // Beast answers a ping through the layer as well, while reading.
  error_code server_end;
  beast::flat_buffer server_buffer;
  server_.async_read(server_buffer, [&](error_code ec, std::size_t) { server_end = ec; });
  client_.async_ping("are you there", [](error_code) {});
  error_code closed = websocket::error::closed;
  client_reads(sent.size(), [&] {
    // One more message, so the client reads on past the pong, wherever it
    // went.
    sent.push_back(payload(3, 9));
    layer().append_binary_frame(sent.back());
    layer().flush();
    client_reads(sent.size(), [&] {
      client_.async_close(websocket::close_code::normal, [&](error_code ec) { closed = ec; });
    });
  });
  ioc_.run();

  EXPECT_EQ(messages_, sent);
  EXPECT_NE(std::find(heard_.begin(), heard_.end(), "pong are you there"), heard_.end());
  EXPECT_FALSE(closed) << closed.message();
  EXPECT_EQ(server_end, websocket::error::closed);
  EXPECT_FALSE(layer().failed());
}

// A pong goes out ahead of the data still waiting for the socket, behind
// only the write under way; of two pongs unsent, only the latest goes.
TEST_F(CoalescingStreamTest, APongOvertakesQueuedDataAndReplacesAnUnsentOne) {
  const Bytes first = payload(1000, 1);
  const Bytes second = payload(10, 2);
  const Bytes third = payload(20, 3);
  layer().append_binary_frame(first);
  layer().flush();  // under way: the socket takes 5 bytes at a time
  layer().append_binary_frame(second);
  layer().flush();
  ASSERT_EQ(layer().room(), CoalescingStream<beast::test::stream>::FLUSH_BYTES - second.size() - 2);

  // Pongs as Beast writes them: a whole frame in one call.
  const Bytes old_pong = {0x8A, 0x03, 'o', 'l', 'd'};
  const Bytes new_pong = {0x8A, 0x03, 'n', 'e', 'w'};
  std::vector<std::size_t> taken;
  for (const Bytes* pong : {&old_pong, &new_pong}) {
    layer().async_write_some(net::buffer(*pong), [&](error_code ec, std::size_t n) {
      EXPECT_FALSE(ec) << ec.message();
      taken.push_back(n);
    });
  }
  layer().append_binary_frame(third);
  layer().flush();

  client_reads(3);
  ioc_.run();

  EXPECT_EQ(taken, (std::vector<std::size_t>{old_pong.size(), new_pong.size()}));  // Beast is told all went
  EXPECT_EQ(heard_, (std::vector<std::string>{"message 1", "pong new", "message 2", "message 3"}));
  EXPECT_EQ(messages_, (std::vector<Bytes>{first, second, third}));
}

// The relay's last words: an Error frame of ours, then Beast's Close, asked
// for while the Error is still going out. The Close follows the Error, and
// Beast's teardown waits until both are out.
TEST_F(CoalescingStreamTest, TheCloseComesAfterTheErrorItFollows) {
  const Bytes error = encode_frame(Error{"unexpected Hello"});
  layer().append_binary_frame(error);
  layer().flush();
  error_code server_closed = websocket::error::closed;
  server_.async_close(websocket::close_reason(websocket::close_code::policy_error, "bye"),
                      [&](error_code ec) { server_closed = ec; });

  client_reads(0);
  ioc_.run();

  EXPECT_EQ(heard_, std::vector<std::string>{"message 1"});
  EXPECT_EQ(messages_, std::vector<Bytes>{error});
  EXPECT_EQ(client_end_, websocket::error::closed);
  EXPECT_EQ(client_.reason().code, static_cast<std::uint16_t>(websocket::close_code::policy_error));
  EXPECT_EQ(std::string(client_.reason().reason.data(), client_.reason().reason.size()), "bye");
  EXPECT_FALSE(server_closed) << server_closed.message();
}

// Once the socket has failed, the writer is told so and stops, and Beast's
// writes fail rather than pile up.
TEST_F(CoalescingStreamTest, AFailedSocketStopsTheWriterAndFailsBeastsWrites) {
  layer().append_binary_frame(payload(100, 4));
  layer().flush();
  layer().next_layer().close();  // as a cut connection does
  bool room_called = false;
  ioc_.run();
  ioc_.restart();
  EXPECT_TRUE(layer().failed());
  EXPECT_EQ(layer().room(), 0u);
  layer().async_wait_room([&](error_code ec) {
    room_called = true;
    EXPECT_TRUE(ec);
  });
  error_code write_end;
  const Bytes close_frame = {0x88, 0x00};
  layer().async_write_some(net::buffer(close_frame), [&](error_code ec, std::size_t) { write_end = ec; });
  ioc_.run();
  EXPECT_TRUE(room_called);
  EXPECT_TRUE(write_end);
}

}  // namespace
}  // namespace corvessa::relay_net
