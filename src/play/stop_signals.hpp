// What counts as the player asking the session to stop.
#pragma once

#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

namespace corvessa {

// Adds Ctrl+C (and on Linux SIGTERM, which service managers and `kill` send)
// to `signals`. The first failure is returned.
boost::system::error_code add_stop_signals(boost::asio::signal_set& signals);

}  // namespace corvessa
