/*
 * Puts SIGINT, then SIGTERM, into the caller's set, stopping at the first failure; the console
 * guard does nothing here.
 */
#include <csignal>

#include "play/stop_signals.hpp"

namespace corvessa {

boost::system::error_code add_stop_signals(boost::asio::signal_set& signals) {
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  return ec;
}

ConsoleEndingStops::ConsoleEndingStops() = default;
ConsoleEndingStops::~ConsoleEndingStops() = default;

}  // namespace corvessa
