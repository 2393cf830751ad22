// The Windows console's handler behind ConsoleEndingStops, open to tests:
// the system calls it with a console event, on a thread of its own.
#pragma once

#include <chrono>

namespace corvessa {

// How long a close, logoff or shutdown waits for the teardown: Windows ends
// the process about five seconds after such an event.
inline constexpr std::chrono::milliseconds CONSOLE_ENDING_WAIT{4500};

// What the handler does with `event` (a CTRL_*_EVENT code): while a
// ConsoleEndingStops lives, Ctrl+Break, close, logoff and shutdown raise
// SIGINT, the signal the session's stop listens for, and the last three
// then wait until no ConsoleEndingStops is left or `wait` has passed.
// True when it took the event; false for Ctrl+C (the C runtime turns that
// into SIGINT itself) and for every event while no session runs, which
// leaves them to the next handler and in the end to Windows' own.
bool answer_console_event(unsigned long event, std::chrono::milliseconds wait = CONSOLE_ENDING_WAIT);

}  // namespace corvessa
