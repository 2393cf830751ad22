// The bridge thread against an adapter made of two queues and a relay queue
// played by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netcheck/netcheck.hpp"
#include "play/bridge.hpp"
#include "play/fake_device.hpp"
#include "play/packets.hpp"

namespace corvessa {
namespace {

using testing_play::bytes_of;
using testing_play::FakeDevice;
using testing_play::LogFile;
using testing_play::udp;

constexpr Ipv4 OWN{10, 77, 0, 3}, PEER0{10, 77, 0, 2}, BCAST{10, 77, 0, 255}, LAN{192, 168, 1, 5};
constexpr std::uint16_t OWN_PEER = 1;

// The relay link's outgoing queue as the bridge sees it: takes messages until
// told to refuse, or blocks like a full queue until released.
class FakeQueue {
 public:
  bool send(RelayMessage message) {
    std::unique_lock guard(lock_);
    ++offered_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !blocked_; });
    if (refuse_) return false;
    taken_.push_back(std::get<Datagram>(std::move(message)));
    changed_.notify_all();
    return true;
  }

  void refuse() {
    const std::lock_guard guard(lock_);
    refuse_ = true;
  }
  void block() {
    const std::lock_guard guard(lock_);
    blocked_ = true;
  }
  void release() {
    const std::lock_guard guard(lock_);
    blocked_ = false;
    changed_.notify_all();
  }
  bool wait_offered(std::size_t n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return offered_ >= n; });
  }
  bool wait_taken(std::size_t n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return taken_.size() >= n; });
  }
  std::vector<Datagram> taken() {
    const std::lock_guard guard(lock_);
    return taken_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Datagram> taken_;
  std::size_t offered_ = 0;
  bool refuse_ = false;
  bool blocked_ = false;
};

class BridgeThread : public ::testing::Test {
 protected:
  // Starts the thread with a sending end that also holds `sender_alive_`, so
  // the test can see when the thread has let go of it. What the thread
  // reports of the adapter goes to adapter_failures(), together with whether
  // the sending end was still held at that moment.
  void start(bool trace) {
    auto token = std::make_shared<int>(0);
    sender_alive_ = token;
    SendToRelay send = [queue = &queue_, token = std::move(token)](RelayMessage m) {
      return queue->send(std::move(m));
    };
    AdapterFailed failed = [this](std::string text) {
      const std::lock_guard guard(failures_lock_);
      failures_.push_back({std::move(text), !sender_alive_.expired()});
    };
    auto thread =
        start_bridge_thread(device_, log_.log(), counters_, std::move(send), std::move(failed), OWN_PEER, trace);
    ASSERT_TRUE(thread.ok()) << thread.error();
    thread_ = std::move(*thread);
  }

  void TearDown() override {
    if (thread_.joinable()) {
      queue_.release();
      (void)device_->raise_stop();
      thread_.join();
    }
  }

  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  std::shared_ptr<TrafficCounters> counters_ = std::make_shared<TrafficCounters>();
  FakeQueue queue_;
  LogFile log_;
  struct Reported {
    std::string text;
    bool sender_held;
    bool operator==(const Reported&) const = default;
  };
  std::vector<Reported> adapter_failures() {
    const std::lock_guard guard(failures_lock_);
    return failures_;
  }

  std::weak_ptr<int> sender_alive_;
  std::thread thread_;
  std::mutex failures_lock_;
  std::vector<Reported> failures_;
};

TEST_F(BridgeThread, ForwardsGameTrafficAndAnswersTheConnectivityCheckInPlace) {
  start(/*trace=*/true);
  device_->push(udp(OWN, 6112, BCAST, 6112, {0x0A, 0xFF, 0x00}));
  device_->push(testing_play::tcp(OWN, 50123, check_address(), 80, testing_play::TCP_SYN));
  device_->push(udp(LAN, 6112, BCAST, 6112, {1}));        // not from the game's address
  device_->push(udp(OWN, 6112, PEER0, 7000, bytes_of(20)));  // a reply from 6112
  ASSERT_TRUE(queue_.wait_taken(2));
  ASSERT_TRUE(device_->raise_stop().ok());
  thread_.join();

  EXPECT_EQ(queue_.taken(), (std::vector<Datagram>{{65535, 6112, 6112, {0x0A, 0xFF, 0x00}},
                                                   {0, 6112, 7000, bytes_of(20)}}));
  EXPECT_EQ(counters_->to_relay.load(), 2u);
  EXPECT_EQ(counters_->from_relay.load(), 0u);

  const auto injected = device_->injected();
  ASSERT_EQ(injected.size(), 1u) << "only the SYN+ACK goes back into the adapter";
  EXPECT_EQ(injected[0].size(), 40u);
  EXPECT_EQ(injected[0][33], 0x12) << "SYN+ACK";
  EXPECT_EQ((Ipv4{injected[0][12], injected[0][13], injected[0][14], injected[0][15]}), check_address());

  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "game -> relay   peer 65535 6112->6112 len 3 | 0A FF 00",
                              "connectivity check: answered",
                              "game -> relay   peer 0 6112->7000 len 20 | 00 01 02 03 04 05 06 07 08 09 0A 0B "
                              "0C 0D 0E 0F",
                          }));
  EXPECT_TRUE(sender_alive_.expired()) << "the thread drops its sending end when it ends";
}

TEST_F(BridgeThread, WithoutTraceLogsNothingAndLostCheckRepliesAreIgnored) {
  device_->fail_injections_with("ring full");
  start(/*trace=*/false);
  device_->push(testing_play::tcp(OWN, 50123, check_address(), 80, testing_play::TCP_SYN));
  device_->push(udp(OWN, 6112, BCAST, 6112, {1}));
  ASSERT_TRUE(queue_.wait_taken(1)) << "a reply that could not be injected does not stop the bridge";
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(BridgeThread, EndsOnStopAfterDrainingWhatIsAlreadyWaiting) {
  for (int i = 0; i < 5; ++i) device_->push(udp(OWN, 6112, BCAST, 6112, {static_cast<std::uint8_t>(i)}));
  ASSERT_TRUE(device_->raise_stop().ok());
  start(/*trace=*/false);
  thread_.join();
  EXPECT_EQ(queue_.taken().size(), 5u);
  EXPECT_EQ(counters_->to_relay.load(), 5u);
  EXPECT_TRUE(sender_alive_.expired());
  EXPECT_TRUE(adapter_failures().empty()) << "the session's own stop is no failure of the adapter";
  EXPECT_TRUE(log_.lines().empty());
}

// An adapter that breaks under the thread: what was waiting still goes to the
// relay, then the reason reaches the session, before the thread lets go of
// its sending end (whose end the relay link would otherwise report first).
TEST_F(BridgeThread, AReadFailureIsHandedOnWithItsTextBeforeTheThreadEnds) {
  for (int i = 0; i < 2; ++i) device_->push(udp(OWN, 6112, BCAST, 6112, {static_cast<std::uint8_t>(i)}));
  device_->fail_reads_with("The network connection was aborted by the local system.");
  start(/*trace=*/false);
  thread_.join();  // ends by itself: nobody raised the stop
  EXPECT_EQ(queue_.taken().size(), 2u);
  EXPECT_EQ(adapter_failures(),
            (std::vector<Reported>{{"The network connection was aborted by the local system.", true}}));
  EXPECT_TRUE(sender_alive_.expired());
}

TEST_F(BridgeThread, EndsWhenTheQueueRefusesAndReadsNoFurther) {
  queue_.refuse();
  for (int i = 0; i < 3; ++i) device_->push(udp(OWN, 6112, BCAST, 6112, {static_cast<std::uint8_t>(i)}));
  start(/*trace=*/false);
  thread_.join();  // ends by itself: nobody raised the stop
  EXPECT_EQ(device_->reads(), 1u);
  EXPECT_EQ(device_->unread(), 2u);
  EXPECT_TRUE(queue_.taken().empty());
  EXPECT_TRUE(sender_alive_.expired());
  EXPECT_TRUE(adapter_failures().empty());
}

// While the relay side is full the thread holds one packet and stops reading:
// the back-pressure reaches the adapter instead of piling up in memory.
TEST_F(BridgeThread, AFullQueueStopsTheReadingOfTheAdapter) {
  queue_.block();
  start(/*trace=*/false);
  for (int i = 0; i < 100; ++i) device_->push(udp(OWN, 6112, BCAST, 6112, bytes_of(64)));
  ASSERT_TRUE(queue_.wait_offered(1));
  // Give a runaway reader every chance to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(device_->reads(), 1u);
  EXPECT_EQ(device_->unread(), 99u);

  queue_.release();
  ASSERT_TRUE(queue_.wait_taken(100));
  EXPECT_EQ(device_->unread(), 0u);
}

}  // namespace
}  // namespace corvessa
