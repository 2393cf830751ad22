// A member of a room that records, decoded, what the room queues for it;
// for the tests of Rooms alone and in a cluster.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "relay_frame/relay_frame.hpp"
#include "relay_server/core/rooms.hpp"

namespace corvessa::relay_core {

// Records what a room queues for it, decoded, with a datagram bound of its own.
class FakeMember : public Member {
 public:
  explicit FakeMember(std::size_t room_for = 1000) : room_for_(room_for) {}

  std::size_t deliver_datagram(const SharedFrame& frame, std::uint16_t, Outbox::Clock::time_point) override {
    if (received.size() >= room_for_) return 1;
    take(frame);
    return 0;
  }
  void deliver_control(const SharedFrame& frame, PeerNews about) override {
    take(frame);
    news.push_back(about);
  }

  void evict(std::string_view reason) override { evicted.emplace_back(reason); }

  std::vector<RelayMessage> take_all() {
    std::vector<RelayMessage> out(received.begin(), received.end());
    received.clear();
    return out;
  }

  std::deque<RelayMessage> received;
  std::vector<PeerNews> news;  // of each control message, in order
  std::vector<std::string> evicted;  // the reasons it was told to go

 private:
  void take(const SharedFrame& frame) {
    auto decoded = decode_frame(*frame);
    ASSERT_TRUE(decoded.message);
    received.push_back(*decoded.message);
  }
  std::size_t room_for_;
};

inline Hello hello(std::string room, std::string player) { return Hello{PROTOCOL_VERSION, std::move(room), std::move(player)}; }

inline std::vector<std::uint8_t> datagram_frame(std::uint16_t to, std::vector<std::uint8_t> payload) {
  return encode_frame(Datagram{to, 6112, 10247, std::move(payload)});
}

}  // namespace corvessa::relay_core
