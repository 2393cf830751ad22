// The link's deadlines as every player gets them. The join's 15 s is waited
// out for real by the end-to-end test of a relay that never answers, which
// runs the launcher as players do; the link's own tests give the settings
// short values.
#include "relay_link/relay_link.hpp"

#include <gtest/gtest.h>

namespace corvessa {
namespace {

using namespace std::chrono_literals;

TEST(LinkDefaults, PingEvery20SecondsGiveUpOnTheRelayAfter60AndOnTheJoinAfter15) {
  const LinkSettings defaults;
  EXPECT_EQ(defaults.keepalive, 20s);
  EXPECT_EQ(defaults.join_deadline, 15s);
  EXPECT_EQ(defaults.silence_deadline, 60s);
}

}  // namespace
}  // namespace corvessa
