// The link's deadlines as every player gets them. The join's default is
// waited out for real, once: it is what connect() uses when given no
// settings, the way the launcher calls it.
#include "relay_link/relay_link.hpp"

#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/spawn.hpp"
#include "relay_link/fake_relay.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Clock;
using testing::FakeRelay;
using testing::FakeRelayOptions;

TEST(LinkDefaults, PingEvery20SecondsGiveUpOnTheRelayAfter60AndOnTheJoinAfter15) {
  const LinkSettings defaults;
  EXPECT_EQ(defaults.keepalive, 20s);
  EXPECT_EQ(defaults.join_deadline, 15s);
  EXPECT_EQ(defaults.silence_deadline, 60s);
}

TEST(LinkDefaults, AJoinWithoutSettingsGivesUpAfter15Seconds) {
  asio::thread_pool pool(2);
  FakeRelayOptions options;
  options.stall = FakeRelayOptions::Stall::AfterUpgradeRequest;
  FakeRelay relay({}, options);
  const auto started = Clock::now();
  auto joining = asio::co_spawn(pool, as_optional(connect(relay.url(), "lobby", "Zoë")), asio::use_future);
  ASSERT_EQ(joining.wait_for(40s), std::future_status::ready) << "the join did not end";
  const auto took = Clock::now() - started;
  auto joined = std::move(*joining.get());
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), "relay did not answer within 15 s");
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 25s);
  EXPECT_TRUE(relay.done().connected);
}

}  // namespace
}  // namespace corvessa
