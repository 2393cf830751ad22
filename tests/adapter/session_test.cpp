// Bring-up, the packet session and release against the fake Wintun library:
// the order of the library calls, what each failure leaves behind, the
// receive loop around the read-wait and shutdown events, and sending.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "adapter/adapter.hpp"
#include "adapter/adapter_test_support.hpp"
#include "adapter/fake_library.hpp"
#include "adapter/platform.hpp"
#include "common/text.hpp"
#include "support/eventually.hpp"

namespace corvessa {
namespace {

using ::testing::ElementsAre;
using testing::LogFile;
using testing::RecordingSetup;

constexpr Ipv4 ADDRESS{10, 77, 0, 3};
constexpr Ipv4 MASK{255, 255, 255, 0};

// A generous bound for things that happen on another thread; only reached
// when the code under test is broken, never a measure of speed.
constexpr auto PATIENCE = std::chrono::seconds(10);
// How long a waiting reader is watched to see that it stays waiting.
constexpr auto SETTLE = std::chrono::milliseconds(100);

using testing::eventually;

// An entry without a space is kept whole, since find gives npos: "WintunStartSession 67108864"
// becomes "WintunStartSession", "WintunGetAdapterLUID" stays as it is.
std::string first_word(const std::string& call) { return call.substr(0, call.find(' ')); }

std::vector<std::string> first_words(const std::vector<std::string>& calls) {
  std::vector<std::string> words;
  for (const auto& call : calls) words.push_back(first_word(call));
  return words;
}

// Gives a test the fake library with a cleared record and helpers that create an adapter on it.
// Adapters are locals of the test bodies, so they go before fake_, which lives until the fixture
// is destroyed.
class FakeWintunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.loaded()) << testing::fake_wintun_path();
    fake_.control("reset");
  }

  // The caller keeps system and log, to look at what bring-up ran and wrote. A gtest ASSERT needs
  // a void function, so a failure is noted with EXPECT and answered with nullptr; a caller has to
  // check for that before using the adapter.
  std::shared_ptr<Adapter> bring_up(RecordingSetup& system, const LogFile& log) {
    auto adapter = create_adapter(testing::fake_wintun_path(), ADDRESS, MASK, log.log(), system.setup());
    EXPECT_TRUE(adapter.ok()) << adapter.error();
    return adapter.ok() ? std::move(adapter).value() : nullptr;
  }

  std::shared_ptr<Adapter> bring_up() {
    RecordingSetup system;
    LogFile log;
    return bring_up(system, log);
  }

  // Compares the whole entry, as this call is recorded without arguments. Bring-up makes no
  // receive call, so the count starts at zero for a new adapter.
  int receive_calls() const {
    int count = 0;
    for (const auto& call : fake_.calls()) count += call == "WintunReceivePacket" ? 1 : 0;
    return count;
  }

  void queue(const std::vector<std::uint8_t>& packet) { fake_.control("queue", packet); }

  // Runs read_packet on a reader thread of its own.
  static std::future<Result<std::optional<ReceivedPacket>>> read_in_background(
      const std::shared_ptr<Adapter>& adapter) {
    // launch::async forces a real thread; the default policy could put the read off until get(),
    // and wait_for would then never report ready. The lambda holds its own shared_ptr, so the
    // adapter stays alive as long as the read runs.
    return std::async(std::launch::async, [adapter] { return adapter->read_packet(); });
  }

  // The result of a background read; a reader that never returns is stopped,
  // so that a broken loop fails the test instead of hanging it.
  static Result<std::optional<ReceivedPacket>> finish(std::future<Result<std::optional<ReceivedPacket>>>& reader,
                                                      Adapter& adapter) {
    if (reader.wait_for(PATIENCE) != std::future_status::ready) {
      ADD_FAILURE() << "read_packet did not return";
      (void)adapter.raise_stop();
    }
    // Blocks until the reader has ended, also after the timeout above. get() empties the future,
    // so a reader can be finished only once.
    return reader.get();
  }

  testing::FakeWintun fake_;
};

TEST_F(FakeWintunTest, BringUpCallsTheLibraryInOrderAndLogsEachStep) {
  RecordingSetup system;
  LogFile log;
  auto adapter = bring_up(system, log);
  ASSERT_NE(adapter, nullptr);

  EXPECT_THAT(log.lines(), ElementsAre("loading " + path_to_utf8(testing::fake_wintun_path()),
                                       "creating adapter (first run installs the driver)",
                                       "adapter 'Corvessa' up at 10.77.0.3 (index 23)"));
  EXPECT_THAT(system.luids, ElementsAre(FAKE_ADAPTER_LUID)) << "the index of our own adapter, not of a name";
  EXPECT_THAT(system.tool_runs,
              ElementsAre(address_tool_arguments(23, ADDRESS, MASK), broadcast_preference_arguments(23)));
  EXPECT_TRUE(system.pauses.empty());
  EXPECT_EQ(adapter->index(), 23u);

  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 4u);
  // Only the start is compared, because the last argument is a GUID that changes with each
  // creation.
  EXPECT_THAT(calls[0], ::testing::StartsWith("WintunCreateAdapter Corvessa Corvessa "));
  EXPECT_EQ(calls[1], "WintunGetAdapterLUID");
  // 67108864 is 64 * 1024 * 1024: the ring capacity in bytes, 64 MiB, the largest that Wintun
  // accepts.
  EXPECT_EQ(calls[2], "WintunStartSession 67108864");
  EXPECT_EQ(calls[3], "WintunGetReadWaitEvent");
  EXPECT_EQ(fake_.control("live"), "adapters=1 sessions=1 packets=0");
}

TEST_F(FakeWintunTest, BringUpAfterTwoRefusalsLogsOnlyTheSuccess) {
  RecordingSetup system;
  // Scripted results are used up in order, and a run with none left succeeds. Run 1 is refused,
  // then a pause; run 2 is refused, then a pause; run 3 sets the address; run 4 is the broadcast
  // command. That makes four runs and two pauses, and the refusals leave no log line.
  system.tool_results = {ProcessOutput{1, "busy\r\n", ""}, ProcessOutput{1, "busy\r\n", ""}};
  LogFile log;
  auto adapter = bring_up(system, log);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(system.tool_runs.size(), 4u) << "three for the address, one for the broadcasts";
  EXPECT_EQ(system.pauses.size(), 2u);
  EXPECT_THAT(log.lines(), ElementsAre("loading " + path_to_utf8(testing::fake_wintun_path()),
                                       "creating adapter (first run installs the driver)",
                                       "adapter 'Corvessa' up at 10.77.0.3 (index 23)"));
}

// What the launcher runs for the game's broadcasts, on the platform of the
// build: under Wine, netsh's own command line (Wine's routing is not
// Windows', so the command is what can be checked here).
TEST_F(FakeWintunTest, BringUpPrefersTheAdapterForBroadcastsOnceItsSessionRuns) {
  RecordingSetup system;
  LogFile log;
  auto adapter = bring_up(system, log);
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(system.tool_runs.size(), 2u);
#if defined(_WIN32)
  EXPECT_THAT(system.tool_runs[1], ElementsAre("interface", "ipv4", "set", "interface", "23", "metric=1"));
#else
  EXPECT_THAT(system.tool_runs[1],
              ElementsAre("route", "replace", "255.255.255.255/32", "dev", "Corvessa", "metric", "0"));
#endif
  // After the session started: on Linux a route needs the interface up.
  EXPECT_EQ(first_words(fake_.calls()),
            (std::vector<std::string>{"WintunCreateAdapter", "WintunGetAdapterLUID", "WintunStartSession",
                                      "WintunGetReadWaitEvent"}));
}

TEST_F(FakeWintunTest, ARefusedBroadcastStepIsOneWarningAndTheAdapterRuns) {
  RecordingSetup system;
  // The first result answers the address command and the second the broadcast command. The address
  // has to succeed here, or the refusal would be spent on its retry instead. The tool's text goes
  // into the warning without its trailing line break.
  system.tool_results = {ProcessOutput{0, "", ""}, ProcessOutput{1, "The requested operation requires elevation.\r\n", ""}};
  LogFile log;
  auto adapter = bring_up(system, log);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(system.tool_runs.size(), 2u) << "never retried";
  EXPECT_THAT(log.lines(),
              ElementsAre("loading " + path_to_utf8(testing::fake_wintun_path()),
                          "creating adapter (first run installs the driver)",
                          "adapter 'Corvessa' up at 10.77.0.3 (index 23)",
                          "could not send the game's broadcasts into the adapter (The requested operation requires "
                          "elevation.); other players may not see its matches"));
  EXPECT_EQ(fake_.control("live"), "adapters=1 sessions=1 packets=0");
}

TEST_F(FakeWintunTest, EveryCreationAsksForAFreshRandomGuid) {
  std::vector<std::string> guids;
  for (int i = 0; i < 2; ++i) {
    auto adapter = bring_up();
    ASSERT_NE(adapter, nullptr);
    // The creation is the first entry only because the record is cleared at the end of each round;
    // the GUID is what follows its last space.
    const std::string create = fake_.calls().front();
    guids.push_back(create.substr(create.rfind(' ') + 1));
    adapter.reset();
    fake_.control("reset");
  }
  EXPECT_NE(guids[0], guids[1]);
  for (const auto& guid : guids) {
    // 8, 4, 4, 4 and 12 hex digits with four hyphens make 36 characters. Index 14 is the first
    // digit of the third group (8 + 1 + 4 + 1), where a GUID carries its version. The size has to
    // be right before guid[14] is read, hence the ASSERT.
    ASSERT_EQ(guid.size(), 36u) << guid;
    EXPECT_EQ(guid[14], '4') << guid;  // a random (version 4) GUID
  }
}

TEST_F(FakeWintunTest, AFailedStepReleasesEverythingMadeBeforeIt) {
  const std::string loading = "loading " + path_to_utf8(testing::fake_wintun_path());
  const std::string creating = "creating adapter (first run installs the driver)";
  const std::string up = "adapter 'Corvessa' up at 10.77.0.3 (index 23)";
  // An eleventh run would find no script left and succeed, so the case also fails if the address
  // step tries more than ten times. The text is in the last field here and in the middle one in
  // the broadcast test above, and reaches the message from either.
  std::vector<Result<ProcessOutput>> ten_refusals(10, ProcessOutput{1, "", "refused\n"});
  // One bring-up with a single step made to fail. An error in index fails the lookup, tool_results
  // scripts the command runs, and lines and calls are the complete record expected afterwards.
  struct Case {
    const char* what;
    const char* fake_failure;  // scripted into the fake library, if any
    Result<std::uint32_t> index;
    std::vector<Result<ProcessOutput>> tool_results;
    std::string error;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  // The calls show the clean-up: WintunCloseAdapter ends the list wherever an adapter had been
  // created, and is absent when the creation itself failed. WintunEndSession appears nowhere, as
  // no case gets as far as an open session. The "up" line belongs to the session case alone, since
  // it is logged once the address is set and before the session starts.
  const Case cases[] = {
      {"adapter creation", "fail WintunCreateAdapter 5", 23u, {}, "Failed to create adapter",
       {loading, creating}, {"WintunCreateAdapter"}},
      {"index lookup", nullptr, fail("Element not found."), {}, "Element not found.",
       {loading, creating}, {"WintunCreateAdapter", "WintunGetAdapterLUID", "WintunCloseAdapter"}},
      {"address tool cannot start", nullptr, 23u, {fail("cannot start netsh")}, "cannot start netsh",
       {loading, creating}, {"WintunCreateAdapter", "WintunGetAdapterLUID", "WintunCloseAdapter"}},
      {"ten refusals", nullptr, 23u, ten_refusals,
       "netsh could not set 10.77.0.3/255.255.255.0 on interface 23: refused",
       {loading, creating}, {"WintunCreateAdapter", "WintunGetAdapterLUID", "WintunCloseAdapter"}},
      {"session", "fail WintunStartSession 8", 23u, {}, "WintunStartSession failed",
       {loading, creating, up}, {"WintunCreateAdapter", "WintunGetAdapterLUID", "WintunStartSession", "WintunCloseAdapter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.control("reset");
    if (c.fake_failure != nullptr) fake_.control(c.fake_failure);
    RecordingSetup system;
    system.index = c.index;
    system.tool_results = c.tool_results;
    LogFile log;
    auto adapter = create_adapter(testing::fake_wintun_path(), ADDRESS, MASK, log.log(), system.setup());
    ASSERT_FALSE(adapter.ok());
    EXPECT_EQ(adapter.error(), c.error);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(first_words(fake_.calls()), c.calls);
    EXPECT_EQ(fake_.control("live"), "adapters=0 sessions=0 packets=0");
  }
}

TEST_F(FakeWintunTest, ReleaseEndsTheSessionThenClosesTheAdapterThenUnloads) {
  auto adapter = bring_up();
  ASSERT_NE(adapter, nullptr);
  auto second_holder = adapter;
  adapter.reset();
  // Another holder keeps everything alive.
  EXPECT_EQ(fake_.control("live"), "adapters=1 sessions=1 packets=0");
  second_holder.reset();

  const auto calls = fake_.all_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "WintunEndSession");
  EXPECT_EQ(calls[calls.size() - 1], "WintunCloseAdapter");
  EXPECT_EQ(fake_.control("live"), "adapters=0 sessions=0 packets=0");
  // The launcher resolves these three but never calls them.
  for (const auto& call : calls) {
    EXPECT_THAT(call, ::testing::Not(::testing::AnyOf("WintunOpenAdapter", "WintunGetRunningDriverVersion",
                                                      "WintunDeleteDriver")));
  }
  // With the test's own hold gone, nothing keeps the library loaded: the
  // binding let go of it too.
  ASSERT_TRUE(testing::library_loaded(testing::fake_wintun_path()));
  fake_.unload();
  EXPECT_FALSE(testing::library_loaded(testing::fake_wintun_path()));
}

TEST_F(FakeWintunTest, AReceivedPacketGoesBackToTheLibraryWhenDropped) {
  auto adapter = bring_up();
  ASSERT_NE(adapter, nullptr);
  const std::vector<std::uint8_t> bytes{0x45, 0x00, 0x00, 0x14, 0xAB};
  queue(bytes);
  {
    auto packet = adapter->read_packet();
    ASSERT_TRUE(packet.ok()) << packet.error();
    ASSERT_TRUE(packet->has_value()) << "stopped";
    EXPECT_EQ(std::vector<std::uint8_t>((*packet)->bytes().begin(), (*packet)->bytes().end()), bytes);
    EXPECT_EQ(fake_.control("live"), "adapters=1 sessions=1 packets=1");
    // The moved-from packet is still inside the optional, so two destructors run at the end of
    // this block, that of moved first. Just one of them may release: a second release would break
    // the count of one below.
    auto moved = std::move(**packet);  // moving hands over the duty to release
  }
  EXPECT_EQ(fake_.control("live"), "adapters=1 sessions=1 packets=0");
  EXPECT_THAT(fake_.calls(), ::testing::Contains("WintunReleaseReceivePacket").Times(1));
  EXPECT_THAT(fake_.calls(), ::testing::Not(::testing::Contains(::testing::StartsWith("error:"))));
}

TEST_F(FakeWintunTest, AReaderTriesFiveTimesThenSleepsUntilTheReadEvent) {
  auto adapter = bring_up();
  ASSERT_NE(adapter, nullptr);
  auto reader = read_in_background(adapter);

  // Waits for at least five, not exactly five, so a reader that runs on is caught by the exact
  // check after SETTLE rather than by a timeout.
  ASSERT_TRUE(eventually([&] { return receive_calls() >= 5; }));
  std::this_thread::sleep_for(SETTLE);
  EXPECT_EQ(receive_calls(), 5) << "the reader should wait, not keep calling";

  // Sending works while the reader waits.
  const std::vector<std::uint8_t> outgoing{0x45, 0x01};
  EXPECT_TRUE(adapter->inject_packet(outgoing).ok());

  // A wake with nothing behind it buys five more tries, then waiting again.
  fake_.control("wake");
  ASSERT_TRUE(eventually([&] { return receive_calls() >= 10; }));
  std::this_thread::sleep_for(SETTLE);
  EXPECT_EQ(receive_calls(), 10);

  const std::vector<std::uint8_t> incoming{0x45, 0x02, 0x03};
  queue(incoming);
  auto packet = finish(reader, *adapter);
  ASSERT_TRUE(packet.ok()) << packet.error();
  ASSERT_TRUE(packet->has_value()) << "stopped";
  EXPECT_EQ(std::vector<std::uint8_t>((*packet)->bytes().begin(), (*packet)->bytes().end()), incoming);
  // 10 + 1: the first try after the queued packet wakes the reader finds it, so the rest of that
  // round is not used.
  EXPECT_EQ(receive_calls(), 11);
}

TEST_F(FakeWintunTest, StopWhileWaitingEndsTheReadWithTheStop) {
  auto adapter = bring_up();
  ASSERT_NE(adapter, nullptr);
  auto reader = read_in_background(adapter);
  // Five calls mean the round of tries is used up and the reader is at the wait or about to enter
  // it. Either way the stop ends the read, as it stays raised for a wait that begins later.
  ASSERT_TRUE(eventually([&] { return receive_calls() >= 5; }));

  ASSERT_TRUE(adapter->raise_stop().ok());
  auto result = finish(reader, *adapter);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result->has_value()) << "a packet, not the stop";
  EXPECT_EQ(receive_calls(), 5);
}

TEST_F(FakeWintunTest, PacketsWaitingAtStopAreReturnedBeforeTheSessionShutsDown) {
  auto adapter = bring_up();
  ASSERT_NE(adapter, nullptr);
  const std::vector<std::uint8_t> first{0x45, 1};
  const std::vector<std::uint8_t> second{0x45, 2};
  queue(first);
  queue(second);
  // Raised before the first read, so read_packet has to try the ring before it looks at the stop.
  // The same stop then ends the third read, without being raised again.
  ASSERT_TRUE(adapter->raise_stop().ok());

  for (const auto& expected : {first, second}) {
    auto packet = adapter->read_packet();
    ASSERT_TRUE(packet.ok()) << packet.error();
    ASSERT_TRUE(packet->has_value()) << "stopped before the waiting packets";
    EXPECT_EQ(std::vector<std::uint8_t>((*packet)->bytes().begin(), (*packet)->bytes().end()), expected);
  }
  auto reader = read_in_background(adapter);
  auto last = finish(reader, *adapter);
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_FALSE(last->has_value()) << "a packet, not the stop";
}

TEST_F(FakeWintunTest, AnyOtherReceiveErrorGivesTheSystemText) {
  auto adapter = bring_up();
  ASSERT_NE(adapter, nullptr);
  constexpr std::uint32_t code = 5;
  // Scripted before the read, so the first receive call fails. An empty ring leads to more tries,
  // but this error ends the read at once, which is why one call is counted below.
  fake_.control("fail WintunReceivePacket " + std::to_string(code));
  auto result = adapter->read_packet();
  ASSERT_FALSE(result.ok()) << "the stop, not the failure";
  EXPECT_EQ(result.error(), system_error_text(code));
  EXPECT_EQ(receive_calls(), 1);
}

// The packet is 31 bytes: 20 of IPv4 header, 8 of UDP header and 3 of text. Its total length field
// says 0x001F = 31, the UDP length 0x000B = 11, and 0x17E0 is port 6112.
TEST_F(FakeWintunTest, InjectAllocatesTheExactSizeCopiesAndSends) {
  auto adapter = bring_up();
  ASSERT_NE(adapter, nullptr);
  // 10.77.0.3:6112 -> 10.77.0.2:6112 "abc"
  const std::vector<std::uint8_t> packet{0x45, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x26,
                                         0x30, 0x0A, 0x4D, 0x00, 0x03, 0x0A, 0x4D, 0x00, 0x02, 0x17, 0xE0,
                                         0x17, 0xE0, 0x00, 0x0B, 0xF7, 0x16, 0x61, 0x62, 0x63};
  // Clears the bring-up calls, so that ElementsAre sees only what the injection did; the session
  // carries on.
  fake_.control("reset");
  ASSERT_TRUE(adapter->inject_packet(packet).ok());
  EXPECT_THAT(fake_.calls(), ElementsAre("WintunAllocateSendPacket 31", "WintunSendPacket"));
  const std::string sent = fake_.control("sent 0");
  EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.end()), packet);
}

TEST_F(FakeWintunTest, InjectTakesAtMost65535Bytes) {
  auto adapter = bring_up();
  ASSERT_NE(adapter, nullptr);
  fake_.control("reset");
  ASSERT_TRUE(adapter->inject_packet(std::vector<std::uint8_t>(65535, 0x45)).ok());
  // One byte over what the 16-bit total length of an IPv4 packet can express (0xFFFF = 65535). It
  // is refused before the library is asked, so only the first packet's calls are recorded.
  const auto refused = adapter->inject_packet(std::vector<std::uint8_t>(65536, 0x45));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "packet of 65536 bytes is longer than 65535 bytes");
  EXPECT_THAT(fake_.calls(), ElementsAre("WintunAllocateSendPacket 65535", "WintunSendPacket"));
}

TEST_F(FakeWintunTest, AFailedSendAllocationGivesTheSystemText) {
  auto adapter = bring_up();
  ASSERT_NE(adapter, nullptr);
  constexpr std::uint32_t code = 14;
  fake_.control("reset");
  fake_.control("fail WintunAllocateSendPacket " + std::to_string(code));
  const auto status = adapter->inject_packet(std::vector<std::uint8_t>{0x45, 0, 0, 20});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), system_error_text(code));
  EXPECT_THAT(fake_.calls(), ElementsAre("WintunAllocateSendPacket 4"));
}

// A full send ring (ERROR_BUFFER_OVERFLOW from WintunAllocateSendPacket) is
// congestion: that packet is dropped, and the next one goes out once the
// system has taken what was waiting.
TEST_F(FakeWintunTest, AFullSendRingDropsOnePacketWithoutFailing) {
  auto adapter = bring_up();
  ASSERT_NE(adapter, nullptr);
  // The two packets differ only in the last byte, so the bytes that come back show which of them
  // went out.
  const std::vector<std::uint8_t> dropped{0x45, 0, 0, 20, 1};
  const std::vector<std::uint8_t> sent{0x45, 0, 0, 20, 2};
  fake_.control("reset");
  fake_.control("fail WintunAllocateSendPacket " + std::to_string(WINTUN_RING_FULL));

  const auto first = adapter->inject_packet(dropped);
  ASSERT_TRUE(first.ok()) << first.error();
  // A drop is a successful result with its own value, which lets a caller tell it from both a sent
  // packet and an error.
  EXPECT_EQ(*first, Injection::dropped);
  const auto second = adapter->inject_packet(sent);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, Injection::sent);

  EXPECT_THAT(fake_.calls(),
              ElementsAre("WintunAllocateSendPacket 5", "WintunAllocateSendPacket 5", "WintunSendPacket"));
  const std::string delivered = fake_.control("sent 0");
  EXPECT_EQ(std::vector<std::uint8_t>(delivered.begin(), delivered.end()), sent);
  EXPECT_EQ(fake_.control("sent 1"), "") << "the dropped packet never reached the ring";
}

}  // namespace
}  // namespace corvessa
