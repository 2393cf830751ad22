// A loopback TCP port for a test's own server, or for one that must find
// nobody there.
#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvessa::testing {

// A port the system had free a moment ago: bound at its choice, then let
// go. Nobody listens on it until the test starts something there.
inline std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace corvessa::testing
