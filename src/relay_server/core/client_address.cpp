/*
 * Turns an address's raw bytes into the text a client is counted under, and turns that text back
 * into bytes to find the wider networks around an IPv6 client. The texts serve as map keys in the
 * connection limits, so each address of one network must give exactly the same string.
 */
#include "relay_server/core/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace corvessa::relay_core {

std::string client_of_ipv4(const std::array<std::uint8_t, 4>& address) {
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i != 0) text.push_back('.');
    text.append(std::to_string(address[i]));
  }
  return text;
}

std::string client_of_ipv6(const std::array<std::uint8_t, 16>& address) {
  constexpr std::array<std::uint8_t, 12> MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), address.begin())) {
    return client_of_ipv4({address[12], address[13], address[14], address[15]});
  }
  // The /64 in the system's own text form (RFC 5952: zeros compressed, lower
  // case), which is how operators will look it up.
  std::array<std::uint8_t, 16> prefix{};
  // The last eight bytes stay zero, so each host of a /64 gives the same text.
  std::copy_n(address.begin(), 8, prefix.begin());
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, prefix.data(), text, sizeof text) == nullptr) return "?/64";
  return std::string(text) + "/64";
}

namespace {

// Copies whole bytes only, so `bits` must be a multiple of 8: 56 keeps seven bytes, 48 keeps six.
std::string network_text(const std::array<std::uint8_t, 16>& address, std::size_t bits) {
  std::array<std::uint8_t, 16> prefix{};
  std::copy_n(address.begin(), bits / 8, prefix.begin());
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, prefix.data(), text, sizeof text) == nullptr) return "?/" + std::to_string(bits);
  return std::string(text) + "/" + std::to_string(bits);
}

}  // namespace

std::vector<WiderNetwork> wider_networks_of(std::string_view client) {
  // The suffix tells an IPv6 client from an IPv4 one. "?/64" passes here but fails in inet_pton,
  // so it has no wider networks either.
  if (!client.ends_with("/64")) return {};
  std::array<std::uint8_t, 16> address{};
  const std::string host(client.substr(0, client.size() - 3));
  if (::inet_pton(AF_INET6, host.c_str(), address.data()) != 1) return {};
  return {WiderNetwork{network_text(address, 56), 4}, WiderNetwork{network_text(address, 48), 16}};
}

}  // namespace corvessa::relay_core
