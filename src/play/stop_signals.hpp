// What counts as the player asking the session to stop.
#pragma once

#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

namespace corvessa {

// Adds Ctrl+C (and on Linux SIGTERM, which service managers and `kill` send)
// to `signals`. The first failure is returned.
boost::system::error_code add_stop_signals(boost::asio::signal_set& signals);

// While one lives (a whole play session, its teardown included), the
// console's other endings run the same orderly stop as Ctrl+C. On Windows
// those are Ctrl+Break, closing the console window, logoff and shutdown;
// for the last three Windows ends the process as soon as its handler
// returns, a few seconds at most after the event, so the handler waits until
// the last one of these has gone (the teardown is done) or the seconds are
// nearly up. Without one, the console's endings do what they always do.
// Linux: nothing to do (SIGTERM is a stop signal already). One thread
// makes and ends them; the system's handler runs on a thread of its own.
class ConsoleEndingStops {
 public:
  ConsoleEndingStops();
  ~ConsoleEndingStops();
  ConsoleEndingStops(const ConsoleEndingStops&) = delete;
  ConsoleEndingStops& operator=(const ConsoleEndingStops&) = delete;
};

}  // namespace corvessa
