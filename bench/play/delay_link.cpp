// A link with an internet's delay, for a kernel without netem: two TUN
// devices joined by this forwarder, which holds every packet for a set
// one-way delay (optionally with jitter and random loss) before it hands it
// to the other side. The benchmark moves each device into its namespace
// after start-up; the open descriptors keep working there.
//
//   delay_link --a NAME --b NAME --delay-ms D [--jitter-ms J] [--loss PERCENT] [--seed S]
//
// Prints "ready" once both devices exist, forwards until SIGINT or SIGTERM,
// then prints "forwarded N a->b, M b->a, L lost" on standard output.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// What a link's buffer holds before it drops, like a router's queue: far
// more than any rate of the benchmark keeps in flight over 30 ms.
constexpr std::size_t MAX_HELD = 200000;
constexpr std::size_t MAX_PACKET = 65536;

std::atomic<bool> stopping{false};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "delay_link: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int open_tun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) die("open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (name.size() >= IFNAMSIZ) {
    errno = ENAMETOOLONG;
    die("device name " + name);
  }
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) != 0) die("create " + name);
  return fd;
}

struct Shape {
  std::int64_t delay_ns = 0;
  std::int64_t jitter_ns = 0;
  double loss = 0;  // 0..1
};

struct Counts {
  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<std::uint64_t> lost{0};
};

struct Held {
  std::int64_t due;
  std::vector<std::uint8_t> bytes;
};

// One direction: packets read from `from` leave through `to` when due. Due
// times never go backwards, so jitter delays packets without reordering them
// (a game's LAN traffic on a real path is rarely reordered).
void forward(int from, int to, Shape shape, unsigned seed, Counts& counts) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::deque<Held> held;
  std::int64_t last_due = 0;
  std::vector<std::uint8_t> buffer(MAX_PACKET);
  while (!stopping.load(std::memory_order_relaxed)) {
    const std::int64_t now = now_ns();
    while (!held.empty() && held.front().due <= now) {
      // A TUN write only hands the packet to the kernel; a refusal (the
      // device went down at the end) is a lost packet like any other.
      if (::write(to, held.front().bytes.data(), held.front().bytes.size()) < 0) {
        counts.lost.fetch_add(1, std::memory_order_relaxed);
      } else {
        counts.forwarded.fetch_add(1, std::memory_order_relaxed);
      }
      held.pop_front();
    }
    // Wake for the next due packet, for new input, and now and then to see
    // the stop flag.
    std::int64_t wait_ns = 100'000'000;
    if (!held.empty()) wait_ns = std::min(wait_ns, held.front().due - now_ns());
    if (wait_ns < 0) wait_ns = 0;
    pollfd p{from, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
    const int ready = ::ppoll(&p, 1, &timeout, nullptr);
    if (ready < 0 && errno != EINTR) die("poll");
    if (ready <= 0 || (p.revents & POLLIN) == 0) continue;
    // Everything that is waiting, so a burst shares one wake-up.
    for (;;) {
      const ssize_t n = ::read(from, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        die("read");
      }
      const std::int64_t arrived = now_ns();
      if ((shape.loss > 0 && unit(random) < shape.loss) || held.size() >= MAX_HELD) {
        counts.lost.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::int64_t due = arrived + shape.delay_ns;
      if (shape.jitter_ns > 0) due += static_cast<std::int64_t>(unit(random) * static_cast<double>(shape.jitter_ns));
      last_due = std::max(last_due, due);
      held.push_back(Held{last_due, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
  }
}

void on_stop(int) { stopping.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  const auto text = [&](const char* name) {
    const auto it = options.find(name);
    if (it == options.end()) {
      std::fprintf(stderr, "usage: delay_link --a NAME --b NAME --delay-ms D [--jitter-ms J] [--loss PERCENT] [--seed S]\n");
      std::exit(2);
    }
    return it->second;
  };
  const auto number = [&](const char* name, double fallback) {
    const auto it = options.find(name);
    return it == options.end() ? fallback : std::strtod(it->second.c_str(), nullptr);
  };

  Shape shape;
  shape.delay_ns = static_cast<std::int64_t>(std::strtod(text("--delay-ms").c_str(), nullptr) * 1e6);
  shape.jitter_ns = static_cast<std::int64_t>(number("--jitter-ms", 0) * 1e6);
  shape.loss = number("--loss", 0) / 100.0;
  const auto seed = static_cast<unsigned>(number("--seed", 1));

  const int a = open_tun(text("--a"));
  const int b = open_tun(text("--b"));
  for (const int fd : {a, b}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  struct sigaction action {};
  action.sa_handler = on_stop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  std::printf("ready\n");
  std::fflush(stdout);

  Counts a_to_b, b_to_a;
  std::thread ab([&] { forward(a, b, shape, seed, a_to_b); });
  std::thread ba([&] { forward(b, a, shape, seed + 1, b_to_a); });
  ab.join();
  ba.join();
  std::printf("forwarded %llu a->b, %llu b->a, %llu lost\n",
              static_cast<unsigned long long>(a_to_b.forwarded.load()),
              static_cast<unsigned long long>(b_to_a.forwarded.load()),
              static_cast<unsigned long long>(a_to_b.lost.load() + b_to_a.lost.load()));
  return 0;
}
