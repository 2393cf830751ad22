// Where a bridged round trip spends its time: the kernel's own timestamps of
// one ping and its answer at every interface on the path, from the moment the
// game's datagram enters launcher a's adapter to the moment the answer comes
// back out of it.
//
//   hop_trace --game-a NS:IF --link-a NS:IF --relay-a NS:IF
//             --relay-b NS:IF --link-b NS:IF --game-b NS:IF [--min-bytes N]
//
// Prints "ready" once it listens at all six points, then sleeps until SIGINT
// or SIGTERM and only then reads what it caught and prints a table of each
// hop's median and p99. Sleeping through the run matters: a capture that woke
// for every packet would add its own wake-ups to the very path it measures.
// The packets wait in the capture sockets' buffers, stamped on arrival.
//
// Made for ping-pong with one datagram in flight at a time: a round starts at
// each datagram the game sends into launcher a's adapter, and each next step
// is the first packet at the next point after the previous step. A round
// missing a step (a lost packet, a keepalive in the way) is counted and left
// out. TCP segments count when they carry at least --min-bytes of payload
// (default 64), so acknowledgements and the relay link's pings are passed
// over.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/big_endian.hpp"
#include "packet/packet.hpp"
#include "packet/virtual_lan.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "hop_trace: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The six capture points, in the order the ping passes them.
enum Point { GameA, LinkA, RelayA, RelayB, LinkB, GameB, POINTS };
constexpr std::array<const char*, POINTS> POINT_OPTIONS = {"--game-a", "--link-a", "--relay-a",
                                                           "--relay-b", "--link-b", "--game-b"};

enum class Kind { Udp, TcpData };

struct Seen {
  std::int64_t ns;  // kernel timestamp
  Point point;
  bool outgoing;  // sent by this namespace rather than received
  Kind kind;
};

// An AF_PACKET socket bound to IF inside namespace NS (a name under
// /run/netns). The socket keeps its namespace after we return to ours.
int open_capture(const std::string& where, int own_namespace) {
  const auto colon = where.find(':');
  if (colon == std::string::npos) {
    errno = EINVAL;
    die("expected NS:IF, got " + where);
  }
  const std::string ns = where.substr(0, colon);
  const std::string interface = where.substr(colon + 1);
  const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) die("namespace " + ns);
  if (::setns(target, CLONE_NEWNET) != 0) die("setns " + ns);
  ::close(target);
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) die("packet socket");
  const unsigned index = ::if_nametoindex(interface.c_str());
  if (index == 0) die("interface " + interface + " in " + ns);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind " + where);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) die("SO_TIMESTAMPNS");
  // Room for a whole run's packets, since nobody reads them until it ends.
  const int room = 256 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) die("SO_RCVBUFFORCE");
  if (::setns(own_namespace, CLONE_NEWNET) != 0) die("setns back");
  return fd;
}

// The packet's kind, or nothing for what no step is made of.
bool classify(std::span<const std::uint8_t> packet, std::size_t min_tcp_bytes, Kind& kind) {
  const auto ip = corvessa::parse_ipv4_header(packet);
  if (!ip) return false;
  const auto data = packet.subspan(ip->header_length, ip->total_length - ip->header_length);
  switch (ip->protocol) {
    case IPPROTO_UDP:
      if (data.size() < corvessa::UDP_HEADER_SIZE || corvessa::load_be16(data, 2) != corvessa::GAME_PORT) return false;
      kind = Kind::Udp;
      return true;
    case IPPROTO_TCP: {
      if (data.size() < 20) return false;
      const std::size_t tcp_header = static_cast<std::size_t>(data[12] >> 4) * 4;
      if (data.size() < tcp_header + min_tcp_bytes) return false;
      kind = Kind::TcpData;
      return true;
    }
    default:
      return false;
  }
}

void drain(int fd, Point point, std::size_t min_tcp_bytes, std::vector<Seen>& seen) {
  std::array<std::uint8_t, 65536> packet{};
  alignas(cmsghdr) std::array<char, 256> control{};
  for (;;) {
    sockaddr_ll from{};
    iovec io{packet.data(), packet.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      die("recvmsg");
    }
    Kind kind{};
    if (!classify(std::span(packet.data(), static_cast<std::size_t>(n)), min_tcp_bytes, kind)) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at{};
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        seen.push_back(Seen{std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec, point,
                            from.sll_pkttype == PACKET_OUTGOING, kind});
      }
    }
  }
}

struct Step {
  Point point;
  bool outgoing;
  Kind kind;
  const char* hop;  // what the time since the previous step was spent on
};

// The ping's way there and the answer's way back.
constexpr std::array<Step, 12> PATH = {{
    {GameA, true, Kind::Udp, nullptr},
    {LinkA, true, Kind::TcpData, "launcher a: adapter to relay socket"},
    {RelayA, false, Kind::TcpData, "link a to relay"},
    {RelayB, true, Kind::TcpData, "relay: a's socket to b's"},
    {LinkB, false, Kind::TcpData, "link relay to b"},
    {GameB, false, Kind::Udp, "launcher b: relay socket to adapter"},
    {GameB, true, Kind::Udp, "game b answers (echo probe)"},
    {LinkB, true, Kind::TcpData, "launcher b: adapter to relay socket"},
    {RelayB, false, Kind::TcpData, "link b to relay"},
    {RelayA, true, Kind::TcpData, "relay: b's socket to a's"},
    {LinkA, false, Kind::TcpData, "link relay to a"},
    {GameA, false, Kind::Udp, "launcher a: relay socket to adapter"},
}};

bool matches(const Seen& seen, const Step& step) {
  return seen.point == step.point && seen.outgoing == step.outgoing && seen.kind == step.kind;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  std::array<std::string, POINTS> where;
  std::size_t min_tcp_bytes = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--min-bytes") {
      min_tcp_bytes = std::strtoul(argv[i + 1], nullptr, 10);
      continue;
    }
    const auto option = std::find(POINT_OPTIONS.begin(), POINT_OPTIONS.end(), name);
    if (option == POINT_OPTIONS.end()) {
      std::fprintf(stderr, "hop_trace: unknown option %s\n", name.c_str());
      return 2;
    }
    where[static_cast<std::size_t>(option - POINT_OPTIONS.begin())] = argv[i + 1];
  }
  for (std::size_t p = 0; p < POINTS; ++p) {
    if (where[p].empty()) {
      std::fprintf(stderr, "hop_trace: %s NS:IF is required\n", POINT_OPTIONS[p]);
      return 2;
    }
  }

  // Blocked before anything starts, so the signal waits for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const int own_namespace = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own_namespace < 0) die("own namespace");
  std::array<int, POINTS> fds{};
  for (std::size_t p = 0; p < POINTS; ++p) fds[p] = open_capture(where[p], own_namespace);
  std::puts("ready");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);

  std::vector<Seen> seen;
  unsigned long dropped = 0;
  for (std::size_t p = 0; p < POINTS; ++p) {
    drain(fds[p], static_cast<Point>(p), min_tcp_bytes, seen);
    tpacket_stats stats{};
    socklen_t size = sizeof stats;
    if (::getsockopt(fds[p], SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0) dropped += stats.tp_drops;
  }
  std::stable_sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.ns < b.ns; });

  std::array<std::vector<double>, PATH.size()> hop_us;
  std::vector<double> total_us;
  std::size_t rounds = 0;
  std::size_t complete = 0;
  for (std::size_t start = 0; start < seen.size(); ++start) {
    if (!matches(seen[start], PATH[0])) continue;
    ++rounds;
    // The round ends where the next one starts.
    std::size_t end = start + 1;
    while (end < seen.size() && !matches(seen[end], PATH[0])) ++end;
    std::array<std::int64_t, PATH.size()> at{};
    at[0] = seen[start].ns;
    std::size_t step = 1;
    for (std::size_t i = start + 1; i < end && step < PATH.size(); ++i) {
      if (matches(seen[i], PATH[step])) at[step++] = seen[i].ns;
    }
    if (step < PATH.size()) continue;
    ++complete;
    for (std::size_t s = 1; s < PATH.size(); ++s) hop_us[s].push_back(static_cast<double>(at[s] - at[s - 1]) / 1000.0);
    total_us.push_back(static_cast<double>(at.back() - at.front()) / 1000.0);
  }

  std::printf("hops of %zu complete round trips (of %zu; %lu packets dropped by the capture)\n", complete, rounds,
              dropped);
  std::printf("| hop | median | p99 |\n|---|---|---|\n");
  for (std::size_t s = 1; s < PATH.size(); ++s) {
    std::printf("| %s | %.0f µs | %.0f µs |\n", PATH[s].hop, percentile(hop_us[s], 0.5), percentile(hop_us[s], 0.99));
  }
  std::printf("| total, a's adapter to a's adapter | %.0f µs | %.0f µs |\n", percentile(total_us, 0.5),
              percentile(total_us, 0.99));
  return complete > 0 ? 0 : 1;
}
