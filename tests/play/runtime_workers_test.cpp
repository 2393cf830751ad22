// The runtime's threads: a handler that throws is logged and the runtime goes
// on with the next one.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "play/runtime_workers.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;

TEST(RuntimeWorkers, AThrowingHandlerIsLoggedAndTheNextOneStillRuns) {
  testing::ScratchFolder dir;
  auto log = Log::create(dir / "play.log");
  ASSERT_TRUE(log.ok()) << log.error();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::promise<void> later_ran;
  {
    RuntimeWorkers workers(io, *log);
    workers.start(1);
    asio::post(io, [] { throw std::runtime_error("handler broke"); });
    asio::post(io, [&later_ran] { later_ran.set_value(); });
    later_ran.get_future().get();
  }
  EXPECT_EQ(testing::read_text(dir / "play.log"), "unexpected error in the async runtime: handler broke\n");
}

// The system's own text for an error code, without what() and whatever the
// thrower put in front of it there.
TEST(RuntimeWorkers, ExceptionTexts) {
  const auto text_of = [](auto exception) { return exception_text(std::make_exception_ptr(exception)); };
  EXPECT_EQ(text_of(std::runtime_error("plain")), "plain");
  EXPECT_EQ(text_of(42), "unknown error");
  EXPECT_EQ(text_of(std::system_error(std::make_error_code(std::errc::connection_refused), "connect")),
            "Connection refused");
  EXPECT_EQ(text_of(boost::system::system_error(boost::asio::error::connection_refused, "connect")),
            "Connection refused");
}

}  // namespace
}  // namespace corvessa
