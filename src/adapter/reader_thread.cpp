/*
 * Ends a device-reading thread by raising the device's stop, then joining; a joinable thread_ is
 * what marks that work as still due.
 */
#include "adapter/reader_thread.hpp"

#include <utility>

namespace corvessa {

ReaderThread::ReaderThread(std::shared_ptr<PacketDevice> device, std::thread thread)
    : device_(std::move(device)), thread_(std::move(thread)) {}

ReaderThread::~ReaderThread() {
  if (thread_.joinable()) (void)stop();
}

Status ReaderThread::raise_stop() {
  // After a join or detach device_ is null, so this check must come first.
  if (!thread_.joinable()) return {};
  Status raised = device_->raise_stop();
  if (!raised) {
    thread_.detach();
    device_.reset();
  }
  return raised;
}

void ReaderThread::join() {
  if (thread_.joinable()) thread_.join();
  device_.reset();
}

Status ReaderThread::stop() {
  Status raised = raise_stop();
  if (raised) join();
  return raised;
}

}  // namespace corvessa
