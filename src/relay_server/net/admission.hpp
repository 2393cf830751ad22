// Admitting a connection by the connection limits, for the listener at
// accept and for a connection from a trusted proxy once its request has
// said whom it is for.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

#include "relay_server/core/connection_limits.hpp"
#include "relay_server/core/hub.hpp"

namespace corvessa::relay_net {

// The client an address counts as (client_address.hpp).
std::string client_of(const boost::asio::ip::address& address);

// Asks the limits about a new connection (or a proxy's new request) from
// `client`; counts a refusal and logs the start of a run of refusals for the
// rate.
relay_core::ConnectionLimits::Admission admit_client(relay_core::Hub& hub, const std::string& client);

}  // namespace corvessa::relay_net
