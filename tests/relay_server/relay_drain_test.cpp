// A draining relay, in-process: the members it has play on, nobody new
// gets in, and /metrics says when a restart would end no match.
#include <gtest/gtest.h>

#include "relay_server/relay_server_fixture.hpp"

namespace corvessa::relay_test {
namespace {

TEST_F(RelayServerTest, ADrainingRelayKeepsItsMatchesAndRefusesEveryNewMember) {
  start();
  auto ann = member("friday", "ann", 0);
  auto bob = member("friday", "bob", 1, 1);
  expect_message(*ann, PeerJoined{1, "bob"});
  // Upgraded before the drain, greeting after it: no way in either.
  auto early = connect();
  ASSERT_TRUE(early);
  expect_metric("corvessa_relay_draining", 0);

  server_->drain();
  server_->drain();

  for (const std::string room : {"friday", "saturday"}) {
    SCOPED_TRACE(room);
    auto late = connect();
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->send(Hello{1, room, "cy"}).ok());
    expect_error_then_close(*late, "relay is draining", CLOSE_NORMAL);
  }
  ASSERT_TRUE(early->send(Hello{1, "friday", "early"}).ok());
  expect_error_then_close(*early, "relay is draining", CLOSE_NORMAL);

  // The match goes on both ways, and nobody new was announced to it.
  ASSERT_TRUE(ann->send_bytes(datagram_bytes(EVERY_PEER, {1, 2, 3})).ok());
  expect_message(*bob, Datagram{0, 6112, 10247, {1, 2, 3}});
  ASSERT_TRUE(bob->send_bytes(datagram_bytes(0, {4})).ok());
  expect_message(*ann, Datagram{1, 6112, 10247, {4}});

  expect_metric("corvessa_relay_draining", 1);
  expect_metric("corvessa_relay_members", 2);
  expect_metric("corvessa_relay_peers", 2);
  EXPECT_TRUE(logged("draining: no new members from now on; 2 members stay until they leave"));
  EXPECT_TRUE(logged("refused 'cy' for room 'saturday' from 127.0.0.1: relay is draining"));
  // The second drain said nothing.
  const std::string text = log_text();
  const auto first = text.find("draining: no new members");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("draining: no new members", first + 1), std::string::npos) << text;

  // As the match ends, the count an upgrade waits for goes to 0.
  bob->drop();
  expect_message(*ann, PeerLeft{1});
  expect_metric("corvessa_relay_members", 1);
  ann->drop();
  expect_metric("corvessa_relay_members", 0);
  expect_metric("corvessa_relay_draining", 1);
}

}  // namespace
}  // namespace corvessa::relay_test
