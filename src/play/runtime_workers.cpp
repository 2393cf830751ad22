#include "play/runtime_workers.hpp"

#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>

#include "system/system.hpp"

namespace corvessa {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  } catch (const std::system_error& e) {
    return error_text(e.code());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

RuntimeWorkers::RuntimeWorkers(boost::asio::io_context& io, Log log) : io_(io), log_(std::move(log)) {}

RuntimeWorkers::~RuntimeWorkers() {
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

void RuntimeWorkers::start(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      // The session's own failures arrive as values through its completion;
      // whatever throws out of a handler is a fault of ours, so it is
      // logged rather than swallowed, and the runtime keeps going.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          log_.line("unexpected error in the async runtime: " + exception_text(std::current_exception()));
        }
      }
    });
  }
}

}  // namespace corvessa
