// The game's side of the bridge benchmark: UDP ping-pong and paced one-way
// streams with their figures printed, one program per namespace.
//
//   udp_probe echo  --bind ADDR --port P --seconds S
//   udp_probe ping  --bind ADDR --to ADDR --port P --rate R --count N [--size B]
//       prints "rtt sent N received M median_us X p99_us Y"
//   udp_probe sink  --bind ADDR --port P --seconds S
//       prints "sink received N"
//   udp_probe blast --bind ADDR --to ADDR --port P --rate R --count N [--size B]
//       prints "blast sent N in S s"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::map<std::string, std::string> values;
  std::string text(const std::string& name, const std::string& fallback = "") const {
    const auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  long number(const std::string& name, long fallback) const {
    const auto it = values.find(name);
    return it == values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "udp_probe: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) die("bad address " + ip);
  return a;
}

int open_socket(const std::string& bind_ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Room for a burst while the other side is busy; the figures are about the
  // bridge, not about our own socket dropping.
  const int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  const auto local = address(bind_ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) die("bind " + bind_ip);
  return fd;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Waits up to `ms` for a datagram; its length, or -1 on timeout.
ssize_t receive(int fd, std::vector<char>& buffer, int ms, sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  socklen_t length = sizeof(sockaddr_in);
  return ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(from), from ? &length : nullptr);
}

int echo(const Options& o) {
  const int fd = open_socket(o.text("--bind", "0.0.0.0"), static_cast<int>(o.number("--port", 6112)));
  const auto deadline = Clock::now() + std::chrono::seconds(o.number("--seconds", 60));
  std::vector<char> buffer(65536);
  while (Clock::now() < deadline) {
    sockaddr_in from{};
    const ssize_t n = receive(fd, buffer, 200, &from);
    if (n < 0) continue;
    ::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), sizeof(from));
  }
  return 0;
}

// Sends `count` datagrams at `rate` per second, each stamped with its
// sequence number and send time; `on_tick` runs between sends.
template <class Tick>
void paced_send(int fd, const sockaddr_in& to, long rate, long count, std::size_t size, Tick on_tick) {
  std::vector<char> payload(std::max<std::size_t>(size, 16), 'x');
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    const auto due = start + std::chrono::nanoseconds(i * 1'000'000'000LL / rate);
    while (Clock::now() < due) on_tick(due);
    const std::int64_t stamp = now_ns();
    std::memcpy(payload.data(), &i, 8);
    std::memcpy(payload.data() + 8, &stamp, 8);
    ::sendto(fd, payload.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
}

int ping(const Options& o) {
  const int fd = open_socket(o.text("--bind", "0.0.0.0"), static_cast<int>(o.number("--bind-port", 6112)));
  const auto to = address(o.text("--to"), static_cast<int>(o.number("--port", 6112)));
  const long rate = o.number("--rate", 200), count = o.number("--count", 2000);
  std::vector<double> rtt_us;
  std::vector<char> buffer(65536);
  const auto collect = [&](int wait_ms) {
    const ssize_t n = receive(fd, buffer, wait_ms);
    if (n < 16) return false;
    std::int64_t stamp;
    std::memcpy(&stamp, buffer.data() + 8, 8);
    rtt_us.push_back(static_cast<double>(now_ns() - stamp) / 1000.0);
    return true;
  };
  paced_send(fd, to, rate, count, static_cast<std::size_t>(o.number("--size", 100)), [&](Clock::time_point due) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    collect(static_cast<int>(std::max<long>(0, left)));
  });
  // Late answers still count; lost ones show as received < sent.
  while (collect(1000)) {
  }
  std::sort(rtt_us.begin(), rtt_us.end());
  const auto at = [&](double q) { return rtt_us.empty() ? 0.0 : rtt_us[std::min(rtt_us.size() - 1, static_cast<std::size_t>(q * rtt_us.size()))]; };
  std::printf("rtt sent %ld received %zu median_us %.1f p99_us %.1f\n", count, rtt_us.size(), at(0.5), at(0.99));
  return 0;
}

int sink(const Options& o) {
  const int fd = open_socket(o.text("--bind", "0.0.0.0"), static_cast<int>(o.number("--port", 6112)));
  const auto deadline = Clock::now() + std::chrono::seconds(o.number("--seconds", 10));
  std::vector<char> buffer(65536);
  long received = 0;
  while (Clock::now() < deadline) {
    if (receive(fd, buffer, 100) >= 0) ++received;
  }
  std::printf("sink received %ld\n", received);
  return 0;
}

int blast(const Options& o) {
  const int fd = open_socket(o.text("--bind", "0.0.0.0"), static_cast<int>(o.number("--bind-port", 6112)));
  const auto to = address(o.text("--to"), static_cast<int>(o.number("--port", 6112)));
  const long rate = o.number("--rate", 1000), count = o.number("--count", 1000);
  const auto start = Clock::now();
  // Sleeps rather than spins until the next one is due: a spinning sender
  // would take a whole CPU of the machine whose CPU time the benchmark
  // measures, and no game sends like that. Oversleeping only means the
  // datagrams that fell due meanwhile go out back to back, as a game's do.
  paced_send(fd, to, rate, count, static_cast<std::size_t>(o.number("--size", 100)), [](Clock::time_point due) {
    std::this_thread::sleep_until(due);
  });
  std::printf("blast sent %ld in %.2f s\n", count, std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: udp_probe echo|ping|sink|blast --name value ...\n");
    return 2;
  }
  Options o{argv[1], {}};
  for (int i = 2; i + 1 < argc; i += 2) o.values[argv[i]] = argv[i + 1];
  if (o.mode == "echo") return echo(o);
  if (o.mode == "ping") return ping(o);
  if (o.mode == "sink") return sink(o);
  if (o.mode == "blast") return blast(o);
  std::fprintf(stderr, "udp_probe: unknown mode %s\n", o.mode.c_str());
  return 2;
}
