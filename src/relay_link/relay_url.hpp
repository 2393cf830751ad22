// Inside the relay link: the --relay URL taken apart into what the connection
// needs. Pure text work; nothing here touches the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace corvessa
