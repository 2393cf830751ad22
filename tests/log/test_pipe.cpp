/*
 * Collects what a pipe receives on one background thread, which ends once every writing end is
 * closed.
 */
#include "log/test_pipe.hpp"

namespace corvessa::testing {

TestPipe::~TestPipe() {
  // Must come before the join: while this end is open, the reader stays blocked in its read.
  close_write();
  if (reader_.joinable()) reader_.join();
  close_read();
}

std::intptr_t TestPipe::write_end() const { return write_; }

void TestPipe::start_reading() {
  if (reader_.joinable()) return;
  reader_ = std::thread([this] {
    std::string chunk;
    while (read_some(chunk)) {
      const std::lock_guard guard(lock_);
      text_ += chunk;
      chunk.clear();
    }
  });
}

std::string TestPipe::text() const {
  const std::lock_guard guard(lock_);
  return text_;
}

std::string TestPipe::read_all() {
  start_reading();
  close_write();
  reader_.join();
  return text();
}

}  // namespace corvessa::testing
