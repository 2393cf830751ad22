// Boost.Asio first: it wants winsock2.h before windows.h.
#include "play/stop_signals.hpp"

#include <windows.h>

#include <csignal>
#include <mutex>

#include "play/console_events_windows.hpp"

namespace corvessa {
namespace {

// The sessions that want the console's endings, and the event that is set
// whenever there are none, which a waiting handler waits for.
struct Endings {
  std::mutex lock;
  int sessions = 0;
  HANDLE none_left = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
};

Endings& endings() {
  // Never destroyed: the system may call the handler while the process
  // ends.
  static Endings* const state = new Endings;
  return *state;
}

BOOL WINAPI console_handler(DWORD event) { return answer_console_event(event) ? TRUE : FALSE; }

}  // namespace

boost::system::error_code add_stop_signals(boost::asio::signal_set& signals) {
  // The console turns Ctrl+C into SIGINT for console programs.
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  return ec;
}

bool answer_console_event(unsigned long event, std::chrono::milliseconds wait) {
  const bool ends_process = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!ends_process && event != CTRL_BREAK_EVENT) return false;
  Endings& state = endings();
  {
    const std::lock_guard guard(state.lock);
    if (state.sessions == 0) return false;
  }
  // The same stop as Ctrl+C: the session's signal set takes SIGINT.
  std::raise(SIGINT);
  // Windows ends the process once we return; until then the session tears
  // down (the adapter leaves, the link closes).
  if (ends_process) ::WaitForSingleObject(state.none_left, static_cast<DWORD>(wait.count()));
  return true;
}

ConsoleEndingStops::ConsoleEndingStops() {
  Endings& state = endings();
  const std::lock_guard guard(state.lock);
  if (state.sessions++ == 0) {
    ::ResetEvent(state.none_left);
    // Added last, so it is asked first; it passes Ctrl+C on.
    ::SetConsoleCtrlHandler(console_handler, TRUE);
  }
}

ConsoleEndingStops::~ConsoleEndingStops() {
  Endings& state = endings();
  const std::lock_guard guard(state.lock);
  if (--state.sessions == 0) {
    ::SetConsoleCtrlHandler(console_handler, FALSE);
    ::SetEvent(state.none_left);
  }
}

}  // namespace corvessa
