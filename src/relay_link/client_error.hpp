// Inside the relay link: the WebSocket client's own failure texts, chosen by
// where an error code comes from.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace corvessa {

// "TLS error: {}" for TLS, "HTTP error: {}" for the HTTP side of the upgrade,
// "WebSocket protocol error: {}" for WebSocket framing and handshake checks,
// "IO error: {}" for everything else (resolution, sockets).
std::string client_error_text(const boost::system::error_code& ec);

}  // namespace corvessa
