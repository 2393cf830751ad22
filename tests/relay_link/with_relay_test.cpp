// Two links through a real corvessa-relay on loopback, over ws and wss.
// Linux only, like the relay: the relay runs as a child process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "relay_link/relay_link.hpp"
#include "relay_link/event_text.hpp"
#include "relay_link/run_async.hpp"
#include "relay_link/test_pki.hpp"

extern char** environ;

namespace corvessa {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_async;

// corvessa-relay on a port of the system's choosing, told apart by its
// start line in the log file; stopped with SIGTERM, as an operator would.
class RelayProcess {
 public:
  explicit RelayProcess(const std::optional<testing::TlsIdentity>& tls) {
    folder_ = fs::temp_directory_path() / ("corvessa-relay-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
    const auto log = (folder_ / "relay.log").string();
    std::vector<std::string> args{CORVESSA_RELAY_EXE, "--listen", "127.0.0.1:0", "--log", log};
    if (tls) {
      std::ofstream(folder_ / "cert.pem") << tls->chain_pem;
      std::ofstream(folder_ / "key.pem") << tls->key_pem;
      args.insert(args.end(), {"--tls-cert", (folder_ / "cert.pem").string(), "--tls-key",
                               (folder_ / "key.pem").string()});
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The relay's own console copy of its lines would only clutter the test output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    spawned_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned_) return;

    const std::string marker = tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:";
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      const auto lines = text.str();
      const auto at = lines.find(marker);
      if (at != std::string::npos) port_ = std::atoi(lines.c_str() + at + marker.size());
    }
  }

  ~RelayProcess() {
    if (spawned_) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // 0 when it did not start.
  int port() const { return port_; }

  std::string log() const {
    std::ifstream in(folder_ / "relay.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // SIGUSR2, as the package's operator sends it; true once the relay has
  // logged that it drains.
  bool drain() {
    kill(pid_, SIGUSR2);
    for (int i = 0; i < 1000; ++i) {
      if (log().find("draining: no new members") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  fs::path folder_;
  pid_t pid_ = 0;
  bool spawned_ = false;
  int port_ = 0;
};

struct Transport {
  const char* what;
  bool tls;
};

class WithRelayTest : public ::testing::TestWithParam<Transport> {
 protected:
  WithRelayTest() {
    if (GetParam().tls) identity_ = ca_.issue(testing::CertificateSpec{{"localhost"}, {"127.0.0.1"}});
  }

  Result<RelayLink> join(const RelayProcess& relay, const std::string& room, const std::string& player) {
    return join(url(relay), room, player);
  }

  Result<RelayLink> join(const std::string& relays, const std::string& room, const std::string& player,
                         std::function<void(const std::string&)> report = {}) {
    LinkSettings settings;
    settings.extra_roots_pem = ca_.certificate_pem();
    settings.report = std::move(report);
    return run_async(pool_.get_executor(), connect(relays, room, player, settings));
  }

  std::string url(const RelayProcess& relay) const {
    return std::string(GetParam().tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(relay.port()) + "/";
  }

  std::string next(RelayLink& link) { return testing::event_text(run_async(pool_.get_executor(), link.next_event())); }

  testing::TestCa ca_{"Corvessa Relay Test Root"};
  std::optional<testing::TlsIdentity> identity_;
  asio::thread_pool pool_{2};
};

TEST_P(WithRelayTest, TwoPlayersJoinTheSameRoomAndExchangeDatagrams) {
  RelayProcess relay(identity_);
  ASSERT_NE(relay.port(), 0) << "corvessa-relay did not start";

  auto ann = join(relay, "friday", "ann");
  ASSERT_TRUE(ann.ok()) << ann.error();
  auto bo = join(relay, "friday", "bo");
  ASSERT_TRUE(bo.ok()) << bo.error();
  const auto a = ann->peer();
  const auto b = bo->peer();
  EXPECT_NE(a, b);
  EXPECT_LE(a, 252);
  EXPECT_LE(b, 252);

  const auto as_text = [](RelayMessage message) { return to_string(message); };
  EXPECT_EQ(next(*ann), as_text(PeerJoined{b, "bo"}));
  EXPECT_EQ(next(*bo), as_text(PeerJoined{a, "ann"}));

  // To one peer: the relay puts the sender's id where the destination was.
  auto ann_sends = ann->take_sender();
  ASSERT_TRUE(ann_sends.send_blocking(Datagram{b, 6112, 6112, {1, 2, 3}}));
  EXPECT_EQ(next(*bo), as_text(Datagram{a, 6112, 6112, {1, 2, 3}}));
  // To the whole room.
  auto bo_sends = bo->take_sender();
  ASSERT_TRUE(bo_sends.send_blocking(Datagram{EVERY_PEER, 10247, 10247, std::vector<std::uint8_t>(432, 7)}));
  EXPECT_EQ(next(*ann), as_text(Datagram{b, 10247, 10247, std::vector<std::uint8_t>(432, 7)}));

  // bo leaves the way the play session does: writer stopped, link dropped.
  bo->stop_writer();
  { auto gone = std::move(*bo); }
  EXPECT_EQ(next(*ann), as_text(PeerLeft{b}));
}

TEST_P(WithRelayTest, TheRelaysRefusalReachesTheCaller) {
  RelayProcess relay(identity_);
  ASSERT_NE(relay.port(), 0) << "corvessa-relay did not start";
  auto link = join(relay, std::string(65, 'r'), "ann");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), "relay refused: room name must be 1 to 64 bytes");
}

// An upgrade of one node of two: the drained node keeps nobody new, and
// every player listing both, the drained one first, plays on the other.
TEST_P(WithRelayTest, PlayersListingADrainingNodeJoinTheNextOne) {
  RelayProcess draining(identity_);
  RelayProcess open(identity_);
  ASSERT_NE(draining.port(), 0) << "corvessa-relay did not start";
  ASSERT_NE(open.port(), 0) << "corvessa-relay did not start";
  ASSERT_TRUE(draining.drain()) << draining.log();

  std::vector<RelayLink> links;
  for (const std::string player : {"ann", "bo", "cy"}) {
    SCOPED_TRACE(player);
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    auto link = join(url(draining) + " " + url(open), "friday", player, [&](const std::string& line) {
      const std::lock_guard guard(lines_mutex);
      lines.push_back(line);
    });
    ASSERT_TRUE(link.ok()) << link.error();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "relay " + url(open) + " taken");
    links.push_back(std::move(*link));
  }
  EXPECT_EQ(links[0].peer(), 0);
  EXPECT_EQ(links[1].peer(), 1);
  EXPECT_EQ(links[2].peer(), 2);
  const std::string drained_log = draining.log();
  EXPECT_EQ(drained_log.find(" joined room "), std::string::npos) << drained_log;
  EXPECT_NE(open.log().find("peer 2 'cy' joined room 'friday'"), std::string::npos) << open.log();
}

INSTANTIATE_TEST_SUITE_P(Transports, WithRelayTest,
                         ::testing::Values(Transport{"ws", false}, Transport{"wss", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.what; });

}  // namespace
}  // namespace corvessa
