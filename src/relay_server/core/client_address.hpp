// Who a connection counts as for the limits per client: one IPv4 address, or
// one IPv6 /64. A home or an office on IPv6 gets a /64 (often more), and any
// host in it may take as many of its addresses as it likes, so counting
// whole IPv6 addresses would let one machine pass for thousands of clients.
// No I/O and no Boost: the listener hands over the address's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace corvessa::relay_core {

// "203.0.113.7".
std::string client_of_ipv4(const std::array<std::uint8_t, 4>& address);

// "2001:db8:1:2::/64" for any address of that /64. An IPv4-mapped address
// (::ffff:a.b.c.d, how a relay listening on [::] sees IPv4 clients) counts
// as its IPv4 address: all of IPv4 shares one /64 there.
std::string client_of_ipv6(const std::array<std::uint8_t, 16>& address);

}  // namespace corvessa::relay_core
