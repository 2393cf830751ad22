// Who a connection that came through a reverse proxy is from. Behind nginx
// or Caddy every player reaches the relay from the proxy's address, and
// would count as one client; a proxy the operator trusts (--trusted-proxies)
// says in X-Forwarded-For whom it serves. Only its right-most entry is the
// proxy's own word: the entries before it came from the client, who may
// write anything there. No I/O and no Boost: the network side hands over the
// peer's address and the header's text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvessa::relay_core {

// An IPv4 address (its four bytes first, the rest zero) or an IPv6 address.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An address and how many of its leading bits a match must share.
struct IpNetwork {
  IpAddress base;
  unsigned prefix = 0;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// "203.0.113.7" or "2001:db8::1", nothing more (no port, brackets or zone).
std::optional<IpAddress> parse_ip_address(std::string_view text);

// "10.0.0.0/8", "2001:db8::/32", or an address alone for just that address.
// A prefix longer than the address, or host bits set beyond the prefix
// ("10.0.0.1/8": most likely a typing slip, and which was meant cannot be
// told), is no network.
std::optional<IpNetwork> parse_ip_network(std::string_view text);

// Networks separated by commas, at least one; nothing if any is bad.
std::optional<std::vector<IpNetwork>> parse_ip_networks(std::string_view text);

// True when `address` lies in `network`. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d, how a relay on [::] sees IPv4 peers) is its IPv4 address.
bool network_contains(const IpNetwork& network, const IpAddress& address);
bool any_contains(const std::vector<IpNetwork>& networks, const IpAddress& address);

// The right-most entry of an X-Forwarded-For value (several header fields
// joined by commas, in order, as HTTP allows), when it is an address;
// nothing for an empty or malformed entry.
std::optional<IpAddress> rightmost_forwarded_for(std::string_view value);

}  // namespace corvessa::relay_core
