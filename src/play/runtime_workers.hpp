// The threads that run the play session's async runtime.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "log/log.hpp"

namespace corvessa {

// The text of a caught exception: the system's text for an error code, what()
// for any other standard exception.
std::string exception_text(const std::exception_ptr& error);

// The runtime's threads; they stop and are joined before the runtime goes.
// A handler that throws ends only itself: the thread logs the exception and
// goes on running the runtime.
class RuntimeWorkers {
 public:
  RuntimeWorkers(boost::asio::io_context& io, Log log);
  RuntimeWorkers(const RuntimeWorkers&) = delete;
  RuntimeWorkers& operator=(const RuntimeWorkers&) = delete;
  ~RuntimeWorkers();

  // Throws std::system_error when the system refuses a thread.
  void start(std::size_t count);

 private:
  boost::asio::io_context& io_;
  Log log_;
  std::vector<std::thread> threads_;
};

}  // namespace corvessa
