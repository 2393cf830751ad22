// Several relays in one setting: the launcher opens them all, joins the
// first to answer and, should it refuse, the next, and greets no other.
#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "relay_link/fake_relay.hpp"
#include "relay_link/relay_link.hpp"
#include "relay_link/run_async.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeRelay;
using testing::FakeRelayOptions;
using testing::RelayRead;
using testing::RelaySide;
using testing::run_async;

// What the join reported, line by line, from the link's strand.
class Report {
 public:
  void add(const std::string& line) {
    const std::lock_guard guard(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    const std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// "relay {url}: {ms} ms" for `url`, with any whole number of milliseconds.
bool is_time_line(const std::string& line, const std::string& url) {
  const std::string prefix = "relay " + url + ": ";
  return line.rfind(prefix, 0) == 0 && std::regex_match(line.substr(prefix.size()), std::regex("[0-9]+ ms"));
}

class NearestRelayTest : public ::testing::Test {
 protected:
  Result<RelayLink> join(const std::string& relays, LinkSettings settings = {}) {
    settings.report = [this](const std::string& line) { report_.add(line); };
    return run_async(pool_.get_executor(), connect(relays, "lobby", "Zoë", std::move(settings)));
  }
  std::vector<std::string> reported() const { return report_.lines(); }
  asio::any_io_executor executor() { return pool_.get_executor(); }

 private:
  Report report_;
  asio::thread_pool pool_{2};
};

// The Hello a relay's script read first, if it read one.
struct Greeting {
  std::mutex mutex;
  std::optional<RelayMessage> hello;
  std::atomic<bool> answered{false};
};

TEST_F(NearestRelayTest, JoinsInTheOrderTheyAnswerAndGreetsOnlyThoseItJoins) {
  Greeting refusing_seen;
  Greeting slow_seen;
  // Answers at once and refuses the join, as a draining node does.
  FakeRelay refusing([&](RelaySide& side) -> asio::awaitable<void> {
    const RelayMessage error = Error{"relay is draining"};
    auto hello = co_await side.read_message();
    {
      const std::lock_guard guard(refusing_seen.mutex);
      refusing_seen.hello = std::move(hello);
    }
    co_await side.send(error);
    refusing_seen.answered = true;
    co_await side.read_until_gone();
  });
  // Answers its upgrade only once the other has refused: the slower node.
  FakeRelayOptions slow_options;
  slow_options.answer_upgrade_when = [&] { return refusing_seen.answered.load(); };
  FakeRelay slow(
      [&](RelaySide& side) -> asio::awaitable<void> {
        const RelayMessage welcome = Welcome{4};
        auto hello = co_await side.read_message();
        {
          const std::lock_guard guard(slow_seen.mutex);
          slow_seen.hello = std::move(hello);
        }
        co_await side.send(welcome);
        co_await side.read_until_gone();
      },
      slow_options);
  // Reads the upgrade request and never answers it.
  FakeRelayOptions silent_options;
  silent_options.stall = FakeRelayOptions::Stall::AfterUpgradeRequest;
  FakeRelay silent([](RelaySide&) -> asio::awaitable<void> { co_return; }, silent_options);

  // Listed in another order than they answer, with a tab among the blanks.
  {
    auto link = join(silent.url() + "  " + slow.url() + "\t" + refusing.url());
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_EQ(link->peer(), 4);
  }

  const RelayMessage expected_hello = Hello{PROTOCOL_VERSION, "lobby", "Zoë"};
  refusing.done();
  slow.done();
  EXPECT_EQ(refusing_seen.hello, expected_hello);
  EXPECT_EQ(slow_seen.hello, expected_hello);
  // The silent relay got its upgrade request, then the connection closed:
  // done() returns only once the launcher has let go of it.
  const auto silent_report = silent.done();
  EXPECT_TRUE(silent_report.upgrade.has_value());

  const auto lines = reported();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(is_time_line(lines[0], refusing.url())) << lines[0];
  EXPECT_TRUE(is_time_line(lines[1], slow.url())) << lines[1];
  EXPECT_EQ(lines[2], "relay " + slow.url() + " taken");
}

TEST_F(NearestRelayTest, ARelayThatAnswersWhileAnotherJoinsIsClosedWithoutAHello) {
  std::atomic<bool> first_greeted{false};
  std::atomic<bool> second_answered{false};
  FakeRelay first([&](RelaySide& side) -> asio::awaitable<void> {
    const RelayMessage welcome = Welcome{1};
    co_await side.read_message();
    first_greeted = true;
    // The Welcome waits until the second relay has answered the upgrade.
    co_await side.wait_until([&] { return second_answered.load(); });
    co_await side.send(welcome);
    co_await side.read_until_gone();
  });
  std::optional<RelayRead> second_read;
  FakeRelayOptions second_options;
  second_options.answer_upgrade_when = [&] { return first_greeted.load(); };
  FakeRelay second(
      [&](RelaySide& side) -> asio::awaitable<void> {
        second_answered = true;
        second_read = co_await side.read();
      },
      second_options);

  {
    auto link = join(second.url() + " " + first.url());
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_EQ(link->peer(), 1);
  }
  first.done();
  second.done();
  ASSERT_TRUE(second_read.has_value());
  // Its first read is the end of the connection, never a message.
  EXPECT_NE(second_read->kind, RelayRead::Kind::Binary);
  EXPECT_NE(second_read->kind, RelayRead::Kind::Text);
  const auto lines = reported();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(is_time_line(lines.front(), first.url())) << lines.front();
  EXPECT_EQ(lines.back(), "relay " + first.url() + " taken");
}

TEST_F(NearestRelayTest, WhenNoneCanBeJoinedTheFailureNamesEachRelaysReason) {
  FakeRelayOptions draining_options;
  draining_options.refuse_with_status = 503;
  draining_options.refuse_with_reason = "relay is draining";
  FakeRelay draining([](RelaySide&) -> asio::awaitable<void> { co_return; }, draining_options);
  FakeRelay full([](RelaySide& side) -> asio::awaitable<void> {
    const RelayMessage error = Error{"room is full"};
    co_await side.read_message();
    co_await side.send(error);
    co_await side.read_until_gone();
  });
  FakeRelayOptions silent_options;
  silent_options.stall = FakeRelayOptions::Stall::AfterAccept;
  FakeRelay silent([](RelaySide&) -> asio::awaitable<void> { co_return; }, silent_options);
  // A port nobody listens on any more.
  std::string gone_url;
  {
    FakeRelay gone([](RelaySide&) -> asio::awaitable<void> { co_return; });
    gone_url = gone.url();
    gone.stop();
  }
  // What the one relay's join says on its own.
  const auto gone_alone = run_async(executor(), connect(gone_url, "lobby", "Zoë"));
  ASSERT_FALSE(gone_alone.ok());

  LinkSettings settings;
  settings.join_deadline = 2s;
  auto link = join(draining.url() + " " + full.url() + " " + silent.url() + " " + gone_url, settings);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), "no relay could be joined: " + draining.url() + ": HTTP error: 503 relay is draining; " +
                              full.url() + ": relay refused: room is full; " + silent.url() +
                              ": did not answer within 2 s; " + gone_url + ": " + gone_alone.error());
  // Only the relay that upgraded and refused the join was timed.
  const auto lines = reported();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(is_time_line(lines[0], full.url())) << lines[0];
}

TEST_F(NearestRelayTest, ASingleRelayIsJoinedAsAlwaysAndReportsNothing) {
  FakeRelay relay([](RelaySide& side) -> asio::awaitable<void> {
    const RelayMessage welcome = Welcome{2};
    co_await side.read_message();
    co_await side.send(welcome);
    co_await side.read_until_gone();
  });
  {
    // Blanks around one URL leave it one URL.
    auto link = join(" " + relay.url() + " ");
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_EQ(link->peer(), 2);
  }
  relay.done();
  EXPECT_TRUE(reported().empty()) << ::testing::PrintToString(reported());
}

}  // namespace
}  // namespace corvessa
