// adapter-test: the watcher's lines, and every way the command fails before an
// adapter exists (no privileges needed, nothing touches the network).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "announce/adapter_test_command.hpp"
#include "packet/packet.hpp"
#include "play/packets.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

using testing_play::bytes_of;
using testing_play::udp;

// Runs describe_into_adapter and adapter_test_command from tables in which a row is one call and
// the exact text it must give. The fixture gives each command test a scratch folder for its log,
// templates and library file. The failures come in two stages: before the log is open an error
// shows only in the returned Status, and afterwards it is also the last line of the log. The
// option, template and library rows stop at different steps, so together they pin the order in
// which the command checks its input.
constexpr Ipv4 LOCAL{10, 77, 0, 1}, PRETEND{10, 77, 0, 2}, OTHER{10, 77, 0, 3};

TEST(WatcherLine, MarksJoinAttemptsAndShowsAtMostThirtyTwoBytes) {
  const struct {
    float seconds;
    std::vector<std::uint8_t> packet;
    const char* line;
  } cases[] = {
      {12.5f, udp(LOCAL, 6112, PRETEND, 6112, {0x0A, 0xFF, 0x00}),
       "t+  12.50s into adapter [JOIN?]: UDP 10.77.0.1:6112 -> 10.77.0.2:6112 len 3 | 0A FF 00"},
      {0.0f, udp(LOCAL, 6112, PRETEND, 7000, {1}), "t+   0.00s into adapter: UDP 10.77.0.1:6112 -> 10.77.0.2:7000 len 1 | 01"},
      {1.004f, udp(LOCAL, 50000, OTHER, 6112, {1}),
       "t+   1.00s into adapter: UDP 10.77.0.1:50000 -> 10.77.0.3:6112 len 1 | 01"},
      {3.0f, udp(LOCAL, 6112, PRETEND, 6112, {}), "t+   3.00s into adapter [JOIN?]: UDP 10.77.0.1:6112 -> 10.77.0.2:6112 len 0 | "},
      {299.999f, udp(LOCAL, 6112, Ipv4{10, 77, 0, 255}, 6112, bytes_of(40)),
       "t+ 300.00s into adapter: UDP 10.77.0.1:6112 -> 10.77.0.255:6112 len 40 | 00 01 02 03 04 05 06 07 08 09 0A "
       "0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"},
      {12345.678f, udp(LOCAL, 1, PRETEND, 2, {}), "t+12345.68s into adapter: UDP 10.77.0.1:1 -> 10.77.0.2:2 len 0 | "},
      {2.25f, testing_play::tcp(LOCAL, 50123, PRETEND, 6112, testing_play::TCP_SYN),
       "t+   2.25s into adapter: IPv4 proto 6 10.77.0.1 -> 10.77.0.2, 40 bytes"},
      {0.5f, std::vector<std::uint8_t>(48, 0x60), "t+   0.50s into adapter: IPv6, 48 bytes"},
      {0.5f, {}, "t+   0.50s into adapter: unknown, 0 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_into_adapter(c.seconds, c.packet), c.line);
}

class AdapterTestCommand : public ::testing::Test {
 protected:
  Status run(std::vector<std::string> args) { return adapter_test_command(args); }
  std::string announcement(std::size_t size) { return std::string(size, '\0'); }

  testing::ScratchFolder dir_;
};

TEST_F(AdapterTestCommand, FailsBeforeTheLogWithoutWritingOne) {
  const auto log = dir_ / "test.log";
  const struct {
    std::vector<std::string> args;
    const char* failure;
  } cases[] = {
      {{"--wintun", "w.so", "--announce", "a.bin"}, "--log is required"},
      {{"--log"}, "--log needs a value"},
      {{"--log", (dir_ / "missing" / "test.log").string()}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.args);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.failure);
  }
  // The command does not create the log's parent folder; it reports the error of opening the file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// Rows with a bad option or template expect no "loading" line, so these are checked before the
// library is touched. 18446744073709551615 is 2^64 - 1: it fits an unsigned 64-bit integer and is
// refused all the same.
TEST_F(AdapterTestCommand, FailuresAfterTheLogAreLoggedBeforeAnyAdapter) {
  const auto good = dir_.write("good.bin", announcement(432)).string();
  const auto short_one = dir_.write("431.bin", announcement(431)).string();
  const auto long_one = dir_.write("433.bin", announcement(433)).string();
  // The file exists but cannot be loaded, so the last row passes every earlier check and fails in
  // the load itself.
  const auto not_a_library = dir_.write("wintun.so", "this is text, not a shared library").string();
  const struct {
    std::vector<std::string> args;
    // The complete log of the run, ending with its FAILED line.
    std::vector<std::string> lines;
  } cases[] = {
      {{"--announce", good}, {"FAILED: --wintun is required"}},
      {{"--wintun", not_a_library}, {"FAILED: --announce is required"}},
      {{"--wintun", not_a_library, "--announce", good, "--seconds", "ten"},
       {"FAILED: bad value for --seconds: ten"}},
      {{"--wintun", not_a_library, "--announce", good, "--seconds", "-1"}, {"FAILED: bad value for --seconds: -1"}},
      {{"--wintun", not_a_library, "--announce", good, "--seconds", "18446744073709551615"},
       {"FAILED: bad value for --seconds: 18446744073709551615"}},
      {{"--wintun", not_a_library, "--announce", good, "--colour", "red"}, {"FAILED: unknown option --colour"}},
      {{"--wintun", not_a_library, "--announce", (dir_ / "none.bin").string()},
       {"FAILED: No such file or directory"}},
      {{"--wintun", not_a_library, "--announce", short_one}, {"FAILED: template is not a 432-byte announcement"}},
      {{"--wintun", not_a_library, "--announce", long_one}, {"FAILED: template is not a 432-byte announcement"}},
      {{"--wintun", not_a_library, "--announce", good, "--seconds", "+0"},
       {"template host address 0.0.0.0, replaced with the pretend remote 10.77.0.2",
        "announcing 'Relay Test Game' by 'RelayHost' on map ", "loading " + not_a_library,
        "FAILED: LoadLibraryExW failed"}},
  };
  for (const auto& c : cases) {
    // Every row uses the same path, and the comparison below covers the whole file, so it holds
    // only if each run starts the log afresh.
    const auto log = dir_ / "test.log";
    std::vector<std::string> args{"--log", log.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto outcome = run(args);
    ASSERT_FALSE(outcome.ok()) << c.lines.back();
    // The caller and the log must get the same reason; the log only adds the prefix.
    EXPECT_EQ("FAILED: " + outcome.error(), c.lines.back());
    std::string expected;
    for (const auto& line : c.lines) expected += line + "\n";
    EXPECT_EQ(testing::read_text(log), expected);
  }
}

}  // namespace
}  // namespace corvessa
