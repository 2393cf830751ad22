// The console's endings during a session: Ctrl+Break, closing the window,
// logoff and shutdown raise the stop the session's Ctrl+C listens for, and
// the last three hold the handler (and so Windows' end of the process) until
// the session's teardown is done. The handler is called here as the system
// calls it, on a thread of its own; that Windows calls it, and ends the
// process once it returns, is the system's part.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>

#include "play/console_events_windows.hpp"
#include "play/stop_signals.hpp"
#include "support/eventually.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A session's Ctrl+C, as the play session listens for it.
class ListeningSession {
 public:
  ListeningSession() {
    EXPECT_FALSE(add_stop_signals(signals_));
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) stopped_ = true;
    });
    runner_ = std::async(std::launch::async, [this] { io_.run(); });
  }
  ~ListeningSession() {
    signals_.cancel();
    runner_.wait();
  }
  bool stopped() const { return stopped_; }

 private:
  asio::io_context io_;
  asio::signal_set signals_{io_};
  std::atomic<bool> stopped_{false};
  std::future<void> runner_;
};

TEST(ConsoleEndings, CloseLogoffAndShutdownStopTheSessionAndWaitForItsTeardown) {
  for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    ListeningSession session;
    std::optional<ConsoleEndingStops> running(std::in_place);
    std::atomic<bool> returned{false};
    // A wait far beyond any test's run: the handler returns because the
    // teardown is done, not because time ran out.
    auto handler = std::async(std::launch::async, [&] {
      const bool taken = answer_console_event(event, 600s);
      returned = true;
      return taken;
    });
    ASSERT_TRUE(testing::eventually([&] { return session.stopped(); })) << "the session heard no stop";
    EXPECT_FALSE(returned) << "the handler returned before the teardown was done";
    running.reset();  // the teardown is done
    EXPECT_TRUE(handler.get());
  }
}

TEST(ConsoleEndings, CtrlBreakStopsTheSessionWithoutWaiting) {
  ListeningSession session;
  const ConsoleEndingStops running;
  EXPECT_TRUE(answer_console_event(CTRL_BREAK_EVENT, 600s));
  EXPECT_TRUE(testing::eventually([&] { return session.stopped(); }));
}

// Ctrl+C reaches the session as SIGINT through the C runtime, and outside a
// session every ending is left to the next handler, in the end Windows' own.
TEST(ConsoleEndings, CtrlCAndEveryEndingOutsideASessionArePassedOn) {
  EXPECT_FALSE(answer_console_event(CTRL_BREAK_EVENT, 600s));
  EXPECT_FALSE(answer_console_event(CTRL_CLOSE_EVENT, 600s));
  const ConsoleEndingStops running;
  EXPECT_FALSE(answer_console_event(CTRL_C_EVENT, 600s));
}

}  // namespace
}  // namespace corvessa
