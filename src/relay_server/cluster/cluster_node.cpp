#include "relay_server/cluster/cluster_node.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "relay_server/cluster/cluster_codec.hpp"
#include "relay_server/cluster/nats_link.hpp"
#include "relay_server/cluster/room_key.hpp"

namespace corvessa::relay_cluster {
namespace {

namespace net = boost::asio;
using relay_core::Hub;
using relay_core::RoomKey;
using Clock = std::chrono::steady_clock;
using Heard = relay_core::Rooms::Heard;

constexpr std::string_view UNREACHABLE = "the relay cannot reach its cluster";
constexpr std::string_view SEAT_TAKEN = "seat given to another player while the relay was cut off; join again";

std::string room_subject(const RoomKey& room) { return "corvessa.room." + room_key_hex(room); }
std::string seat_key(const RoomKey& room, std::uint16_t peer) {
  return room_key_hex(room) + "." + std::to_string(peer);
}

std::uint64_t fresh_incarnation() {
  std::random_device random;
  return (static_cast<std::uint64_t>(random()) << 32) ^ random();
}

}  // namespace

class ClusterNode::Impl final : public relay_core::RoomCluster, public relay_core::SeatRegistry {
 public:
  Impl(net::io_context& io, Hub& hub)
      : hub_(hub),
        config_(*hub.config.cluster),
        incarnation_(fresh_incarnation()),
        strand_(net::make_strand(io)),
        timer_(strand_) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(incarnation_));
    // A seat's value says whose it is: this node, in this run.
    seat_value_ = config_.node + " " + text;
  }

  ~Impl() override {
    hub_.rooms.set_cluster(nullptr);
    hub_.seats = nullptr;
    store_.join();
    link_.reset();
  }

  Status start() {
    NatsLink::Events events;
    events.message = [this](std::span<const std::uint8_t> data) { received(data); };
    events.disconnected = [this] { net::post(strand_, [this] { lost(); }); };
    events.reconnected = [this] { net::post(strand_, [this] { back(); }); };
    auto link = NatsLink::connect(config_, std::move(events));
    if (!link) return link.failure();
    link_ = std::move(link.value());
    std::string servers;
    for (const auto& server : config_.servers) servers += (servers.empty() ? "" : ",") + server;
    hub_.log("cluster: node '" + config_.node + "' connected to " + servers);
    // The count is the store's maker's; a node told otherwise says so
    // rather than leave an operator believing the store outlives a NATS
    // machine when it does not.
    if (const int copies = link_->seats_replicas(); copies != 0 && copies != config_.seats_replicas) {
      hub_.log("cluster: the seats store has " + std::to_string(copies) +
               " copies in NATS, as the node that made it chose; --cluster-replicas " +
               std::to_string(config_.seats_replicas) + " applies to a new store only");
    }
    // A node of this name that died left its seats behind; nobody else
    // frees them until it has been heard and lost again.
    clear_seats_of(config_.node, /*keep_mine=*/true);
    if (!link_->subscribe("corvessa.node.*")) return fail("cannot follow the cluster's heartbeats");
    hub_.metrics.cluster_enabled.store(1, std::memory_order_relaxed);
    hub_.metrics.cluster_connected.store(1, std::memory_order_relaxed);
    connected_ = true;
    hub_.rooms.set_cluster(this);
    hub_.seats = this;
    net::post(strand_, [this] { tick(); });
    return {};
  }

  void stop() {
    net::post(strand_, [this] {
      stopping_ = true;
      timer_.cancel();
    });
  }

  // ---- RoomCluster: under a room's lock, from any thread

  RoomKey key_of(std::string_view room) const override { return room_key(room); }

  void room_opened(const RoomKey& room) override {
    if (!link_->subscribe(room_subject(room))) count_send_failed();
    {
      const std::lock_guard guard(followed_lock_);
      followed_.insert(room);
    }
    send(room, RollCall{room, config_.node});
  }

  void room_closed(const RoomKey& room) override {
    link_->unsubscribe(room_subject(room));
    const std::lock_guard guard(followed_lock_);
    followed_.erase(room);
  }

  void member_joined(const RoomKey& room, std::uint16_t peer, std::string_view player) override {
    send(room, MemberJoined{room, peer, config_.node, std::string(player)});
  }

  void member_left(const RoomKey& room, std::uint16_t peer) override {
    send(room, MemberLeft{room, peer, config_.node});
    release(room, peer);
  }

  void datagram(const RoomKey& room, std::uint16_t from, std::uint16_t to,
                std::span<const std::uint8_t> frame) override {
    publish(room_subject(room), encode_cluster_datagram(room, from, to, frame));
  }

  // ---- SeatRegistry

  void claim(const RoomKey& room, std::vector<std::uint16_t> candidates,
             std::function<void(Result<std::uint16_t>)> done) override {
    net::post(store_, [this, room, candidates = std::move(candidates), done = std::move(done)] {
      if (!link_->connected()) return done(fail(std::string(UNREACHABLE)));
      for (const std::uint16_t peer : candidates) {
        switch (link_->kv_create(seat_key(room, peer), seat_value_)) {
          case NatsLink::Created::Ok: return done(peer);
          case NatsLink::Created::Taken: continue;
          case NatsLink::Created::Unreachable: return done(fail(std::string(UNREACHABLE)));
        }
      }
      done(fail("room is full"));
    });
  }

  void release(const RoomKey& room, std::uint16_t peer) override {
    net::post(store_, [this, key = seat_key(room, peer)] {
      // Only while it is still ours: a node thought dead may have lost it
      // to somebody else meanwhile.
      if (!link_->connected()) return;
      const auto value = link_->kv_get(key);
      if (value && *value == seat_value_) link_->kv_delete(key);
    });
  }

 private:
  struct Node {
    std::uint64_t incarnation = 0;  // 0 until its first heartbeat
    Clock::time_point last_heard;
  };

  void send(const RoomKey& room, const ClusterMessage& message) {
    publish(room_subject(room), encode_cluster_message(message));
  }

  void publish(const std::string& subject, const std::vector<std::uint8_t>& bytes) {
    if (link_->publish(subject, bytes)) {
      hub_.metrics.cluster_messages_sent.fetch_add(1, std::memory_order_relaxed);
    } else {
      count_send_failed();
    }
  }

  void count_send_failed() { hub_.metrics.cluster_send_failed.fetch_add(1, std::memory_order_relaxed); }

  // On a libnats thread: decoded here, applied on the strand.
  void received(std::span<const std::uint8_t> data) {
    hub_.metrics.cluster_messages_received.fetch_add(1, std::memory_order_relaxed);
    auto decoded = decode_cluster_message(data);
    if (!decoded.message) {
      hub_.metrics.cluster_dropped_malformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    net::post(strand_, [this, message = std::move(*decoded.message)]() mutable { apply(std::move(message)); });
  }

  void count(Heard heard) {
    auto& m = hub_.metrics;
    switch (heard) {
      case Heard::UnknownRoom: m.cluster_dropped_unknown_room.fetch_add(1, std::memory_order_relaxed); break;
      case Heard::UnknownMember: m.cluster_dropped_unknown_member.fetch_add(1, std::memory_order_relaxed); break;
      case Heard::Conflict: m.cluster_dropped_conflict.fetch_add(1, std::memory_order_relaxed); break;
      case Heard::Applied:
      case Heard::Duplicate:
      case Heard::NotHere: break;
    }
  }

  // A node is heard of: members need a node that is alive.
  void heard_of(const std::string& origin) {
    auto& node = nodes_[origin];
    if (node.last_heard == Clock::time_point{}) node.last_heard = Clock::now();
  }

  void apply(ClusterMessage message) {
    if (!connected_) return;  // said before the link was lost; the roll call after it tells again
    struct Visit {
      Impl& self;
      void operator()(MemberJoined& m) const {
        if (m.origin == self.config_.node) return self.count(Heard::Conflict);
        self.heard_of(m.origin);
        self.count(self.hub_.rooms.remote_joined(m.room, m.peer, m.origin, m.player));
      }
      void operator()(MemberLeft& m) const { self.count(self.hub_.rooms.remote_left(m.room, m.peer, m.origin)); }
      void operator()(ClusterDatagram& m) const {
        auto frame = std::make_shared<std::vector<std::uint8_t>>(std::move(m.frame));
        self.count(self.hub_.rooms.remote_datagram(m.room, m.from, m.to, frame, Clock::now()));
      }
      void operator()(RollCall& m) const { self.hub_.rooms.announce(&m.room); }
      void operator()(Heartbeat& m) const { self.heartbeat(m); }
    };
    std::visit(Visit{*this}, message);
  }

  void heartbeat(const Heartbeat& beat) {
    if (beat.origin == config_.node) {
      if (beat.incarnation != incarnation_ && !warned_twin_) {
        warned_twin_ = true;
        hub_.log("cluster: another node calls itself '" + config_.node + "': give each node a name of its own");
      }
      return;
    }
    const auto [it, added] = nodes_.try_emplace(beat.origin);
    Node& node = it->second;
    if (added || node.incarnation == 0) {
      if (added) hub_.log("cluster: node '" + beat.origin + "' is here");
    } else if (node.incarnation != beat.incarnation) {
      const auto gone = hub_.rooms.drop_remote(&beat.origin);
      hub_.log("cluster: node '" + beat.origin + "' restarted: its " + std::to_string(gone) +
               " earlier members left");
    }
    node.incarnation = beat.incarnation;
    node.last_heard = Clock::now();
  }

  // On the strand, once per heartbeat period: say this node is alive, and
  // let go the nodes not heard for too long.
  void tick() {
    if (connected_) {
      publish("corvessa.node." + config_.node, encode_cluster_message(Heartbeat{config_.node, incarnation_}));
      const auto now = Clock::now();
      for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (now - it->second.last_heard < hub_.config.cluster_dead_after) {
          ++it;
          continue;
        }
        const std::string name = it->first;
        it = nodes_.erase(it);
        const auto gone = hub_.rooms.drop_remote(&name);
        hub_.log("cluster: node '" + name + "' stopped answering: its " + std::to_string(gone) + " members left");
        net::post(store_, [this, name] { clear_seats_of(name, /*keep_mine=*/false); });
      }
    }
    if (stopping_) return;
    timer_.expires_after(hub_.config.cluster_heartbeat);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  void lost() {
    if (!connected_) return;
    connected_ = false;
    hub_.metrics.cluster_connected.store(0, std::memory_order_relaxed);
    nodes_.clear();
    const auto gone = hub_.rooms.drop_remote(nullptr);
    hub_.log("cluster: lost NATS; " + std::to_string(gone) +
             " members of other nodes are shown as left until it is back, and members here play on");
  }

  void back() {
    if (connected_) return;
    connected_ = true;
    hub_.metrics.cluster_connected.store(1, std::memory_order_relaxed);
    hub_.log("cluster: NATS is back");
    // Tell everybody of the members here again, and ask each followed room
    // who is in it: members that were shown as left rejoin with news.
    hub_.rooms.announce(nullptr);
    std::vector<RoomKey> rooms;
    {
      const std::lock_guard guard(followed_lock_);
      rooms.assign(followed_.begin(), followed_.end());
    }
    for (const auto& room : rooms) send(room, RollCall{room, config_.node});
    // The seats of this node may have been freed by nodes that took it for
    // dead: take them again where nobody else has.
    net::post(store_, [this, seats = hub_.rooms.local_seats()] {
      for (const auto& [room, peer] : seats) {
        const auto key = seat_key(room, peer);
        if (link_->kv_create(key, seat_value_) != NatsLink::Created::Taken) continue;
        const auto value = link_->kv_get(key);
        if (value && *value && **value != seat_value_) {
          hub_.metrics.cluster_dropped_conflict.fetch_add(1, std::memory_order_relaxed);
          hub_.log("cluster: seat " + std::to_string(peer) + " of room " + room_key_hex(room) +
                   " was taken by another node while this one was away; its member here must go");
          // Two members under one id would each be shown to the others as
          // the same peer: the one whose node was away gives way.
          net::post(strand_, [this, room, peer] { hub_.rooms.evict(room, peer, SEAT_TAKEN); });
        }
      }
    });
  }

  // On the store's thread (or at start): deletes the seats of node `name`,
  // but this run's own when `keep_mine`.
  void clear_seats_of(const std::string& name, bool keep_mine) {
    const auto keys = link_->kv_keys();
    if (!keys) {
      hub_.log("cluster: cannot list the seats of node '" + name + "': " + keys.error());
      return;
    }
    std::size_t cleared = 0;
    for (const auto& key : *keys) {
      const auto value = link_->kv_get(key);
      if (!value || !*value) continue;
      const std::string& holder = **value;
      if (!holder.starts_with(name + " ") || (keep_mine && holder == seat_value_)) continue;
      if (link_->kv_delete(key)) ++cleared;
    }
    if (cleared != 0) hub_.log("cluster: freed " + std::to_string(cleared) + " seats of node '" + name + "'");
  }

  Hub& hub_;
  const relay_core::ClusterConfig& config_;
  const std::uint64_t incarnation_;
  std::string seat_value_;
  net::strand<net::io_context::executor_type> strand_;
  net::steady_timer timer_;
  // The store's requests wait for NATS: one thread of their own, in order.
  net::thread_pool store_{1};
  std::unique_ptr<NatsLink> link_;
  std::mutex followed_lock_;
  std::set<RoomKey> followed_;
  // On the strand.
  bool connected_ = false;
  bool stopping_ = false;
  bool warned_twin_ = false;
  std::unordered_map<std::string, Node> nodes_;
};

Result<std::unique_ptr<ClusterNode>> ClusterNode::start(net::io_context& io, Hub& hub) {
  auto impl = std::make_shared<Impl>(io, hub);
  if (auto started = impl->start(); !started) return started.failure();
  return std::unique_ptr<ClusterNode>(new ClusterNode(std::move(impl)));
}

ClusterNode::ClusterNode(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
void ClusterNode::stop() { impl_->stop(); }
ClusterNode::~ClusterNode() = default;

}  // namespace corvessa::relay_cluster
