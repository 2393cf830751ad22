// Test doubles for the bridge: an adapter made of two queues (what the system
// sends into it, what the launcher injects), and a log whose file the test
// reads back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/packet_device.hpp"
#include "log/log.hpp"
#include "support/log_file.hpp"

namespace corvessa::testing_play {

class FakeDevice : public RoutableDevice {
 public:
  // The system sends a packet into the adapter.
  void push(std::vector<std::uint8_t> packet) {
    const std::lock_guard guard(lock_);
    incoming_.push_back(std::move(packet));
    changed_.notify_all();
  }

  // Like the real adapter: waiting packets are handed out even after the
  // stop, and only a read that would have to wait answers the stop. A broken
  // adapter (fail_reads_with) fails the read that would wait with its own
  // text.
  Result<std::optional<ReceivedPacket>> read_packet() override {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !incoming_.empty() || stopped_ || read_failure_; });
    if (incoming_.empty() && read_failure_) return fail(*read_failure_);
    if (incoming_.empty()) return std::optional<ReceivedPacket>{};
    auto packet = std::move(incoming_.front());
    incoming_.pop_front();
    ++reads_;
    changed_.notify_all();
    return std::optional<ReceivedPacket>(std::in_place, std::move(packet));
  }

  Result<Injection> inject_packet(std::span<const std::uint8_t> packet) override {
    const std::lock_guard guard(lock_);
    if (inject_failure_) return fail(*inject_failure_);
    if (ring_full_) return Injection::dropped;
    injected_.emplace_back(packet.begin(), packet.end());
    changed_.notify_all();
    return Injection::sent;
  }

  Status raise_stop() override {
    const std::lock_guard guard(lock_);
    if (stop_failure_) return fail(*stop_failure_);
    stopped_ = true;
    changed_.notify_all();
    return {};
  }

  // Takes every route; the session's test world notes them instead.
  Status add_host_route(const Ipv4&) const override { return {}; }

  // From now on the stop cannot be raised (a reader is not woken by it).
  void fail_stops_with(std::string text) {
    const std::lock_guard guard(lock_);
    stop_failure_ = std::move(text);
  }

  void fail_injections_with(std::string text) {
    const std::lock_guard guard(lock_);
    inject_failure_ = std::move(text);
  }
  // The send ring has no room (true) or has room again (false).
  void set_ring_full(bool full) {
    const std::lock_guard guard(lock_);
    ring_full_ = full;
  }
  // From now on, a read that finds nothing waiting fails with `text`.
  void fail_reads_with(std::string text) {
    const std::lock_guard guard(lock_);
    read_failure_ = std::move(text);
    changed_.notify_all();
  }

  std::vector<std::vector<std::uint8_t>> injected() const {
    const std::lock_guard guard(lock_);
    return injected_;
  }
  std::size_t unread() const {
    const std::lock_guard guard(lock_);
    return incoming_.size();
  }
  std::size_t reads() const {
    const std::lock_guard guard(lock_);
    return reads_;
  }

  // Waits (bounded, so a broken bridge fails the test instead of hanging it)
  // until `done` holds under the device's lock.
  template <class Pred>
  bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return done(incoming_, injected_); });
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> incoming_;
  std::vector<std::vector<std::uint8_t>> injected_;
  std::optional<std::string> inject_failure_;
  std::optional<std::string> read_failure_;
  std::optional<std::string> stop_failure_;
  bool ring_full_ = false;
  std::size_t reads_ = 0;
  bool stopped_ = false;
};

// A Log on a file of its own; lines() reads back what was written so far.
using testing::LogFile;

}  // namespace corvessa::testing_play
