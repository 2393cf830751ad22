// A short soak of the built relay against hostile clients, on loopback.
//
// Four honest members in one room broadcast datagrams at a steady rate, first
// alone and then while a mix of hostile clients works on the same relay:
// connections that never upgrade, upgrades that never send Hello, text and
// oversized frames, members that never read, broadcast floods into a room
// of their own, and one address opening more connections than it may. The
// honest room must lose nothing either time, and the relay must still serve
// and stop cleanly afterwards. The delivery latency of both runs is printed,
// never asserted: it depends on the machine's load as much as on the relay.
//
// Every client comes from its own loopback address (127.0.0.0/8), so the
// per-address limit shields the honest room from the hostile ones as it
// would on the internet.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "relay_server/relay_process.hpp"
#include "relay_server/relay_test_client.hpp"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ClientOptions;
using testing::RawConnection;
using testing::Received;
using testing::RelayProcess;
using testing::TestClient;
using Clock = std::chrono::steady_clock;

constexpr int HONEST_MEMBERS = 4;
constexpr auto HONEST_PERIOD = 20ms;  // 50 datagrams a second each
constexpr auto HONEST_RUN = 2s;
// What the honest members may take to receive the last of their datagrams.
constexpr auto DRAIN_LIMIT = 10s;

ClientOptions from(const std::string& address) {
  ClientOptions options;
  options.source_address = address;
  return options;
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// A datagram of the honest room: who sent it, its number, when it was sent.
std::vector<std::uint8_t> stamped(std::uint8_t sender, std::uint32_t number) {
  std::vector<std::uint8_t> payload(1 + 4 + 8);
  payload[0] = sender;
  std::memcpy(payload.data() + 1, &number, 4);
  const std::uint64_t sent = now_ns();
  std::memcpy(payload.data() + 5, &sent, 8);
  return encode_frame(Datagram{EVERY_PEER, 6112, 6112, std::move(payload)});
}

struct HonestRun {
  std::vector<double> latency_ms;
  std::size_t expected = 0;
  std::size_t received = 0;
  std::size_t duplicates = 0;
  std::vector<std::string> problems;

  double percentile(double fraction) const {
    if (latency_ms.empty()) return 0;
    std::vector<double> sorted = latency_ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()))];
  }
};

// The four honest members, each on a thread of its own, send for
// HONEST_RUN and then read until they have every datagram of the others.
HonestRun run_honest_room(std::vector<std::unique_ptr<TestClient>>& members) {
  std::vector<std::atomic<std::uint32_t>> sent(members.size());
  std::vector<std::set<std::pair<std::uint8_t, std::uint32_t>>> got(members.size());
  std::mutex lock;
  HonestRun run;
  const auto start = Clock::now();
  const auto stop_sending = start + HONEST_RUN;
  std::vector<std::thread> threads;
  for (std::size_t m = 0; m < members.size(); ++m) {
    threads.emplace_back([&, m] {
      TestClient& client = *members[m];
      std::vector<double> latencies;
      std::size_t duplicates = 0;
      std::string problem;
      // Each member's schedule is shifted by its share of one period, as
      // independent players' would be.
      auto next_send = start + HONEST_PERIOD * m / members.size();
      const auto take = [&](const Received& received) {
        if (received.kind == Received::Kind::TimedOut) return;
        const auto decoded = decode_frame(received.bytes);
        const auto* datagram = decoded.message ? std::get_if<Datagram>(&*decoded.message) : nullptr;
        if (received.kind != Received::Kind::Binary || datagram == nullptr || datagram->payload.size() != 13) {
          if (problem.empty()) problem = "member " + std::to_string(m) + " received something else";
          return;
        }
        std::uint32_t number = 0;
        std::uint64_t sent_ns = 0;
        std::memcpy(&number, datagram->payload.data() + 1, 4);
        std::memcpy(&sent_ns, datagram->payload.data() + 5, 8);
        latencies.push_back(static_cast<double>(now_ns() - sent_ns) / 1e6);
        if (!got[m].emplace(datagram->payload[0], number).second) ++duplicates;
      };
      while (Clock::now() < stop_sending) {
        if (Clock::now() >= next_send) {
          if (auto ok = client.send_bytes(stamped(static_cast<std::uint8_t>(m), sent[m])); !ok) {
            problem = "member " + std::to_string(m) + " could not send: " + ok.error();
            break;
          }
          ++sent[m];
          next_send += HONEST_PERIOD;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_send - Clock::now());
        take(client.receive(std::clamp(wait, 1ms, 20ms)));
      }
      // Every member has stopped sending by now or soon will; read on until
      // the others' datagrams are all in.
      const auto drain_until = Clock::now() + DRAIN_LIMIT;
      while (Clock::now() < drain_until) {
        std::size_t expected = 0;
        for (std::size_t other = 0; other < members.size(); ++other) {
          if (other != m) expected += sent[other];
        }
        if (Clock::now() > stop_sending + 500ms && got[m].size() >= expected) break;
        take(client.receive(50ms));
      }
      const std::lock_guard guard(lock);
      run.latency_ms.insert(run.latency_ms.end(), latencies.begin(), latencies.end());
      run.duplicates += duplicates;
      if (!problem.empty()) run.problems.push_back(problem);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t m = 0; m < members.size(); ++m) {
    for (std::size_t other = 0; other < members.size(); ++other) {
      if (other != m) run.expected += sent[other];
    }
    run.received += got[m].size();
  }
  return run;
}

// The hostile mix, each kind on a thread of its own until told to stop.
//
// The mix is paced: this test shares the machine with the relay, and a mix
// that took every CPU cycle would measure the machine rather than whether
// the relay keeps hostile clients from touching an honest room.
constexpr auto FLOOD_PERIOD = 2ms;       // up to 500 broadcasts of 4 KB a second from each flooder
constexpr auto BAD_FRAME_PERIOD = 10ms;  // up to 100 bad connections a second

class HostileMix {
 public:
  explicit HostileMix(std::uint16_t port) : port_(port) {}
  ~HostileMix() { stop(); }

  void start() {
    // Never upgrade: some say nothing, some send half a request.
    kinds_.emplace_back([this] {
      std::vector<std::unique_ptr<RawConnection>> held;
      for (int i = 0; i < 12 && !stopping_; ++i) {
        auto connection = RawConnection::connect(port_, from("127.0.0.10"));
        if (!connection) continue;
        if (i % 2 == 1) (void)(*connection)->send("GET / HTTP/1.1\r\nHost: rel");
        held.push_back(std::move(connection.value()));
        ++actions_;
      }
      running();
      wait_for_stop();
    });
    // Upgrade and never send Hello.
    kinds_.emplace_back([this] {
      std::vector<std::unique_ptr<TestClient>> held;
      for (int i = 0; i < 8 && !stopping_; ++i) {
        auto client = TestClient::connect(port_, from("127.0.0.11"));
        if (client) held.push_back(std::move(client.value())), ++actions_;
      }
      running();
      wait_for_stop();
    });
    // Text frames, oversized frames and garbage, over and over; each costs
    // the sender its connection and nobody else anything.
    kinds_.emplace_back([this] {
      const std::vector<std::uint8_t> oversized(MAX_DATAGRAM_PAYLOAD + DATAGRAM_HEADER_SIZE + 1, 0x41);
      bool announced = false;
      for (int round = 0; !stopping_; ++round) {
        pace(BAD_FRAME_PERIOD);
        auto client = TestClient::connect(port_, from("127.0.0.12"));
        if (!client) continue;
        switch (round % 3) {
          case 0: (void)(*client)->send_text("hello?"); break;
          case 1:
            (void)(*client)->join("den", "big");
            (void)(*client)->send_bytes(oversized);
            break;
          default: (void)(*client)->send_bytes(std::vector<std::uint8_t>{9, 9, 9}); break;
        }
        (void)(*client)->receive(1s);  // its Close
        ++actions_;
        if (!announced) running(), announced = true;
      }
    });
    // Members of the den that never read a thing.
    kinds_.emplace_back([this] {
      std::vector<std::unique_ptr<TestClient>> held;
      for (int i = 0; i < 3 && !stopping_; ++i) {
        auto client = TestClient::connect(port_, from("127.0.0.13"));
        if (client && (*client)->join("den", "deaf " + std::to_string(i)).ok()) {
          held.push_back(std::move(client.value()));
          ++actions_;
        }
      }
      running();
      wait_for_stop();
    });
    // Two members flooding the den with broadcasts, which nobody there reads:
    // the deaf members' sockets are full within moments, and then their queues.
    for (int f = 0; f < 2; ++f) {
      kinds_.emplace_back([this, f] {
        auto client = TestClient::connect(port_, from("127.0.0.14"));
        running();
        if (!client || !(*client)->join("den", "flood " + std::to_string(f)).ok()) return;
        const auto frame = encode_frame(Datagram{EVERY_PEER, 6112, 6112, std::vector<std::uint8_t>(4000, 0xF1)});
        while (!stopping_ && (*client)->send_bytes(frame).ok()) {
          ++actions_;
          pace(FLOOD_PERIOD);
        }
      });
    }
    // One address opening more connections than it may: the rest get 503.
    kinds_.emplace_back([this] {
      std::vector<std::unique_ptr<RawConnection>> held;
      for (int i = 0; i < 40 && !stopping_; ++i) {
        auto connection = RawConnection::connect(port_, from("127.0.0.15"));
        if (connection) held.push_back(std::move(connection.value())), ++actions_;
      }
      running();
      wait_for_stop();
    });
  }

  // Waits until every kind has made its connections (or, for the ones that
  // keep going, its first); false if that took past `limit`.
  bool wait_until_running(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return running_ == kinds_.size(); });
  }

  // Ends every hostile connection, so the relay has nobody left to wait for.
  void stop() {
    {
      const std::lock_guard guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& kind : kinds_) kind.join();
    kinds_.clear();
  }

  std::uint64_t actions() const { return actions_; }

 private:
  static void pace(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

  void running() {
    {
      const std::lock_guard guard(lock_);
      ++running_;
    }
    changed_.notify_all();
  }

  void wait_for_stop() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return stopping_.load(); });
  }

  const std::uint16_t port_;
  std::vector<std::thread> kinds_;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::uint64_t> actions_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t running_ = 0;  // kinds under way
};

void expect_nothing_lost(const HonestRun& run, const char* which) {
  SCOPED_TRACE(which);
  for (const auto& problem : run.problems) ADD_FAILURE() << problem;
  EXPECT_GT(run.expected, 0u);
  EXPECT_EQ(run.received, run.expected) << "datagrams of the honest room lost";
  EXPECT_EQ(run.duplicates, 0u);
}

TEST(RelaySoak, AHostileMixCostsAnHonestRoomNothing) {
  auto relay = RelayProcess::start({"--listen", "127.0.0.1:0", "--threads", "2"});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const auto port = (*relay)->wait_listening();
  ASSERT_TRUE(port.ok()) << port.error();

  std::vector<std::unique_ptr<TestClient>> honest;
  for (int i = 0; i < HONEST_MEMBERS; ++i) {
    auto client = TestClient::connect(*port, from("127.0.0.2"));
    ASSERT_TRUE(client.ok()) << client.error();
    const auto id = (*client)->join("honest", "player " + std::to_string(i));
    ASSERT_TRUE(id.ok()) << id.error();
    honest.push_back(std::move(client.value()));
  }
  // One PeerJoined for each of the others, before or after.
  for (auto& member : honest) {
    for (int other = 1; other < HONEST_MEMBERS; ++other) {
      const auto joined = member->receive_message();
      ASSERT_TRUE(joined && std::holds_alternative<PeerJoined>(*joined));
    }
  }

  const HonestRun alone = run_honest_room(honest);
  expect_nothing_lost(alone, "alone");

  HostileMix mix(*port);
  mix.start();
  ASSERT_TRUE(mix.wait_until_running(20s)) << "the hostile mix did not get going";
  const HonestRun beside = run_honest_room(honest);
  expect_nothing_lost(beside, "beside the hostile mix");
  mix.stop();

  const auto metrics = testing::http_get(*port, "/metrics", std::nullopt);
  ASSERT_TRUE(metrics.ok()) << metrics.error();
  const auto value = [&](const std::string& sample) {
    return testing::metric_value(metrics->body, sample).value_or(0);
  };
  std::printf(
      "honest room, %d members, %lld datagrams/s each by broadcast, %lld s a run:\n"
      "  alone:                  %zu delivered, p50 %.2f ms, p99 %.2f ms\n"
      "  beside the hostile mix: %zu delivered, p50 %.2f ms, p99 %.2f ms\n"
      "hostile mix: %llu actions; relay dropped %llu datagrams for full queues, refused %llu connections\n",
      HONEST_MEMBERS, static_cast<long long>(1000 / HONEST_PERIOD.count()), static_cast<long long>(HONEST_RUN.count()),
      alone.received, alone.percentile(0.5), alone.percentile(0.99), beside.received, beside.percentile(0.5),
      beside.percentile(0.99), static_cast<unsigned long long>(mix.actions()),
      static_cast<unsigned long long>(value("corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"}")),
      static_cast<unsigned long long>(
          value("corvessa_relay_connections_refused_total{reason=\"max_connections_per_address\"}")));
  std::fflush(stdout);
  RecordProperty("honest_p99_alone_ms", std::to_string(alone.percentile(0.99)));
  RecordProperty("honest_p99_beside_hostile_ms", std::to_string(beside.percentile(0.99)));

  // Still serving, and it stops cleanly.
  const auto health = testing::http_get(*port, "/healthz", from("127.0.0.3"));
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->status, 200);
  honest.clear();
  (*relay)->send_signal(SIGTERM);
  const auto status = (*relay)->wait_exit(20s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  (*relay)->finish_output();
  EXPECT_EQ((*relay)->err(), "");
}

}  // namespace
}  // namespace corvessa
