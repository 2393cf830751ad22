// Trusted proxies and the client they forward: the networks an operator
// names, the X-Forwarded-For entry that counts, and the two options of the
// monitoring port and the proxies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_server/core/forwarded_for.hpp"
#include "relay_server/core/relay_config.hpp"

namespace corvessa::relay_core {
namespace {

// Parses an address a test needs. The check is an EXPECT because ASSERT only works in functions
// that return nothing. On text that does not parse, the test fails naming that text and goes on
// with a default IpAddress.
IpAddress address(const std::string& text) {
  const auto parsed = parse_ip_address(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(TrustedProxies, NetworksContainTheirAddressesAndNoOthers) {
  struct Case {
    std::string network;
    std::string address;
    bool inside;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.16.0/20", "192.168.31.255", true},
      {"192.168.16.0/20", "192.168.32.0", false},
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      // A relay on [::] sees IPv4 peers mapped; they are still IPv4.
      {"127.0.0.0/8", "::ffff:127.0.0.9", true},
      {"::ffff:127.0.0.0/104", "127.0.0.9", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fd00::1/128", "fd00::1", true},
      {"fd00::1/128", "fd00::2", false},
      {"::/0", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    const auto network = parse_ip_network(c.network);
    // Must stop the test here, because the next line dereferences the network.
    ASSERT_TRUE(network) << c.network;
    EXPECT_EQ(network_contains(*network, address(c.address)), c.inside) << c.network << " " << c.address;
  }
}

TEST(TrustedProxies, ANetworkListIsWholeOrNothing) {
  const auto list = parse_ip_networks("127.0.0.1/32, ::1/128,10.1.0.0/16");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_TRUE(any_contains(*list, address("10.1.200.3")));
  EXPECT_TRUE(any_contains(*list, address("::1")));
  EXPECT_FALSE(any_contains(*list, address("10.2.0.1")));
  for (const std::string bad : {"", ",", "127.0.0.1,", "10.0.0.1/8", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/+8",
                                "::1/129", "2001:db8::1/32", "localhost", "10.0.0.0/8,nginx", "[::1]/128",
                                "fe80::1%eth0"}) {
    EXPECT_FALSE(parse_ip_networks(bad)) << bad;
  }
}

// The right-most entry is the address the proxy itself saw; whatever the
// client wrote to the left of it counts for nothing.
TEST(TrustedProxies, TheClientIsTheRightMostForwardedEntry) {
  struct Case {
    std::string header;
    std::optional<std::string> client;
  };
  // There is no falling back to the left: a right-most entry that is empty or does not parse gives
  // no client, although a good address stands before it.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"  203.0.113.7 ", "203.0.113.7"},
      {"6.6.6.6, 203.0.113.7", "203.0.113.7"},
      {"6.6.6.6,2001:db8::7", "2001:db8::7"},
      {"203.0.113.7, not an address", std::nullopt},
      {"203.0.113.7,", std::nullopt},
      {"", std::nullopt},
      {"203.0.113.7:4000", std::nullopt},
      {"[2001:db8::7]", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto client = rightmost_forwarded_for(c.header);
    if (c.client) {
      // Compares the optional with a plain address, so a missing client fails here as well.
      EXPECT_EQ(client, address(*c.client)) << c.header;
    } else {
      EXPECT_FALSE(client) << c.header;
    }
  }
}

TEST(TrustedProxies, TheOptionsReachTheConfigOrFailWithOneLine) {
  const auto none = parse_relay_options({});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->metrics_host);
  EXPECT_TRUE(none->trusted_proxies.empty());
  EXPECT_EQ(none->max_metrics_connections, 8u);
  EXPECT_EQ(none->refusal_limit, std::chrono::seconds(2));

  const std::vector<std::string> args = {"--metrics-listen", "[::1]:7711", "--trusted-proxies",
                                         "127.0.0.1/32,fd00::/8"};
  const auto config = parse_relay_options(args);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->metrics_host, "::1");
  EXPECT_EQ(config->metrics_port, 7711);
  ASSERT_EQ(config->trusted_proxies.size(), 2u);
  EXPECT_EQ(config->trusted_proxies[0], parse_ip_network("127.0.0.1/32"));
  EXPECT_EQ(config->trusted_proxies[1], parse_ip_network("fd00::/8"));

  // An IPv6 host needs its brackets, since "::1:7711" does not show where the port starts. Each
  // line holds an option and its value, which the expected error repeats.
  const std::vector<std::vector<std::string>> bad = {
      {"--metrics-listen", "7711"}, {"--metrics-listen", "::1:7711"}, {"--trusted-proxies", "10.0.0.1/8"},
      {"--trusted-proxies", ""}};
  for (const auto& line : bad) {
    const auto refused = parse_relay_options(line);
    ASSERT_FALSE(refused.ok()) << line[1];
    EXPECT_EQ(refused.error(), "bad value for " + line[0] + ": " + line[1]);
  }
}

}  // namespace
}  // namespace corvessa::relay_core
