#include "relay_link/relay_url.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "common/text.hpp"

namespace corvessa {
namespace {

Failure url_error(std::string_view detail) { return fail("URL error: " + std::string(detail)); }

// Letters, digits and the few marks a DNS name or a hosts-file name uses. A
// percent sign or a blank in a host would never resolve to what the user meant.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The request line breaks on blanks and control characters, so they are
// refused; anything outside ASCII is sent percent-encoded, as browsers do.
Result<std::string> encode_target(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return url_error("blank or control character in the path");
    if (byte >= 0x80) {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// The authority's parts, as written: no check of the host or the port yet.
struct Authority {
  std::string_view host;
  std::optional<std::string_view> port;  // the text after the colon, when there is one
  bool bracketed = false;                // an IPv6 literal in [ ]
};

Result<Authority> split_authority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return url_error("user name or password in the URL");
  Authority parts;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return url_error("missing ']' after the IPv6 address");
    parts.host = authority.substr(1, close - 1);
    parts.bracketed = true;
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_error("unexpected text after the IPv6 address");
      parts.port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) parts.port = authority.substr(colon + 1);
  }
  return parts;
}

// Sets the host and whether it is an address, or fails for a host that
// could never resolve to what the user meant.
Status take_host(const Authority& parts, RelayUrl& parsed) {
  const std::string_view host = parts.host;
  if (host.empty()) return url_error("empty host");
  boost::system::error_code ec;
  if (parts.bracketed) {
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return url_error("invalid IPv6 address '" + std::string(host) + "'");
    parsed.host_is_address = true;
  } else {
    for (char c : host) {
      if (!is_host_char(c)) return url_error("invalid character in host '" + std::string(host) + "'");
    }
    boost::asio::ip::make_address_v4(std::string(host), ec);
    parsed.host_is_address = !ec;
  }
  parsed.host = std::string(host);
  return {};
}

// "host:" with nothing after the colon means the default port, as in any URL.
Result<std::uint16_t> port_of(const Authority& parts, std::uint16_t default_port) {
  if (!parts.port || parts.port->empty()) return default_port;
  const std::string_view text = *parts.port;
  const auto port = parse_unsigned(text, 65535);
  if (!port || *port == 0 || text.front() == '+') return url_error("invalid port '" + std::string(text) + "'");
  return static_cast<std::uint16_t>(*port);
}

}  // namespace

Result<RelayUrl> parse_relay_url(std::string_view url) {
  RelayUrl parsed;

  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url_error("not a ws:// or wss:// URL");
  const auto scheme = url.substr(0, scheme_end);
  if (equal_ignoring_ascii_case(scheme, "ws")) {
    parsed.tls = false;
  } else if (equal_ignoring_ascii_case(scheme, "wss")) {
    parsed.tls = true;
  } else {
    return url_error("unsupported URL scheme '" + std::string(scheme) + "' (use ws:// or wss://)");
  }
  const std::uint16_t default_port = parsed.tls ? 443 : 80;

  const auto rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, authority_end);
  const auto tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  const auto parts = split_authority(authority);
  if (!parts) return parts.failure();
  if (auto host = take_host(*parts, parsed); !host) return host.failure();
  const auto port = port_of(*parts, default_port);
  if (!port) return port.failure();
  parsed.port = *port;

  // Appended piece by piece, not "[" + host (GCC 12 workaround).
  if (parts->bracketed) parsed.host_header += '[';
  parsed.host_header += parsed.host;
  if (parts->bracketed) parsed.host_header += ']';
  if (parsed.port != default_port) {
    parsed.host_header += ':';
    parsed.host_header += std::to_string(parsed.port);
  }

  // A WebSocket URL has no fragment; silently dropping one would hide a typo.
  if (tail.find('#') != std::string_view::npos) return url_error("a WebSocket URL cannot have a fragment");
  auto target = encode_target(tail);
  if (!target) return target.failure();
  // Appended, not inserted in front (GCC 12 workaround).
  if (target->empty() || target->front() == '?') parsed.target += '/';
  parsed.target += *target;
  return parsed;
}

namespace {

bool is_list_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> split_on_blanks(std::string_view value) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && is_list_blank(value[at])) ++at;
    const std::size_t start = at;
    while (at < value.size() && !is_list_blank(value[at])) ++at;
    if (at > start) words.push_back(value.substr(start, at - start));
  }
  return words;
}

// Two spellings of one relay: a name is case-blind, an address is compared
// as an address ([::1] and [0:0::1]), and the port once the scheme's
// default has been filled in.
bool same_host(const RelayUrl& a, const RelayUrl& b) {
  if (a.host_is_address && b.host_is_address) {
    boost::system::error_code a_error;
    boost::system::error_code b_error;
    const auto a_address = boost::asio::ip::make_address(a.host, a_error);
    const auto b_address = boost::asio::ip::make_address(b.host, b_error);
    if (!a_error && !b_error) return a_address == b_address;
  }
  return equal_ignoring_ascii_case(a.host, b.host);
}

bool same_relay(const RelayUrl& a, const RelayUrl& b) {
  return a.tls == b.tls && a.port == b.port && a.target == b.target && same_host(a, b);
}

}  // namespace

Result<std::vector<ListedRelay>> parse_relay_list(std::string_view value) {
  const auto words = split_on_blanks(value);
  std::vector<ListedRelay> relays;
  if (words.size() <= 1) {
    // One URL (or none) keeps the very text a single relay always had.
    const std::string_view only = words.empty() ? value : words.front();
    auto parsed = parse_relay_url(only);
    if (!parsed) return parsed.failure();
    relays.push_back(ListedRelay{std::string(only), std::move(*parsed)});
    return relays;
  }
  static constexpr std::string_view prefix = "URL error: ";
  for (const auto word : words) {
    auto parsed = parse_relay_url(word);
    if (!parsed) {
      std::string detail = parsed.error();
      if (detail.rfind(prefix, 0) == 0) detail.erase(0, prefix.size());
      return url_error(std::string(word) + ": " + detail);
    }
    for (const auto& earlier : relays) {
      if (same_relay(earlier.url, *parsed)) {
        return url_error(earlier.text + " and " + std::string(word) + " are the same relay");
      }
    }
    relays.push_back(ListedRelay{std::string(word), std::move(*parsed)});
  }
  return relays;
}

}  // namespace corvessa
