// The built corvessa-relay executable, as its operator runs it.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "relay_server/relay_process.hpp"
#include "relay_server/relay_test_client.hpp"
#include "relay_server/test_certificate.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::ScratchFolder;
using testing::Received;
using testing::RelayProcess;
using testing::TestClient;

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(RelayProcess, BadCommandLinesEndWithOneLineAndStatusOne) {
  ScratchFolder folder;
  const auto first = testing::make_test_certificate(folder.path());
  ASSERT_TRUE(first.ok()) << first.error();
  const auto other_folder = folder.path() / "other";
  std::filesystem::create_directory(other_folder);
  const auto second = testing::make_test_certificate(other_folder);
  ASSERT_TRUE(second.ok()) << second.error();
  const std::string missing = (folder.path() / "missing.pem").string();
  const std::string user_file = (folder.path() / "nats-user").string();
  std::ofstream(user_file) << "no colon, and never shown\n";

  // A port that is taken for as long as the cases run.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string taken_address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--threads", "0"}, "bad value for --threads: 0"},
      {{"--max-connections-per-address", "0"}, "bad value for --max-connections-per-address: 0"},
      {{"--max-seats-per-address", "0"}, "bad value for --max-seats-per-address: 0"},
      {{"--member-bytes-per-second", "1MiB"}, "bad value for --member-bytes-per-second: 1MiB"},
      {{"--listen", "nowhere"}, "bad value for --listen: nowhere"},
      {{"--idle"}, "--idle needs a value"},
      {{"--verbose", "1"}, "unknown option --verbose"},
      {{"--tls-cert", first->certificate.string()}, "--tls-key is required with --tls-cert"},
      {{"--listen", taken_address}, "cannot listen on " + taken_address + ": Address already in use"},
      // Binding an address this machine does not have sends nothing anywhere.
      {{"--listen", "192.0.2.1:7710"}, "cannot listen on 192.0.2.1:7710: Cannot assign requested address"},
      {{"--tls-cert", missing, "--tls-key", first->key.string()},
       "cannot load certificate " + missing + ": No such file or directory"},
      {{"--tls-cert", first->certificate.string(), "--tls-key", missing},
       "cannot load key " + missing + ": No such file or directory"},
      {{"--tls-cert", first->key.string(), "--tls-key", first->key.string()},
       "cannot load certificate " + first->key.string() + ": no start line (PEM routines)"},
      {{"--tls-cert", first->certificate.string(), "--tls-key", second->key.string()},
       "cannot load key " + second->key.string() + ": key values mismatch (x509 certificate routines)"},
      {{"--log", (folder.path() / "no" / "such" / "folder.log").string()},
       "cannot open log " + (folder.path() / "no" / "such" / "folder.log").string() + ": No such file or directory"},
      // Nothing listens on port 1 of loopback: no NATS, no relay.
      {{"--cluster", "nats://127.0.0.1:1", "--node", "a"},
       "cannot reach the cluster at nats://127.0.0.1:1: No server available for connection"},
      {{"--cluster", "nats://127.0.0.1:1", "--node", "a", "--cluster-user-file", user_file},
       "cannot read " + user_file + ": its first line must be user:password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto finished = testing::run_relay(c.args);
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(finished->status, 1);
    EXPECT_EQ(finished->err, "corvessa-relay failed: " + c.line + "\n");
    EXPECT_EQ(finished->out, "");
  }
}

TEST(RelayProcess, HelpListsEveryOptionAndExitsZero) {
  const auto finished = testing::run_relay({"--help"});
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(finished->status, 0);
  EXPECT_EQ(finished->err, "");
  EXPECT_EQ(finished->out.rfind("usage: corvessa-relay ", 0), 0u) << finished->out;
  for (const char* option : {"--listen", "--tls-cert", "--tls-key", "--log", "--threads", "--max-rooms",
                             "--max-connections", "--max-connections-per-address", "--max-seats-per-address",
                             "--connection-rate-per-address", "--member-datagrams-per-second",
                             "--member-bytes-per-second", "--member-deliveries-per-second", "--max-queued-bytes",
                             "--cluster", "--node", "--cluster-ca", "--cluster-creds", "--cluster-user-file",
                             "--idle-seconds"}) {
    EXPECT_NE(finished->out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
  }
  EXPECT_NE(finished->out.find("\nSIGHUP "), std::string::npos);
}

TEST(RelayProcess, ASignalClosesEveryMemberLogsAndExitsZero) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    const std::string name = signal_number == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    ScratchFolder folder;
    const auto log_path = folder.path() / "relay.log";
    auto relay = RelayProcess::start({"--listen", "127.0.0.1:0", "--log", log_path.string(), "--threads", "2"});
    ASSERT_TRUE(relay.ok()) << relay.error();
    const auto port = (*relay)->wait_listening();
    ASSERT_TRUE(port.ok()) << port.error();

    auto ann = TestClient::connect(*port);
    auto bob = TestClient::connect(*port);
    ASSERT_TRUE(ann.ok() && bob.ok());
    ASSERT_EQ((*ann)->join("r", "ann").value(), 0);
    ASSERT_EQ((*bob)->join("r", "bob").value(), 1);

    (*relay)->send_signal(signal_number);
    for (auto* client : {ann->get(), bob->get()}) {
      Received got = client->receive();
      while (got.kind == Received::Kind::Binary) got = client->receive();  // PeerJoined
      EXPECT_EQ(got.kind, Received::Kind::Closed) << got.error;
      EXPECT_EQ(got.close_code, 1001);
    }
    const auto status = (*relay)->wait_exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
    (*relay)->finish_output();

    const std::string expected = "listening on ws://127.0.0.1:" + std::to_string(*port) +
                                 "\n"
                                 "peer 0 'ann' joined room 'r'\n"
                                 "peer 1 'bob' joined room 'r'\n"
                                 "received " + name + "\n"
                                 "shutting down: closing 2 connections\n";
    const std::string log = read_text(log_path);
    EXPECT_EQ(log.substr(0, expected.size()), expected);
    EXPECT_NE(log.find("peer 0 'ann' left room 'r'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("peer 1 'bob' left room 'r'\n"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 8), "stopped\n");
    // Standard output carries the same lines; lines of two threads at the
    // same moment may reach the two in different orders.
    EXPECT_EQ(sorted_lines((*relay)->out()), sorted_lines(log));
    EXPECT_EQ((*relay)->err(), "");
  }
}

TEST(RelayProcess, ADefaultRelayListensOnLoopbackPort7710) {
  auto relay = RelayProcess::start({"--threads", "1"});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const auto port = (*relay)->wait_listening();
  if (!port.ok() && (*relay)->err().find("Address already in use") != std::string::npos) {
    GTEST_SKIP() << "port 7710 is in use on this machine";
  }
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(*port, 7710);
  EXPECT_EQ((*relay)->out(), "listening on ws://127.0.0.1:7710\n");
  const auto health = testing::http_get(7710, "/healthz");
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->body, "ok");
}

// Whoever reads the relay's standard output may go away or stop reading (a
// log collector restarting, a `| tee` that died); that costs console lines
// and nothing else. The lines all reach the --log file.
TEST(RelayProcess, AStandardOutputThatIsClosedOrNeverReadCostsOnlyItsLines) {
  struct Case {
    const char* name;
    testing::ChildStdout stdout_kind;
  };
  const Case cases[] = {
      {"reader closed", testing::ChildStdout::ReaderClosed},
      {"never read", testing::ChildStdout::NeverRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const auto log_path = folder.path() / "relay.log";
    auto relay = RelayProcess::start({"--listen", "127.0.0.1:0", "--log", log_path.string(), "--threads", "2"}, {},
                                     c.stdout_kind);
    ASSERT_TRUE(relay.ok()) << relay.error();
    const auto port = (*relay)->wait_listening(10s, log_path);
    ASSERT_TRUE(port.ok()) << port.error();

    // Many times what a one-page pipe holds: a join and a leave each.
    constexpr int visitors = 150;
    for (int i = 0; i < visitors; ++i) {
      // Each from an address of its own, as visitors from the internet would
      // come: from one, so many would be more new connections a minute than
      // one address may open.
      auto visitor = TestClient::connect(*port, {.source_address = "127.0.5." + std::to_string(1 + i)});
      ASSERT_TRUE(visitor.ok()) << i << ": " << visitor.error();
      const auto id = (*visitor)->join("hall", "visitor " + std::to_string(i));
      ASSERT_TRUE(id.ok()) << i << ": " << id.error();
    }

    // Still serving: HTTP, and members who meet and talk.
    const auto health = testing::http_get(*port, "/healthz");
    ASSERT_TRUE(health.ok()) << health.error();
    EXPECT_EQ(health->status, 200);
    auto ann = TestClient::connect(*port);
    auto bob = TestClient::connect(*port);
    ASSERT_TRUE(ann.ok() && bob.ok());
    ASSERT_TRUE((*ann)->join("r", "ann").ok());
    ASSERT_TRUE((*bob)->join("r", "bob").ok());
    ASSERT_TRUE((*bob)->send(Datagram{EVERY_PEER, 6112, 6112, {1, 2, 3}}).ok());
    std::string why;
    auto got = (*ann)->receive_message(5s, &why);
    while (got && std::holds_alternative<PeerJoined>(*got)) got = (*ann)->receive_message(5s, &why);
    ASSERT_TRUE(got) << why;
    EXPECT_EQ(*got, (RelayMessage{Datagram{1, 6112, 6112, {1, 2, 3}}}));

    const auto metrics = testing::http_get(*port, "/metrics");
    ASSERT_TRUE(metrics.ok()) << metrics.error();
    const auto stdout_drops =
        testing::metric_value(metrics->body, "corvessa_relay_log_lines_dropped_total{to=\"stdout\"}");
    ASSERT_TRUE(stdout_drops);
    if (c.stdout_kind == testing::ChildStdout::ReaderClosed) {
      EXPECT_GT(*stdout_drops, 2u * visitors);
    }
    EXPECT_EQ(testing::metric_value(metrics->body, "corvessa_relay_log_lines_dropped_total{to=\"file\"}"), 0u);

    // A stalled console holds up the end no longer than the log's drain limit.
    (*relay)->send_signal(SIGTERM);
    const auto status = (*relay)->wait_exit(15s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
    const std::string log = read_text(log_path);
    for (int i = 0; i < visitors; ++i) {
      const std::string name = "'visitor " + std::to_string(i) + "'";
      EXPECT_NE(log.find(name + " joined room 'hall'"), std::string::npos) << name;
      EXPECT_NE(log.find(name + " left room 'hall'"), std::string::npos) << name;
    }
    EXPECT_EQ(log.substr(log.size() - 8), "stopped\n");
  }
}

// The relay ignores SIGPIPE: nothing it writes to may end it.
TEST(RelayProcess, SigpipeIsIgnored) {
  auto relay = RelayProcess::start({"--listen", "127.0.0.1:0", "--threads", "1"});
  ASSERT_TRUE(relay.ok()) << relay.error();
  ASSERT_TRUE((*relay)->wait_listening().ok());
  std::ifstream status("/proc/" + std::to_string((*relay)->pid()) + "/status");
  std::string line;
  std::uint64_t ignored = 0;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_NE(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SigIgn " << std::hex << ignored;
}

// Each connection takes a descriptor, so the relay takes all the system lets
// it have: a soft limit below the hard one is raised to it.
TEST(RelayProcess, RaisesItsOpenFileLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "hard limit of open files " << own.rlim_max;
  // The relay inherits a low soft limit from us for a moment.
  rlimit low = own;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto relay = RelayProcess::start({"--listen", "127.0.0.1:0", "--threads", "1"});
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_TRUE(relay.ok()) << relay.error();
  ASSERT_TRUE((*relay)->wait_listening().ok());
  // "Max open files            <soft>               <hard>               files"
  std::ifstream limits("/proc/" + std::to_string((*relay)->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::strlen("Max open files")));
  std::string soft;
  std::string hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
  EXPECT_NE(soft, "256") << line;
}

TEST(RelayProcess, AFloodTowardsAMemberThatNeverReadsIsDroppedNotStored) {
  // AddressSanitizer parks freed memory for a while before reusing it, which
  // would look like growth here; a small quarantine keeps its bug finding.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=4";
  // The sender floods on purpose, far past what one member may send; this is
  // about the deaf member's queue, so its budget is out of the way.
  auto relay = RelayProcess::start({"--listen", "127.0.0.1:0", "--threads", "2", "--member-bytes-per-second",
                                    "1000000000000", "--member-datagrams-per-second", "1000000000"},
                                   {asan_options});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const auto port = (*relay)->wait_listening();
  ASSERT_TRUE(port.ok()) << port.error();

  auto sender = TestClient::connect(*port);
  auto deaf = TestClient::connect(*port);
  ASSERT_TRUE(sender.ok() && deaf.ok());
  ASSERT_EQ((*sender)->join("r", "sender").value(), 0);
  ASSERT_EQ((*deaf)->join("r", "deaf").value(), 1);  // and never reads again

  // Warm up allocator and buffers before taking the baseline.
  const auto frame = encode_frame(Datagram{1, 6112, 6112, std::vector<std::uint8_t>(32000, 0x5A)});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*sender)->send_bytes(frame).ok());
  std::this_thread::sleep_for(200ms);
  const auto before = (*relay)->status_kib("VmRSS");
  ASSERT_TRUE(before);

  // 64 MB at the relay; the deaf member's socket buffers hold a few of them.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE((*sender)->send_bytes(frame).ok()) << i;
  // Handled in order: once this datagram to itself is counted, the flood is through.
  ASSERT_TRUE((*sender)->send(Datagram{0, 1, 1, {}}).ok());
  std::string metrics;
  for (int tries = 0; tries < 500; ++tries) {
    const auto reply = testing::http_get(*port, "/metrics");
    ASSERT_TRUE(reply.ok()) << reply.error();
    metrics = reply->body;
    if (testing::metric_value(metrics, "corvessa_relay_datagrams_dropped_total{reason=\"self\"}") == 1u) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(testing::metric_value(metrics, "corvessa_relay_datagrams_dropped_total{reason=\"self\"}"), 1u);
  const auto after = (*relay)->status_kib("VmRSS");
  ASSERT_TRUE(after);

  const auto dropped = testing::metric_value(metrics, "corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"}");
  ASSERT_TRUE(dropped);
  EXPECT_GT(*dropped, 1000u) << metrics;
  // The queue is bounded at 256 KiB of datagrams; what the relay may grow by
  // beyond that is allocator slack, far below the 64 MB that went through.
  const std::int64_t growth_kib = static_cast<std::int64_t>(*after) - static_cast<std::int64_t>(*before);
  EXPECT_LT(growth_kib, 16 * 1024) << "VmRSS " << *before << " KiB -> " << *after << " KiB";
  RecordProperty("relay_rss_growth_kib", std::to_string(growth_kib));
}

}  // namespace
}  // namespace corvessa
