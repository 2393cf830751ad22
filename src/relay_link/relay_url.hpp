// Inside the relay link: the --relay URL taken apart into what the connection
// needs. Pure text work; nothing here touches the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvessa {

struct RelayUrl {
  bool tls = false;         // wss
  std::string host;         // as resolved and verified: no brackets around IPv6
  bool host_is_address = false;  // an IPv4 or IPv6 literal: no SNI, verified as an IP
  std::uint16_t port = 0;   // the URL's, else 80 (ws) or 443 (wss)
  std::string host_header;  // host (IPv6 in brackets), plus ":port" unless default
  std::string target;       // path and query of the upgrade request; "/" when empty
};

// Accepts ws://host[:port][/path][?query] and the same with wss. The scheme is
// case-blind; bytes outside ASCII in the path or query are percent-encoded.
// Fails with "URL error: {}" for any other scheme, a missing or malformed host,
// a bad port, credentials, a fragment, or blanks and control characters.
Result<RelayUrl> parse_relay_url(std::string_view url);

// One relay of a list, as written and taken apart.
struct ListedRelay {
  std::string text;
  RelayUrl url;
};

// The relay setting (launcher.ini's relay=, play --relay): one URL, or
// several separated by blanks (spaces or tabs), the nodes of one cluster of
// relays. A single URL is taken exactly as parse_relay_url takes it, with
// its failure text; so is a value with no URL at all. With several, a bad
// one fails with "URL error: {url}: {what parse_relay_url says}", and two
// that reach the same relay (scheme, host in any case, port, path and
// query) with "URL error: {url} and {url} are the same relay".
Result<std::vector<ListedRelay>> parse_relay_list(std::string_view value);

}  // namespace corvessa
