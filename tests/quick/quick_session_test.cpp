// The default mode after the preparation, for real: the prepared game comes
// through the seam (a small shell script stands in for Tessaryn), and the
// real play session joins a real corvessa-relay on loopback.
//
// QuickSessionRefused runs anywhere: every refusal there comes before the
// adapter. QuickSessionInNamespace brings up the adapter; it runs only when
// session_netns_test.sh starts this program inside a network namespace of
// its own (as root), and skips otherwise.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "play/session_lines.hpp"
#include "quick/quick_flow.hpp"
#include "support/scratch_folder.hpp"
#include "relay_server/relay_process.hpp"
#include "relay_server/relay_test_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_player_account.hpp"
#include "support/loopback_port.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvessa::testing::RelayProcess;
using corvessa::testing::TestClient;

constexpr std::int64_t NOW = 1765800000;
constexpr std::string_view CLOSING = "\nPress Enter to close this window.";
const std::string MSXML = "MSXML 4.0 is missing; the game needs it.";

using testing::read_text;
using testing::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using testing::eventually;

std::unique_ptr<RelayProcess> start_relay(std::vector<std::string> args, std::uint16_t& port) {
  args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  auto relay = RelayProcess::start(args);
  if (!relay) {
    ADD_FAILURE() << relay.error();
    return nullptr;
  }
  auto listening = (*relay)->wait_listening();
  if (!listening) {
    ADD_FAILURE() << listening.error();
    return nullptr;
  }
  port = *listening;
  return std::move(*relay);
}

// The player's machine: the launcher's folder with launcher.ini, the local
// app data folder, the game's folder, a console with typed lines, and the
// real play session behind a seam that notes its settings first.
class QuickSession : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("corvessa-quick-session-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    launcher_ = root_ / "Corvessa";
    app_data_ = root_ / "data";
    game_folder_ = root_ / "Games" / "Tessaryn";
    game_ = game_folder_ / "tessaryn";
    fs::create_directories(launcher_);
    fs::create_directories(game_folder_);

    system_.is_admin = [] { return true; };
    system_.relaunch_elevated = [](std::span<const std::string>) -> Status { return fail("not expected"); };
    system_.executable_path = [this]() -> Result<fs::path> { return launcher_ / "corvessa-launcher"; };
    system_.find_player_account = [this] {
      return std::make_shared<testing::FakePlayerAccount>(std::nullopt, app_data_);
    };
    system_.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    system_.read_line = [this]() -> Result<std::optional<std::string>> {
      const std::lock_guard guard(lock_);
      if (input_.empty()) return std::optional<std::string>{};
      std::string line = input_.front();
      input_.pop_front();
      return std::optional<std::string>(line);
    };
    system_.write = [this](std::string_view text) {
      const std::lock_guard guard(lock_);
      console_ += text;
    };
    system_.unix_seconds = [] { return NOW; };
    system_.prepare_game = [this](const Log& log, const std::shared_ptr<const PlayerAccount>&) -> Result<PreparedGame> {
      log.line("Tessaryn in " + game_folder_.string() + ": 2.5 (final patch)");
      return PreparedGame{.executable = game_, .problems = {MSXML}};
    };
    system_.run_play_session = [this](PlayConfig config, const Log& log) -> Result<Status> {
      {
        const std::lock_guard guard(lock_);
        played_ = config;
      }
      return run_play_session(std::move(config), log);
    };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Status run(std::vector<std::string> args) { return run_quick(args, system_); }
  fs::path ini() const { return launcher_ / "launcher.ini"; }
  fs::path log_file() const { return app_data_ / "Corvessa" / "logs" / ("launcher_" + std::to_string(NOW) + ".log"); }
  std::string console() {
    const std::lock_guard guard(lock_);
    return console_;
  }

  // The lines every session run begins its log with, up to the relay.
  std::vector<std::string> opening_lines(const std::string& name, const std::string& room, const std::string& relay) {
    return {
        "Corvessa launcher: player '" + name + "', room '" + room + "', relay " + relay,
        "Tessaryn in " + game_folder_.string() + ": 2.5 (final patch)",
        "WARNING: " + MSXML,
        testing_play::connecting_line(relay),
    };
  }

  // What a session logs from the join until the game runs, with the real
  // adapter (whose line ends in an index the kernel picks).
  std::vector<std::string> bridging_lines(std::uint16_t peer, const std::string& address) {
    return {
        testing_play::joined_line("tavern", peer, address),
        "loading " + (launcher_ / "wintun.dll").string(),
        "creating adapter (first run installs the driver)",
        "adapter 'Corvessa' up at " + address + " (index ",
        testing_play::ROUTED,
        testing_play::GAME_STARTED,
    };
  }

  void expect_settings(const std::string& relay, const std::string& room, const std::string& name) {
    const std::lock_guard guard(lock_);
    ASSERT_TRUE(played_);
    EXPECT_EQ(played_->wintun, launcher_ / "wintun.dll");
    EXPECT_EQ(played_->relay, relay);
    EXPECT_EQ(played_->room, room);
    EXPECT_EQ(played_->name, name);
    EXPECT_EQ(played_->game, std::optional<fs::path>(game_));
    EXPECT_FALSE(played_->trace);
  }

  fs::path root_, launcher_, app_data_, game_folder_, game_;
  QuickSystem system_;
  std::mutex lock_;
  std::deque<std::string> input_;
  std::string console_;
  std::optional<PlayConfig> played_;
};

using QuickSessionRefused = QuickSession;

TEST_F(QuickSessionRefused, SessionFailureIsLoggedShownAndWaitsForEnter) {
  std::uint16_t full_port = 0, open_port = 0;
  // A relay that takes one room, already held by someone else.
  auto full = start_relay({"--max-rooms", "1"}, full_port);
  ASSERT_TRUE(full);
  auto other = TestClient::connect(full_port);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->join("elsewhere", "bob")) << "the first room";
  auto open = start_relay({}, open_port);
  ASSERT_TRUE(open);
  const std::uint16_t nobody = testing::free_loopback_port();

  const struct {
    std::string relay;
    std::string name;
    std::string message;
  } cases[] = {
      {"ws://127.0.0.1:" + std::to_string(full_port) + "/", "alice", "relay refused: relay is full"},
      // launcher.ini takes any name; the relay holds names to 64 bytes.
      {"ws://127.0.0.1:" + std::to_string(open_port) + "/", std::string(65, 'n'),
       "relay refused: player name must be at most 64 bytes"},
      {"ws://127.0.0.1:" + std::to_string(nobody) + "/", "alice", "IO error: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    write_file(ini(), "relay=" + c.relay + "\nname=" + c.name + "\n");
    fs::remove_all(app_data_);
    console_.clear();
    played_.reset();
    input_ = {"tavern", ""};
    const auto outcome = run({});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.message);
    EXPECT_TRUE(input_.empty()) << "the closing step did not wait for Enter";
    EXPECT_EQ(console_, "Room code (share it with the players you want to meet): \n" + c.message + "\n" +
                            std::string(CLOSING));
    expect_settings(c.relay, "tavern", c.name);
    auto expected = opening_lines(c.name, "tavern", c.relay);
    expected.push_back("FAILED: " + c.message);
    EXPECT_EQ(lines_of(read_text(log_file())), expected);
    // Remembered before the session, so the next run offers the room.
    EXPECT_EQ(read_text(ini()), "relay=" + c.relay + "\nname=" + c.name + "\nroom=tavern\n");
  }
  EXPECT_EQ(if_nametoindex("Corvessa"), 0u) << "an adapter was made on this machine";
}

// ---------------------------------------------------------------------------
// With the adapter: inside a network namespace made by session_netns_test.sh.

std::string link_target(const char* path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

class QuickSessionInNamespace : public QuickSession {
 protected:
  void SetUp() override {
    if (std::getenv("CORVESSA_TEST_NETNS") == nullptr) {
      GTEST_SKIP() << "brings up an adapter; session_netns_test.sh runs it inside a namespace of its own";
    }
    // Never on the machine's own network, whatever the environment says.
    ASSERT_NE(link_target("/proc/self/ns/net"), link_target("/proc/1/ns/net"));
    const char* wintun = std::getenv("WINTUN");
    ASSERT_NE(wintun, nullptr) << "WINTUN: path of the libwintun.so stand-in";
    QuickSession::SetUp();
    // Quick mode loads the library from its own folder under its Windows
    // name; the stand-in is an ELF library by that name.
    fs::copy_file(wintun, launcher_ / "wintun.dll");
    // The game notes the folder it runs in, its pid and, last and at once
    // (the test waits for that file), the adapter it sees; then it plays
    // until the test lets it close.
    write_file(game_,
              "#!/bin/sh\n"
              "pwd > cwd_seen\n"
              "echo $$ > pid\n"
              "ip -o -4 address show dev Corvessa > adapter_seen.tmp && mv adapter_seen.tmp adapter_seen\n"
              "while [ ! -e close_now ]; do sleep 0.05; done\n");
    fs::permissions(game_, fs::perms::owner_all);
  }
  void TearDown() override {
    // A game still waiting would outlive the test otherwise: let it close,
    // and collect it (the session started it from this process).
    if (fs::exists(game_folder_)) write_file(game_folder_ / "close_now", "");
    if (session_.joinable()) session_.join();
    if (const auto pid = game_pid()) {
      EXPECT_TRUE(eventually([&] { return ::waitpid(*pid, nullptr, WNOHANG) != 0; })) << "the game did not close";
    }
    QuickSession::TearDown();
  }

  std::optional<pid_t> game_pid() {
    const std::string text = read_text(game_folder_ / "pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stoi(text));
  }

  void start(std::vector<std::string> args) {
    session_ = std::thread([this, args] { outcome_ = run(args); });
  }
  void finish() { session_.join(); }

  bool log_has(const std::string& line) {
    const auto lines = lines_of(read_text(log_file()));
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::thread session_;
  Status outcome_;
};

// The adapter line holds the interface index, which the kernel picks.
void expect_log(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (expected[i].ends_with("(index ")) {
      EXPECT_TRUE(actual[i].starts_with(expected[i]) && actual[i].ends_with(")")) << actual[i];
    } else {
      EXPECT_EQ(actual[i], expected[i]);
    }
  }
}

TEST_F(QuickSessionInNamespace, PlaysWithTheGameUntilItClosesThenRemovesTheAdapter) {
  std::uint16_t port = 0;
  auto relay = start_relay({}, port);
  ASSERT_TRUE(relay);
  auto bob = TestClient::connect(port);
  ASSERT_TRUE(bob) << bob.error();
  const auto bob_id = (*bob)->join("tavern", "bob");
  ASSERT_TRUE(bob_id) << bob_id.error();
  ASSERT_EQ(*bob_id, 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  write_file(ini(), "relay=" + url + "\nname=alice\n");
  input_ = {""};  // the Enter of the closing step

  start({"--room", "tavern"});
  // The room hears of the player under the name quick mode settled.
  const auto joined = (*bob)->receive_message(60s);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, RelayMessage(PeerJoined{1, "alice"}));
  // The game runs in its own folder while the adapter is up at the
  // address of the peer id the relay gave.
  ASSERT_TRUE(eventually([&] { return fs::exists(game_folder_ / "adapter_seen"); }));
  EXPECT_NE(read_text(game_folder_ / "adapter_seen").find(" inet 10.77.0.3/24 "), std::string::npos)
      << read_text(game_folder_ / "adapter_seen");
  EXPECT_EQ(read_text(game_folder_ / "cwd_seen"), game_folder_.string() + "\n");
  ASSERT_TRUE(eventually([&] { return log_has("bob is in the room (peer 0, 10.77.0.2)"); }));
  EXPECT_EQ(console(), "") << "nothing but log lines while playing";

  write_file(game_folder_ / "close_now", "");
  finish();
  ASSERT_TRUE(outcome_.ok()) << outcome_.error();
  EXPECT_EQ(console_, CLOSING);
  EXPECT_TRUE(input_.empty());
  expect_settings(url, "tavern", "alice");
  auto expected = opening_lines("alice", "tavern", url);
  for (const auto& line : bridging_lines(1, "10.77.0.3")) expected.push_back(line);
  expected.insert(expected.end(), {
                                      "bob is in the room (peer 0, 10.77.0.2)",
                                      testing_play::GAME_CLOSED,
                                      testing_play::STOPPED,
                                  });
  expect_log(lines_of(read_text(log_file())), expected);
  EXPECT_EQ(if_nametoindex("Corvessa"), 0u) << "the adapter is still there";
  // The player left the room with the session.
  const auto left = (*bob)->receive_message(60s);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, RelayMessage(PeerLeft{1}));
}

TEST_F(QuickSessionInNamespace, RelayGoingAwayFailsTheSessionAfterTheAdapterIsRemoved) {
  std::uint16_t port = 0;
  auto relay = start_relay({}, port);
  ASSERT_TRUE(relay);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  write_file(ini(), "relay=" + url + "\nroom=tavern\n");
  system_.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "COMPUTERNAME") return "PC-7";
    return std::nullopt;
  };
  input_ = {"", ""};  // the remembered room, then the closing step

  start({});
  ASSERT_TRUE(eventually([&] { return fs::exists(game_folder_ / "adapter_seen"); }));
  relay->send_signal(SIGTERM);
  finish();
  ASSERT_FALSE(outcome_.ok());
  const std::string message = outcome_.error();
  EXPECT_EQ(message, "relay closed the connection");
  EXPECT_EQ(console_, "Room code (Enter for 'tavern'): \n" + message + "\n" + std::string(CLOSING));
  EXPECT_TRUE(input_.empty());
  expect_settings(url, "tavern", "PC-7");
  auto expected = opening_lines("PC-7", "tavern", url);
  for (const auto& line : bridging_lines(0, "10.77.0.2")) expected.push_back(line);
  expected.insert(expected.end(), {testing_play::STOPPED, "FAILED: " + message});
  expect_log(lines_of(read_text(log_file())), expected);
  EXPECT_EQ(if_nametoindex("Corvessa"), 0u) << "the adapter is still there";
  // The launcher never ends the game: it still runs.
  const auto pid = game_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), 0) << "the game has ended";
}

}  // namespace
}  // namespace corvessa
