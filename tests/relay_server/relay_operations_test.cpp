// The built corvessa-relay as its package runs it: the log file it appends
// to and reopens when logrotate has moved it, and its options for the
// monitoring port and for reverse proxies.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "relay_server/relay_process.hpp"
#include "relay_server/relay_test_client.hpp"
#include "support/eventually.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::RelayProcess;
using testing::ScratchFolder;
using testing::TestClient;
using testing::eventually;

// Polls `path` until it holds `text`.
bool file_gets(const std::filesystem::path& path, const std::string& text, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (std::filesystem::exists(path) && read_text(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// What logrotate does with `create`: rename, then SIGHUP (the unit's reload,
// or kill -HUP). The relay must keep what was there before it started and
// go on at the same path afterwards.
TEST(RelayOperations, TheLogFileIsAppendedToAndReopenedOnSighup) {
  ScratchFolder folder;
  const auto log_path = folder.path() / "relay.log";
  std::ofstream(log_path) << "a line of the run that crashed\n";
  auto relay = RelayProcess::start({"--listen", "127.0.0.1:0", "--log", log_path.string()});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const auto port = (*relay)->wait_listening(10s, log_path);
  ASSERT_TRUE(port.ok()) << port.error();
  const std::string started = "listening on ws://127.0.0.1:" + std::to_string(*port) + "\n";
  EXPECT_EQ(read_text(log_path), "a line of the run that crashed\n" + started);

  const auto rotated = folder.path() / "relay.log.1";
  std::filesystem::rename(log_path, rotated);
  (*relay)->send_signal(SIGHUP);
  ASSERT_TRUE(file_gets(log_path, "nothing to reload: serving ws, without a certificate\n")) << (*relay)->out();
  ASSERT_TRUE(file_gets(log_path, "received SIGHUP\n")) << (*relay)->out();
  // The reload's thread may say its line before the signal's is written.
  const std::string after = read_text(log_path);
  EXPECT_TRUE(after == "received SIGHUP\nnothing to reload: serving ws, without a certificate\n" ||
              after == "nothing to reload: serving ws, without a certificate\nreceived SIGHUP\n")
      << after;
  EXPECT_EQ(read_text(rotated), "a line of the run that crashed\n" + started);

  (*relay)->send_signal(SIGTERM);
  const auto status = (*relay)->wait_exit();
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(file_gets(log_path, "stopped\n"));
  EXPECT_EQ(read_text(rotated), "a line of the run that crashed\n" + started);
}

TEST(RelayOperations, HelpShowsTheMonitoringAndProxyOptions) {
  const auto finished = testing::run_relay({"--help"});
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(finished->status, 0);
  for (const char* option : {"--metrics-listen", "--trusted-proxies"}) {
    EXPECT_NE(finished->out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
  }
}

// The monitoring port from the command line: announced after the start
// line, its /metrics served there and not on the public port.
TEST(RelayOperations, TheMonitoringPortIsAnnouncedAndServesMetrics) {
  auto relay = RelayProcess::start({"--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0",
                                    "--trusted-proxies", "127.0.0.1/32,::1/128"});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const auto port = (*relay)->wait_listening();
  ASSERT_TRUE(port.ok()) << port.error();
  std::optional<std::uint16_t> metrics_port;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const std::string announced = "serving /metrics on http://127.0.0.1:";
  while (!metrics_port && std::chrono::steady_clock::now() < deadline) {
    const std::string out = (*relay)->out();
    const auto at = out.find(announced);
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      metrics_port = static_cast<std::uint16_t>(std::stoul(out.substr(at + announced.size())));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(metrics_port) << (*relay)->out();
  const auto scrape = testing::http_get(*metrics_port, "/metrics");
  ASSERT_TRUE(scrape.ok()) << scrape.error();
  EXPECT_EQ(scrape->status, 200);
  EXPECT_TRUE(testing::metric_value(scrape->body, "corvessa_relay_connections"));
  const auto hidden = testing::http_get(*port, "/metrics");
  ASSERT_TRUE(hidden.ok()) << hidden.error();
  EXPECT_EQ(hidden->status, 404);
  (*relay)->send_signal(SIGTERM);
  EXPECT_EQ((*relay)->wait_exit(), 0);
}

// What an operator does before an upgrade: SIGUSR2 (the package's
// `systemctl kill -s USR2`), then a watch on /metrics until the members
// have gone. A second signal changes nothing.
TEST(RelayOperations, Sigusr2DrainsOnceAndMetricsCountTheMembersLeft) {
  auto relay = RelayProcess::start({"--listen", "127.0.0.1:0", "--threads", "2"});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const auto port = (*relay)->wait_listening();
  ASSERT_TRUE(port.ok()) << port.error();
  auto ann = TestClient::connect(*port);
  auto bob = TestClient::connect(*port);
  ASSERT_TRUE(ann.ok() && bob.ok());
  ASSERT_EQ((*ann)->join("r", "ann").value(), 0);
  ASSERT_EQ((*bob)->join("r", "bob").value(), 1);

  (*relay)->send_signal(SIGUSR2);
  const std::string drained = "received SIGUSR2, draining: no new members from now on; 2 members stay until they leave\n";
  ASSERT_TRUE(eventually([&] { return (*relay)->out().find(drained) != std::string::npos; }, 10s)) << (*relay)->out();
  (*relay)->send_signal(SIGUSR2);

  auto late = TestClient::connect(*port);
  ASSERT_TRUE(late.ok()) << late.error();
  const auto refused = (*late)->join("r", "cy");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("relay is draining"), std::string::npos) << refused.error();
  (*late)->drop();
  // Bob's datagram still reaches ann: the match goes on.
  ASSERT_TRUE((*bob)->send(Datagram{0, 6112, 6112, {9}}).ok());
  std::optional<RelayMessage> got;
  do {
    got = (*ann)->receive_message();
  } while (got && std::holds_alternative<PeerJoined>(*got));
  EXPECT_EQ(got, RelayMessage(Datagram{1, 6112, 6112, {9}}));

  const auto scrape = testing::http_get(*port, "/metrics");
  ASSERT_TRUE(scrape.ok()) << scrape.error();
  EXPECT_EQ(testing::metric_value(scrape->body, "corvessa_relay_draining"), 1u);
  EXPECT_EQ(testing::metric_value(scrape->body, "corvessa_relay_members"), 2u);

  // The match ends: the figure the operator waits for reaches 0.
  (*ann)->drop();
  (*bob)->drop();
  EXPECT_TRUE(eventually(
      [&] {
        const auto again = testing::http_get(*port, "/metrics");
        return again.ok() && testing::metric_value(again->body, "corvessa_relay_members") == 0u;
      },
      10s));
  (*relay)->send_signal(SIGTERM);
  EXPECT_EQ((*relay)->wait_exit(), 0);
  (*relay)->finish_output();
  const std::string out = (*relay)->out();
  EXPECT_EQ(out.find("draining"), out.find(drained) + std::string("received SIGUSR2, ").size()) << out;
  EXPECT_EQ(out.find("received SIGUSR2", out.find(drained) + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace corvessa
