#include "relay_server/core/client_address.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvessa::relay_core {
namespace {

std::string client_of(const std::string& address) {
  std::array<std::uint8_t, 16> v6{};
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, address.c_str(), v4.data()) == 1) return client_of_ipv4(v4);
  if (::inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) return client_of_ipv6(v6);
  ADD_FAILURE() << "not an address: " << address;
  return {};
}

TEST(ClientAddress, AnIpv4AddressOrAnIpv6SlashSixtyFourIsOneClient) {
  struct Case {
    const char* address;
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      // Any address of one /64 is the same client.
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"2001:db8::5", "2001:db8::/64"},
      {"2001:0:0:1::5", "2001:0:0:1::/64"},
      {"fe80::1", "fe80::/64"},
      {"::1", "::/64"},
      // IPv4 clients of a relay on [::] come as IPv4-mapped addresses, which
      // all share one /64: they count by their IPv4 address, and the same
      // as if they had come over IPv4.
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.8", "203.0.113.8"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      // Near misses of the mapped prefix are ordinary IPv6.
      {"::fffe:203.0.113.7", "::/64"},
      {"1::ffff:203.0.113.7", "1::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(client_of(c.address), c.client);
  }
}

// An IPv6 client is also counted in its /56 and its /48, with four and
// sixteen times each limit; an IPv4 client is one address and no more.
TEST(ClientAddress, AnIpv6ClientIsInItsSlash56AndSlash48) {
  struct Case {
    const char* client;
    std::vector<WiderNetwork> wider;
  };
  const Case cases[] = {
      {"2001:db8:1:2ab::/64", {{"2001:db8:1:200::/56", 4}, {"2001:db8:1::/48", 16}}},
      {"2001:db8:1:2::/64", {{"2001:db8:1::/56", 4}, {"2001:db8:1::/48", 16}}},
      {"2001:db8:ffff:ffff::/64", {{"2001:db8:ffff:ff00::/56", 4}, {"2001:db8:ffff::/48", 16}}},
      {"::/64", {{"::/56", 4}, {"::/48", 16}}},
      {"203.0.113.7", {}},
      {"127.0.0.1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(wider_networks_of(c.client), c.wider);
  }
}

}  // namespace
}  // namespace corvessa::relay_core
