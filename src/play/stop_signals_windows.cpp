#include <csignal>

#include "play/stop_signals.hpp"

namespace corvessa {

boost::system::error_code add_stop_signals(boost::asio::signal_set& signals) {
  // The console turns Ctrl+C into SIGINT for console programs.
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  return ec;
}

}  // namespace corvessa
