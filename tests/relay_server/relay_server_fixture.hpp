// What the in-process relay tests share: the relay on 127.0.0.1 with a
// system-chosen port and its log kept, real WebSocket clients over loopback,
// and the checks on what they receive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "relay_server/close_codes.hpp"
#include "relay_server/log_lines.hpp"
#include "relay_server/net/relay_server.hpp"
#include "relay_server/relay_test_client.hpp"
#include "relay_server/test_certificate.hpp"
#include "support/eventually.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa::relay_test {

using relay_core::OutboxLimits;
using relay_core::RelayConfig;
using relay_net::RelayServer;

using namespace std::chrono_literals;
using testing::read_text;
using testing::ScratchFolder;
using testing::ClientOptions;
using testing::Received;
using testing::TestClient;
using Kind = Received::Kind;

using testing::CLOSE_BAD_PAYLOAD;
using testing::CLOSE_GOING_AWAY;
using testing::CLOSE_NORMAL;
using testing::CLOSE_POLICY;
using testing::CLOSE_TOO_BIG;
using testing::CLOSE_UNSUPPORTED_DATA;

// Two threads, so the strands are what keeps each connection's handlers
// apart; CTest runs the suite again with CORVESSA_TEST_RELAY_THREADS=1, where
// the relay leaves them out.
inline RelayConfig test_config() {
  RelayConfig config;
  config.listen_host = "127.0.0.1";
  config.listen_port = 0;
  const char* threads = std::getenv("CORVESSA_TEST_RELAY_THREADS");
  config.threads = threads != nullptr && std::string_view(threads) == "1" ? 1 : 2;
  return config;
}

// No budget a member could reach: for tests that flood on purpose, about
// queues and sockets rather than what one member may send.
inline RelayConfig unbudgeted(RelayConfig config) {
  config.member_datagrams_per_second = 1'000'000'000;
  config.member_bytes_per_second = 1'000'000'000'000;
  config.member_deliveries_per_second = 1'000'000'000'000;
  return config;
}

// Options that connect from one loopback address of 127.0.0.0/8.
inline ClientOptions from(const std::string& address) {
  ClientOptions options;
  options.source_address = address;
  return options;
}

class RelayServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->stop();
  }

  void start(RelayConfig config = test_config()) {
    auto server = RelayServer::start(std::move(config), log_.sink());
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server.value());
  }

  std::unique_ptr<TestClient> connect(const ClientOptions& options = {}) {
    auto client = TestClient::connect(server_->port(), options);
    EXPECT_TRUE(client.ok()) << client.error();
    return client.ok() ? std::move(client.value()) : nullptr;
  }

  // A joined member; its own Welcome and the PeerJoined of those already
  // there are read and checked to be as many as `others`.
  std::unique_ptr<TestClient> member(const std::string& room, const std::string& player, std::uint16_t expected_id,
                                     std::size_t others = 0) {
    auto client = connect();
    if (!client) return nullptr;
    const auto id = client->join(room, player);
    EXPECT_TRUE(id.ok()) << id.error();
    if (id.ok()) {
      EXPECT_EQ(*id, expected_id) << player;
    }
    for (std::size_t i = 0; i < others; ++i) {
      std::string why;
      const auto joined = client->receive_message(5s, &why);
      EXPECT_TRUE(joined && std::holds_alternative<PeerJoined>(*joined)) << player << ": " << why;
    }
    return client;
  }

  // ann (peer 0) and bob (peer 1) in "lobby", from addresses of their own,
  // each having heard of the other; both null if either fails.
  std::pair<std::unique_ptr<TestClient>, std::unique_ptr<TestClient>> ann_and_bob();

  std::string metrics() {
    const auto reply = testing::http_get(server_->port(), "/metrics");
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? reply->body : std::string();
  }

  // Counters move when a write completes, which may be a moment after the
  // client has its message.
  void expect_metric(const std::string& sample, std::uint64_t expected) {
    std::optional<std::uint64_t> value;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      value = testing::metric_value(metrics(), sample);
      if (value == expected) return;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << sample << " is " << (value ? std::to_string(*value) : "missing") << ", expected " << expected;
  }

  bool logged(const std::string& line) { return log_.logged(line); }
  bool logged_starting(const std::string& start) { return log_.logged_starting(start); }
  template <class Matches>
  bool logged_where(Matches matches) {
    return log_.logged_where(matches);
  }
  std::string log_text() { return log_.text(); }

  testing::LogLines log_;
  std::unique_ptr<RelayServer> server_;  // after log_: stopped before it goes
};

// The next message must be exactly `expected`.
inline void expect_message(TestClient& client, const RelayMessage& expected) {
  std::string why;
  const auto got = client.receive_message(5s, &why);
  ASSERT_TRUE(got) << "expected " << to_string(expected) << ", got " << why;
  EXPECT_EQ(*got, expected) << to_string(*got);
}

inline std::pair<std::unique_ptr<TestClient>, std::unique_ptr<TestClient>> RelayServerTest::ann_and_bob() {
  auto ann = connect(from("127.0.0.2"));
  auto bob = connect(from("127.0.0.3"));
  if (!ann || !bob) return {};
  const auto ann_id = ann->join("lobby", "ann");
  const auto bob_id = bob->join("lobby", "bob");
  if (!ann_id.ok() || !bob_id.ok() || *ann_id != 0 || *bob_id != 1) {
    ADD_FAILURE() << "ann and bob did not join as peers 0 and 1";
    return {};
  }
  expect_message(*ann, PeerJoined{1, "bob"});
  expect_message(*bob, PeerJoined{0, "ann"});
  return {std::move(ann), std::move(bob)};
}

// An Error with `text`, then the relay's Close with `code`.
inline void expect_error_then_close(TestClient& client, const std::string& text, std::uint16_t code) {
  expect_message(client, Error{text});
  const Received closed = client.receive();
  EXPECT_EQ(closed.kind, Kind::Closed) << closed.error;
  EXPECT_EQ(closed.close_code, code);
}

inline void expect_close(TestClient& client, std::uint16_t code, const std::string& reason = "") {
  const Received closed = client.receive();
  ASSERT_EQ(closed.kind, Kind::Closed) << closed.error;
  EXPECT_EQ(closed.close_code, code);
  if (!reason.empty()) {
    EXPECT_EQ(closed.close_reason, reason);
  }
}

inline std::vector<std::uint8_t> datagram_bytes(std::uint16_t peer, std::vector<std::uint8_t> payload) {
  return encode_frame(Datagram{peer, 6112, 10247, std::move(payload)});
}

}  // namespace corvessa::relay_test
