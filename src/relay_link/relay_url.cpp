#include "relay_link/relay_url.hpp"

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

  if (authority.find('@') != std::string_view::npos) return url_error("user name or password in the URL");

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return url_error("missing ']' after the IPv6 address");
    host = authority.substr(1, close - 1);
    bracketed = true;
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_error("unexpected text after the IPv6 address");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }

  if (host.empty()) return url_error("empty host");
  boost::system::error_code ec;
  if (bracketed) {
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

  parsed.port = default_port;
  // "host:" with nothing after the colon means the default port, as in any URL.
  if (has_port && !port_text.empty()) {
    const auto port = parse_unsigned(port_text, 65535);
    if (!port || *port == 0 || port_text.front() == '+') {
      return url_error("invalid port '" + std::string(port_text) + "'");
    }
    parsed.port = static_cast<std::uint16_t>(*port);
  }

  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + host.
  if (bracketed) parsed.host_header += '[';
  parsed.host_header += parsed.host;
  if (bracketed) parsed.host_header += ']';
  if (parsed.port != default_port) {
    parsed.host_header += ':';
    parsed.host_header += std::to_string(parsed.port);
  }

  // A WebSocket URL has no fragment; silently dropping one would hide a typo.
  if (tail.find('#') != std::string_view::npos) return url_error("a WebSocket URL cannot have a fragment");
  auto target = encode_target(tail);
  if (!target) return target.failure();
  parsed.target = std::move(*target);
  if (parsed.target.empty() || parsed.target.front() == '?') parsed.target.insert(0, "/");
  return parsed;
}

}  // namespace corvessa
