// The address step and the route commands: argument lists, the retry loop
// with a recording runner and pause, and the failure texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "adapter/adapter_test_support.hpp"
#include "adapter/network_setup.hpp"

#ifndef _WIN32
#include <sys/stat.h>

#include "system/environment_linux.hpp"
#include "support/scratch_folder.hpp"
#endif

namespace corvessa {
namespace {

using ::testing::ElementsAre;

constexpr Ipv4 ADDRESS{10, 77, 0, 3};
constexpr Ipv4 MASK{255, 255, 255, 0};
constexpr std::uint32_t INDEX = 23;

TEST(AddressArguments, NetshGetsEightSeparateArguments) {
  EXPECT_THAT(netsh_address_arguments(INDEX, ADDRESS, MASK),
              ElementsAre("interface", "ipv4", "set", "address", "name=23", "source=static", "address=10.77.0.3",
                          "mask=255.255.255.0"));
}

TEST(AddressArguments, IpGetsThePrefixLengthOfTheMask) {
  struct Case {
    Ipv4 mask;
    const char* prefix;
  };
  const Case cases[] = {
      {{255, 255, 255, 0}, "10.77.0.3/24"},
      {{255, 255, 255, 255}, "10.77.0.3/32"},
      {{255, 255, 128, 0}, "10.77.0.3/17"},
      {{0, 0, 0, 0}, "10.77.0.3/0"},
      // Not a run of leading ones: no prefix length says it, so ip gets the
      // mask as written and refuses it in its own words.
      {{255, 0, 255, 0}, "10.77.0.3/255.0.255.0"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ip_address_arguments("Corvessa", ADDRESS, c.mask),
                ElementsAre("address", "replace", c.prefix, "dev", "Corvessa"))
        << c.prefix;
  }
}

TEST(ToolFailureText, TrimsEachStreamAndJoinsThemWithoutSeparator) {
  struct Case {
    const char* out;
    const char* err;
    const char* text;
  };
  const Case cases[] = {
      {"  The interface is busy.\r\n\r\n", "\n\tretry later \n", "The interface is busy.retry later"},
      {"", "  only error\n", "only error"},
      {"only output\n", "", "only output"},
      {"\r\n", " \t", ""},
      // U+00A0 and U+3000 are white space too; a stray byte becomes U+FFFD.
      {"\xC2\xA0out\xE3\x80\x80", "err\xFF", "outerr\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_failure_text(ProcessOutput{1, c.out, c.err}), c.text) << c.text;
  }
}

// Plays netsh: exit codes in turn (the last repeats), with a text per try.
struct ScriptedTool {
  std::vector<int> exit_codes;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::chrono::milliseconds> pauses;

  ToolRunner runner() {
    return [this](const std::vector<std::string>& arguments) -> Result<ProcessOutput> {
      runs.push_back(arguments);
      const std::size_t attempt = runs.size();
      const int code = exit_codes[std::min(attempt, exit_codes.size()) - 1];
      return ProcessOutput{code, " refusal " + std::to_string(attempt) + "\r\n", "\n(code " + std::to_string(code) + ")\n"};
    };
  }
  Pause pause() {
    return [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
  }
};

TEST(SetAddress, SucceedsOnTheThirdTryAfterTwoPauses) {
  ScriptedTool tool{{1, 1, 0}};
  const auto arguments = netsh_address_arguments(INDEX, ADDRESS, MASK);
  const Status status = set_address(tool.runner(), tool.pause(), arguments, INDEX, ADDRESS, MASK);
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_EQ(tool.runs.size(), 3u);
  for (const auto& run : tool.runs) EXPECT_EQ(run, arguments);
  EXPECT_THAT(tool.pauses, ElementsAre(std::chrono::milliseconds(500), std::chrono::milliseconds(500)));
}

TEST(SetAddress, TenRefusalsGiveTheLastOutputAfterTenPauses) {
  ScriptedTool tool{{1, 1, 1, 1, 1, 1, 1, 1, 1, 7}};
  const Status status =
      set_address(tool.runner(), tool.pause(), netsh_address_arguments(INDEX, ADDRESS, MASK), INDEX, ADDRESS, MASK);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "netsh could not set 10.77.0.3/255.255.255.0 on interface 23: refusal 10(code 7)");
  EXPECT_EQ(tool.runs.size(), 10u);
  EXPECT_EQ(tool.pauses, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(500)));
}

TEST(SetAddress, AToolThatCannotStartFailsAtOnceWithItsText) {
  int runs = 0;
  int pauses = 0;
  const Status status = set_address(
      [&](const std::vector<std::string>&) -> Result<ProcessOutput> {
        ++runs;
        return fail("No such file or directory");
      },
      [&](std::chrono::milliseconds) { ++pauses; }, netsh_address_arguments(INDEX, ADDRESS, MASK), INDEX, ADDRESS,
      MASK);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "No such file or directory");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(pauses, 0);
}

// The one check that the system's pause really sleeps 500 ms after each of
// the ten refusals; a lower bound, which a busy machine cannot break.
TEST(SetAddress, TenRefusalsWithTheSystemPauseTakeAtLeastFiveSeconds) {
  ScriptedTool tool{{1}};
  const auto start = std::chrono::steady_clock::now();
  const Status status = set_address(tool.runner(), system_network_setup().pause,
                                    netsh_address_arguments(INDEX, ADDRESS, MASK), INDEX, ADDRESS, MASK);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(status.ok());
  EXPECT_GE(elapsed, std::chrono::seconds(5));
}

TEST(HostRoute, ScriptAddsTheSingleAddressToTheActiveStore) {
  EXPECT_EQ(host_route_script({10, 77, 0, 9}, INDEX),
            "New-NetRoute -DestinationPrefix '10.77.0.9/32' -InterfaceIndex 23 -NextHop '0.0.0.0' -RouteMetric 1 "
            "-PolicyStore ActiveStore -ErrorAction Stop | Out-Null");
}

TEST(HostRoute, IpReplacesTheSingleAddressRouteWithMetricOne) {
  EXPECT_THAT(ip_route_arguments({203, 0, 113, 80}, "Corvessa"),
              ElementsAre("route", "replace", "203.0.113.80/32", "dev", "Corvessa", "metric", "1"));
}

#ifndef _WIN32
// The address tool runs with administrator rights. When it is found nowhere
// the launcher looks, a copy that happens to sit in the current folder (a
// download folder, say) must not run in its place.
TEST(SystemAddressTool, NotFoundIsAFailureEvenWithACopyInTheCurrentFolder) {
  const testing::ScratchFolder folder;
  std::filesystem::create_directories(folder / "empty");
  const auto mark = folder / "planted-ip-ran";
  testing::write_file(folder / "ip", "#!/bin/sh\ntouch '" + mark.string() + "'\n");
  ASSERT_EQ(::chmod((folder / "ip").c_str(), 0755), 0);

  testing::ScopedEnvironment environment;
  environment.set("PATH", (folder / "empty").string());
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  const auto result = system_network_setup().run_address_tool(ip_address_arguments("Corvessa", ADDRESS, MASK));
  std::filesystem::current_path(previous);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_FALSE(std::filesystem::exists(mark));
}
#endif

TEST(BroadcastPreference, NetshGivesTheAdapterTheLowestInterfaceMetric) {
  EXPECT_THAT(netsh_metric_arguments(INDEX), ElementsAre("interface", "ipv4", "set", "interface", "23", "metric=1"));
}

TEST(BroadcastPreference, IpRoutesTheLimitedBroadcastAddressIntoTheAdapter) {
  EXPECT_THAT(ip_broadcast_route_arguments("Corvessa"),
              ElementsAre("route", "replace", "255.255.255.255/32", "dev", "Corvessa", "metric", "0"));
}

// The step only helps the game's broadcasts; whatever goes wrong with it is
// one line, and the bring-up goes on.
TEST(BroadcastPreference, AFailureIsOneWarningLine) {
  const std::string warning_end = "); other players may not see its matches";
  const struct {
    const char* what;
    Result<ProcessOutput> outcome;
    std::vector<std::string> lines;
  } cases[] = {
      {"success", ProcessOutput{0, "Ok.\r\n", ""}, {}},
      {"refused", ProcessOutput{1, "The parameter is incorrect.\r\n", "\n"},
       {"could not send the game's broadcasts into the adapter (The parameter is incorrect." + warning_end}},
      {"cannot start", fail("cannot run netsh"),
       {"could not send the game's broadcasts into the adapter (cannot run netsh" + warning_end}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogFile log;
    std::vector<std::vector<std::string>> runs;
    prefer_adapter_for_broadcasts(
        [&](const std::vector<std::string>& arguments) {
          runs.push_back(arguments);
          return c.outcome;
        },
        INDEX, log.log());
    EXPECT_THAT(runs, ElementsAre(broadcast_preference_arguments(INDEX)));
    EXPECT_EQ(log.lines(), c.lines);
  }
}

}  // namespace
}  // namespace corvessa
