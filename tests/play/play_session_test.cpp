// A whole play session without root: the relay is a scripted fake on
// loopback reached through the real link, the adapter a pair of queues, the
// game a fake the test closes, and Ctrl+C a signal of the test's choosing.
// The fakes write into the session's own log ("test: ..."), so one list of
// lines shows the start-up order and the teardown order together.
#include "play/play_session.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netcheck/netcheck.hpp"
#include "play/bridge.hpp"
#include "play/fake_device.hpp"
#include "play/fake_game.hpp"
#include "play/packets.hpp"
#include "play/session_end.hpp"
#include "play/session_lines.hpp"
#include "relay_link/fake_relay.hpp"
#include "support/eventually.hpp"
#include "support/fake_player_account.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::FakeRelay;
using testing::FakeRelayReport;
using testing::RelayRead;
using testing::RelaySide;
using testing_play::BRIDGING;
using testing_play::connecting_line;
using testing_play::FakeDevice;
using testing_play::FakeGame;
using testing_play::GAME_CLOSED;
using testing_play::GAME_STARTED;
using testing_play::ROUTED;
using testing_play::STOPPED;
using testing_play::udp;

// Stands in for Ctrl+C: nothing else in this program sends it, and the
// session listens to it from the moment the test knows it does.
constexpr int CTRL_C = SIGUSR1;
constexpr std::uint16_t PEER = 5;
constexpr Ipv4 OWN{10, 77, 0, 7}, PEER0{10, 77, 0, 2};

// The adapter, noting in the session's log the routes it is given and when
// it leaves the system.
class LoggedDevice final : public FakeDevice {
 public:
  LoggedDevice(Log log, std::optional<std::string> route_failure)
      : log_(std::move(log)), route_failure_(std::move(route_failure)) {}
  ~LoggedDevice() override { log_.line("test: adapter destroyed"); }

  Status add_host_route(const Ipv4& destination) const override {
    log_.line("test: route " + format_ipv4(destination) + " into the adapter");
    if (route_failure_) return fail(*route_failure_);
    return {};
  }

 private:
  Log log_;
  std::optional<std::string> route_failure_;
};

// What the fake relay read from the launcher after the join.
class RelaySaw {
 public:
  void add(RelayMessage message) {
    const std::lock_guard guard(lock_);
    messages_.push_back(std::move(message));
  }
  std::vector<RelayMessage> messages() const {
    const std::lock_guard guard(lock_);
    return messages_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<RelayMessage> messages_;
};

// The link as the session holds it, noting in the session's log when it has
// gone: the note is made after the link itself is destroyed.
struct LinkNote {
  Log log;
  ~LinkNote() { log.line("test: link destroyed"); }
};
struct NotedLink {
  NotedLink(Log log, RelayLink joined) : note{std::move(log)}, link(std::move(joined)) {}
  LinkNote note;
  RelayLink link;
};

// One session's world: its log, the fakes behind the seam and what each of
// them was asked, and the fake relay once the test has scripted it.
class World {
 public:
  World() {
    system_.connect = [this](std::string url, std::string room, std::string player,
                             LinkSettings settings) -> asio::awaitable<Result<std::shared_ptr<RelayLink>>> {
      auto joined = co_await connect(std::move(url), std::move(room), std::move(player), std::move(settings));
      if (!joined) co_return joined.failure();
      auto noted = std::make_shared<NotedLink>(log(), std::move(*joined));
      co_return std::shared_ptr<RelayLink>(noted, &noted->link);
    };
    system_.check_wintun = [this](const std::filesystem::path&) -> Status {
      if (wintun_refusal) return fail(*wintun_refusal);
      return {};
    };
    system_.create_adapter = [this](const std::filesystem::path& wintun, const Ipv4& address, const Ipv4& mask,
                                    const Log& log) -> Result<std::shared_ptr<RoutableDevice>> {
      log.line("test: adapter " + format_ipv4(address) + " mask " + format_ipv4(mask) + " from " + wintun.string());
      if (adapter_failure) return fail(*adapter_failure);
      auto device = std::make_shared<LoggedDevice>(log, route_failure);
      const std::lock_guard guard(lock_);
      device_ = device;
      return std::shared_ptr<RoutableDevice>(std::move(device));
    };
    system_.start_game = [this](const asio::any_io_executor& executor, const std::filesystem::path& executable,
                                const PlayerAccount* player) -> Result<std::shared_ptr<GameWatch>> {
      log().line("test: starting " + executable.string());
      game_player = player;
      if (game_failure) return fail(*game_failure);
      auto game = std::make_shared<FakeGame>(executor);
      const std::lock_guard guard(lock_);
      game_ = game;
      return std::shared_ptr<GameWatch>(std::move(game));
    };
    system_.add_stop_signals = [this](asio::signal_set& signals) {
      boost::system::error_code ec;
      signals.add(CTRL_C, ec);
      listening_ = !ec;
      return ec;
    };
    // Only the report's own test wants to see one.
    system_.report_period = std::chrono::hours(1);
  }

  // The relay: joins the player as PEER, runs `then`, and unless `then`
  // closed the connection itself, reads on and notes in the log when the
  // connection ends. Every message it reads is kept.
  enum class Then { ReadOn, ItClosed };
  void relay(std::function<asio::awaitable<void>(RelaySide&, RelaySaw&)> then = nullptr, Then after = Then::ReadOn) {
    relay_.emplace([this, then, after](RelaySide& side) -> asio::awaitable<void> {
      const RelayMessage welcome = Welcome{PEER};
      hello_ = co_await side.read_message();
      co_await side.send(welcome);
      if (then) co_await then(side, saw_);
      if (after == Then::ReadOn) co_await until_the_end(side);
    });
  }

  // A relay that answers the join with `refusal`.
  void refusing_relay(std::string refusal) {
    relay_.emplace([this, refusal](RelaySide& side) -> asio::awaitable<void> {
      const RelayMessage error = Error{refusal};
      hello_ = co_await side.read_message();
      co_await side.send(error);
      co_await until_the_end(side);
    });
  }

  PlayConfig config(std::optional<std::filesystem::path> game = std::nullopt) const {
    PlayConfig c;
    c.wintun = "wintun.so";
    c.relay = relay_->url();
    c.room = "lobby";
    c.name = "Zoë";
    c.game = std::move(game);
    return c;
  }

  // Runs the session on a thread of its own; the test plays the player
  // meanwhile.
  std::future<Result<Status>> start(PlayConfig config) {
    return std::async(std::launch::async,
                      [this, config]() mutable { return run_play_session(std::move(config), log(), system_); });
  }

  // The whole session, once it has ended: its outcome and its log.
  Status finish(std::future<Result<Status>>& session) {
    auto ran = session.get();
    session_over_ = true;
    EXPECT_TRUE(ran.ok()) << "the runtime: " << ran.error();
    relay_->done();
    if (!ran) return ran.failure();
    return *ran;
  }

  // Stops the relay for a session that should never have reached it: what
  // it saw.
  FakeRelayReport stop_relay() { return relay_->stop(); }

  // finish(), with a bound against a hang, not a measure: a session that
  // never ends holds this test's world through its tasks, so only the end
  // of the process can end it, with `what` as the failure.
  Status finish_or_exit(std::future<Result<Status>>& session, const std::string& what) {
    wait_or_exit(session, what);
    return finish(session);
  }
  static void wait_or_exit(std::future<Result<Status>>& session, const std::string& what) {
    if (session.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << what;
      std::_Exit(1);
    }
  }

  bool logged(const std::string& line) const {
    const auto lines = log_.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Waits until the session has logged `line`.
  bool reaches(const std::string& line) const {
    return eventually([&] { return logged(line); });
  }
  // The adapter breaks under the session. The test lets go of its share
  // before the session can notice: otherwise, should the session end
  // within that moment, the test's share and not the session's teardown
  // would be the one that removes the adapter. The session holds it until
  // it hears of the failure.
  void break_adapter(std::string text) {
    FakeDevice* device = nullptr;
    {
      const std::lock_guard guard(lock_);
      device = device_.lock().get();
    }
    ASSERT_NE(device, nullptr) << "no adapter";
    device->fail_reads_with(std::move(text));
  }
  void press_ctrl_c() {
    ASSERT_TRUE(eventually([&] { return listening_.load(); })) << "the session never listened for Ctrl+C";
    ::kill(::getpid(), CTRL_C);
  }

  // Until the session has ended, a relay script can keep what the launcher
  // sends unread, as a relay across the internet does for a round trip.
  bool session_over() const { return session_over_; }

  const Log& log() const { return log_.log(); }
  const std::filesystem::path& log_path() const { return log_.path(); }
  std::vector<std::string> lines() const { return log_.lines(); }
  // The lines of the session and of the fakes it holds, in their one true
  // order; the relay's own note is left out. It reads on its own thread, and
  // should the bridge thread's sending end go before the teardown stops the
  // link's writer, the relay hears the link's goodbye before the teardown
  // has ended.
  std::vector<std::string> session_lines() const {
    auto lines = log_.lines();
    lines.erase(std::remove(lines.begin(), lines.end(), "test: the relay saw the connection end"), lines.end());
    return lines;
  }
  // How often the relay saw the connection end.
  long relay_ends() const {
    const auto lines = log_.lines();
    return std::count(lines.begin(), lines.end(), "test: the relay saw the connection end");
  }
  std::shared_ptr<FakeDevice> device() const {
    const std::lock_guard guard(lock_);
    return device_.lock();
  }
  std::shared_ptr<FakeGame> game() const {
    const std::lock_guard guard(lock_);
    return game_.lock();
  }
  const std::optional<RelayMessage>& hello() const { return hello_; }
  std::vector<RelayMessage> relay_saw() const { return saw_.messages(); }
  std::string url() const { return relay_->url(); }
  std::uint16_t port() const { return relay_->port(); }
  PlaySystem& system() { return system_; }

  std::optional<std::string> wintun_refusal;
  std::optional<std::string> adapter_failure;
  std::optional<std::string> route_failure;
  std::optional<std::string> game_failure;
  // The account the game was started as.
  const PlayerAccount* game_player = nullptr;

 private:
  // Reads until the launcher's side of the connection is gone, keeping
  // every message.
  asio::awaitable<void> until_the_end(RelaySide& side) {
    for (;;) {
      auto got = co_await side.read();
      if (got.kind == RelayRead::Kind::Binary) {
        const auto decoded = decode_frame(got.bytes);
        if (decoded.message) saw_.add(*decoded.message);
        continue;
      }
      if (got.kind == RelayRead::Kind::Text) continue;
      log().line("test: the relay saw the connection end");
      co_return;
    }
  }

  testing::LogFile log_;
  PlaySystem system_;
  std::optional<RelayMessage> hello_;
  RelaySaw saw_;
  mutable std::mutex lock_;
  // The test's handles on what the session owns: never a share of it, so
  // that the session's own teardown is what ends them.
  std::weak_ptr<LoggedDevice> device_;
  std::weak_ptr<FakeGame> game_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> session_over_{false};
  // Last, so that it goes first: its script uses everything above.
  std::optional<FakeRelay> relay_;
};

std::string joined_line() { return testing_play::joined_line("lobby", PEER, format_ipv4(OWN)); }

// The lines of a session that started up in full, before its loop.
std::vector<std::string> started_up(const std::string& url) {
  return {connecting_line(url),
          joined_line(),
          "test: adapter " + format_ipv4(OWN) + " mask 255.255.255.0 from wintun.so",
          "test: route " + format_ipv4(check_address()) + " into the adapter",
          ROUTED};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The teardown: the adapter goes, then the link.
const std::vector<std::string> TEARDOWN{STOPPED, "test: adapter destroyed", "test: link destroyed"};

TEST(PlaySession, StartsUpInOrderAndStopsOnCtrlCRemovingTheAdapterBeforeTheLink) {
  World world;
  world.relay();
  auto session = world.start(world.config());
  world.press_ctrl_c();
  const Status outcome = world.finish(session);

  EXPECT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(world.hello(), RelayMessage(Hello{PROTOCOL_VERSION, "lobby", "Zoë"}));
  EXPECT_EQ(world.session_lines(), (started_up(world.url()) + std::vector<std::string>{BRIDGING} + TEARDOWN));
  EXPECT_EQ(world.relay_saw(), std::vector<RelayMessage>{}) << "the launcher had nothing to send";
  EXPECT_EQ(world.relay_ends(), 1);
}

// A relay setting that lists two nodes: the session's log says which answered
// and which it took, between its connecting line and the join's.
TEST(PlaySession, WithSeveralRelaysListedTheLogSaysWhichItTook) {
  World world;
  world.relay();
  testing::FakeRelayOptions silent_options;
  silent_options.stall = testing::FakeRelayOptions::Stall::AfterUpgradeRequest;
  FakeRelay silent([](RelaySide&) -> asio::awaitable<void> { co_return; }, silent_options);
  PlayConfig config = world.config();
  config.relay = silent.url() + " " + world.url();
  auto session = world.start(config);
  world.press_ctrl_c();
  const Status outcome = world.finish(session);
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  silent.done();

  auto lines = world.session_lines();
  ASSERT_GE(lines.size(), 3u);
  const std::string timed = lines[1];
  EXPECT_TRUE(std::regex_match(timed, std::regex("relay ws://127\\.0\\.0\\.1:" + std::to_string(world.port()) +
                                                  "/: [0-9]+ ms")))
      << timed;
  lines.erase(lines.begin() + 1);
  auto expected = started_up(config.relay);
  expected.insert(expected.begin() + 1, "relay " + world.url() + " taken");
  EXPECT_EQ(lines, (expected + std::vector<std::string>{BRIDGING} + TEARDOWN));
}

TEST(PlaySession, EndsWhenTheGameClosesWithTheSameTeardown) {
  World world;
  world.relay();
  auto config = world.config("/games/Tessaryn/tessaryn.exe");
  const auto player = std::make_shared<testing::FakePlayerAccount>(std::nullopt, std::nullopt);
  config.player = player;
  auto session = world.start(config);
  ASSERT_TRUE(world.reaches(GAME_STARTED));
  EXPECT_EQ(world.game_player, player.get()) << "the game starts as the player's account";
  world.game()->close();
  const Status outcome = world.finish(session);

  EXPECT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(world.session_lines(),
            (started_up(world.url()) +
             std::vector<std::string>{"test: starting /games/Tessaryn/tessaryn.exe", GAME_STARTED, GAME_CLOSED} +
             TEARDOWN));
  EXPECT_EQ(world.relay_ends(), 1);
}

// Each way the start-up can fail: the session's outcome and every line up to
// it. Whatever was made before the failure is gone by the time it returns,
// the relay connection included.
TEST(PlaySession, EachStartUpFailureEndsTheSessionWithItsReason) {
  const std::string adapter_line = "test: adapter " + format_ipv4(OWN) + " mask 255.255.255.0 from wintun.so";
  const struct {
    const char* what;
    std::optional<std::string> refusal;
    std::optional<std::string> adapter_failure;
    std::optional<std::string> game_failure;
    std::string outcome;
    // After "connecting to relay {url}".
    std::vector<std::string> lines;
  } cases[] = {
      {"relay refused", "room is full", std::nullopt, std::nullopt, "relay refused: room is full", {}},
      {"adapter cannot be made",
       std::nullopt,
       "cannot create the adapter: Access is denied.",
       std::nullopt,
       "cannot create the adapter: Access is denied.",
       {joined_line(), adapter_line, "test: link destroyed"}},
      {"game cannot start",
       std::nullopt,
       std::nullopt,
       "No such file or directory",
       "cannot start /games/tessaryn: No such file or directory",
       std::vector<std::string>{joined_line(), adapter_line,
                                "test: route " + format_ipv4(check_address()) + " into the adapter",
                                ROUTED, "test: starting /games/tessaryn"} +
           TEARDOWN},
  };
  for (const auto& c : cases) {
    World world;
    if (c.refusal) {
      world.refusing_relay(*c.refusal);
    } else {
      world.relay();
    }
    world.adapter_failure = c.adapter_failure;
    world.game_failure = c.game_failure;
    auto session = world.start(world.config("/games/tessaryn"));
    const Status outcome = world.finish(session);

    ASSERT_FALSE(outcome.ok()) << c.what;
    EXPECT_EQ(outcome.error(), c.outcome) << c.what;
    EXPECT_EQ(world.session_lines(), (std::vector<std::string>{connecting_line(world.url())} + c.lines))
        << c.what;
    EXPECT_EQ(world.relay_ends(), 1) << c.what;
  }
}

// A release's other wintun.dll is refused before the room could see a join
// and a leave: no connection, and not a line before the failure.
TEST(PlaySession, AWintunTheReleaseWouldRefuseIsRefusedBeforeTheJoin) {
  World world;
  world.relay();
  world.wintun_refusal = "wintun.so is not the wintun.dll this launcher was released with";
  auto session = world.start(world.config());
  World::wait_or_exit(session, "the session went on past the refusal");
  const auto ran = session.get();
  ASSERT_TRUE(ran.ok()) << ran.error();

  ASSERT_FALSE(ran->ok());
  EXPECT_EQ(ran->error(), *world.wintun_refusal);
  EXPECT_EQ(world.session_lines(), std::vector<std::string>{});
  EXPECT_FALSE(world.stop_relay().connected);
}

TEST(PlaySession, AHostRouteThatFailsIsOneLineAndTheSessionGoesOn) {
  World world;
  world.route_failure = "RTNETLINK answers: Operation not permitted";
  world.relay();
  auto session = world.start(world.config());
  world.press_ctrl_c();
  const Status outcome = world.finish(session);

  EXPECT_TRUE(outcome.ok()) << outcome.error();
  auto expected = started_up(world.url());
  expected.back() =
      "could not take over the game's connectivity check (RTNETLINK answers: Operation not permitted); its "
      "warnings will appear";
  EXPECT_EQ(world.session_lines(), (expected + std::vector<std::string>{BRIDGING} + TEARDOWN));
}

TEST(PlaySession, ARelayThatClosesEndsTheSession) {
  World world;
  world.relay([](RelaySide& side, RelaySaw&) -> asio::awaitable<void> { co_await side.close(); },
              World::Then::ItClosed);
  auto session = world.start(world.config());
  const Status outcome = world.finish(session);

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "relay closed the connection");
  EXPECT_EQ(world.lines(), (started_up(world.url()) + std::vector<std::string>{BRIDGING} + TEARDOWN));
}

// The relay welcomes the player and then neither reads nor sends, so no
// ping is answered: the session ends as it does when the relay closes, with
// the same teardown, and says why.
TEST(PlaySession, ARelayThatStopsAnsweringEndsTheSessionAfterTheUsualTeardown) {
  World world;
  world.relay([&world](RelaySide& side, RelaySaw&) -> asio::awaitable<void> {
    co_await side.wait_until([&world] { return world.session_over(); });
  });
  auto config = world.config();
  config.link.keepalive = std::chrono::milliseconds(100);
  config.link.silence_deadline = std::chrono::milliseconds(500);
  auto session = world.start(config);
  // Far beyond the deadline: a session that never notices is ended by hand.
  const bool noticed = session.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!noticed) world.press_ctrl_c();
  const Status outcome = world.finish(session);

  ASSERT_TRUE(noticed) << "the silence went unnoticed";
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "relay stopped answering");
  EXPECT_EQ(world.session_lines(), (started_up(world.url()) + std::vector<std::string>{BRIDGING} + TEARDOWN));
  EXPECT_EQ(world.relay_ends(), 1);
}

// A relay that welcomes the player, says who else is there, then ends the
// session with an Error and keeps the connection open: the player reads the
// relay's reason, and the adapter goes before the link, at once.
TEST(PlaySession, ARelayErrorAfterTheJoinEndsTheSessionWithItsReason) {
  World world;
  world.relay([&world](RelaySide& side, RelaySaw&) -> asio::awaitable<void> {
    const RelayMessage joined = PeerJoined{0, "ann"};
    const RelayMessage error = Error{"kicked\n"};
    co_await side.send(joined);
    co_await side.send(error);
    co_await side.wait_until([&world] { return world.session_over(); });
  });
  auto session = world.start(world.config());
  // Before, the session never ended.
  const Status outcome = world.finish_or_exit(session, "the relay's Error did not end the session");

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "relay error: kicked\\n");
  EXPECT_EQ(world.session_lines(),
            (started_up(world.url()) + std::vector<std::string>{BRIDGING, "ann is in the room (peer 0, 10.77.0.2)"} + TEARDOWN));
  EXPECT_EQ(world.relay_ends(), 1);
}

// A game whose watch takes no notice of being stopped, until the test lets
// it go.
class StubbornGame final : public GameWatch {
 public:
  explicit StubbornGame(const asio::any_io_executor& executor) : executor_(executor), wake_(executor) {}
  asio::awaitable<bool> exited() override {
    while (!released_) {
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      (void)co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return false;
  }
  void stop_watching() override {}
  // Any thread.
  void release() {
    asio::post(executor_, [this] {
      released_ = true;
      wake_.cancel();
    });
  }

 private:
  asio::any_io_executor executor_;
  asio::steady_timer wake_;
  bool released_ = false;  // on the executor only
};

// A task that does not end when the session does is named in the log within
// the grace, and on_stuck is told (the player's ends the process).
TEST(PlaySession, ATeardownThatHangsNamesTheTaskThatDidNotEnd) {
  World world;
  world.relay();
  // Never a share of the game: it must go with the session's runtime.
  std::weak_ptr<StubbornGame> game;
  world.system().start_game = [&game](const asio::any_io_executor& executor, const std::filesystem::path&,
                                      const PlayerAccount*) -> Result<std::shared_ptr<GameWatch>> {
    auto started = std::make_shared<StubbornGame>(executor);
    game = started;
    return std::shared_ptr<GameWatch>(std::move(started));
  };
  world.system().teardown_grace = std::chrono::milliseconds(200);
  std::vector<std::string> told;
  world.system().on_stuck = [&](const std::string& text) {
    told.push_back(text);
    if (auto stuck = game.lock()) stuck->release();
  };
  auto session = world.start(world.config("/games/tessaryn"));
  ASSERT_TRUE(world.reaches(GAME_STARTED));
  world.press_ctrl_c();
  const Status outcome = world.finish(session);

  EXPECT_TRUE(outcome.ok()) << outcome.error();
  const std::string stuck = "the session did not finish stopping within 0.2 s; still running: the game's watch";
  EXPECT_EQ(told, std::vector<std::string>{stuck});
  EXPECT_TRUE(world.logged(stuck));
}

TEST(SessionEnd, TheStuckTextNamesEveryTaskOrSaysThereIsNone) {
  EXPECT_EQ(stuck_text(std::chrono::seconds(5), {"the relay reader", "the bridge thread"}),
            "the session did not finish stopping within 5 s; still running: the relay reader, the bridge thread");
  EXPECT_EQ(stuck_text(std::chrono::milliseconds(1500), {}),
            "the session did not finish stopping within 1.5 s; still running: nothing on the roll");
}

// Nothing on the runtime blocks a thread, so a whole session runs on one:
// the adapter comes up, the bridge thread fills the link's queue while the
// relay reads nothing and ends up waiting on it, and Ctrl+C still tears the
// session down, the bridge thread woken by the queue itself.
TEST(PlaySession, AWholeSessionRunsOnOneRuntimeThread) {
  World world;
  world.system().runtime_threads = 1;
  world.relay([&world](RelaySide& side, RelaySaw&) -> asio::awaitable<void> {
    co_await side.wait_until([&world] { return world.session_over(); });
  });
  auto session = world.start(world.config());
  ASSERT_TRUE(world.reaches(BRIDGING));
  // Far more than the socket's buffers and the link's queue hold.
  for (int i = 0; i < 1500; ++i) world.device()->push(udp(OWN, 6112, PEER0, 6112, std::vector<std::uint8_t>(60000)));
  // The bridge thread stops reading once it waits on the full queue.
  ASSERT_TRUE(eventually([&] { return world.device()->unread() < 1500; }));
  std::size_t unread = world.device()->unread();
  for (int settled = 0; settled < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = world.device()->unread();
    settled = now == unread ? settled + 1 : 0;
    unread = now;
  }
  EXPECT_GT(unread, 0u) << "the queue never filled";
  world.press_ctrl_c();
  const Status outcome = world.finish_or_exit(session, "the session did not end on one runtime thread");

  EXPECT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(world.session_lines(), (started_up(world.url()) + std::vector<std::string>{BRIDGING} + TEARDOWN));
}

// The relay's round trip follows the report's count once a pong has come:
// the relay reads nothing (so answers no ping) until two reports have gone
// by without it.
TEST(PlaySession, ReportsTheRelaysRoundTripOnceThereIsOne) {
  const std::string count = "forwarded 0 packets to the relay, 0 from it";
  const std::regex round_trip("relay round trip [0-9]+ ms");
  World world;
  world.system().report_period = std::chrono::milliseconds(50);
  std::atomic<bool> answering{false};
  world.relay([&answering](RelaySide& side, RelaySaw&) -> asio::awaitable<void> {
    co_await side.wait_until([&answering] { return answering.load(); });
  });
  auto config = world.config();
  config.link.keepalive = std::chrono::milliseconds(100);
  auto session = world.start(config);
  const auto reports = [&world, &count] {
    const auto lines = world.lines();
    return std::count(lines.begin(), lines.end(), count);
  };
  const auto measured = [&world] {
    const auto lines = world.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind("relay round trip", 0) == 0; });
  };
  const bool two_reports = eventually([&] { return reports() >= 2; });
  answering = true;
  const bool got_one = eventually(measured);
  world.press_ctrl_c();
  const Status outcome = world.finish(session);

  ASSERT_TRUE(two_reports);
  ASSERT_TRUE(got_one) << "no round trip reported";
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  auto lines = world.session_lines();
  const auto loop = std::find(lines.begin(), lines.end(), BRIDGING);
  ASSERT_NE(loop, lines.end());
  const std::vector<std::string> reported(loop + 1, lines.end() - static_cast<std::ptrdiff_t>(TEARDOWN.size()));
  ASSERT_GE(reported.size(), 3u);
  ASSERT_EQ(reported[0], count);
  EXPECT_EQ(reported[1], count) << "a round trip before any pong";
  for (std::size_t i = 1; i < reported.size(); ++i) {
    if (reported[i] == count) continue;
    EXPECT_TRUE(std::regex_match(reported[i], round_trip)) << reported[i];
    EXPECT_EQ(reported[i - 1], count) << "not after a count: " << reported[i];
  }
}

// The relay reads nothing until the session has ended: on loopback the
// link's goodbye, sent when the bridge thread ends, would otherwise come
// back as the relay's Close within the moment the loop takes to hear of the
// adapter, and either could end the session.
TEST(PlaySession, AnAdapterThatFailsEndsTheSessionWithTheSystemsReason) {
  World world;
  world.relay([&world](RelaySide& side, RelaySaw&) -> asio::awaitable<void> {
    co_await side.wait_until([&world] { return world.session_over(); });
  });
  auto session = world.start(world.config());
  ASSERT_TRUE(world.reaches(BRIDGING));
  world.break_adapter("The handle is invalid.");
  const Status outcome = world.finish(session);

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "cannot read from the adapter: The handle is invalid.");
  EXPECT_EQ(world.session_lines(), (started_up(world.url()) + std::vector<std::string>{BRIDGING} + TEARDOWN));
  EXPECT_EQ(world.relay_ends(), 1);
}

// Game traffic both ways, then the report with its counts; what the relay
// read and what reached the adapter are the packets themselves.
TEST(PlaySession, ReportsTheTrafficEveryPeriod) {
  const Datagram to_peer0{0, 6112, 6112, {1, 2, 3, 4}};
  const Datagram from_peer0{0, 6112, 6112, {9, 8, 7}};
  World world;
  world.system().report_period = std::chrono::milliseconds(20);
  world.relay([&](RelaySide& side, RelaySaw& saw) -> asio::awaitable<void> {
    auto sent = co_await side.read_message();
    if (sent) saw.add(*sent);
    const RelayMessage reply = from_peer0;
    co_await side.send(reply);
  });
  auto session = world.start(world.config());
  ASSERT_TRUE(world.reaches(BRIDGING));
  world.device()->push(udp(OWN, 6112, PEER0, 6112, to_peer0.payload));
  const bool reported = world.reaches("forwarded 1 packets to the relay, 1 from it");
  const auto injected = world.device()->injected();
  world.press_ctrl_c();
  const Status outcome = world.finish(session);

  EXPECT_TRUE(reported);
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(world.relay_saw(), std::vector<RelayMessage>{to_peer0});
  EXPECT_EQ(injected, std::vector<std::vector<std::uint8_t>>{udp(PEER0, 6112, OWN, 6112, from_peer0.payload)});
}

// A relay that means harm sends the largest joins a frame carries, 65,535
// bytes of escape characters each, over and over for the same few seats.
// Each seat is one line, its name cut to what a relay accepts, so the log
// stays small (uncut and repeated, these joins would log some 98 MB).
TEST(PlaySession, AHostileRelaysHugeRepeatedJoinsLeaveASmallLog) {
  constexpr int frames = 300;
  constexpr std::uint16_t seats = 30;
  const std::string name(65535, '\x1b');
  std::string shown;
  for (std::size_t i = 0; i < MAX_PLAYER_NAME_BYTES; ++i) shown += R"(\u{1b})";
  const std::string last = "last is in the room (peer 200, 10.77.0.202)";
  World world;
  world.relay([&](RelaySide& side, RelaySaw&) -> asio::awaitable<void> {
    for (int i = 0; i < frames; ++i) {
      const RelayMessage join = PeerJoined{static_cast<std::uint16_t>(i % seats), name};
      if (!co_await side.send(join)) co_return;
    }
    const RelayMessage after = PeerJoined{200, "last"};
    co_await side.send(after);
  });
  auto session = world.start(world.config());
  const bool took_all = world.reaches(last);
  world.press_ctrl_c();
  const Status outcome = world.finish(session);

  ASSERT_TRUE(took_all);
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  const auto lines = world.lines();
  const auto joins = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(" is in the room (peer ") != std::string::npos;
  });
  EXPECT_EQ(joins, seats + 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), shown + " is in the room (peer 7, 10.77.0.9)"), lines.end());
  EXPECT_LT(std::filesystem::file_size(world.log_path()), 1'000'000u);
}

}  // namespace
}  // namespace corvessa
