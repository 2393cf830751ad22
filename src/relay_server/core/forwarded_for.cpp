/*
 * Reads addresses and networks from text and tests whether one lies in the other. The parsers
 * build on each other, from list to network to address, and a bad piece at any level makes the
 * whole result empty. Matching first turns IPv4-mapped addresses on both sides into plain IPv4,
 * then compares leading bits.
 */
#include "relay_server/core/forwarded_for.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "common/text.hpp"

namespace corvessa::relay_core {
namespace {

// Strips spaces and tabs only. A blank entry comes out empty, which parse_ip_address refuses.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A mapped address as the IPv4 address it stands for; anything else as it is.
IpAddress unmapped(const IpAddress& address) {
  constexpr std::array<std::uint8_t, 12> MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!address.v6 || !std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), address.bytes.begin())) return address;
  // Starts zeroed with v6 false, so the result equals the same address parsed from IPv4 text.
  IpAddress v4;
  std::copy_n(address.bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned prefix) {
  const unsigned whole = prefix / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin())) return false;
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton wants a terminated string and takes nothing around the address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  IpAddress address;
  if (::inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  if (::inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
    address.v6 = true;
    return address;
  }
  return std::nullopt;
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = parse_ip_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  const unsigned bits = address->v6 ? 128 : 32;
  // Without a slash the prefix stays at full length, so only that one address matches.
  IpNetwork network{*address, bits};
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Only plain digits: parse_unsigned also takes a "+".
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    const auto prefix = parse_unsigned(digits, bits);
    if (!prefix) return std::nullopt;
    network.prefix = static_cast<unsigned>(*prefix);
  }
  // Every bit past the prefix must be zero: compare with the address whose
  // bits past the prefix are cleared.
  IpAddress masked = *address;
  for (unsigned bit = network.prefix; bit < bits; ++bit) {
    masked.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  if (masked != *address) return std::nullopt;
  return network;
}

std::optional<std::vector<IpNetwork>> parse_ip_networks(std::string_view text) {
  std::vector<IpNetwork> networks;
  for (;;) {
    const auto comma = text.find(',');
    // An empty text or a trailing comma leaves an empty entry, which fails the whole list.
    const auto network = parse_ip_network(trimmed(text.substr(0, comma)));
    if (!network) return std::nullopt;
    networks.push_back(*network);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return networks;
}

bool network_contains(const IpNetwork& network, const IpAddress& address) {
  const IpAddress plain = unmapped(address);
  const IpAddress base = unmapped(network.base);
  // Families never match each other, even with prefix 0: "::/0" contains no IPv4 peer, mapped or
  // not.
  if (plain.v6 != base.v6) return false;
  // A mapped network's prefix counts the 96 bits of the mapping as well.
  const unsigned prefix = network.base.v6 && !base.v6 ? std::max(network.prefix, 96u) - 96 : network.prefix;
  return same_prefix(plain, base, prefix);
}

bool any_contains(const std::vector<IpNetwork>& networks, const IpAddress& address) {
  return std::any_of(networks.begin(), networks.end(),
                     [&](const IpNetwork& network) { return network_contains(network, address); });
}

std::optional<IpAddress> rightmost_forwarded_for(std::string_view value) {
  const auto comma = value.rfind(',');
  return parse_ip_address(trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1)));
}

}  // namespace corvessa::relay_core
