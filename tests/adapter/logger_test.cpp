// The library's logger is set once per process, before the first creation,
// and discards what it is given. A process of its own, since "once per
// process" counts every creation the process ever makes.
#include <gtest/gtest.h>

#include <algorithm>

#include "adapter/adapter.hpp"
#include "adapter/adapter_test_support.hpp"
#include "adapter/fake_library.hpp"

namespace corvessa {
namespace {

TEST(WintunLogger, IsSetOnceBeforeTheFirstCreationAndOutlivesIt) {
  testing::FakeWintun fake;
  ASSERT_TRUE(fake.loaded());
  fake.control("reset");
  for (int i = 0; i < 2; ++i) {
    testing::RecordingSetup system;
    testing::LogFile log;
    // The fake calls the logger from inside WintunCreateAdapter.
    auto adapter = create_adapter(testing::fake_wintun_path(), {10, 77, 0, 1}, {255, 255, 255, 0}, log.log(),
                                  system.setup());
    ASSERT_TRUE(adapter.ok()) << adapter.error();
    // The library's messages go nowhere, not into our log.
    EXPECT_EQ(log.lines().size(), 3u);
  }
  const auto calls = fake.all_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WintunSetLogger set"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WintunSetLogger null"), 0);
  const auto logger = std::find(calls.begin(), calls.end(), "WintunSetLogger set");
  const auto create = std::find_if(calls.begin(), calls.end(),
                                   [](const std::string& call) { return call.starts_with("WintunCreateAdapter"); });
  EXPECT_LT(logger, create);
}

}  // namespace
}  // namespace corvessa
