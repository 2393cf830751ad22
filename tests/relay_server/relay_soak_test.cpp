// A short soak of the built relay against hostile clients, on loopback.
//
// Four honest members in one room broadcast datagrams at a steady rate, first
// alone and then while a mix of hostile clients works on the same relay:
// connections that never upgrade, upgrades that never send Hello, text and
// oversized frames, members that never read, broadcast floods into a room
// of their own, and one address opening more connections than it may; and
// the attacks the relay holds every client to its share against: a whole
// IPv6 /64 of addresses taking connections, a few addresses grabbing the
// seats of a room under a player's name, somebody joining and leaving in a
// loop beside a member that reads slowly, members flooding 64 KB
// broadcasts past their budget, four seats flooding the room of a player
// who reads ~150 KB/s while a friend sends it a little, and sixteen seats
// of one address broadcasting in a room of their own (each broadcast paid
// for by the fifteen it reaches). The honest room must lose nothing either
// time; the /64 must get no more than one client's connections, the seat
// grabbers no more than their seats, the slow member must never be cut, the
// congested player's friend must lose nothing, the bytes queued for all
// members must stay within --max-queued-bytes; the
// relay must still serve and stop cleanly afterwards. The delivery latency
// of both runs is printed, never asserted: it depends on the machine's load
// as much as on the relay.
//
// Every client comes from its own loopback address (127.0.0.0/8), so the
// per-address limits shield the honest room from the hostile ones as they
// would on the internet. As root the whole program runs in a network
// namespace of its own, with the relay on [::] (the honest room reaching it
// over IPv4, as IPv4-mapped clients) and a /64 of addresses for the
// attacker; without root the /64 attack is left out.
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

#include "relay_server/private_network.hpp"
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
  if (address.find(':') != std::string::npos) options.relay_address = "::1";
  return options;
}

// The attacker's /64, when the program has a namespace to give it addresses in.
constexpr int SLASH64_ADDRESSES = 16;
std::string slash64_address(int i) { return "2001:db8:bad::" + std::to_string(i + 1); }

std::vector<std::string> slash64_addresses() {
  std::vector<std::string> addresses;
  for (int i = 0; i < SLASH64_ADDRESSES; ++i) addresses.push_back(slash64_address(i));
  return addresses;
}

[[maybe_unused]] const auto* const soak_network =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateNetwork(slash64_addresses()));

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// A datagram of the honest room: who sent it, its number, when it was sent;
// `size` pads it out.
std::vector<std::uint8_t> stamped(std::uint8_t sender, std::uint32_t number, std::uint16_t to = EVERY_PEER,
                                  std::size_t size = 1 + 4 + 8) {
  std::vector<std::uint8_t> payload(size, sender);
  payload[0] = sender;
  std::memcpy(payload.data() + 1, &number, 4);
  const std::uint64_t sent = now_ns();
  std::memcpy(payload.data() + 5, &sent, 8);
  return encode_frame(Datagram{to, 6112, 6112, std::move(payload)});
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
constexpr int BIG_FLOODERS = 8;
constexpr auto BIG_FLOOD_PERIOD = 25ms;  // 64 KB broadcasts: up to 2.56 MB a second each, past the budget
constexpr int SEAT_GRABBERS = 8;         // addresses
constexpr int GRABS_PER_ADDRESS = 18;    // more than the 16 seats one may hold
constexpr int SLASH64_TRIES = 4;         // connections tried from each address of the /64: twice its due
constexpr auto SLOW_FRIEND_PERIOD = 2ms;  // 500 datagrams a second to the slow member...
constexpr std::size_t SLOW_FRIEND_PAYLOAD = 340;
constexpr auto SLOW_READ_PERIOD = 10ms;   // ...which reads two every 10 ms
constexpr int CHURN_ADDRESSES = 20;
// A player reading ~150 KB/s, four seats of one address broadcasting 1 KB
// datagrams past their budget into its room, and a friend sending it 30 small
// datagrams a second, which must all arrive.
constexpr double CONGESTED_READ_BYTES_PER_SECOND = 150'000;
constexpr int CONGESTED_FLOODERS = 4;
constexpr auto CONGESTED_FLOOD_PERIOD = 4ms;
constexpr auto CONGESTED_FRIEND_PERIOD = 33ms;
// Sixteen seats of one address broadcasting into a room of their own as
// fast as they are let, each broadcast reaching fifteen members.
constexpr int CROWD_SEATS = 16;
constexpr auto CROWD_ROUND_PERIOD = 4ms;

// What the room-guard attacks achieved, for the checks after the run.
struct AttackOutcome {
  std::atomic<int> slash64_connections = 0;   // upgrades the /64 got through
  std::atomic<int> most_seats_one_address = 0;
  std::atomic<int> seats_grabbed = 0;
  std::atomic<int> churns = 0;                 // joins and leaves beside the slow member
  std::atomic<int> slow_read = 0;              // messages the slow member read
  std::atomic<int> big_floods = 0;             // 64 KB broadcasts sent
  std::atomic<bool> slow_member_cut = false;
  std::string slow_member_end;
  // The congested player: what its friend sent and it received, and the age
  // of everything it received (ms).
  std::atomic<int> friend_sent = 0;
  std::atomic<int> friend_received = 0;
  std::vector<double> friend_age_ms;
  std::vector<double> congested_age_ms;
  std::atomic<int> crowd_broadcasts = 0;
};

double percentile_of(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

class HostileMix {
 public:
  HostileMix(std::uint16_t port, bool slash64) : port_(port), slash64_(slash64) {}
  ~HostileMix() { stop(); }

  const AttackOutcome& outcome() const { return outcome_; }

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
    // A whole /64 of addresses, each opening what one address may: all of
    // them together are one client, which gets its 32 connections and no more.
    // Four threads of four addresses each, so the attack is under way in
    // moments rather than one connection after another.
    for (int quarter = 0; slash64_ && quarter < 4; ++quarter) {
      kinds_.emplace_back([this, quarter] {
        std::vector<std::unique_ptr<TestClient>> held;
        for (int round = 0; round < SLASH64_TRIES && !stopping_; ++round) {
          for (int a = quarter; a < SLASH64_ADDRESSES && !stopping_; a += 4) {
            auto client = TestClient::connect(port_, from(slash64_address(a)));
            if (client) held.push_back(std::move(client.value())), ++outcome_.slash64_connections, ++actions_;
          }
        }
        running();
        wait_for_stop();
      });
    }
    // A few addresses taking the seats of a room under the name of the
    // player they mean to keep out: each gets 16 seats and no more.
    for (int a = 0; a < SEAT_GRABBERS; ++a) {
      kinds_.emplace_back([this, a] {
        std::vector<std::unique_ptr<TestClient>> held;
        int seats = 0;
        for (int i = 0; i < GRABS_PER_ADDRESS && !stopping_; ++i) {
          auto client = TestClient::connect(port_, from("127.0.0." + std::to_string(20 + a)));
          if (!client || !(*client)->join("target", "alice").ok()) continue;
          held.push_back(std::move(client.value()));
          ++seats, ++outcome_.seats_grabbed, ++actions_;
        }
        int most = outcome_.most_seats_one_address;
        while (seats > most && !outcome_.most_seats_one_address.compare_exchange_weak(most, seats)) {
        }
        running();
        wait_for_stop();
      });
    }
    // A member that reads more slowly than a friend sends it, and somebody
    // joining and leaving its room in a loop beside it, from many addresses:
    // the news of those comings and goings must never cut it.
    kinds_.emplace_back([this] {
      auto slow_options = from("127.0.0.30");
      slow_options.receive_buffer = 4096;
      auto slow = TestClient::connect(port_, slow_options);
      auto friend_of = TestClient::connect(port_, from("127.0.0.31"));
      if (!slow || !friend_of || !(*slow)->join("busy", "slow").ok() || !(*friend_of)->join("busy", "friend").ok()) {
        outcome_.slow_member_cut = true;
        outcome_.slow_member_end = "could not join";
        running();
        return;
      }
      std::thread reader([&] {
        while (!stopping_) {
          for (int i = 0; i < 2; ++i) {
            const Received got = (*slow)->receive(1ms);
            if (got.kind == Received::Kind::Closed || got.kind == Received::Kind::Failed) {
              outcome_.slow_member_cut = true;
              outcome_.slow_member_end = got.kind == Received::Kind::Closed
                                             ? "Close " + std::to_string(got.close_code) + " " + got.close_reason
                                             : got.error;
              return;
            }
            if (got.kind != Received::Kind::TimedOut) ++outcome_.slow_read;
          }
          pace(SLOW_READ_PERIOD);
        }
      });
      std::thread churner([&] {
        for (int round = 0; !stopping_; ++round) {
          auto client = TestClient::connect(port_, from("127.0.1." + std::to_string(1 + round % CHURN_ADDRESSES)));
          if (!client) continue;  // its address has used up its new connections for now
          if ((*client)->join("busy", "churn").ok()) ++outcome_.churns, ++actions_;
          (*client)->drop();
        }
      });
      running();
      const auto frame = encode_frame(Datagram{0, 6112, 6112, std::vector<std::uint8_t>(SLOW_FRIEND_PAYLOAD, 0x51)});
      while (!stopping_ && (*friend_of)->send_bytes(frame).ok()) pace(SLOW_FRIEND_PERIOD);
      churner.join();
      reader.join();
    });
    // A flooder against a slow reader: four seats of one address broadcast
    // 1 KB datagrams into the room of a player who reads ~150 KB/s, while a
    // friend sends that player 30 small datagrams a second. The player's
    // downlink is shared among its senders, so the friend loses nothing.
    kinds_.emplace_back([this] {
      auto player_options = from("127.0.0.50");
      player_options.receive_buffer = 4096;
      auto player = TestClient::connect(port_, player_options);
      auto friend_of = TestClient::connect(port_, from("127.0.0.51"));
      if (!player || !friend_of || !(*player)->join("congested", "player").ok() ||
          !(*friend_of)->join("congested", "friend").ok()) {
        running();
        return;
      }
      std::atomic<bool> sending = true;
      std::thread reader([&] {
        std::set<std::uint32_t> friend_numbers;
        auto budget_from = Clock::now();
        double read_bytes = 0;
        std::optional<Clock::time_point> drain_until;
        for (;;) {
          if (!sending && !drain_until) drain_until = Clock::now() + 3s;
          if (drain_until && (Clock::now() > *drain_until ||
                              static_cast<int>(friend_numbers.size()) >= outcome_.friend_sent)) {
            break;
          }
          const Received got = (*player)->receive(5ms);
          if (got.kind == Received::Kind::Closed || got.kind == Received::Kind::Failed) break;
          if (got.kind != Received::Kind::Binary) continue;
          const auto decoded = decode_frame(got.bytes);
          const auto* datagram = decoded.message ? std::get_if<Datagram>(&*decoded.message) : nullptr;
          if (datagram == nullptr || datagram->payload.size() < 13) continue;
          std::uint32_t number = 0;
          std::uint64_t sent_ns = 0;
          std::memcpy(&number, datagram->payload.data() + 1, 4);
          std::memcpy(&sent_ns, datagram->payload.data() + 5, 8);
          const double age = static_cast<double>(now_ns() - sent_ns) / 1e6;
          outcome_.congested_age_ms.push_back(age);
          if (datagram->payload[0] == 0xF7 && friend_numbers.insert(number).second) {
            outcome_.friend_age_ms.push_back(age);
          }
          // Reads at its line's pace: each message costs its bytes' time.
          read_bytes += static_cast<double>(got.bytes.size());
          std::this_thread::sleep_until(budget_from + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(
                                                              read_bytes / CONGESTED_READ_BYTES_PER_SECOND)));
        }
        outcome_.friend_received = static_cast<int>(friend_numbers.size());
      });
      std::vector<std::thread> flooders;
      for (int f = 0; f < CONGESTED_FLOODERS; ++f) {
        flooders.emplace_back([&, f] {
          auto client = TestClient::connect(port_, from("127.0.0.52"));
          if (!client || !(*client)->join("congested", "flood " + std::to_string(f)).ok()) return;
          for (std::uint32_t n = 0; sending; ++n) {
            if (!(*client)->send_bytes(stamped(0xF0, n, EVERY_PEER, 1000)).ok()) return;
            ++actions_;
            pace(CONGESTED_FLOOD_PERIOD);
          }
        });
      }
      running();
      for (std::uint32_t n = 0; !stopping_; ++n) {
        if (!(*friend_of)->send_bytes(stamped(0xF7, n, 0)).ok()) break;
        ++outcome_.friend_sent;
        pace(CONGESTED_FRIEND_PERIOD);
      }
      sending = false;
      for (auto& flooder : flooders) flooder.join();
      reader.join();
    });
    // A room of broadcasting seats: sixteen of one address, each broadcast
    // paid for by the fifteen it reaches.
    kinds_.emplace_back([this] {
      std::vector<std::unique_ptr<TestClient>> seats;
      for (int i = 0; i < CROWD_SEATS && !stopping_; ++i) {
        auto client = TestClient::connect(port_, from("127.0.0.60"));
        if (client && (*client)->join("crowd", "seat " + std::to_string(i)).ok()) seats.push_back(std::move(*client));
      }
      running();
      const auto frame = encode_frame(Datagram{EVERY_PEER, 6112, 6112, {}});
      while (!stopping_) {
        for (auto& seat : seats) {
          if (seat->send_bytes(frame).ok()) ++outcome_.crowd_broadcasts, ++actions_;
        }
        pace(CROWD_ROUND_PERIOD);
      }
    });
    // Members flooding a room with 64 KB broadcasts past their budget.
    for (int f = 0; f < BIG_FLOODERS; ++f) {
      kinds_.emplace_back([this, f] {
        auto client = TestClient::connect(port_, from("127.0.0.40"));
        running();
        if (!client || !(*client)->join("flood", "flood " + std::to_string(f)).ok()) return;
        const auto frame = encode_frame(Datagram{EVERY_PEER, 6112, 6112, std::vector<std::uint8_t>(64000, 0xF2)});
        while (!stopping_ && (*client)->send_bytes(frame).ok()) {
          ++actions_, ++outcome_.big_floods;
          pace(BIG_FLOOD_PERIOD);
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
  const bool slash64_;
  AttackOutcome outcome_;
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
  const bool slash64 = testing::PrivateNetwork::ready();
  if (!slash64) std::printf("the /64 attack is left out: %s\n", testing::PrivateNetwork::why_not().c_str());
  // At most 300 connections in all, as the relay that ten addresses of one
  // /64 once filled was set. A budget of an eighth of the default per
  // member, so the floods, paced to leave this test's own share of the
  // machine, are well past it even when a busy machine slows them to a
  // quarter of their pace; the honest members send 650 bytes a second.
  auto relay = RelayProcess::start({"--listen", slash64 ? "[::]:0" : "127.0.0.1:0", "--threads", "2",
                                    "--max-connections", "300", "--member-bytes-per-second", "131072",
                                    "--member-deliveries-per-second", "1000", "--max-queued-bytes", "8388608"});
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
  const auto memory_of = [&](const char* when) {
    const auto reply = testing::http_get(*port, "/metrics", from("127.0.0.6"));
    EXPECT_TRUE(reply.ok()) << when << ": " << reply.error();
    if (!reply.ok()) return std::pair<std::uint64_t, std::uint64_t>{};
    return std::pair<std::uint64_t, std::uint64_t>{
        testing::metric_value(reply->body, "process_resident_memory_bytes").value_or(0),
        testing::metric_value(reply->body, "corvessa_relay_queued_bytes").value_or(0)};
  };
  const auto memory_alone = memory_of("alone");

  HostileMix mix(*port, slash64);
  mix.start();
  ASSERT_TRUE(mix.wait_until_running(30s)) << "the hostile mix did not get going";
  const HonestRun beside = run_honest_room(honest);
  expect_nothing_lost(beside, "beside the hostile mix");
  // Members that never read, and whole rooms of them, cost the relay what
  // its queues' bounds allow and no more.
  const auto memory_beside = memory_of("beside the hostile mix");
  EXPECT_LE(memory_beside.second, 8u << 20) << "bytes queued for all members past --max-queued-bytes";

  // With every attack under way, a newcomer still gets a connection, and
  // the player whose name the grabbers took still gets into her room.
  auto newcomer = TestClient::connect(*port, from("127.0.0.3"));
  ASSERT_TRUE(newcomer.ok()) << newcomer.error();
  EXPECT_EQ((*newcomer)->join("late", "newcomer").value(), 0);
  auto alice = TestClient::connect(*port, from("127.0.0.4"));
  ASSERT_TRUE(alice.ok()) << alice.error();
  EXPECT_TRUE((*alice)->join("target", "alice").ok());
  mix.stop();

  const AttackOutcome& outcome = mix.outcome();
  if (slash64) {
    EXPECT_LE(outcome.slash64_connections, 32) << "the /64 counted as more than one client";
    EXPECT_GT(outcome.slash64_connections, 0);
  }
  EXPECT_LE(outcome.most_seats_one_address, 16);
  EXPECT_GT(outcome.seats_grabbed, 0);
  EXPECT_FALSE(outcome.slow_member_cut) << outcome.slow_member_end;
  EXPECT_GT(outcome.slow_read, 0);
  EXPECT_GT(outcome.friend_sent, 0);
  EXPECT_EQ(outcome.friend_received, outcome.friend_sent) << "the congested player's friend lost datagrams";

  const auto metrics = testing::http_get(*port, "/metrics", from("127.0.0.5"));
  ASSERT_TRUE(metrics.ok()) << metrics.error();
  const auto value = [&](const std::string& sample) {
    return static_cast<unsigned long long>(testing::metric_value(metrics->body, sample).value_or(0));
  };
  EXPECT_GT(value("corvessa_relay_datagrams_dropped_total{reason=\"rate_limited\"}"), 0u);
  std::printf(
      "honest room, %d members, %lld datagrams/s each by broadcast, %lld s a run:\n"
      "  alone:                  %zu delivered, p50 %.2f ms, p99 %.2f ms\n"
      "  beside the hostile mix: %zu delivered, p50 %.2f ms, p99 %.2f ms\n"
      "hostile mix: %llu actions; the /64 held %d connections%s; %d seats grabbed, at most %d by one address;\n"
      "  %d joins and leaves beside the slow member, which read %d messages and was %s\n"
      "  %d broadcasts of 64 KB from %d flooders\n"
      "relay dropped %llu datagrams for full queues, %llu over budget, %llu stale, %llu for the queues of all;\n"
      "  refused connections: %llu in all, %llu per address, %llu for the rate\n",
      HONEST_MEMBERS, static_cast<long long>(1000 / HONEST_PERIOD.count()), static_cast<long long>(HONEST_RUN.count()),
      alone.received, alone.percentile(0.5), alone.percentile(0.99), beside.received, beside.percentile(0.5),
      beside.percentile(0.99), static_cast<unsigned long long>(mix.actions()), outcome.slash64_connections.load(),
      slash64 ? "" : " (not run)", outcome.seats_grabbed.load(), outcome.most_seats_one_address.load(),
      outcome.churns.load(), outcome.slow_read.load(), outcome.slow_member_cut ? "cut" : "never cut",
      outcome.big_floods.load(), BIG_FLOODERS,
      value("corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"}"),
      value("corvessa_relay_datagrams_dropped_total{reason=\"rate_limited\"}"),
      value("corvessa_relay_datagrams_dropped_total{reason=\"stale\"}"),
      value("corvessa_relay_datagrams_dropped_total{reason=\"global_queue_full\"}"),
      value("corvessa_relay_connections_refused_total{reason=\"max_connections\"}"),
      value("corvessa_relay_connections_refused_total{reason=\"max_connections_per_address\"}"),
      value("corvessa_relay_connections_refused_total{reason=\"connection_rate\"}"));
  std::printf(
      "congested player (~150 KB/s) beside %d seats broadcasting 1 KB past their budget:\n"
      "  its friend sent %d, it received %d, age p50 %.1f ms, p99 %.1f ms\n"
      "  everything it received: %zu datagrams, age p50 %.1f ms, p99 %.1f ms (from the flooders' send, so with\n"
      "  their own uplink's backlog while the relay is busy)\n"
      "crowd of %d seats of one address: %d broadcasts sent\n"
      "relay memory: alone %.1f MiB resident, %.1f KiB queued; beside the mix %.1f MiB resident, %.1f KiB queued\n",
      CONGESTED_FLOODERS, outcome.friend_sent.load(), outcome.friend_received.load(),
      percentile_of(outcome.friend_age_ms, 0.5), percentile_of(outcome.friend_age_ms, 0.99),
      outcome.congested_age_ms.size(), percentile_of(outcome.congested_age_ms, 0.5),
      percentile_of(outcome.congested_age_ms, 0.99), CROWD_SEATS, outcome.crowd_broadcasts.load(),
      static_cast<double>(memory_alone.first) / (1 << 20), static_cast<double>(memory_alone.second) / 1024,
      static_cast<double>(memory_beside.first) / (1 << 20), static_cast<double>(memory_beside.second) / 1024);
  std::fflush(stdout);
  RecordProperty("honest_p99_alone_ms", std::to_string(alone.percentile(0.99)));
  RecordProperty("honest_p99_beside_hostile_ms", std::to_string(beside.percentile(0.99)));

  // Still serving, and it stops cleanly.
  const auto health = testing::http_get(*port, "/healthz", from("127.0.0.3"));
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->status, 200);
  honest.clear();
  newcomer.value().reset();
  alice.value().reset();
  (*relay)->send_signal(SIGTERM);
  const auto status = (*relay)->wait_exit(20s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  (*relay)->finish_output();
  EXPECT_EQ((*relay)->err(), "");
  EXPECT_EQ((*relay)->out().find("cut: not reading its messages"), std::string::npos) << (*relay)->out();
}

}  // namespace
}  // namespace corvessa
