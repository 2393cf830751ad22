// The owner of an adapter's reader thread (the bridge, adapter-test's
// watcher) against an adapter made of two queues.
#include "adapter/reader_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "play/fake_device.hpp"
#include "support/eventually.hpp"

namespace corvessa {
namespace {

using testing::eventually;
using testing_play::FakeDevice;

// Reads `device` until the stop or a failure, then says so.
std::thread reader(std::shared_ptr<FakeDevice> device, std::shared_ptr<std::atomic<bool>> ended) {
  return std::thread([device = std::move(device), ended = std::move(ended)] {
    for (;;) {
      auto packet = device->read_packet();
      if (!packet || !*packet) break;
    }
    *ended = true;
  });
}

class ReaderThreadTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ReaderThreadTest, StopRaisesTheStopWaitsForTheThreadAndLetsGoOfTheDevice) {
  ReaderThread owner(device_, reader(device_, ended_));
  const Status stopped = owner.stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(*ended_) << "stop returned before the thread ended";
  EXPECT_EQ(device_.use_count(), 1) << "the device is still held besides the test";
}

// The session raises the stop, then does other things before it waits.
TEST_F(ReaderThreadTest, TheStopAndTheWaitCanComeApart) {
  ReaderThread owner(device_, reader(device_, ended_));
  ASSERT_TRUE(owner.raise_stop().ok());
  ASSERT_TRUE(eventually([&] { return ended_->load(); }));
  owner.join();
  EXPECT_EQ(device_.use_count(), 1);
}

TEST_F(ReaderThreadTest, LeavingTheScopeStopsAndWaits) {
  { ReaderThread owner(device_, reader(device_, ended_)); }
  EXPECT_TRUE(*ended_);
  EXPECT_EQ(device_.use_count(), 1);
}

// Without the stop the thread cannot be woken: it is let go at once, and the
// failure says why.
TEST_F(ReaderThreadTest, AStopThatCannotBeRaisedLetsTheThreadGo) {
  device_->fail_stops_with("The handle is invalid.");
  {
    ReaderThread owner(device_, reader(device_, ended_));
    const Status stopped = owner.stop();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "The handle is invalid.");
    EXPECT_FALSE(*ended_);
  }
  // The owner is gone and the thread still reads; a broken adapter ends it.
  EXPECT_FALSE(*ended_);
  device_->fail_reads_with("The network connection was aborted by the local system.");
  EXPECT_TRUE(eventually([&] { return ended_->load(); }));
}

}  // namespace
}  // namespace corvessa
