// The TCP step shared by ws and wss, on its own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay_link/websocket_transport.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// TCP_NODELAY unless the settings turn it off; the default settings, which
// every play session uses, turn it on.
TEST(Transport, SetsNoDelayUnlessTurnedOff) {
  LinkSettings nagle;
  nagle.no_delay = false;
  const struct {
    const char* what;
    LinkSettings settings;
    bool no_delay;
  } cases[] = {
      {"the default settings", LinkSettings{}, true},
      {"turned off", nagle, false},
  };
  asio::io_context io;
  tcp::acceptor relay(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  RelayUrl url;
  url.host = "127.0.0.1";
  url.host_is_address = true;
  url.port = relay.local_endpoint().port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    beast::tcp_stream stream(io);
    auto connected = asio::co_spawn(io, connect_tcp(stream, url, c.settings), asio::use_future);
    io.restart();
    io.run();
    auto status = connected.get();
    ASSERT_TRUE(status.ok()) << status.error();
    tcp::no_delay option;
    stream.socket().get_option(option);
    EXPECT_EQ(option.value(), c.no_delay);
  }
}

TEST(Transport, AnAddressNobodyListensOnIsAnIoError) {
  asio::io_context io;
  RelayUrl url;
  url.host = "127.0.0.1";
  url.host_is_address = true;
  {
    // A port that was free a moment ago and is closed again.
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    url.port = gone.local_endpoint().port();
  }
  beast::tcp_stream stream(io);
  auto connected = asio::co_spawn(io, connect_tcp(stream, url, LinkSettings{}), asio::use_future);
  io.run();
  auto status = connected.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("IO error: ", 0), 0u) << status.error();
}

}  // namespace
}  // namespace corvessa
