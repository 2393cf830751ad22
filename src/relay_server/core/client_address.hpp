// Who a connection counts as for the limits per client: one IPv4 address, or
// one IPv6 /64. A home or an office on IPv6 gets a /64 (often more), and any
// host in it may take as many of its addresses as it likes, so counting
// whole IPv6 addresses would let one machine pass for thousands of clients.
// No I/O and no Boost: the listener hands over the address's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa::relay_core {

// "203.0.113.7".
std::string client_of_ipv4(const std::array<std::uint8_t, 4>& address);

// "2001:db8:1:2::/64" for any address of that /64. An IPv4-mapped address
// (::ffff:a.b.c.d, how a relay listening on [::] sees IPv4 clients) counts
// as its IPv4 address: all of IPv4 shares one /64 there.
std::string client_of_ipv6(const std::array<std::uint8_t, 16>& address);

// The wider networks an IPv6 client is counted in as well, with how many
// times each per-client limit they get: its /56 (a home line's usual
// delegation, 256 /64s) four times, its /48 (a tunnel broker's or a site's)
// sixteen times. Nothing for an IPv4 client. "2001:db8:1:2ab::/64" is in
// "2001:db8:1:200::/56" and "2001:db8:1::/48".
struct WiderNetwork {
  std::string network;
  std::uint64_t share;  // times the per-client limit
  bool operator==(const WiderNetwork&) const = default;
};
std::vector<WiderNetwork> wider_networks_of(std::string_view client);

}  // namespace corvessa::relay_core
