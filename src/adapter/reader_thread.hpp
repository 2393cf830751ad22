// The one thread that reads a packet device (the bridge, adapter-test's
// watcher), owned: on every way out its stop is raised and it is waited for.
#pragma once

#include <memory>
#include <thread>

#include "adapter/packet_device.hpp"
#include "common/result.hpp"

namespace corvessa {

class ReaderThread {
 public:
  // Takes over `thread`, which reads `device` until read_packet answers
  // nullopt or fails.
  ReaderThread(std::shared_ptr<PacketDevice> device, std::thread thread);
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  // stop() unless already done, its failure ignored: an unforeseen unwind
  // never meets a joinable std::thread.
  ~ReaderThread();

  // Raises the device's stop, so that the thread's read comes back. When the
  // stop cannot be raised the thread cannot be woken, and waiting for it
  // would hang the player's console forever: it is let go (detached) and the
  // failure returned. It holds its own shares of what it uses, and the
  // process ends soon after.
  Status raise_stop();
  // Waits for the thread; after a raise_stop that succeeded, or for a thread
  // that ends by itself. Either way out lets go of the device, so that the
  // caller's release is the last one.
  void join();
  // Both: raise_stop, then join when the stop was raised.
  Status stop();

 private:
  std::shared_ptr<PacketDevice> device_;
  std::thread thread_;
};

}  // namespace corvessa
